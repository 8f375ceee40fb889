#!/usr/bin/env python3
"""Soak run: the whole system on the virtual backend for a bounded time, with
the faults a user's machine sees, watching whether anything accumulates.

It starts kova_usbmux_sim and kova_server_daemon (which starts its display
helper) with a private data folder and ports, then repeats cycles of CYCLE
seconds until MINUTES have passed:

  0 s        the multiplexer reports the tablet attached; kova_device_sim
             streams (MPEG-4, with pen input) until 12 s before the cycle ends
  1/3        an agent connects, asks for the status and disconnects
             (kova_agent_cli status)
  1/2        every second cycle: the display helper is killed (SIGKILL); the
             daemon must start a new one and the stream must go on
  end-10 s   the multiplexer reports the tablet detached

Every SAMPLE seconds it records the daemon's and the helper's resident
memory, open descriptors and threads (from /proc), and at the end prints them
over time, the slope of each per hour (least squares over the samples after
the first cycle, which includes the start-up), the sessions that streamed and
those that did not, the frames received, the helper restarts seen, and the
ERROR lines the daemon logged.

Run it in network and process namespaces of its own (as root) so that it
neither meets nor disturbs a system on the machine (port 51112):

  scripts/in_namespaces.sh bench/soak.py --bin build/bin --minutes 60

Usage: bench/soak.py [--bin build/bin] [--minutes 60] [--cycle 60] [--sample 5]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from streaming_bench import end_adb_server, free_port


def read_proc(pid, name):
    try:
        with open(f"/proc/{pid}/{name}") as f:
            return f.read()
    except OSError:
        return ""


def figures_of(pid):
    """(resident MiB, open descriptors, threads) of a process, or None when it is gone."""
    status = read_proc(pid, "status")
    if not status:
        return None
    rss = threads = 0
    for line in status.splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) / 1024.0
        elif line.startswith("Threads:"):
            threads = int(line.split()[1])
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    return rss, fds, threads


def children_named(parent, name):
    """Pids of `parent`'s children whose command name is `name`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read_proc(entry, "stat")
        if not stat:
            continue
        comm = stat[stat.find("(") + 1:stat.rfind(")")]
        fields = stat.rsplit(")", 1)[1].split()
        if comm == name[:15] and int(fields[1]) == parent:
            found.append(int(entry))
    return found


def slope_per_hour(points):
    """Least-squares slope of (seconds, value) points, per hour; None with fewer than two."""
    if len(points) < 2:
        return None
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    if spread == 0:
        return None
    return 3600.0 * sum((t - mean_t) * (v - mean_v) for t, v in points) / spread


class soak_system:
    def __init__(self, bin_dir, work, cycles, cycle):
        self.bin_dir = bin_dir
        self.work = work
        self.env = dict(os.environ, KOVA_PLATFORM="virtual", KOVA_VIRTUAL_SCREENS="1920x1080",
                        KOVA_DATA_DIR=os.path.join(work, "data"), KOVA_USBMUXD_SOCKET=os.path.join(work, "usbmuxd"),
                        KOVA_AGENT_PORT=str(free_port()), KOVA_PROC_PORT=str(free_port()),
                        # adb from PATH starts a server: one on a port of its own is ended at the stop.
                        ANDROID_ADB_SERVER_PORT=str(free_port()))
        # With a sanitizer build, a small quarantine keeps the resident memory close to the program's own.
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=16")
        self.children = []
        script = os.path.join(work, "mux-script.txt")
        with open(script, "w") as f:
            for index in range(cycles):
                start = index * cycle * 1000
                f.write(f"at {start + 500} attach 1 SOAK-{index}\n")
                f.write(f"at {start + (cycle - 10) * 1000} detach 1\n")
        self.mux_started = time.monotonic()
        self.start([self.program("kova_usbmux_sim"), "--socket", self.env["KOVA_USBMUXD_SOCKET"], "--script", script],
                   "mux.log")
        self.wait_for(lambda: os.path.exists(self.env["KOVA_USBMUXD_SOCKET"]), 10, "kova_usbmux_sim did not start")
        self.daemon = self.start([self.program("kova_server_daemon")], "daemon.out")
        self.wait_for(lambda: self.helper_pid() is not None, 30, "the daemon started no display helper")

    def program(self, name):
        return os.path.join(self.bin_dir, name)

    def start(self, argv, log_name, **options):
        out = open(os.path.join(self.work, log_name), "a")
        child = subprocess.Popen(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT, **options)
        self.children.append(child)
        return child

    @staticmethod
    def wait_for(condition, seconds, failure):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.1)
        raise RuntimeError(failure)

    def helper_pid(self):
        pids = children_named(self.daemon.pid, "kova_server_proc")
        return pids[0] if pids else None

    def error_lines(self):
        count = 0
        for name in ("kova_server_daemon-0.log", "kova_server_daemon-1.log"):
            try:
                with open(os.path.join(self.work, "data", name), errors="replace") as f:
                    count += sum(1 for line in f if ":ERROR]" in line)
            except OSError:
                pass
        return count

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(15)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        end_adb_server(self.env)


