#!/usr/bin/python3
"""Drop panel in a Wayland session: how soon it shows for a drag of a native application.
    bench/stack_wayland_panel.py [RUNS] [gnome|sway|both]   (after scripts/build; default 8, both)

On a private headless GNOME and a private headless sway, each with Xwayland
(tests/harness/wayland_sessions.py), a host process (tests/stack/drop_host.js) loads the
addon on Xwayland and polls it every 50 ms; a GTK 3 window on Wayland
(GDK_BACKEND=wayland) drags a PNG file. The pointer comes through
org.gnome.Mutter.RemoteDesktop on GNOME and a virtual pointer on sway, where the host's
own X window is shown first as at the host's start. Every time is this script's
monotonic clock:

- show: from the return of the motion that puts the pointer into the corner zone until
  this script's own X connection sees the panel mapped (MapNotify on the root). Goal:
  within one poll interval (50 ms), as on X11.
- corners: from the press until the corner windows are mapped (the drag itself starts
  at the first moves, 0.1 s after the press; each drag costs one map per monitor, then
  one unmap).
- notice (sway, whose bridge hands over no data): from the release until the host prints
  the incoming-drop notice.
Runs once with the host on all cores and once under `taskset -c 0,1`.
"""
import contextlib
import os
import statistics
import subprocess
import sys
import threading
import time

from PIL import Image
from Xlib import X, display

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("CLIPVANE_BUILD", os.path.join(ROOT, "build"))
import stack_drops as sd  # noqa: E402
import test_stack_wayland as tw  # noqa: E402
import wayland_sessions as ws  # noqa: E402


class MapWatch:
    """MapNotify of top-level windows by name, stamped on arrival."""

    def __init__(self, env):
        if "XAUTHORITY" in env:
            os.environ["XAUTHORITY"] = env["XAUTHORITY"]
        self.d = display.Display(env["DISPLAY"])
        self.d.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.d.flush()
        self.seen = []
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        names = {}
        while True:
            try:
                e = self.d.next_event()
            except Exception:  # the session ended
                return
            stamp = time.monotonic()
            if e.type != X.MapNotify:
                continue
            wid = e.window.id
            if wid not in names:
                try:
                    names[wid] = e.window.get_wm_name() or ""
                except Exception:
                    names[wid] = ""
            with self.lock:
                self.seen.append((stamp, names[wid]))

    def first(self, name, after):
        with self.lock:
            return next((t for t, n in self.seen if n == name and t >= after), None)


def one_drag(g, host_prefix, runs):
    env = dict(g.env)
    png = "/tmp/clipvane-bench-wayland.png"
    Image.new("RGB", (120, 80), (200, 40, 90)).save(png)
    source = tw.Client(env, "wayland-source", "0", "--uri", png)
    node = ["node", sd.HOST, '{"enabled":true,"available":50}']
    host = subprocess.Popen(host_prefix + node, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    assert host.stdout.readline()  # ready
    notices = []
    threading.Thread(target=lambda: [notices.append(time.monotonic()) for line in host.stdout
                                     if '"notice"' in line], daemon=True).start()
    watch = MapWatch(env)
    shows, corners, told = [], [], []
    pointer = tw.SwayPointer(g) if isinstance(g, ws.SwaySession) else tw.Pointer(g)
    zone_x = tw.MONITOR[0] - 240
    try:
        for _ in range(runs):
            pointer.move(*tw.MIDDLE)
            time.sleep(0.2)
            tw.click(pointer)
            time.sleep(0.3)
            pressed = time.monotonic()
            pointer.button(True)
            time.sleep(0.1)
            entered = None
            x0, y0 = tw.MIDDLE
            x1, y1 = tw.ZONE_CENTRE
            for i in range(1, 41):
                pointer.move(x0 + (x1 - x0) * i // 40, y0 + (y1 - y0) * i // 40)
                if entered is None and pointer.at[0] >= zone_x and pointer.at[1] < 188:
                    entered = time.monotonic()
                time.sleep(0.02)
            for i in range(6):
                pointer.move(x1 + (4 if i % 2 else -4), y1)
                time.sleep(0.1)
            pointer.button(False)
            released = time.monotonic()
            time.sleep(0.6)
            shown = watch.first(sd.PANEL_NAME, entered)
            mapped = watch.first("vantrix-stack corner", pressed)
            shows.append(None if shown is None else (shown - entered) * 1000)
            corners.append(None if mapped is None else (mapped - pressed) * 1000)
            notice = next((t for t in notices if t >= released), None)
            told.append(None if notice is None else (notice - released) * 1000)
    finally:
        if isinstance(pointer, tw.SwayPointer):
            pointer.close()
        host.stdin.write('{"exit":true}\n')
        host.stdin.flush()
        host.wait(timeout=10)
        source.close()
    return shows, corners, told


def summary(values):
    got = [v for v in values if v is not None]
    if not got:
        return "never"
    return (f"median {statistics.median(got):6.1f} ms  max {max(got):6.1f} ms  "
            f"({len(got)}/{len(values)} runs)")


def desktop(kind):
    if kind == "gnome":
        return ws.gnome_session(monitors=[tw.MONITOR], x11=True)
    stack = contextlib.ExitStack()
    session = stack.enter_context(ws.sway_session(outputs=[tw.MONITOR], x11=True))
    stack.enter_context(tw.host_window_on_sway(session))

    @contextlib.contextmanager
    def held():
        with stack:
            yield session
    return held()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    which = sys.argv[2] if len(sys.argv) > 2 else "both"
    for kind in ("gnome", "sway") if which == "both" else (which,):
        with desktop(kind) as g:
            for label, prefix in (("all cores", []), ("taskset -c 0,1", ["taskset", "-c", "0,1"])):
                shows, corners, told = one_drag(g, prefix, runs)
                label = f"{kind} {label}"
                print(f"{label:22} show after entering the zone: {summary(shows)}")
                print(f"{label:22} corners mapped after the press: {summary(corners)}")
                if kind == "sway":
                    print(f"{label:22} notice after the release: {summary(told)}")
                late = [v for v in shows if v is None or v > 50]
                print(f"{label:22} goal 50 ms: {'met' if not late else f'missed in {len(late)} runs'}")


if __name__ == "__main__":
    main()
