#!/usr/bin/env /usr/bin/python3
"""Full-display screenshots: ours (one process per picture, and requests to one
worker) against maim, scrot, ImageMagick import and ffmpeg x11grab, on a private Xvfb
showing a UI-and-photo desktop, at 1280x720, 1920x1080 and 3840x2160, on all cores
and with the X server and the tools on two (taskset -c 0,1). Prints median wall
times, ratios ours / peer and PNG sizes. Goal: one process <= 0.5x scrot's wall time.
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

TOOL = os.path.join(desktop.BUILD, "clipvane-capture")


def timed(cmd, env, pin=()):
    cmd = [*pin, *cmd]
    t = time.monotonic()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.monotonic() - t) * 1000


def worker_times(env, display_id, out, repeats, pin=()):
    proc = subprocess.Popen([*pin, TOOL, "screenshot-worker"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert json.loads(proc.stdout.readline())["type"] == "worker-ready"
    times = []
    for i in range(repeats + 1):
        req = {"displayId": display_id, "outputPath": out, "excludePid": 1, "includeWindows": []}
        t = time.monotonic()
        proc.stdin.write((json.dumps(req) + "\n").encode())
        proc.stdin.flush()
        ev = json.loads(proc.stdout.readline())
        assert ev["type"] == "screenshot", ev
        if i:  # the first request also connects and redirects
            times.append((time.monotonic() - t) * 1000)
    proc.stdin.close()
    proc.wait()
    return times


def bench(width, height, repeats, tmp, pin=()):
    with desktop.running(width, height, monitors=None, pin=pin) as d:
        picture = os.path.join(tmp, f"desk{width}.png")
        ui_photo.make(width, height).save(picture)
        d.window("--geometry", f"{width}x{height}+0+0", "--image", picture, "--no-background")
        d.window("--geometry", f"{width // 3}x{height // 3}+{width // 2}+{height // 2}", "--color", "3366aa",
                 "--pattern", "checker")
        display_id = json.loads(subprocess.run([TOOL, "displays"], env=d.env, capture_output=True,
                                               check=True).stdout)["displays"][0]["id"]
        out = os.path.join(tmp, "shot.png")
        tools = {
            "ours (one process)": [TOOL, "screenshot", "--display", str(display_id), "--exclude-pid", "1",
                                   "--output", out],
            "maim": ["maim", out],
            "scrot": ["scrot", "-o", out],
            "import -window root": ["import", "-window", "root", out],
            "ffmpeg x11grab": ["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                               f"{width}x{height}", "-i", d.display, "-frames:v", "1", out],
        }
        rows = {}
        for name, cmd in tools.items():
            if not shutil.which(cmd[0]):
                continue
            if pin and name not in ("ours (one process)", "scrot"):
                continue
            timed(cmd, d.env, pin)  # warm the caches
            times = [timed(cmd, d.env, pin) for _ in range(repeats)]
            rows[name] = (statistics.median(times), os.path.getsize(out))
        times = worker_times(d.env, display_id, out, repeats, pin)
        rows["ours (worker request)"] = (statistics.median(times), os.path.getsize(out))
    ours = rows["ours (one process)"][0]
    fastest_peer = min(v[0] for k, v in rows.items() if not k.startswith("ours"))
    print(f"\n{width}x{height}, {'2 cores' if pin else 'all cores'}, median of {repeats}")
    print(f"{'tool':26} {'ms':>8} {'ours/this':>10} {'PNG bytes':>11}")
    for name, (ms, size) in rows.items():
        print(f"{name:26} {ms:8.1f} {ours / ms:10.2f} {size:11d}")
    scrot = ours / rows["scrot"][0] if "scrot" in rows else float("nan")
    print(f"one process / fastest peer: {ours / fastest_peer:.2f}; "
          f"worker request / one process: {rows['ours (worker request)'][0] / ours:.2f}; "
          f"one process / scrot: {scrot:.2f} (goal <= 0.5: {'ok' if scrot <= 0.5 else 'MISSED'})")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory(prefix="clipvane-bench-") as tmp:
        for w, h in ((1280, 720), (1920, 1080), (3840, 2160)):
            for pin in ((), ("taskset", "-c", "0,1")):
                bench(w, h, repeats, tmp, pin)


if __name__ == "__main__":
    main()
