#!/usr/bin/env python3
"""Streaming benchmark on GNOME: the whole system on a private headless mutter
(own session bus, PipeWire, WirePlumber, one virtual monitor), measured as
bench/streaming_bench.py measures it on Xvfb: full motion (fps, server CPU
per frame), idle CPU, and painted-change-to-decoded-picture latency. The
tests' Wayland client (kova_wayland_painter) drives the monitor. ffmpeg has
no mutter capture, so there is no side-by-side column.

The programs choose the gnome backend themselves (KOVA_PLATFORM unset, a
Wayland session with mutter answering).

Usage: bench/streaming_bench_gnome.py [--bin build/bin] [--seconds 10]
           [--resolutions 1920x1080] [--modes 2,8]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from streaming_bench import (desktop_system, free_port, measure_ours, print_table, processes_named)


class gnome_system(desktop_system):
    """dbus-daemon, PipeWire, WirePlumber, mutter, the multiplexer simulator and the daemon with its helper."""

    def __init__(self, bin_dir, width, height, work):
        self.bin_dir = bin_dir
        self.work = work
        self.children = []
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="wayland-0", XDG_SESSION_TYPE="wayland",
                        GSETTINGS_BACKEND="memory", XDG_CONFIG_HOME=os.path.join(work, "config"),
                        KOVA_DATA_DIR=os.path.join(work, "data"),
                        KOVA_USBMUXD_SOCKET=os.path.join(work, "usbmuxd"), KOVA_AGENT_PORT=str(free_port()),
                        KOVA_PROC_PORT=str(free_port()))
        for name in ("KOVA_PLATFORM", "DISPLAY"):
            self.env.pop(name, None)
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"], "bus.log")
        bus_log = os.path.join(work, "bus.log")
        self.wait_for(lambda: open(bus_log).readline().strip() != "", 10, "dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = open(bus_log).readline().strip()
        del bus
        self.start(["pipewire"], "pipewire.log")
        self.wait_for(lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), 10, "pipewire did not start")
        self.start(["wireplumber"], "wireplumber.log")
        self.start(["mutter", "--headless", "--wayland", "--no-x11", "--wayland-display", "wayland-0",
                    "--virtual-monitor", f"{width}x{height}"], "mutter.log")
        probe = ["gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                 "/org/gnome/Mutter/DisplayConfig", "--method", "org.gnome.Mutter.DisplayConfig.GetCurrentState"]
        self.wait_for(lambda: subprocess.run(probe, env=self.env, capture_output=True).returncode == 0, 30,
                      "mutter does not answer")
        self.start([os.path.join(bin_dir, "kova_usbmux_sim"), "--socket", self.env["KOVA_USBMUXD_SOCKET"],
                    "--device", "1:BENCH"], "mux.log")
        self.wait_for(lambda: os.path.exists(self.env["KOVA_USBMUXD_SOCKET"]), 10, "kova_usbmux_sim did not start")
        self.daemon = self.start([os.path.join(bin_dir, "kova_server_daemon")], "daemon.out")
        log = os.path.join(work, "data", "kova_server_daemon-0.log")
        self.wait_for(lambda: os.path.exists(log) and "display_info_count: 1" in open(log, errors="replace").read(),
                      30, "the daemon's helper reported no display")

    def painter(self, args, seconds, output=None):
        out = open(output, "w") if output else subprocess.DEVNULL
        return subprocess.Popen([os.path.join(self.bin_dir, "kova_wayland_painter"), "0", *args, "--seconds",
                                 str(seconds)], env=self.env, stdout=out, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"), help="folder of the built programs")
    parser.add_argument("--seconds", type=float, default=10, help="length of each measured session")
    parser.add_argument("--resolutions", default="1920x1080")
    parser.add_argument("--modes", default="2,8", help="encode modes (decimal)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder with every log")
    args = parser.parse_args()

    for program in ("kova_server_daemon", "kova_server_proc", "kova_usbmux_sim", "kova_device_sim",
                    "kova_wayland_painter"):
        if not os.path.exists(os.path.join(args.bin, program)):
            sys.exit(f"{program} is not in {args.bin}: build it first (cmake --build build)")
    for tool in ("mutter", "pipewire", "wireplumber", "dbus-daemon", "gdbus"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    if processes_named("kova_server_daemon") or processes_named("kova_server_proc"):
        sys.exit("a kova_server_daemon or kova_server_proc already runs on this machine: stop it first")

    rows = []
    for resolution in args.resolutions.split(","):
        width, height = (int(v) for v in resolution.split("x"))
        work = tempfile.mkdtemp(prefix=f"kova-bench-gnome-{resolution}-")
        system = gnome_system(args.bin, width, height, work)
        try:
            for mode in args.modes.split(","):
                print(f"measuring {resolution} mode 0x{int(mode):02x} on GNOME ...", file=sys.stderr)
                rows.append((resolution, f"0x{int(mode):02x}", measure_ours(system, int(mode), args.seconds), None))
        finally:
            system.stop()
            if args.keep:
                print(f"logs of {resolution}: {work}", file=sys.stderr)
            else:
                shutil.rmtree(work, ignore_errors=True)
    print_table(rows)


if __name__ == "__main__":
    main()
