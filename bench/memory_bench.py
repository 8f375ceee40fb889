#!/usr/bin/env python3
"""Memory benchmark: the daemon's resident memory before, during and after
streaming sessions of a private Xvfb desktop in full motion, against ffmpeg's
x11grab into libx264 on the same desktop in the same run.

It starts Xvfb (WIDTHxHEIGHT), kova_usbmux_sim and kova_server_daemon (which
starts its display helper), then runs SESSIONS device sessions of SECONDS in
encode mode MODE while kova_bench_painter scrolls the whole screen at 60
frames per second. The daemon's VmRSS is sampled every 0.2 s during each
session (the peak is given) and read again once the session's threads have
ended. ffmpeg runs the same motion with the same preset, tune and frame rate
(ultrafast, zerolatency, crf 23, 60 fps); its peak resident memory comes from
the kernel (ru_maxrss).

Targets: the daemon's peak during a session at most ffmpeg's; after each
session within 10 MiB of where the daemon started.

Usage: bench/memory_bench.py [--bin build-rel/bin] [--resolution 1920x1080]
           [--mode 8] [--sessions 5] [--seconds 10]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from streaming_bench import FRAME_RATE, desktop_system


def status_of(pid):
    """(VmRSS MiB, threads) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    rss = threads = 0
    for line in text.splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) / 1024.0
        elif line.startswith("Threads:"):
            threads = int(line.split()[1])
    return rss, threads


def wait_until(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def ffmpeg_peak(system, width, height, seconds):
    painter = system.painter(["--motion", str(FRAME_RATE)], seconds + 4)
    time.sleep(1)
    argv = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", str(FRAME_RATE),
            "-video_size", f"{width}x{height}", "-i", system.display, "-t", str(seconds), "-c:v", "libx264",
            "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "23", "-f", "null", "-"]
    child = subprocess.Popen(argv, env=system.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    painter.wait()
    return usage.ru_maxrss / 1024.0


def session(system, mode, seconds):
    """(peak RSS during, RSS after, frames) of one session in full motion."""
    pid = system.daemon.pid
    threads_before = status_of(pid)[1]
    painter = system.painter(["--motion", str(FRAME_RATE)], seconds + 6)
    device = subprocess.Popen(system.device_argv(mode, seconds), env=system.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    peak = 0.0
    while device.poll() is None:
        figures = status_of(pid)
        if figures:
            peak = max(peak, figures[0])
        time.sleep(0.2)
    out, err = device.communicate()
    painter.wait()
    frames = system.session_result(out, err).get("frames", 0)
    # The session's threads end once the server has seen the device leave.
    wait_until(lambda: (status_of(pid) or (0, 0))[1] <= threads_before, 15)
    time.sleep(1)
    return peak, status_of(pid)[0], frames


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bin", default=os.path.join(here, "..", "build-rel", "bin"))
    parser.add_argument("--resolution", default="1920x1080")
    parser.add_argument("--mode", type=int, default=8, help="encode mode (decimal)")
    parser.add_argument("--sessions", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    for program in ("kova_server_daemon", "kova_server_proc", "kova_usbmux_sim", "kova_device_sim",
                    "kova_bench_painter"):
        if not os.path.exists(os.path.join(args.bin, program)):
            sys.exit(f"{program} is not in {args.bin}: build it first")
    for tool in ("Xvfb", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")

    width, height = (int(v) for v in args.resolution.split("x"))
    work = tempfile.mkdtemp(prefix="kova-memory-")
    system = desktop_system(args.bin, width, height, work)
    try:
        time.sleep(1)
        start = status_of(system.daemon.pid)[0]
        theirs = ffmpeg_peak(system, width, height, args.seconds)
        rows = [session(system, args.mode, args.seconds) for _ in range(args.sessions)]
    finally:
        system.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{args.resolution}, encode mode 0x{args.mode:02x}, {args.sessions} sessions of {args.seconds:.0f} s in "
          f"full motion")
    print(f"daemon resident memory at start: {start:.1f} MiB")
    print(f"{'session':>7} {'frames':>6} {'peak MiB':>9} {'after MiB':>9} {'after - start':>13}")
    for index, (peak, after, frames) in enumerate(rows, 1):
        print(f"{index:7d} {frames:6d} {peak:9.1f} {after:9.1f} {after - start:+13.1f}")
    worst_peak = max(peak for peak, _, _ in rows)
    worst_after = max(after for _, after, _ in rows)
    print(f"ffmpeg (x11grab -> libx264 ultrafast/zerolatency/crf 23) peak: {theirs:.1f} MiB")
    print(f"daemon peak / ffmpeg peak: {worst_peak / theirs:.2f} (target <= 1.00)")
    print(f"largest after - start: {worst_after - start:+.1f} MiB (target <= 10)")


if __name__ == "__main__":
    main()
