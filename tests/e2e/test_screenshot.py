"""Screenshots, the window list, the worker and the displays command, end to end on
private desktops with the tests' own windows. Pixels are read back from the PNGs."""
import json
import os
import signal
import subprocess

import numpy as np
import pytest
from PIL import Image

from conftest import TOOL, clean_env, run_tool

RED, GREEN, BLUE = (255, 0, 0), (0, 255, 0), (0, 0, 255)


def displays(desktop):
    run = run_tool(["displays"], env=desktop.env)
    assert run.status == 0, run.stdout
    return {d["name"]: d for d in run.events[0]["displays"]}


def shot(desktop, out, display="left", exclude=0, include=None, extra=()):
    ident = displays(desktop)[display]["id"] if isinstance(display, str) else display
    args = ["screenshot", "--display", str(ident), "--exclude-pid", str(exclude), "--output", str(out)]
    if include is not None:
        args += ["--include-windows", ",".join(str(i) for i in include)]
    return run_tool([*args, *extra], env=desktop.env)


def pixels(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


def count(arr, colour):
    return int(np.all(arr == colour, axis=-1).sum())


def at(arr, x, y):
    return tuple(int(v) for v in arr[y, x])


def test_excluded_windows_leave_no_pixel_and_show_what_lies_beneath(any_desktop, tmp_path):
    d = any_desktop
    d.window("--geometry", "500x400+100+100", "--color", "00ff00", "--pid", "5001")
    d.window("--geometry", "400x400+700+100", "--color", "0000ff", "--pid", "5001", "--no-background")
    host = d.window("--geometry", "1000x200+150+250", "--color", "ff0000", "--pid", "5002")
    d.settle()
    out = tmp_path / "excluded.png"
    run = shot(d, out, exclude=5002)
    assert run.status == 0, run.stdout
    ev = run.events[0]
    assert (ev["type"], ev["path"], ev["width"], ev["height"]) == ("screenshot", str(out), 1200, 1000)
    assert set(ev["timings"]) == {"contentMs", "windowsMs", "captureMs", "encodeWriteMs"}
    arr = pixels(out)
    assert arr.shape == (1000, 1200, 3)
    assert count(arr, RED) == 0
    # Beneath the host: the server-painted window and the one its client repaints.
    assert at(arr, 350, 350) == GREEN
    assert at(arr, 900, 350) == BLUE
    assert host.id not in [w["id"] for w in ev["windows"]]

    # Kept when included.
    run = shot(d, tmp_path / "kept.png", exclude=5002, include=[host.id])
    assert run.status == 0, run.stdout
    arr = pixels(tmp_path / "kept.png")
    assert at(arr, 350, 350) == RED
    assert host.id in [w["id"] for w in run.events[0]["windows"]]


def test_an_included_window_of_another_application_is_not_excepted(any_desktop, tmp_path):
    d = any_desktop
    other = d.window("--geometry", "300x300+100+100", "--color", "00ff00", "--pid", "5101")
    d.window("--geometry", "300x300+200+200", "--color", "ff0000", "--pid", "5102")
    d.settle()
    run = shot(d, tmp_path / "a.png", exclude=5102, include=[other.id])
    assert run.status == 0, run.stdout
    arr = pixels(tmp_path / "a.png")
    assert count(arr, RED) == 0
    assert at(arr, 350, 350) == GREEN
    assert [w["id"] for w in run.events[0]["windows"]] == [other.id]


def test_windows_with_the_exclusion_property_never_show(any_desktop, tmp_path):
    d = any_desktop
    d.window("--geometry", "300x300+100+100", "--color", "00ff00", "--pid", "5201")
    panel = d.window("--geometry", "200x200+150+150", "--color", "ff0000", "--pid", "5202",
                     "--exclude-property")
    d.settle()
    run = shot(d, tmp_path / "p.png", exclude=5203, include=[panel.id])
    assert run.status == 0, run.stdout
    arr = pixels(tmp_path / "p.png")
    assert count(arr, RED) == 0
    assert panel.id not in [w["id"] for w in run.events[0]["windows"]]


def test_the_window_list(plain_desktop, tmp_path):
    d = plain_desktop
    w = {}
    w["a"] = d.window("--geometry", "200x200+100+100", "--pid", "6001")
    w["partly"] = d.window("--geometry", "300x200+1100+300", "--pid", "6001")
    w["narrow"] = d.window("--geometry", "23x100+400+400", "--pid", "6001")
    w["smallest"] = d.window("--geometry", "24x24+450+400", "--pid", "6001")
    w["sliver"] = d.window("--geometry", "100x100+1198+600", "--pid", "6001")
    w["clear"] = d.window("--geometry", "100x100+600+600", "--pid", "6001", "--opacity", "0")
    w["above"] = d.window("--geometry", "100x100+700+600", "--pid", "6001", "--layer", "above")
    w["dock"] = d.window("--geometry", "100x100+800+600", "--pid", "6001", "--layer", "dock")
    w["menu"] = d.window("--geometry", "100x100+900+600", "--pid", "6001", "--override-redirect")
    w["hidden"] = d.window("--geometry", "100x100+100+800", "--pid", "6001", "--unmapped")
    w["host"] = d.window("--geometry", "100x100+100+700", "--pid", "6002")
    w["kept"] = d.window("--geometry", "100x100+300+700", "--pid", "6002", "--layer", "above")
    d.settle()
    run = shot(d, tmp_path / "list.png", exclude=6002, include=[w["kept"].id])
    assert run.status == 0, run.stdout
    listed = run.events[0]["windows"]
    box = lambda x, y, width, height: {"x": x, "y": y, "width": width, "height": height}  # noqa: E731
    assert listed == [
        {"id": w["kept"].id, "bounds": box(300, 700, 100, 100)},
        {"id": w["smallest"].id, "bounds": box(450, 400, 24, 24)},
        {"id": w["partly"].id, "bounds": box(1100, 300, 100, 200)},
        {"id": w["a"].id, "bounds": box(100, 100, 200, 200)},
    ]
    # On the right display the same windows lie relative to its own corner.
    run = shot(d, tmp_path / "right.png", display="right", exclude=6002)
    ids = {e["id"]: e["bounds"] for e in run.events[0]["windows"]}
    assert ids[w["partly"].id] == box(0, 300, 200, 200)
    assert ids[w["sliver"].id] == box(0, 600, 98, 100)


def test_a_scale_of_two_doubles_the_pixels(tmp_path):
    import desktop as desktop_harness
    with desktop_harness.running(2880, 1800, monitors=None, dpi=192) as d:
        d.window("--geometry", "200x200+100+100", "--pid", "7001", "--color", "00ff00")
        (only,) = displays(d).values()
        assert only["scale"] == 2 and only["frame"] == {"x": 0, "y": 0, "width": 1440, "height": 900}
        run = shot(d, tmp_path / "hidpi.png", display=only["id"], exclude=1)
        assert run.status == 0, run.stdout
        ev = run.events[0]
        assert (ev["width"], ev["height"]) == (2880, 1800)
        assert ev["windows"][0]["bounds"] == {"x": 50, "y": 50, "width": 100, "height": 100}
        assert pixels(tmp_path / "hidpi.png").shape == (1800, 2880, 3)


def test_files_and_their_failures(plain_desktop, tmp_path):
    d = plain_desktop
    deep = tmp_path / "new" / "folders" / "shot.png"
    run = shot(d, deep)
    assert run.status == 0 and deep.exists()
    (tmp_path / "file").write_text("x")
    run = shot(d, tmp_path / "file" / "shot.png")
    assert run.status == 1 and run.events[-1]["message"].startswith("无法创建文件夹")
    (tmp_path / "dir.png").mkdir()
    run = shot(d, tmp_path / "dir.png")
    assert (run.status, run.events) == (1, [{"type": "error", "message": "无法创建截图文件，请检查保存位置。"}])
    run = shot(d, tmp_path / "x.png", display=4294967295)
    assert (run.status, run.events) == (1, [{"type": "error", "message": "所选显示器已断开，请重新选择屏幕。"}])


def test_the_displays_command(plain_desktop):
    ds = list(run_tool(["displays"], env=plain_desktop.env).events[0]["displays"])
    assert [(d["name"], d["frame"], d["scale"], d["primary"]) for d in ds] == [
        ("left", {"x": 0, "y": 0, "width": 1200, "height": 1000}, 1, True),
        ("right", {"x": 1200, "y": 0, "width": 1200, "height": 1000}, 1, False)]
    assert all(isinstance(d["id"], int) and d["id"] > 0 for d in ds)


def test_the_worker_answers_in_order(plain_desktop, tmp_path):
    d = plain_desktop
    ident = displays(d)["right"]["id"]
    req = lambda p: json.dumps({"displayId": ident, "outputPath": str(p), "excludePid": 1,  # noqa: E731
                                "includeWindows": []})
    lines = "\r\n".join([req(tmp_path / "1.png"), '{"displayId":1}', req(tmp_path / "2.png")]) + "\n"
    run = run_tool(["screenshot-worker"], env=d.env, stdin=lines.encode())
    assert run.status == 0
    ev = run.events
    assert ev[0] == {"type": "worker-ready"}
    assert [e["type"] for e in ev[1:]] == ["screenshot", "error", "screenshot"]
    assert [ev[1]["path"], ev[3]["path"]] == [str(tmp_path / "1.png"), str(tmp_path / "2.png")]
    assert (ev[1]["width"], ev[1]["height"]) == (1200, 1000)


PERMISSION = {"type": "error", "code": "SCREEN_PERMISSION_REQUIRED",
              "message": "请允许「Clipvane」捕捉屏幕，并在授权后重新打开应用。"}


def test_without_a_display_every_capture_command_asks_for_permission():
    for args in (["screenshot", "--display", "1", "--exclude-pid", "1", "--output", "/tmp/x.png"],
                 ["displays"]):
        run = run_tool(args)
        assert (run.status, run.events) == (1, [PERMISSION])


def padded(obj, size):
    text = json.dumps(obj)
    return (text[:-1] + " " * (size - len(text)) + "}").encode()


def test_worker_lines_without_a_display():
    ok = {"displayId": 1, "outputPath": "/tmp/x.png", "excludePid": 1, "includeWindows": []}
    lines = b"\n".join([
        b"",                                   # empty: the decoder's description
        padded(ok, 16384),                     # exactly the limit: decoded
        padded(ok, 16385),                     # one byte more: refused undecoded
        json.dumps(dict(ok, excludePid=-1)).encode(),
        json.dumps(ok).encode() + b"\r",       # CRLF
    ]) + b"\n" + json.dumps(ok).encode()       # the last line without terminator
    run = run_tool(["screenshot-worker"], stdin=lines)
    assert run.status == 0
    ev = run.events
    assert ev[0] == {"type": "worker-ready"}
    assert ev[1]["type"] == "error" and "code" not in ev[1]
    assert ev[2] == PERMISSION
    assert ev[3] == {"type": "error", "message": "截屏请求无效"}
    assert ev[4] == {"type": "error", "message": "截屏参数无效"}  # unlike "--exclude-pid -1"
    assert ev[5:] == [PERMISSION, PERMISSION]


@pytest.mark.parametrize("args,message", [
    (["--display", "1", "--exclude-pid"], "缺少参数 --exclude-pid"),
    (["--display", "--exclude-pid", "--exclude-pid", "1"], "无效的显示器或进程编号。"),
    (["--display", "1", "--exclude-pid", "x"], "无效的显示器或进程编号。"),
    (["--display", "1", "--exclude-pid", "1", "--include-windows"], "缺少参数 --include-windows"),
    (["--display", "1", "--exclude-pid", "1", "--include-windows", "1,,2"], "贴图窗口参数无效"),
    (["--display", "1", "--exclude-pid", "1", "--include-windows", "0"], "贴图窗口参数无效"),
    (["--display", "1", "--exclude-pid", "1", "--include-windows", ",".join(["1"] * 13)], "贴图窗口参数无效"),
    (["--display", "1", "--exclude-pid", "1", "--include-windows", "1,2"], "缺少参数 --output"),
])
def test_screenshot_option_failures(args, message):
    run = run_tool(["screenshot", *args])
    assert (run.status, run.events) == (1, [{"type": "error", "message": message}])


def test_a_full_screen_window_without_a_window_manager_is_listed(tmp_path):
    import time

    import desktop as desktop_harness
    picture = tmp_path / "picture.png"
    Image.new("RGB", (640, 480), BLUE).save(picture)
    with desktop_harness.running(1280, 720, monitors=None) as d:
        (only,) = displays(d).values()
        for order in ("picture first", "picture last"):
            if order == "picture last":
                small = d.window("--geometry", "200x200+100+100", "--pid", "7101", "--color", "00ff00")
            viewer = subprocess.Popen(["feh", "-F", str(picture)], env=d.env, stderr=subprocess.DEVNULL)
            try:
                time.sleep(0.2)
                if order == "picture first":
                    small = d.window("--geometry", "200x200+100+100", "--pid", "7101", "--color", "00ff00")
                for _ in range(50):  # feh maps its window a moment after starting
                    run = shot(d, tmp_path / "full.png", display=only["id"], exclude=1)
                    assert run.status == 0, run.stdout
                    listed = {w["id"]: w["bounds"] for w in run.events[0]["windows"]}
                    if len(listed) == 2:
                        break
                    time.sleep(0.1)
                full = {"x": 0, "y": 0, "width": 1280, "height": 720}
                assert full in listed.values(), (order, listed)
                assert small.id in listed, (order, listed)
            finally:
                viewer.kill()
                viewer.wait()
                d.close_windows()


def test_a_termination_signal_ends_the_worker_normally():
    proc = subprocess.Popen([TOOL, "screenshot-worker"], env=clean_env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        assert json.loads(proc.stdout.readline()) == {"type": "worker-ready"}
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
        assert proc.stdout.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
