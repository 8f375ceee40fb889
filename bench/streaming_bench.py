#!/usr/bin/env python3
"""Streaming benchmark: the whole system on a private Xvfb desktop, measured
against ffmpeg's x11grab into libx264 on the same display.

For each resolution it starts Xvfb, kova_usbmux_sim and kova_server_daemon
(which starts its display helper), then for each encode mode runs
kova_device_sim sessions while kova_bench_painter drives the display:

  motion   the whole screen scrolls at 60 frames per second
  idle     the desktop stays still (dirty rectangles and the repeat rule)
  latency  still desktop; a 64x64 block at the top left flips between black
           and white every 250 ms; the simulator decodes and reports when the
           decoded picture shows each flip
  pen      the simulator sends pen records along a line, every 20 ms, with the
           time it sent each; an X client on the desktop records when each
           pointer motion reaches it (the server posts them through XTest)

The idle figure is taken once the session is set up and streaming (the
handshake and the encoder's start are left out). The latency breakdown comes
from the figures the server logs when a stream ends: from the stream taking a
change to the converted picture, to the encoded packet, to the packet sent;
"rest" is what remains of the p50 latency (X server to stream, transport,
decoding).

ffmpeg runs the motion and idle scenarios with the same preset, tune and frame
rate (ultrafast, zerolatency, crf 23, 60 fps). The table gives our figures and
their ratio to ffmpeg's. Server CPU is the daemon and its helper together.

Usage: bench/streaming_bench.py [--bin build/bin] [--seconds 10]
           [--resolutions 1920x1080,2560x1600] [--modes 2,8]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
FRAME_RATE = 60
IDLE_SETUP_SECONDS = 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_adb_server(env):
    """Ends the adb server the daemon's Android enumeration started on the
    port that env gives (ANDROID_ADB_SERVER_PORT), so none is left running."""
    if shutil.which("adb"):
        subprocess.run(["adb", "kill-server"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30, check=False)


def free_display():
    for number in range(80, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return f":{number}"
    raise RuntimeError("no free X display number")


def processes_named(name, bin_dir=None):
    """Pids whose command name is `name` (and, with bin_dir, whose program is there)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != name[:15]:
                    continue
            if bin_dir and not os.path.realpath(f"/proc/{entry}/exe").startswith(os.path.realpath(bin_dir)):
                continue
            pids.append(int(entry))
        except OSError:
            continue
    return pids


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime
        except OSError:
            pass
    return total


def rss_mib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))
    return ordered[index]


class desktop_system:
    """Xvfb, the multiplexer simulator and the daemon with its helper."""

    def __init__(self, bin_dir, width, height, work):
        self.bin_dir = bin_dir
        self.work = work
        self.display = free_display()
        self.env = dict(os.environ, DISPLAY=self.display, KOVA_DATA_DIR=os.path.join(work, "data"),
                        KOVA_USBMUXD_SOCKET=os.path.join(work, "usbmuxd"), KOVA_AGENT_PORT=str(free_port()),
                        KOVA_PROC_PORT=str(free_port()),
                        # The daemon looks for Android devices with adb from PATH, which starts an
                        # adb server: a port of its own lets the benchmark end that server again.
                        ANDROID_ADB_SERVER_PORT=str(free_port()))
        self.env.pop("KOVA_PLATFORM", None)
        self.children = []
        self.start(["Xvfb", self.display, "-noreset", "-nolisten", "tcp", "-screen", "0", f"{width}x{height}x24"],
                   "xvfb.log")
        self.wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{self.display[1:]}"), 10, "Xvfb did not start")
        self.start([os.path.join(bin_dir, "kova_usbmux_sim"), "--socket", self.env["KOVA_USBMUXD_SOCKET"],
                    "--device", "1:BENCH"], "mux.log")
        self.wait_for(lambda: os.path.exists(self.env["KOVA_USBMUXD_SOCKET"]), 10, "kova_usbmux_sim did not start")
        self.daemon = self.start([os.path.join(bin_dir, "kova_server_daemon")], "daemon.out")
        log = os.path.join(work, "data", "kova_server_daemon-0.log")
        self.wait_for(lambda: os.path.exists(log) and "display_info_count: 1" in open(log, errors="replace").read(),
                      30, "the daemon's helper reported no display")

    def start(self, argv, log_name):
        out = open(os.path.join(self.work, log_name), "w")
        child = subprocess.Popen(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT)
        self.children.append(child)
        return child

    @staticmethod
    def wait_for(condition, seconds, failure):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if condition():
                return
            time.sleep(0.1)
        raise RuntimeError(failure)

    def server_pids(self):
        return [self.daemon.pid] + processes_named("kova_server_proc", self.bin_dir)

    def painter(self, args, seconds, output=None):
        out = open(output, "w") if output else subprocess.DEVNULL
        return subprocess.Popen([os.path.join(self.bin_dir, "kova_bench_painter"), *args, "--seconds", str(seconds)],
                                env=self.env, stdout=out, stderr=subprocess.DEVNULL)

    def device_argv(self, mode, seconds, decode=False, extra=()):
        argv = [os.path.join(self.bin_dir, "kova_device_sim"), "--control-port", "51112", "--seconds", str(seconds),
                "--accept-timeout", "20", "--encode-mode", str(mode), "--json", "--quiet", *extra]
        if decode:
            argv.append("--decode")
        return argv

    @staticmethod
    def session_result(stdout, stderr):
        lines = [line for line in stdout.splitlines() if line.startswith("{")]
        if not lines:
            raise RuntimeError("no JSON from kova_device_sim: " + stderr[-500:])
        return json.loads(lines[-1])

    def device_session(self, mode, seconds, decode=False, extra=()):
        result = subprocess.run(self.device_argv(mode, seconds, decode, extra), env=self.env, capture_output=True,
                                text=True, timeout=seconds + 60)
        return self.session_result(result.stdout, result.stderr)

    def log_text(self):
        path = os.path.join(self.work, "data", "kova_server_daemon-0.log")
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        end_adb_server(self.env)


