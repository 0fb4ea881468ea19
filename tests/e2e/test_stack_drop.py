"""The addon's drop panel and incoming drops, end to end: a private desktop with two
monitors, the addon in a node host that polls every 50 ms, a GTK 3 drag source, and
the pointer driven by xdotool. The panel shows in the right monitor's corner."""
import hashlib
import os
import re
import shutil
import time

import numpy as np
import pytest
from PIL import Image

import desktop as desktop_harness
import stack_drops as sd
from conftest import run_tool, needs_addon_host

pytestmark = needs_addon_host

REFUSED = "未能接收图片，请先保存图片再拖入"
OVER_CAPACITY = "图片数量超出剩余容量，此次未加入图片"
TIMED_OUT = "接收图片超时，请重试或先保存图片再拖入"
PROMISE_FAILED = "未能接收网页图片，请先保存图片再拖入"
SOURCE = (200, 200)


@pytest.fixture(scope="module")
def desk():
    with desktop_harness.running() as d:
        yield d


@pytest.fixture()
def tmp(desk):
    with sd.temporary_folder() as path:
        yield path


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    out = tmp_path_factory.mktemp("pictures")
    small = out / "small.png"
    Image.new("RGB", (64, 48), (200, 30, 30)).save(small)
    # Noise does not compress: 18 MB of PNG, more than one X request can carry.
    large = out / "large.png"
    rng = np.random.default_rng(7)
    Image.fromarray(rng.integers(0, 255, (2400, 2600, 3), dtype=np.uint8)).save(large, compress_level=0)
    return {"small": str(small), "large": str(large), "dir": str(out)}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def host(desk, tmp, options='{"enabled":true,"available":5}'):
    return sd.Host(desk.env, options, tmpdir=tmp)


def drop_with(desk, h, *source_args, **drag_args):
    src = sd.gtk_source(desk, *source_args)
    try:
        sd.drag(desk, SOURCE, **drag_args)
        return src
    finally:
        # The source serves the drop's data after the release: it ends with the test.
        time.sleep(0.1)


def test_file_references_and_capacity(desk, tmp, pictures):
    h = host(desk, tmp, '{"enabled":true,"available":2}')
    try:
        a, b, c = (os.path.join(pictures["dir"], n) for n in ("a b.png", "b.png", "c.png"))
        for p in (a, b, c):
            open(p, "wb").write(b"x")
        src = drop_with(desk, h, "--uri", a, "--uri", b)
        event = h.wait_for("drop")
        src.stop()
        assert event["files"] == [a, b]
        assert "temporaryId" not in event
        assert (event["x"], event["y"]) == sd.ZONE_CENTRE
        assert sd.wait_until(lambda: not sd.panel_viewable(desk), 3), "released: the panel goes at the next poll"

        time.sleep(1.2)
        src = drop_with(desk, h, "--uri", a, "--uri", b, "--uri", c)
        assert h.wait_for("notice")["message"] == OVER_CAPACITY
        src.stop()
        # Web addresses alone are no file reference; with image data the image is taken.
        time.sleep(1.2)
        src = drop_with(desk, h, "--uri", "http://example.invalid/x.png", "--png", pictures["small"])
        event = h.wait_for("drop")
        src.stop()
        assert "temporaryId" in event
        assert not [e for e in h.seen if e.get("kind") == "notice" and e["message"] != OVER_CAPACITY]
        assert sd.drop_folders(tmp) == ["clipvane-drop-" + event["temporaryId"]]
    finally:
        h.close()


def test_image_data_small_large_and_the_reference_wins(desk, tmp, pictures):
    h = host(desk, tmp)
    try:
        for name in ("small", "large"):
            src = drop_with(desk, h, "--png", pictures[name])
            event = h.wait_for("drop", 20)
            src.stop()
            token = event["temporaryId"]
            assert len(token) == 36 and token == token.upper()
            (path,) = event["files"]
            folder = os.path.dirname(path)
            assert folder == os.path.join(tmp, "clipvane-drop-" + token)
            assert os.stat(folder).st_mode & 0o777 == 0o700
            assert "." not in os.path.basename(path)
            assert digest(path) == digest(pictures[name])
            assert h.command(releaseDrop=token)["value"] == "ok"
            assert not os.path.exists(folder)
            assert h.command(releaseDrop=token)["value"] == "ok", "a second release does nothing"
            time.sleep(1.2)
        src = drop_with(desk, h, "--uri", pictures["small"], "--png", pictures["small"])
        event = h.wait_for("drop")
        src.stop()
        assert event["files"] == [pictures["small"]] and "temporaryId" not in event
        assert sd.drop_folders(tmp) == []
    finally:
        h.close()


