"""Windows that a left-out process opens after a recording or a scroll capture started
(its first window, with _NET_WM_PID set only after mapping; a second window; an
override-redirect menu; a dialog) never reach a movie frame or a scroll sample, on
every kind of desktop. Every frame of the movie is decoded and every sample read."""
import json
import os
import subprocess
import threading
import time

import numpy as np
from PIL import Image

from conftest import TOOL, run_tool
from desktop import TESTWIN
from record_session import Recording, video_frames

GREEN = "00ff00"


def left_display(desktop):
    run = run_tool(["displays"], env=desktop.env)
    assert run.status == 0, run.stdout
    return {d["name"]: d for d in run.events[0]["displays"]}["left"]["id"]


def reddish(frames):
    """Pixels of the left-out process' colour (pure red, give or take the encoder)."""
    f = frames.astype(np.int16)
    return (f[..., 0] > 170) & (f[..., 1] < 90) & (f[..., 2] < 90)


def greenish(frames):
    f = frames.astype(np.int16)
    return (f[..., 1] > 170) & (f[..., 0] < 90) & (f[..., 2] < 90)


class LeftOut:
    """A process that has no window yet; its windows come later, red, over a green one."""

    def __init__(self, desktop):
        self.desktop = desktop
        # The process itself opens the first window (exec keeps its identifier), with
        # _NET_WM_PID only after mapping; the others carry its identifier.
        self.first = subprocess.Popen(
            ["sh", "-c", f'read go; exec "{TESTWIN}" --geometry 300x200+100+100 --color ff0000 --pid-after 500'],
            env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.pid = self.first.pid
        # Painted only by its client, and late: what its pixmap holds where a red
        # window came first over it is red until then, and must not count as its own.
        desktop.window("--geometry", "900x700+50+50", "--color", GREEN, "--pid", "4700", "--no-background",
                       "--paint-delay", "300")
        desktop.settle()

    def open_windows(self):
        # The green window draws again once the capture runs (every window is exposed),
        # so that what it drew while in view is known when the red ones cover it.
        self.desktop.x("xrefresh")
        time.sleep(0.6)
        self.first.stdin.write("go\n")
        self.first.stdin.flush()
        assert self.first.stdout.readline().startswith("ready ")
        time.sleep(0.3)
        d, pid = self.desktop, str(self.pid)
        d.window("--geometry", "250x150+450+120", "--color", "ff0000", "--pid", pid)
        time.sleep(0.3)
        d.window("--geometry", "200x120+150+400", "--color", "ff0000", "--pid", pid, "--override-redirect")
        time.sleep(0.3)
        d.window("--geometry", "220x140+500+400", "--color", "ff0000", "--pid", pid, "--layer", "dialog")
        time.sleep(0.8)

    def close(self):
        if self.first.poll() is None:
            self.first.stdin.close()
            self.first.terminate()
            self.first.wait(timeout=10)


def test_a_recording_never_shows_windows_a_left_out_process_opens_later(any_desktop, tmp_path):
    d = any_desktop
    host = LeftOut(d)
    try:
        rec = Recording(d.env, str(tmp_path), left_display(d), {"x": 0, "y": 0, "width": 1000, "height": 800},
                        (500, 400), exclude_pid=host.pid)
        try:
            rec.wait_type("started")
            host.open_windows()
            final = rec.finish()
        finally:
            rec.kill()
        assert final["type"] == "finished", final
        frames = video_frames(rec.path)
        assert len(frames) >= 30
        leaks = [i for i, f in enumerate(frames) if reddish(f).any()]
        assert leaks == [], f"{len(leaks)} of {len(frames)} frames show the left-out process, first {leaks[:5]}"
        # What lies beneath its windows shows instead.
        assert greenish(frames[-1][60:90, 60:90]).all()
        assert greenish(frames[-1][60:90, 240:300]).all()
    finally:
        host.close()


def test_scroll_samples_never_show_windows_a_left_out_process_opens_later(any_desktop, tmp_path):
    d = any_desktop
    host = LeftOut(d)
    out = tmp_path / "scroll.png"
    args = [TOOL, "scroll", "--display", str(left_display(d)), "--exclude-pid", str(host.pid), "--x", "0", "--y", "0",
            "--width", "1000", "--height", "800", "--pixels-wide", "500", "--pixels-high", "400", "--output", str(out)]
    cap = subprocess.Popen(args, env=d.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    samples, done = [], threading.Event()

    def sample():
        # One sample after another while the windows come, each PNG read at once.
        while not done.is_set():
            cap.stdin.write(b"sample\n")
            cap.stdin.flush()
            event = json.loads(cap.stdout.readline())
            assert event["type"] == "frame", event
            with Image.open(out) as im:
                samples.append(np.asarray(im.convert("RGB")))

    try:
        assert json.loads(cap.stdout.readline()) == {"type": "ready"}
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            host.open_windows()
        finally:
            done.set()
            sampler.join(timeout=30)
        cap.stdin.write(b"stop\n")
        cap.stdin.flush()
        assert cap.wait(timeout=20) == 0
        assert len(samples) >= 5
        leaks = [i for i, s in enumerate(samples) if reddish(s).any()]
        assert leaks == [], f"{len(leaks)} of {len(samples)} samples show the left-out process"
        assert greenish(samples[-1][60:90, 240:300]).all()
    finally:
        if cap.poll() is None:
            cap.kill()
            cap.wait()
        host.close()
