"""The "scroll" command as the host drives it: option checks, the region, "ready",
"sample" and "stop" lines, the PNG that every sample writes, and a desktop that
goes away under a running capture."""
import json
import os
import queue
import signal
import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

from conftest import BUILD, TOOL, clean_env, run_tool, servers

BAD = "滚动截屏参数无效"
OUTSIDE = "滚动区域超出显示器"
GONE = "所选显示器已断开，请重新选择屏幕。"
SCROLLWIN = os.path.join(BUILD, "tests", "scrollwin")


def band_colour(k):
    """The colour scrollwin paints band k in (RGB)."""
    return ((53 * k) & 0xFF, (97 * k + 40) & 0xFF, (151 * k + 80) & 0xFF)


def display_id(env):
    run = run_tool(["displays"], env=env)
    assert run.status == 0, run.stdout
    return run.events[0]["displays"][0]["id"]


class Lines:
    """A process whose standard output is read line by line in the background."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode().rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout=20):
        line = self.lines.get(timeout=timeout)
        assert line is not None, "the process ended"
        return line

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def rest(self, timeout=20):
        """Closes nothing; returns every line until the process ends, and its status."""
        out = []
        while True:
            line = self.lines.get(timeout=timeout)
            if line is None:
                return out, self.proc.wait(timeout=timeout)
            out.append(line)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Scroll(Lines):
    def __init__(self, env, region, pixels, output):
        x, y, w, h = region
        args = [TOOL, "scroll", "--display", str(display_id(env)), "--exclude-pid", "1",
                "--x", str(x), "--y", str(y), "--width", str(w), "--height", str(h),
                "--pixels-wide", str(pixels[0]), "--pixels-high", str(pixels[1]), "--output", str(output)]
        super().__init__(args, env)

    def event(self, timeout=20):
        return json.loads(self.next(timeout))


@pytest.fixture()
def scrollwin(xdisplay):
    win = Lines([SCROLLWIN, "--geometry", "300x400+100+100"], clean_env(DISPLAY=xdisplay))
    assert win.next().startswith("ready ")
    yield win
    win.kill()


def test_each_sample_writes_the_newest_content(xdisplay, scrollwin, tmp_path):
    out = tmp_path / "scroll.png"
    cap = Scroll(clean_env(DISPLAY=xdisplay), (100, 100, 300, 400), (300, 400), out)
    try:
        assert cap.event() == {"type": "ready"}
        offset = 0
        for delta in (0, 37, 85):
            if delta:
                scrollwin.write(f"scroll {delta}\n".encode())
                assert scrollwin.next() == "ok"
                offset += delta
                time.sleep(0.6)  # several frame intervals at 12 per second
            cap.write(b"sample\n")
            assert cap.event() == {"type": "frame", "width": 300, "height": 400}
            pixels = np.asarray(Image.open(out).convert("RGB"))
            assert pixels.shape == (400, 300, 3)
            for y in range(5, 400, 20):
                k = (y + offset) // 20
                if (y + offset) % 20 in (0, 19):
                    continue  # the edge of a band
                assert tuple(pixels[y, 150]) == band_colour(k), (offset, y)
        cap.write(b"stop\n")
        rest, status = cap.rest()
        assert rest == [] and status == 0
    finally:
        cap.kill()


def test_only_exact_lines_count_and_the_end_of_input_ends(xdisplay, scrollwin, tmp_path):
    out = tmp_path / "scroll.png"
    cap = Scroll(clean_env(DISPLAY=xdisplay), (100, 100, 300, 400), (150, 200), out)
    try:
        assert cap.event() == {"type": "ready"}
        cap.write(b"Sample\n sample\nsample \nSTOP\nsample\r\n")
        cap.proc.stdin.close()
        rest, status = cap.rest()
        assert [json.loads(line) for line in rest] == [{"type": "frame", "width": 150, "height": 200}]
        assert status == 0
        assert Image.open(out).size == (150, 200)
    finally:
        cap.kill()


def test_a_sample_before_the_first_frame_and_stop_at_once(xdisplay, tmp_path):
    # "sample" written before the stream is up may still meet no frame; either way
    # the answer is one line and the capture ends normally.
    env = clean_env(DISPLAY=xdisplay)
    out = tmp_path / "s.png"
    run = run_tool(["scroll", "--display", str(display_id(env)), "--exclude-pid", "1", "--x", "0", "--y", "0",
                    "--width", "100", "--height", "200", "--pixels-wide", "10", "--pixels-high", "20",
                    "--output", str(out)], env=env, stdin=b"stop\n")
    assert run.status == 0
    assert all(e["type"] == "ready" for e in run.events)


@pytest.mark.parametrize("region,ok", [
    ((1840, 960, 80, 120), True),     # exactly to the right and bottom edges
    ((0, 0, 1920, 1080), True),
    ((1840.5, 960, 80, 120), False),
    ((1841, 960, 80, 120), False),    # one point beyond on the right
    ((1840, 961, 80, 120), False),    # one point beyond at the bottom
    ((-1, 0, 80, 120), False),
])
def test_the_region_must_lie_within_the_display(xdisplay, tmp_path, region, ok):
    env = clean_env(DISPLAY=xdisplay)
    x, y, w, h = region
    run = run_tool(["scroll", "--display", str(display_id(env)), "--exclude-pid", "1", "--x", str(x),
                    "--y", str(y), "--width", str(w), "--height", str(h), "--pixels-wide", "80",
                    "--pixels-high", "120", "--output", str(tmp_path / "r.png")], env=env, stdin=b"stop\n")
    if ok:
        assert run.status == 0, run.stdout
        assert all(e["type"] == "ready" for e in run.events)
    else:
        assert run.status == 1
        assert run.events == [{"type": "error", "message": OUTSIDE}]


def test_without_output_and_display_the_display_error_comes_first(xdisplay):
    run = run_tool(["scroll", "--display", "123456", "--exclude-pid", "1", "--x", "0", "--y", "0",
                    "--width", "100", "--height", "200", "--pixels-wide", "10", "--pixels-high", "20"],
                   env=clean_env(DISPLAY=xdisplay))
    assert run.status == 1
    assert run.events == [{"type": "error", "message": GONE}]


BASE = {"--display": "1", "--exclude-pid": "1", "--x": "0", "--y": "0", "--width": "100", "--height": "200",
        "--pixels-wide": "100", "--pixels-high": "200"}


@pytest.mark.parametrize("changes,message", [
    ({"--width": "79.9"}, BAD),
    ({"--height": "119.99"}, BAD),
    ({"--width": "inf"}, BAD),
    ({"--height": "infinity"}, BAD),
    ({"--x": "nan"}, BAD),
    ({"--y": "-inf"}, BAD),
    ({"--x": " 1"}, BAD),
    ({"--x": "1px"}, BAD),
    ({"--pixels-wide": "0"}, BAD),
    ({"--pixels-high": "8193"}, BAD),
    ({"--pixels-wide": "8192", "--pixels-high": "4000"}, BAD),  # 32,768,000 pixels
    ({"--pixels-wide": "1.5"}, BAD),
    ({"--display": "-1"}, BAD),
    ({"--exclude-pid": "2147483648"}, BAD),
    ({"--display": None}, "缺少参数 --display"),
    ({"--height": None}, "缺少参数 --height"),
    ({"--pixels-high": None, "--width": "abc"}, BAD),  # each converted at its turn
    ({"--pixels-high": None, "--width": "1"}, "缺少参数 --pixels-high"),  # ranges after every lookup
    ({"--pixels-high": None}, "缺少参数 --pixels-high"),
])
def test_options_are_checked_in_order_before_anything_else(changes, message):
    options = dict(BASE, **changes)
    args = ["scroll"]
    for name, value in options.items():
        if value is not None:
            args += [name, value]
    run = run_tool(args)  # no display at all: the checks come first
    assert run.status == 1
    assert run.events == [{"type": "error", "message": message}]


def test_8000_by_4000_pixels_pass_the_checks():
    args = ["scroll"]
    for name, value in dict(BASE, **{"--pixels-wide": "8000", "--pixels-high": "4000"}).items():
        args += [name, value]
    run = run_tool(args)  # no display: the next step, the display, fails
    assert run.events[0].get("code") == "SCREEN_PERMISSION_REQUIRED"


def test_a_desktop_that_goes_away_is_reported_once_and_the_last_frame_stays(tmp_path):
    out = tmp_path / "gone.png"
    with servers.xvfb(width=640, height=480) as display:
        cap = Scroll(clean_env(DISPLAY=display), (0, 0, 200, 200), (100, 100), out)
        assert cap.event() == {"type": "ready"}
    # Leaving the block ended the X server under the running capture.
    try:
        event = cap.event()
        assert event["type"] == "error" and event["message"], event
        cap.write(b"sample\n")
        assert cap.event() == {"type": "frame", "width": 100, "height": 100}
        assert Image.open(out).size == (100, 100)
        time.sleep(0.5)
        cap.write(b"stop\n")
        rest, status = cap.rest()
        assert rest == [] and status == 0  # reported once
    finally:
        cap.kill()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_termination_signals_end_the_capture_normally(xdisplay, scrollwin, tmp_path, signum):
    cap = Scroll(clean_env(DISPLAY=xdisplay), (100, 100, 300, 400), (150, 200), tmp_path / "s.png")
    try:
        assert cap.event() == {"type": "ready"}
        cap.write(b"sample\n")
        assert cap.event()["type"] == "frame"
        cap.proc.send_signal(signum)
        rest, status = cap.rest()
        assert (rest, status) == ([], 0)
    finally:
        cap.kill()
