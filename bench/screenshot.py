#!/usr/bin/env /usr/bin/python3
"""Full-display screenshots: ours (one process per picture, and requests to one
worker) against maim, scrot, ImageMagick import and ffmpeg x11grab, on a private Xvfb
showing a UI-and-photo desktop, at 1280x720, 1920x1080 and 3840x2160, on all cores
and with the X server and the tools on two (taskset -c 0,1).

Ours leaves a real window out, as the host asks it to: a window of another process
(a test window over a third of the display) whose process id is passed as
--exclude-pid, so the picture shows what lies beneath it; the peers take the display
as it is (they cannot leave a window out). The tools take turns, one picture each per
turn, so load that comes and goes weighs on all of them alike. Per tool: median wall
time by this script's clock, CPU time of the tool's process (its rusage) plus the X
server's (its CPU clock) per picture, the ratios ours / peer, and PNG sizes.
Goal: one process <= 0.5x scrot's wall time.
    bench/screenshot.py [REPEATS]      (after scripts/build)"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import desktop  # noqa: E402
import ui_photo  # noqa: E402
from cpu import cpu_of  # noqa: E402

TOOL = os.path.join(desktop.BUILD, "clipvane-capture")


def timed(cmd, env, xserver, pin=()):
    """Wall ms, and CPU ms of the process and of the X server, for one run."""
    x0, t = cpu_of(xserver), time.monotonic()
    proc = subprocess.Popen([*pin, *cmd], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0, (cmd, proc.returncode)
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000, (cpu_of(xserver) - x0) * 1000


class Worker:
    def __init__(self, env, display_id, out, exclude, pin=()):
        self.proc = subprocess.Popen([*pin, TOOL, "screenshot-worker"], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        assert json.loads(self.proc.stdout.readline())["type"] == "worker-ready"
        self.request = {"displayId": display_id, "outputPath": out, "excludePid": exclude, "includeWindows": []}

    def timed(self, xserver):
        c0, x0, t = cpu_of(self.proc.pid), cpu_of(xserver), time.monotonic()
        self.proc.stdin.write((json.dumps(self.request) + "\n").encode())
        self.proc.stdin.flush()
        ev = json.loads(self.proc.stdout.readline())
        assert ev["type"] == "screenshot", ev
        return (time.monotonic() - t) * 1000, (cpu_of(self.proc.pid) - c0) * 1000, (cpu_of(xserver) - x0) * 1000

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def bench(width, height, repeats, tmp, pin=()):
    with desktop.running(width, height, monitors=None, pin=pin) as d:
        picture = os.path.join(tmp, f"desk{width}.png")
        ui_photo.make(width, height).save(picture)
        d.window("--geometry", f"{width}x{height}+0+0", "--image", picture, "--no-background", "--pid", "none")
        left_out = d.window("--geometry", f"{width // 3}x{height // 3}+{width // 2}+{height // 2}", "--color",
                            "3366aa", "--pattern", "checker")
        exclude = left_out.proc.pid
        xserver = d.display.pid
        display_id = json.loads(subprocess.run([TOOL, "displays"], env=d.env, capture_output=True,
                                               check=True).stdout)["displays"][0]["id"]
        outs = {}
        def out(name):
            return outs.setdefault(name, os.path.join(tmp, f"shot-{len(outs)}.png"))
        tools = {
            "ours (one process)": [TOOL, "screenshot", "--display", str(display_id), "--exclude-pid", str(exclude),
                                   "--output", out("ours (one process)")],
            "maim": ["maim", out("maim")],
            "scrot": ["scrot", "-o", out("scrot")],
            "import -window root": ["import", "-window", "root", out("import -window root")],
            "ffmpeg x11grab": ["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                               f"{width}x{height}", "-i", d.display, "-frames:v", "1", out("ffmpeg x11grab")],
        }
        tools = {k: v for k, v in tools.items() if shutil.which(v[0]) and
                 (not pin or k in ("ours (one process)", "scrot", "maim"))}
        worker = Worker(d.env, display_id, out("ours (worker request)"), exclude, pin)
        runs = {name: [] for name in [*tools, "ours (worker request)"]}
        try:
            worker.timed(xserver)  # the first request also connects and redirects
            for cmd in tools.values():
                timed(cmd, d.env, xserver, pin)  # warm the caches
            for i in range(repeats):
                names = list(runs) if i % 2 == 0 else list(reversed(runs))
                for name in names:
                    runs[name].append(worker.timed(xserver) if name == "ours (worker request)"
                                      else timed(tools[name], d.env, xserver, pin))
        finally:
            worker.close()
        rows = {name: (statistics.median(r[0] for r in rs), statistics.median(r[1] + r[2] for r in rs),
                       statistics.median(r[2] for r in rs), os.path.getsize(outs[name])) for name, rs in runs.items()}
    ours, ours_cpu = rows["ours (one process)"][:2]
    fastest_peer = min(v[0] for k, v in rows.items() if not k.startswith("ours"))
    print(f"\n{width}x{height}, {'2 cores' if pin else 'all cores'}, median of {repeats}, tools in turns; "
          f"ours leaves a window of {width // 3}x{height // 3} out; load average {os.getloadavg()[0]:.1f}")
    print(f"{'tool':26} {'wall ms':>8} {'ours/this':>10} {'CPU ms':>8} {'(X)':>7} {'ours/this':>10} {'PNG bytes':>11}")
    for name, (ms, cpu, xcpu, size) in rows.items():
        print(f"{name:26} {ms:8.1f} {ours / ms:10.2f} {cpu:8.1f} {xcpu:7.1f} {ours_cpu / cpu:10.2f} {size:11d}")
    scrot = ours / rows["scrot"][0] if "scrot" in rows else float("nan")
    print(f"one process / fastest peer: {ours / fastest_peer:.2f}; "
          f"worker request / one process: {rows['ours (worker request)'][0] / ours:.2f}; "
          f"one process / scrot: {scrot:.2f} (goal <= 0.5: {'ok' if scrot <= 0.5 else 'MISSED'})", flush=True)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory(prefix="clipvane-bench-") as tmp:
        for w, h in ((1280, 720), (1920, 1080), (3840, 2160)):
            for pin in ((), ("taskset", "-c", "0,1")):
                bench(w, h, repeats, tmp, pin)


if __name__ == "__main__":
    main()
