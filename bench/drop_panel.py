#!/usr/bin/python3
"""Drop panel: how soon it shows, and how soon a released drop arrives.
    bench/drop_panel.py [RUNS]          (after scripts/build; default 5)

On a private Xvfb with two monitors, a host process (tests/stack/drop_host.js) loads
the addon and polls it every 50 ms. The pointer is driven through XTEST from this
script's own X connection; every time below is this script's monotonic clock.

- show: from the move that puts the pointer into the right monitor's corner zone
  (during a drag from the tests' GTK 3 source) until the panel window is mapped
  (MapNotify on the root). Goal: within one poll interval (50 ms).
- release to "drop": from the button release over the panel until the host prints
  the "drop" event, for a 20 MB PNG dragged as image/png by the GTK 3 source (which
  sends it by INCR) and by Firefox ESR (an <img> of a page served on 127.0.0.1).
  Side by side, the same drag onto a GTK 3 window that takes image/png at the same
  place (bench/png_drop_target.py): release until it has the bytes. Ratios ours ÷
  GTK of wall time and of CPU (whole process: the host against the GTK target,
  user + system over the same interval). Goal: 20 MB by INCR in under 0.5 s.
Everything runs once on all cores and once under `taskset -c 0,1`.
"""
import json
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
from PIL import Image
from Xlib import X, display
from Xlib.ext import xtest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import desktop  # noqa: E402
import stack_drops as sd  # noqa: E402
from cpu import cpu_of  # noqa: E402

TARGET = os.path.join(ROOT, "bench", "png_drop_target.py")
SOURCE = (200, 175)