def panel_pixels(desk):
    """The corner zone of the right monitor as the screen shows it."""
    out = os.path.join(desk_tmp(desk), "root.png")
    desk.x("import", "-window", "root", "-crop", "240x188+2160+0", out)
    with Image.open(out) as im:
        return np.asarray(im.convert("RGB")).astype(int)


def desk_tmp(desk):
    path = os.path.join("/tmp", f"clipvane-panel-{os.getpid()}")
    os.makedirs(path, exist_ok=True)
    return path


def held_panel(desk, h, *source_args):
    """Drags to the corner and holds the button: the panel as it shows, and the
    source (released and stopped by the caller)."""
    src = sd.gtk_source(desk, *source_args)
    sd.drag(desk, SOURCE, release=False)
    return src


def test_the_panel_card_captions_and_a_full_stack(desk, tmp, pictures):
    captions = {}
    for available in (3, 0):
        h = host(desk, tmp, f'{{"enabled":true,"available":{available}}}')
        try:
            src = held_panel(desk, h, "--png", pictures["small"])
            try:
                assert sd.wait_until(lambda: sd.panel_viewable(desk), 3)
                time.sleep(0.2)
                captions[available] = panel_pixels(desk)
                shot = os.path.join(tmp, "shot.png")
                right = [m for m in run_tool(["displays"], env=desk.env).events[0]["displays"]
                         if m["name"] == "right"][0]
                run = run_tool(["screenshot", "--display", str(right["id"]), "--exclude-pid", "1",
                                "--output", shot], env=desk.env)
                assert run.status == 0, run.stdout
            finally:
                sd.xdotool(desk, "mouseup", "1")
            if available == 0:
                # Refused: no copy, so nothing arrives and the panel goes.
                assert [e for e in h.quiet(1.5) if e.get("kind") in ("drop", "notice")] == []
            else:
                h.wait_for("drop")
            src.stop()
            with Image.open(shot) as im:
                zone = np.asarray(im.convert("RGB")).astype(int)[0:188, 960:1200]
            # The capture tool never shows the panel.
            assert not np.any(np.all(np.abs(zone - [42, 44, 39]) <= 12, axis=-1))
        finally:
            h.close()
        time.sleep(1.2)
    for arr in captions.values():
        # Card fill (inside, clear of the text), the orange outline on the card's left
        # edge, nothing of the card left of it.
        assert np.all(np.abs(arr[60, 60] - [42, 44, 39]) <= 12), arr[60, 60]
        edge = arr[100, 37:41]
        assert any(p[0] > 150 and p[0] > p[2] + 60 for p in edge), edge
    ready, full = captions[3], captions[0]
    caption_band = slice(188 - 46 - 30, 188 - 46)
    plus_band = slice(188 - 76 - 45, 188 - 76 - 5)
    assert np.abs(ready[caption_band] - full[caption_band]).sum() > 2000, "the two captions differ"
    assert np.array_equal(ready[plus_band], full[plus_band]), "the plus sign is the same"
    assert (ready[caption_band].max(axis=-1) > 200).sum() > 50, "white caption text"


def test_no_panel_when_switched_off_or_for_plain_text(desk, tmp, pictures):
    for options, args in (('{"enabled":false,"available":5}', ["--png", pictures["small"]]),
                          ('{"enabled":true,"available":5}', ["--text", "just words"])):
        h = host(desk, tmp, options)
        try:
            src = held_panel(desk, h, *args)
            try:
                assert not sd.wait_until(lambda: sd.panel_viewable(desk), 1.0)
            finally:
                sd.xdotool(desk, "mouseup", "1")
            assert [e for e in h.quiet(0.5) if e.get("kind") == "drop"] == []
            src.stop()
        finally:
            h.close()
        time.sleep(1.2)


@pytest.mark.parametrize("name, mode, message", [
    ("pic.png", "late", None),
    ("pic.png", "F", None),
    ("pic.png", "link", PROMISE_FAILED),
    ("../pic.png", "S", PROMISE_FAILED),
    ("pic.png", "E", PROMISE_FAILED),
    ("pic.png", "hardlink", PROMISE_FAILED),  # a second name of any file of the user's
    ("pic.png", "swap", PROMISE_FAILED),      # the folder replaced by a link to another one
])
def test_file_promises(desk, tmp, pictures, name, mode, message):
    elsewhere = os.path.join(pictures["dir"], "elsewhere")
    shutil.rmtree(elsewhere, ignore_errors=True)
    os.mkdir(elsewhere)
    h = host(desk, tmp)
    try:
        src = drop_with(desk, h, "--xds", name, "--xds-mode", mode, "--xds-data", pictures["small"])
        if message:
            assert h.wait_for("notice")["message"] == message
            assert sd.wait_until(lambda: sd.drop_folders(tmp) == [], 2), "the folder goes with the drop"
            assert [e for e in h.seen if e.get("kind") == "drop"] == []
            assert not [n for n in os.listdir(elsewhere) if n.startswith("received-")], "nothing lands elsewhere"
        else:
            event = h.wait_for("drop")
            (path,) = event["files"]
            assert os.path.basename(path).startswith("received-")
            assert digest(path) == digest(pictures["small"])
            assert os.path.exists(os.path.join(os.path.dirname(path), "pic.png"))
            assert h.command(close=True)["value"] == "ok"
            assert sd.drop_folders(tmp) == [], "close deletes every drop folder"
        src.stop()
    finally:
        h.close()
    time.sleep(1.2)


