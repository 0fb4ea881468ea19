"""Screenshots through a capture stream ("--stream-screenshot") and scroll frames on
every kind of desktop: the same pixels as the one-shot path, no pixel of an excluded
window, what lies beneath it instead."""
import json
import os
import subprocess
import time

import numpy as np
from PIL import Image

from conftest import TOOL, BUILD, run_tool

RED, GREEN, BLUE = (255, 0, 0), (0, 255, 0), (0, 0, 255)
SCROLLWIN = os.path.join(BUILD, "tests", "scrollwin")


def left_display(desktop):
    run = run_tool(["displays"], env=desktop.env)
    assert run.status == 0, run.stdout
    return {d["name"]: d for d in run.events[0]["displays"]}["left"]["id"]


def pixels(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


def count(arr, colour):
    return int(np.all(arr == colour, axis=-1).sum())


def screenshot(desktop, out, exclude, stream):
    args = ["screenshot", "--display", str(left_display(desktop)), "--exclude-pid", str(exclude),
            "--output", str(out)]
    return run_tool(args + (["--stream-screenshot"] if stream else []), env=desktop.env)


def test_a_stream_screenshot_leaves_excluded_windows_out_like_the_one_shot_path(any_desktop, tmp_path):
    d = any_desktop
    d.window("--geometry", "500x400+100+100", "--color", "00ff00", "--pid", "6001")
    d.window("--geometry", "400x400+700+100", "--color", "0000ff", "--pid", "6001", "--no-background")
    d.window("--geometry", "1000x200+150+250", "--color", "ff0000", "--pid", "6002")
    d.settle()
    run = screenshot(d, tmp_path / "stream.png", 6002, True)
    assert run.status == 0, run.stdout
    ev = run.events[0]
    assert (ev["type"], ev["width"], ev["height"]) == ("screenshot", 1200, 1000)
    arr = pixels(tmp_path / "stream.png")
    assert arr.shape == (1000, 1200, 3)
    # What the picture holds, should it be wrong: which windows made it in at all.
    seen = {name: count(arr, colour) for name, colour in
            (("red", RED), ("green", GREEN), ("blue", BLUE), ("black", (0, 0, 0)))}
    assert seen["red"] == 0, seen
    assert tuple(arr[350, 350]) == GREEN, seen
    assert tuple(arr[350, 900]) == BLUE, seen
    assert screenshot(d, tmp_path / "once.png", 6002, False).status == 0
    assert np.array_equal(arr, pixels(tmp_path / "once.png"))


def test_scroll_frames_never_show_an_excluded_window(any_desktop, tmp_path):
    d = any_desktop
    win = subprocess.Popen([SCROLLWIN, "--geometry", "300x400+100+100"], env=d.env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    try:
        assert win.stdout.readline().startswith("ready")
        d.window("--geometry", "200x150+150+200", "--color", "ff0000", "--pid", "6102")
        d.settle()
        out = tmp_path / "scroll.png"
        cap = subprocess.Popen([TOOL, "scroll", "--display", str(left_display(d)), "--exclude-pid", "6102",
                                "--x", "100", "--y", "100", "--width", "300", "--height", "400",
                                "--pixels-wide", "300", "--pixels-high", "400", "--output", str(out)],
                               env=d.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert json.loads(cap.stdout.readline()) == {"type": "ready"}
            for _ in range(3):
                win.stdin.write("scroll 50\n")
                win.stdin.flush()
                assert win.stdout.readline().strip() == "ok"
                time.sleep(0.5)
                cap.stdin.write("sample\n")
                cap.stdin.flush()
                assert json.loads(cap.stdout.readline()) == {"height": 400, "type": "frame", "width": 300}
                arr = pixels(out)
                assert count(arr, RED) == 0
            cap.stdin.close()
            assert cap.wait(timeout=20) == 0
        finally:
            if cap.poll() is None:
                cap.kill()
                cap.wait()
    finally:
        win.kill()
        win.wait()