def pen_input(work, seconds):
    """A pen stroke every second for the session's length."""
    path = os.path.join(work, "pen.txt")
    with open(path, "w") as f:
        f.write("sleep 3000\n")
        for i in range(max(1, seconds - 5)):
            for step in range(10):
                f.write(f"stylus 1 1 {4000 + step * 2000} {8000 + i % 8 * 2000} 2048 0 0\nsleep 20\n")
            f.write("stylus 0 0 24000 8000 0 0 0\nsleep 780\n")
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--cycle", type=int, default=60, help="seconds per attach/stream/detach cycle (>= 30)")
    parser.add_argument("--sample", type=float, default=5.0)
    parser.add_argument("--json", help="also write every sample to this file")
    args = parser.parse_args()
    if args.cycle < 30:
        parser.error("--cycle must be at least 30 seconds")
    bin_dir = os.path.abspath(args.bin)
    cycles = max(1, int(args.minutes * 60 // args.cycle))
    work = tempfile.mkdtemp(prefix="kova_soak_")
    print(f"soak: {cycles} cycles of {args.cycle}s, work folder {work}", flush=True)

    system = soak_system(bin_dir, work, cycles, args.cycle)
    samples = []
    sessions = {"streamed": 0, "failed": 0, "frames": 0}
    helper_restarts = 0
    agent_failures = 0
    session_seconds = args.cycle - 12
    pen = pen_input(work, session_seconds)
    began = time.monotonic()

    def sample():
        now = time.monotonic() - began
        helper = system.helper_pid()
        samples.append({"t": now, "daemon": figures_of(system.daemon.pid),
                        "helper": figures_of(helper) if helper else None})

    try:
        for index in range(cycles):
            cycle_start = system.mux_started + index * args.cycle
            device = system.start([system.program("kova_device_sim"), "--seconds", str(session_seconds),
                                   "--accept-timeout", "20", "--encode-mode", "2", "--input", pen, "--json", "--quiet"],
                                  f"device-{index}.log")
            events = [(args.cycle / 3, "agent"), (args.cycle / 2, "helper" if index % 2 == 1 else None)]
            next_sample = time.monotonic()
            while time.monotonic() < cycle_start + args.cycle:
                if system.daemon.poll() is not None:
                    raise RuntimeError(f"the daemon exited with status {system.daemon.returncode}")
                elapsed = time.monotonic() - cycle_start
                while events and elapsed >= events[0][0]:
                    _, what = events.pop(0)
                    if what == "agent":
                        try:
                            result = subprocess.run([system.program("kova_agent_cli"), "status", "--json"],
                                                    env=system.env, capture_output=True, text=True, timeout=30)
                            agent_failures += result.returncode != 0
                        except (OSError, subprocess.SubprocessError) as error:
                            print(f"soak: agent status failed: {error}", file=sys.stderr)
                            agent_failures += 1
                    elif what == "helper":
                        helper = system.helper_pid()
                        if helper:
                            os.kill(helper, signal.SIGKILL)
                            system.wait_for(lambda: system.helper_pid() not in (None, helper), 30,
                                            "no new display helper after SIGKILL")
                            helper_restarts += 1
                if time.monotonic() >= next_sample:
                    sample()
                    next_sample += args.sample
                time.sleep(0.2)
            try:
                device.wait(30)
            except subprocess.TimeoutExpired:
                device.kill()
                device.wait()
            result = last_json(os.path.join(work, f"device-{index}.log"))
            frames = result.get("frames", 0) if result else 0
            sessions["frames"] += frames
            sessions["streamed" if device.returncode == 0 and frames > 0 else "failed"] += 1
            print(f"soak: cycle {index + 1}/{cycles}: {frames} frames, status {device.returncode}", flush=True)
    finally:
        system.stop()

    report(samples, sessions, helper_restarts, agent_failures, system.error_lines(), args.cycle)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(samples, f)
    return 0 if sessions["failed"] == 0 and agent_failures == 0 else 1


def last_json(path):
    try:
        with open(path, errors="replace") as f:
            lines = [line for line in f if line.startswith("{")]
        return json.loads(lines[-1]) if lines else None
    except (OSError, ValueError):
        return None


def report(samples, sessions, helper_restarts, agent_failures, errors, cycle):
    print()
    print(f"{'min':>6} {'daemon MiB':>10} {'fds':>5} {'thr':>4}   {'helper MiB':>10} {'fds':>5} {'thr':>4}")
    step = max(1, len(samples) // 20)
    for entry in samples[::step] + ([samples[-1]] if samples and (len(samples) - 1) % step else []):
        d = entry["daemon"] or (0, 0, 0)
        h = entry["helper"] or (0, 0, 0)
        print(f"{entry['t'] / 60:6.1f} {d[0]:10.1f} {d[1]:5d} {d[2]:4d}   {h[0]:10.1f} {h[1]:5d} {h[2]:4d}")
    settled = [s for s in samples if s["t"] >= cycle]
    print()
    print("slope per hour after the first cycle (least squares):")
    for who in ("daemon", "helper"):
        for index, name in enumerate(("RSS MiB", "descriptors", "threads")):
            points = [(s["t"], s[who][index]) for s in settled if s[who]]
            slope = slope_per_hour(points)
            first = points[0][1] if points else None
            last = points[-1][1] if points else None
            text = "n/a" if slope is None else f"{slope:+.2f}/h"
            print(f"  {who:6} {name:12} {text:>12}   (from {first} to {last})")
    print()
    print(f"sessions streamed: {sessions['streamed']}, failed: {sessions['failed']}, frames: {sessions['frames']}")
    print(f"helper restarts: {helper_restarts}; agent status failures: {agent_failures}; daemon ERROR lines: {errors}")


if __name__ == "__main__":
    sys.exit(main())