def delivered_fps(result):
    times = result.get("frame_times") or []
    if len(times) < 2 or times[-1] <= times[0]:
        return 0.0
    return (len(times) - 1) / ((times[-1] - times[0]) / 1000.0)


def measure_ours(system, mode, seconds):
    figures = {}
    # Full motion: the painter runs a little longer than the session on both sides.
    painter = system.painter(["--motion", str(FRAME_RATE)], seconds + 6)
    time.sleep(1)
    pids = system.server_pids()
    cpu_before = cpu_seconds(pids)
    result = system.device_session(mode, seconds)
    cpu = cpu_seconds(pids) - cpu_before
    figures["rss"] = rss_mib(system.server_pids())
    painter.wait()
    frames = result.get("frames", 0)
    figures["fps"] = delivered_fps(result)
    figures["cpu_per_frame"] = cpu / frames if frames else None
    figures["frames"] = frames

    painter = system.painter(["--static"], 1)
    painter.wait()
    # Measured once the session streams: set-up and the first whole pictures are not idle.
    session = subprocess.Popen(system.device_argv(mode, seconds + IDLE_SETUP_SECONDS), env=system.env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(IDLE_SETUP_SECONDS)
    cpu_before = cpu_seconds(pids)
    started = time.time()
    time.sleep(seconds - 0.5)
    figures["idle_cpu"] = 100.0 * (cpu_seconds(pids) - cpu_before) / (time.time() - started)
    out, err = session.communicate(timeout=seconds + 60)
    system.session_result(out, err)

    marks_file = os.path.join(system.work, f"marks-{mode}.txt")
    painter = system.painter(["--static", "--marker", "250"], seconds + 4, marks_file)
    log_before = len(system.log_text())
    result = system.device_session(mode, seconds + 2, decode=True)
    painter.wait()
    figures["latency"] = marker_latencies(marks_file, result.get("marker_changes") or [])
    figures["stages"] = pipeline_stages(system.log_text()[log_before:])

    try:
        figures["pen"] = measure_pen(system, mode)
    except (OSError, RuntimeError, ValueError, subprocess.SubprocessError) as error:
        print(f"pen scenario failed: {error}", file=sys.stderr)
        figures["pen"] = []
    return figures


def pipeline_stages(log):
    """The server's own averages for the last stream: stream->converted, ->encoded, ->sent (ms)."""
    found = None
    for line in log.splitlines():
        marker = "average ms from the stream to converted: "
        if marker in line:
            tail = line.split(marker, 1)[1]
            try:
                converted = float(tail.split(",")[0])
                encoded = float(tail.split("to encoded: ")[1].split(",")[0])
                sent = float(tail.split("to sent: ")[1].split()[0])
                found = (converted, encoded, sent)
            except (IndexError, ValueError):
                continue
    return found


def measure_pen(system, mode):
    """Pen record sent by the device -> motion event at an X client, in ms."""
    records = 200
    lines = ["sleep 1500"]
    xs = [1000 + i * 150 for i in range(records)]
    for x in xs:
        lines += [f"stylus 1 1 {x} 16384 2048 0 0", "sleep 20"]
    lines.append(f"stylus 0 0 {xs[-1]} 16384 0 0 0")
    input_file = os.path.join(system.work, f"pen-{mode}.txt")
    with open(input_file, "w") as f:
        f.write("\n".join(lines) + "\n")
    motions_file = os.path.join(system.work, f"motion-{mode}.txt")
    session_seconds = 1.5 + records * 0.02 + 2
    watcher = system.painter(["--watch-motion"], session_seconds + 25, motions_file)
    time.sleep(0.5)
    result = system.device_session(mode, session_seconds, extra=("--input", input_file))
    watcher.terminate()
    watcher.wait()
    sent = result.get("input_times") or []
    motions = []
    with open(motions_file) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4 and parts[0] == "motion":
                motions.append((float(parts[1]), int(parts[2])))
    return pen_latencies(sent[:len(xs)], xs, motions)


def pen_latencies(sent, xs, motions):
    """The records' x map linearly onto screen columns (the smallest and largest
    column seen are the first and last record); a record arrives with the first
    motion to its column after it was sent."""
    count = len(sent)
    if count < 2 or not motions:
        return []
    first, last = min(x for _, x in motions), max(x for _, x in motions)
    span = xs[count - 1] - xs[0]
    step = (last - first) / (count - 1)
    latencies = []
    for sent_at, x in zip(sent, xs):
        column = first + (x - xs[0]) / span * (last - first)
        arrivals = [t for t, mx in motions if t >= sent_at and abs(mx - column) <= max(1.0, step / 2)]
        if arrivals and arrivals[0] - sent_at < 1000:
            latencies.append(arrivals[0] - sent_at)
    return latencies


def marker_latencies(marks_file, changes):
    """For each decoded flip, the time since the painter drew that state.
    Only flips drawn once the stream runs count: the first decoded picture
    shows a state drawn before the session started, so its delay is the
    session's set-up, not a change's way to the glass."""
    marks = []
    with open(marks_file) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "marker":
                marks.append((float(parts[1]), int(parts[2])))
    if not changes:
        return []
    streaming_since = changes[0][0]
    latencies = []
    for decoded_at, state in changes[1:]:
        drawn = [t for t, s in marks if s == state and t <= decoded_at]
        if drawn and drawn[-1] >= streaming_since and decoded_at - drawn[-1] < 1000:
            latencies.append(decoded_at - drawn[-1])
    return latencies


def measure_ffmpeg(system, width, height, seconds):
    figures = {}
    for scenario, painter_args in (("motion", ["--motion", str(FRAME_RATE)]), ("idle", ["--static"])):
        painter = system.painter(painter_args, seconds + 4 if scenario == "motion" else 1)
        if scenario == "idle":
            painter.wait()
        time.sleep(1)
        progress = os.path.join(system.work, f"ffmpeg-{scenario}.progress")
        argv = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", str(FRAME_RATE),
                "-video_size", f"{width}x{height}", "-i", system.display, "-t", str(seconds), "-c:v", "libx264",
                "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "23", "-progress", progress, "-f", "null", "-"]
        started = time.time()
        child = subprocess.Popen(argv, env=system.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(child.pid, 0)
        child.returncode = 0
        wall = time.time() - started
        cpu = usage.ru_utime + usage.ru_stime
        frames = 0
        with open(progress) as f:
            for line in f:
                if line.startswith("frame="):
                    frames = int(line.split("=")[1])
        if scenario == "motion":
            painter.wait()
            figures["fps"] = frames / seconds
            figures["cpu_per_frame"] = cpu / frames if frames else None
            figures["rss"] = usage.ru_maxrss / 1024.0
            figures["frames"] = frames
        else:
            figures["idle_cpu"] = 100.0 * cpu / wall
    figures["latency"] = []
    return figures


def fmt(value, pattern="{:.2f}"):
    return "-" if value is None else pattern.format(value)


def ratio(ours, theirs):
    if ours is None or not theirs:
        return "-"
    return f"{ours / theirs:.2f}"


def print_table(rows):
    header = ["resolution", "mode", "fps", "CPU ms/frame", "idle CPU %", "RSS MiB", "lat p50 ms", "lat p95 ms",
              "fps ×", "CPU/frame ×", "idle ×", "RSS ×"]
    table = [header]
    for resolution, name, ours, ffmpeg in rows:
        lat = ours.get("latency") or []
        cpu_ms = None if ours.get("cpu_per_frame") is None else ours["cpu_per_frame"] * 1000
        table.append([resolution, name, fmt(ours.get("fps"), "{:.1f}"), fmt(cpu_ms), fmt(ours.get("idle_cpu")),
                      fmt(ours.get("rss"), "{:.0f}"), fmt(percentile(lat, 0.5), "{:.0f}"),
                      fmt(percentile(lat, 0.95), "{:.0f}"),
                      "-" if ffmpeg is None else ratio(ours.get("fps"), ffmpeg.get("fps")),
                      "-" if ffmpeg is None else ratio(ours.get("cpu_per_frame"), ffmpeg.get("cpu_per_frame")),
                      "-" if ffmpeg is None else ratio(ours.get("idle_cpu"), ffmpeg.get("idle_cpu")),
                      "-" if ffmpeg is None else ratio(ours.get("rss"), ffmpeg.get("rss"))])
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for index, row in enumerate(table):
        print("  ".join(cell.rjust(widths[i]) for i, cell in enumerate(row)))
        if index == 0:
            print("  ".join("-" * w for w in widths))
    print("\n× columns: our figure divided by ffmpeg's (x11grab -> libx264 ultrafast/zerolatency/crf 23, 60 fps).")
    print("Server CPU counts kova_server_daemon and kova_server_proc; latency is painted change -> decoded picture.")

    breakdown = [["resolution", "mode", "stream->converted", "->encoded", "->sent", "rest of p50", "pen p50 ms",
                  "pen p99 ms", "pen records"]]
    for resolution, name, ours, ffmpeg in rows:
        if name == "ffmpeg":  # ffmpeg's own row has no stages of ours
            continue
        stages = ours.get("stages")
        lat = ours.get("latency") or []
        p50 = percentile(lat, 0.5)
        rest = None if stages is None or p50 is None else p50 - sum(stages)
        pen = ours.get("pen") or []
        breakdown.append([resolution, name, *(fmt(v) for v in (stages or (None, None, None))), fmt(rest),
                          fmt(percentile(pen, 0.5)), fmt(percentile(pen, 0.99)), str(len(pen))])
    print()
    widths = [max(len(row[i]) for row in breakdown) for i in range(len(breakdown[0]))]
    for index, row in enumerate(breakdown):
        print("  ".join(cell.rjust(widths[i]) for i, cell in enumerate(row)))
        if index == 0:
            print("  ".join("-" * w for w in widths))
    print("\nStages: averages over the latency scenario's new pictures, in ms, as the server logs them; rest = p50"
          " latency minus the stages (X server to stream, transport, decoding). Pen: device record sent -> pointer"
          " motion at an X client (XTest; no /dev/uinput here).")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"), help="folder of the built programs")
    parser.add_argument("--seconds", type=float, default=10, help="length of each measured session")
    parser.add_argument("--resolutions", default="1920x1080,2560x1600")
    parser.add_argument("--modes", default="2,8", help="encode modes (decimal)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder with every log")
    args = parser.parse_args()

    for program in ("kova_server_daemon", "kova_server_proc", "kova_usbmux_sim", "kova_device_sim",
                    "kova_bench_painter"):
        if not os.path.exists(os.path.join(args.bin, program)):
            sys.exit(f"{program} is not in {args.bin}: build it first (cmake --build build)")
    for tool in ("Xvfb", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    if processes_named("kova_server_daemon") or processes_named("kova_server_proc"):
        sys.exit("a kova_server_daemon or kova_server_proc already runs on this machine: stop it first")

    print("load average before: %.2f %.2f %.2f" % os.getloadavg(), file=sys.stderr)
    rows = []
    for resolution in args.resolutions.split(","):
        width, height = (int(v) for v in resolution.split("x"))
        work = tempfile.mkdtemp(prefix=f"kova-bench-{resolution}-")
        system = desktop_system(args.bin, width, height, work)
        try:
            ffmpeg = measure_ffmpeg(system, width, height, args.seconds)
            rows.append((resolution, "ffmpeg", ffmpeg, None))
            for mode in args.modes.split(","):
                print(f"measuring {resolution} mode 0x{int(mode):02x} ...", file=sys.stderr)
                rows.append((resolution, f"0x{int(mode):02x}", measure_ours(system, int(mode), args.seconds), ffmpeg))
        finally:
            system.stop()
            if args.keep:
                print(f"logs of {resolution}: {work}", file=sys.stderr)
            else:
                shutil.rmtree(work, ignore_errors=True)
    print_table(rows)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