def test_a_promise_that_never_delivers_times_out(desk, tmp, pictures):
    h = host(desk, tmp)
    try:
        src = drop_with(desk, h, "--xds", "pic.png", "--xds-mode", "hang", "--xds-data", pictures["small"])
        assert sd.wait_until(lambda: len(sd.drop_folders(tmp)) == 1, 3)
        start = time.monotonic()
        assert h.wait_for("notice", 75)["message"] == TIMED_OUT
        assert time.monotonic() - start > 50
        assert sd.drop_folders(tmp) == []
        src.stop()
    finally:
        h.close()


def test_points_follow_the_desktop_scale(pictures, tmp):
    # Xft.dpi 192: two pixels a point. The right monitor is 600 × 500 points wide.
    with desktop_harness.running(dpi=192) as d:
        h = host(d, tmp)
        try:
            src = sd.gtk_source(d, "--uri", pictures["small"])
            sd.drag(d, SOURCE, end=(2300, 100), release=False)
            try:
                assert sd.wait_until(lambda: sd.panel_viewable(d), 3)
                info = d.x("xwininfo", "-id", str(sd.panel_id(d))).stdout
                geometry = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", info)}
                assert geometry == {"Absolute upper-left X": 2400 - 480, "Absolute upper-left Y": 0,
                                    "Width": 480, "Height": 376}
            finally:
                sd.xdotool(d, "mouseup", "1")
            event = h.wait_for("drop")
            src.stop()
            assert (event["x"], event["y"]) == (1150, 50)
        finally:
            h.close()


HOSTILE = os.path.join(sd.ROOT, "tests", "clients", "xdnd_hostile.py")


def test_a_hidden_panel_takes_no_drop_from_a_client_that_only_sends_messages(desk, tmp, pictures):
    h = host(desk, tmp)
    try:
        # A real drag first, so that the panel's window exists (hidden once it is done).
        src = drop_with(desk, h, "--uri", pictures["small"])
        assert h.wait_for("drop")["files"] == [pictures["small"]]
        src.stop()
        assert sd.wait_until(lambda: not sd.panel_viewable(desk), 3)
        client = sd.Program(["/usr/bin/python3", HOSTILE], desk.env, ready="ready ")
        try:
            client.proc.stdin.write(f"drop {sd.panel_id(desk):#x} file:///etc/hostname\n")
            client.proc.stdin.flush()
            answers = [client.proc.stdout.readline().strip() for _ in range(2)]
        finally:
            client.stop()
        assert answers == ["status 0", "finished 0"]
        assert [e for e in h.quiet(1.0) if e.get("kind") == "drop"] == []
    finally:
        h.close()


@pytest.mark.parametrize("ending", ["process.exit()", "SIGTERM, then the next start"])
def test_an_abrupt_end_of_the_host_leaves_no_drop_folder(desk, tmp, pictures, ending):
    h = host(desk, tmp)
    try:
        src = drop_with(desk, h, "--png", pictures["small"])
        event = h.wait_for("drop")
        src.stop()
        assert sd.drop_folders(tmp) == ["clipvane-drop-" + event["temporaryId"]]
        if ending == "process.exit()":
            h.proc.stdin.write('{"exit":true}\n')
            h.proc.stdin.flush()
            h.proc.wait(timeout=10)
        else:
            h.proc.terminate()
            h.proc.wait(timeout=10)
            assert len(sd.drop_folders(tmp)) == 1, "a signal runs no clean-up"
            # A folder of the same kind but of other permissions is not ours: it stays.
            os.mkdir(os.path.join(tmp, "clipvane-drop-OTHER"), 0o755)
            h = host(desk, tmp)
        assert sd.drop_folders(tmp) == ([] if ending == "process.exit()" else ["clipvane-drop-OTHER"])
    finally:
        h.close()
