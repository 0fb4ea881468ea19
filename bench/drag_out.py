#!/usr/bin/python3
"""Drag-out: how far the drag image trails the pointer, and what the drag costs the
host, on a private Xvfb without a window manager.
    bench/drag_out.py [SECONDS]          (after scripts/build; default 5 s)

A host process (tests/stack/drag_host.js) loads the addon; the press in a host test
window is made, "drag" is called, and this script moves the pointer through XTEST on
a circle, one step every 10 ms on a fixed grid, for SECONDS, while it watches the drag image window
from its own X connection. Lag of one step = wall time from the move until the image
is centred on that point or on a later one (both read from this script's
monotonic clock), so every move counts, also those a later move overtook within one
timer interval. CPU of
the host process = its user + system time over the drag's wall time, in % of one
core; once on all cores and once under `taskset -c 0,1`. Goals: lag under one
pointer-timer interval (20 ms), CPU under 5 %.
"""
import base64
import io
import json
import math
import os
import statistics
import subprocess
import sys
import time

from PIL import Image
from Xlib import X, display
from Xlib.ext import xtest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import desktop  # noqa: E402
from cpu import cpu_of  # noqa: E402

HOST = os.path.join(ROOT, "tests", "stack", "drag_host.js")
HOST_WINDOW = os.path.join(ROOT, "tests", "clients", "host_window.py")
TIMER_INTERVAL = 0.020
STEP = 0.010




def image_window(d):
    for w in d.screen().root.query_tree().children:
        cls = w.get_wm_class()
        if cls and cls[0] == "vantrix-stack-drag":
            return w
    return None


def run(d, seconds, pin):
    env = dict(d.env)
    prefix = ["taskset", "-c", "0,1"] if pin else []
    host = subprocess.Popen(prefix + ["node", HOST], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    hw = subprocess.Popen(["/usr/bin/python3", HOST_WINDOW, "40", "40", "200", "200"], env=env,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    window = int(hw.stdout.readline().split()[1], 16)
    x = display.Display(d.display)
    root = x.screen().root
    xtest.fake_input(x, X.MotionNotify, x=140, y=140)
    xtest.fake_input(x, X.ButtonPress, 1)
    x.sync()
    time.sleep(0.2)
    picture = "/tmp/clipvane-bench-drag.png"
    Image.new("RGB", (64, 48), (10, 120, 200)).save(picture)
    b = io.BytesIO()
    Image.new("RGBA", (360, 180), (200, 40, 40, 255)).save(b, "PNG")
    options = json.dumps({"token": "bench", "file": picture, "thumbnail": base64.b64encode(b.getvalue()).decode()})
    host.stdin.write(json.dumps({"drag": {"window": hex(window), "options": options}}) + "\n")
    host.stdin.flush()
    answer = json.loads(host.stdout.readline())
    assert answer == {"result": "ok"}, answer
    image = None
    while image is None:
        image = image_window(x)
    lags = []
    cx, cy, radius = 640, 400, 250
    pending = []  # (image centre, when the pointer was moved there), oldest first
    shown = None
    cpu0, wall0 = cpu_of(host.pid), time.monotonic()
    step = 0
    next_move = wall0
    while time.monotonic() - wall0 < seconds:
        now = time.monotonic()
        if now >= next_move:
            # Moves on a fixed grid, whatever the image does meanwhile.
            step += 1
            a = step * 2 * math.pi / 200
            px, py = int(cx + radius * math.cos(a)), int(cy + radius * math.sin(a))
            xtest.fake_input(x, X.MotionNotify, x=px, y=py)
            x.sync()
            pending.append(((px, py), time.monotonic()))
            next_move += STEP
        g = image.get_geometry()
        centre = (g.x + g.width // 2, g.y + g.height // 2)
        if centre != shown:
            shown = centre
            # The image caught up with this move and with every move before it.
            for i, (point, _) in enumerate(pending):
                if point == centre:
                    seen = time.monotonic()
                    lags.extend(seen - moved for _, moved in pending[:i + 1])
                    del pending[:i + 1]
                    break
        time.sleep(0.0005)
    wall = time.monotonic() - wall0
    cpu = cpu_of(host.pid) - cpu0
    xtest.fake_input(x, X.ButtonRelease, 1)
    x.sync()
    ended = None
    while ended is None:
        value = json.loads(host.stdout.readline())
        if value.get("event", {}).get("kind") == "ended":
            ended = value["event"]
    host.stdin.close()
    hw.stdin.close()
    host.wait(timeout=10)
    hw.wait(timeout=10)
    x.close()
    finite = sorted(lags)
    return {"steps": step, "missed": step - len(finite),
            "median": statistics.median(finite) if finite else float("nan"),
            "p95": finite[int(0.95 * (len(finite) - 1))] if finite else float("nan"),
            "cpu": 100 * cpu / wall, "wall": wall}


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    with desktop.running(width=1280, height=800, monitors=None) as d:
        print(f"drag image lag behind the pointer and host CPU during a {seconds:g} s drag"
              f" (pointer timer {TIMER_INTERVAL * 1000:.0f} ms, one move every {STEP * 1000:.0f} ms)")
        print(f"{'cores':<10}{'moves':>7}{'never seen':>11}{'lag median':>12}{'lag p95':>10}"
              f"{'p95 ÷ timer':>13}{'host CPU':>10}")
        for pin in (False, True):
            r = run(d, seconds, pin)
            print(f"{'0,1' if pin else 'all':<10}{r['steps']:>7}{r['missed']:>11}{r['median'] * 1000:>10.1f}ms"
                  f"{r['p95'] * 1000:>8.1f}ms{r['p95'] / TIMER_INTERVAL:>13.2f}{r['cpu']:>9.1f}%")


if __name__ == "__main__":
    main()