class Lines:
    """A process's output lines, stamped on arrival."""

    def __init__(self, proc):
        self.proc = proc
        self.q = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.q.put((time.monotonic(), line))

    def wait(self, pattern, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                when, line = self.q.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                continue
            if re.search(pattern, line):
                return when, line
        raise RuntimeError(f"no line matching {pattern!r} within {timeout} s")


class Pointer:
    def __init__(self, d):
        self.x = display.Display(d.display)
        self.root = self.x.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.x.sync()

    def move(self, x, y):
        xtest.fake_input(self.x, X.MotionNotify, x=x, y=y)
        self.x.sync()

    def button(self, down):
        xtest.fake_input(self.x, X.ButtonPress if down else X.ButtonRelease, 1)
        self.x.sync()
        return time.monotonic()

    def glide(self, start, end, steps=30, pause=0.02):
        for i in range(1, steps + 1):
            self.move(start[0] + (end[0] - start[0]) * i // steps, start[1] + (end[1] - start[1]) * i // steps)
            time.sleep(pause)

    def drain(self):
        while self.x.pending_events():
            self.x.next_event()

    def mapped(self, name, timeout=2):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            while self.x.pending_events():
                event = self.x.next_event()
                if event.type == X.MapNotify:
                    window = event.window
                    try:
                        if window.get_wm_name() == name:
                            return time.monotonic()
                    except Exception:
                        pass
            time.sleep(0.0005)
        return None


def host(d, prefix, tmp):
    env = dict(d.env, TMPDIR=tmp)
    proc = subprocess.Popen(prefix + ["node", sd.HOST, '{"enabled":true,"available":5}'], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = Lines(proc)
    lines.wait('"ready"')
    return proc, lines


def stop(proc):
    if proc.poll() is None:
        with_close = proc.stdin
        if with_close:
            with_close.close()
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def show_latency(d, prefix, runs, picture):
    tmp = tempfile.mkdtemp(prefix="clipvane-bench-drop-")
    proc, lines = host(d, prefix, tmp)
    src = sd.Program(prefix + ["/usr/bin/python3", sd.GTK_SOURCE, "--geometry", "200x200+100+75", "--png", picture],
                     d.env, ready="ready ")
    p = Pointer(d)
    found = []
    try:
        for _ in range(runs):
            p.move(*SOURCE)
            time.sleep(0.2)
            p.button(True)
            p.glide(SOURCE, (2100, 94))
            time.sleep(0.3)
            p.drain()
            p.move(2200, 94)
            entered = time.monotonic()
            shown = p.mapped(sd.PANEL_NAME)
            found.append(shown - entered if shown else float("nan"))
            for dx in (4, -4, 4, -4):
                p.move(2200 + dx, 94)
                time.sleep(0.1)
            p.button(False)
            lines.wait('"kind":"drop"', 20)
            time.sleep(1.2)
    finally:
        src.stop()
        stop(proc)
        p.x.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return found


def release_to_drop(d, prefix, start_source, receiver):
    """One drag from a freshly started source onto the panel (receiver "ours") or
    onto the GTK target; returns (wall, cpu) from the release."""
    tmp = tempfile.mkdtemp(prefix="clipvane-bench-drop-")
    src = start_source()
    p = Pointer(d)
    try:
        if receiver == "ours":
            proc, lines = host(d, prefix, tmp)
            done = '"kind":"drop"'
        else:
            proc = subprocess.Popen(prefix + ["/usr/bin/python3", TARGET, "2160", "0", "240", "188", tmp],
                                    env=d.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            lines = Lines(proc)
            lines.wait("ready")
            done = "^got "
        p.move(*SOURCE)
        time.sleep(0.3)
        p.button(True)
        p.glide(SOURCE, sd.ZONE_CENTRE, steps=40)
        for i in range(10):
            p.move(sd.ZONE_CENTRE[0] + (4 if i % 2 else -4), sd.ZONE_CENTRE[1])
            time.sleep(0.1)
        p.move(*sd.ZONE_CENTRE)
        time.sleep(0.2)
        cpu0 = cpu_of(proc.pid)
        released = p.button(False)
        arrived, line = lines.wait(done, 60)
        cpu = cpu_of(proc.pid) - cpu0
        if receiver == "ours":
            files = json.loads(line)["files"]
            size = os.path.getsize(files[0])
        else:
            size = int(line.split()[1])
        stop(proc)
        return arrived - released, cpu, size
    finally:
        src.stop()
        p.x.close()
        shutil.rmtree(tmp, ignore_errors=True)


def firefox_starter(d, prefix, page, home):
    def start():
        profile = tempfile.mkdtemp(prefix="profile-", dir=home)
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write('user_pref("browser.aboutwelcome.enabled", false);\n'
                    'user_pref("datareporting.policy.dataSubmissionEnabled", false);\n'
                    'user_pref("browser.shell.checkDefaultBrowser", false);\n')
        program = sd.Program(prefix + ["firefox-esr", "-profile", profile, "-no-remote", "--kiosk", page],
                             dict(d.env, MOZ_ENABLE_WAYLAND="0", HOME=home))
        out = lambda: d.x("import", "-window", "root", "-crop", "1x1+410+110", "txt:-", check=False).stdout  # noqa: E731
        if not sd.wait_until(lambda: "srgb(220,20,20)" in out(), 90, 0.5):
            program.stop()
            raise RuntimeError("Firefox did not show the page")
        time.sleep(1.0)
        return program
    return start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    work = tempfile.mkdtemp(prefix="clipvane-bench-drop-")
    try:
        small = os.path.join(work, "small.png")
        Image.new("RGB", (64, 48), (220, 20, 20)).save(small)
        large = os.path.join(work, "large.png")
        rng = np.random.default_rng(3)
        Image.fromarray(rng.integers(0, 255, (2400, 2900, 3), dtype=np.uint8)).save(large, compress_level=0)
        with open(os.path.join(work, "index.html"), "w") as f:
            # The red mark shows once the picture has loaded.
            f.write('<html><body style="margin:0;background:#fff"><img src="large.png" '
                    'onload="document.getElementById(\'m\').style.display=\'block\'" '
                    'style="position:absolute;left:100px;top:100px;width:200px;height:150px">'
                    '<div id="m" style="display:none;position:absolute;left:400px;top:100px;width:20px;'
                    'height:20px;background:#dc1414"></div></body></html>')
        server = sd.Program(["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"],
                            dict(os.environ), ready="Serving HTTP", cwd=work)
        page = "http://127.0.0.1:%s/index.html" % re.search(r"port (\d+)", server.lines[-1]).group(1)
        print(f"20 MB picture: {os.path.getsize(large):,} bytes; poll interval 50 ms; {runs} runs of the show")
        with desktop.running() as d:
            for prefix, cores in (([], "all cores"), (["taskset", "-c", "0,1"], "taskset 0,1")):
                shows = show_latency(d, prefix, runs, small)
                good = [s for s in shows if s == s]
                print(f"[{cores}] show after entering the zone: median {statistics.median(good) * 1000:.0f} ms, "
                      f"max {max(good) * 1000:.0f} ms, missed {len(shows) - len(good)} (goal ≤ 50 ms)")
                gtk = lambda: sd.Program(prefix + ["/usr/bin/python3", sd.GTK_SOURCE, "--geometry",  # noqa: E731
                                                   "200x200+100+75", "--png", large], d.env, ready="ready ")
                home = tempfile.mkdtemp(prefix="home-", dir=work)
                for name, starter in (("GTK 3 source, INCR", gtk), ("Firefox ESR", firefox_starter(d, prefix, page, home))):
                    ours = release_to_drop(d, prefix, starter, "ours")
                    time.sleep(1.2)
                    peer = release_to_drop(d, prefix, starter, "gtk")
                    time.sleep(1.2)
                    print(f"[{cores}] {name}: release to data, ours {ours[0] * 1000:.0f} ms "
                          f"({ours[2]:,} bytes, CPU {ours[1] * 1000:.0f} ms), GTK target {peer[0] * 1000:.0f} ms "
                          f"({peer[2]:,} bytes, CPU {peer[1] * 1000:.0f} ms); ratio wall {ours[0] / peer[0]:.2f}, "
                          f"CPU {(ours[1] / peer[1]) if peer[1] else float('nan'):.2f}")
        server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
