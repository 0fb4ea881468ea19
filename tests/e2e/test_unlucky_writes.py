"""Pictures written where the disk fills up or the name is a symbolic link: the tool's
screenshot and its worker, and the addon's "prepare". A failed write leaves the file
that was there byte for byte and nothing new; a link at the output path is replaced as
a name, its target untouched; a folder that is a link still works."""
import json
import os
import subprocess

import pytest
from PIL import Image

from conftest import ROOT, clean_env, needs_addon_host, run_tool
from stack_drops import host_env

SCREENSHOT_CANNOT_SAVE = "截图保存失败。"
PREPARE_CACHE_WRITE = "图片缓存写入失败"
NOISE = os.path.join(ROOT, "tests", "clients", "noise_window.py")
ADDON = os.path.join(ROOT, "tests", "stack", "addon.js")
OLD = bytes(range(256)) * 12  # 3,072 bytes of the user's that must survive


@pytest.fixture(scope="module")
def noisy(xdisplay):
    """The screen covered with random pixels: every screenshot is a large PNG."""
    proc = subprocess.Popen(["/usr/bin/python3", NOISE, "0", "0", "4000", "4000"], env=clean_env(DISPLAY=xdisplay),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().startswith("ready ")
    yield xdisplay
    proc.stdin.close()
    proc.wait(timeout=10)


@pytest.fixture
def full_disk(tmp_path):
    """A 1 MB tmpfs holding the user's old picture and filled up to the last byte."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(disk)], check=True)
    try:
        (disk / "old.png").write_bytes(OLD)
        fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=True)


def noise_picture(path):
    Image.frombytes("RGB", (300, 300), os.urandom(300 * 300 * 3)).save(path)


def prepare(env, source, output):
    """The addon's "prepare" in a node host: its resolved value or its error message."""
    script = (f"require({json.dumps(ADDON)}).load().prepare({json.dumps(str(source))}, {json.dumps(str(output))})"
              ".then(v => console.log(JSON.stringify({ok: true})), e => console.log(JSON.stringify({error: e.message})))")
    run = subprocess.run(["node", "-e", script], env=host_env(env), capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def screen_id(display):
    return run_tool(["displays"], env=clean_env(DISPLAY=display)).events[0]["displays"][0]["id"]


def screenshot(display, output):
    run = run_tool(["screenshot", "--display", str(screen_id(display)), "--exclude-pid", "1", "--output",
                    str(output)], env=clean_env(DISPLAY=display))
    return run.events[-1]


def worker(display, output):
    line = json.dumps({"displayId": screen_id(display), "outputPath": str(output), "excludePid": 0,
                       "includeWindows": []})
    run = run_tool(["screenshot-worker"], env=clean_env(DISPLAY=display), stdin=(line + "\n").encode())
    assert run.events[0] == {"type": "worker-ready"}
    return run.events[-1]


def prepared(display, output, source):
    outcome = prepare(clean_env(DISPLAY=display), source, output)
    return {"type": "screenshot"} if outcome.get("ok") else {"type": "error", "message": outcome["error"]}


SURFACES = [("screenshot", screenshot, SCREENSHOT_CANNOT_SAVE), ("worker", worker, SCREENSHOT_CANNOT_SAVE),
            pytest.param("prepare", prepared, PREPARE_CACHE_WRITE, marks=needs_addon_host)]


def write(surface, display, output, tmp_path):
    if surface is prepared:
        source = tmp_path / "source.png"
        if not source.exists():
            noise_picture(source)
        return surface(display, output, source)
    return surface(display, output)


@pytest.mark.parametrize("name, surface, message", SURFACES)
def test_a_full_disk_keeps_the_old_file_and_leaves_nothing_new(noisy, full_disk, tmp_path, name, surface, message):
    for target in ("old.png", "new.png"):
        event = write(surface, noisy, full_disk / target, tmp_path)
        assert event == {"type": "error", "message": message}, target
    assert (full_disk / "old.png").read_bytes() == OLD
    assert sorted(os.listdir(full_disk)) == ["filler", "old.png"]


@pytest.mark.parametrize("name, surface, message", SURFACES)
def test_a_link_at_the_output_is_replaced_and_a_linked_folder_works(noisy, tmp_path, name, surface, message):
    notes = tmp_path / "elsewhere" / "notes.txt"
    notes.parent.mkdir()
    notes.write_bytes(OLD)
    out = tmp_path / "out"
    out.mkdir()
    link = out / "shot.png"
    link.symlink_to(notes)
    (tmp_path / "linked").symlink_to(out)
    for path in (link, tmp_path / "linked" / "again.png"):
        event = write(surface, noisy, path, tmp_path)
        assert event["type"] == "screenshot", event
        assert not os.path.islink(path.parent / path.name) and Image.open(path).size[0] > 0
    assert notes.read_bytes() == OLD and sorted(os.listdir(notes.parent)) == ["notes.txt"]
    assert sorted(os.listdir(out)) == ["again.png", "shot.png"]
