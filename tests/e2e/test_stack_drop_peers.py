"""Drops from the programs people drag pictures from, onto the addon's panel: Firefox
ESR and Chromium dragging an <img> of a page served on this machine, engrampa
dragging a file out of a zip archive (X Direct Save, written once the drag ended),
and pcmanfm dragging a file (a file reference). One or two drags each: browsers
start slowly."""
import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import zipfile

import numpy as np
import pytest
from PIL import Image

import desktop as desktop_harness
import stack_drops as sd
from conftest import needs_addon_host

pytestmark = needs_addon_host

IMAGE = (220, 20, 20)
# Where the page puts the picture (the browsers run in kiosk mode: no toolbars).
IMAGE_AT = (200, 175)


@pytest.fixture(scope="module")
def desk():
    with desktop_harness.running() as d:
        yield d


@pytest.fixture()
def tmp():
    with sd.temporary_folder() as path:
        yield path


@pytest.fixture()
def home():
    path = tempfile.mkdtemp(prefix="clipvane-peer-home-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def page():
    """A page with one picture, served on 127.0.0.1 by a server of the test's own."""
    folder = tempfile.mkdtemp(prefix="clipvane-page-")
    Image.new("RGB", (64, 48), IMAGE).save(os.path.join(folder, "red.png"))
    # 2 MB of noise: a browser hands it over by INCR.
    noise = np.random.default_rng(5).integers(0, 255, (800, 900, 3), dtype=np.uint8)
    Image.fromarray(noise).save(os.path.join(folder, "large.png"), compress_level=0)
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write('<html><body style="margin:0;background:#fff"><img src="red.png" '
                'style="position:absolute;left:100px;top:100px;width:200px;height:150px">'
                '<img src="large.png" style="position:absolute;left:100px;top:400px;width:200px;height:150px">'
                '</body></html>')
    server = sd.Program(["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"],
                        dict(os.environ), ready="Serving HTTP", cwd=folder)
    try:
        port = re.search(r"port (\d+)", server.lines[-1]).group(1)
        yield f"http://127.0.0.1:{port}/index.html"
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


def shows_picture(d):
    out = d.x("import", "-window", "root", "-crop", f"1x1+{IMAGE_AT[0]}+{IMAGE_AT[1]}", "txt:-", check=False).stdout
    return "srgb(%d,%d,%d)" % IMAGE in out


@contextlib.contextmanager
def peer(argv, env):
    program = sd.Program(argv, env)
    try:
        yield program
    finally:
        program.stop()


def received_picture(event):
    (path,) = event["files"]
    assert os.path.dirname(path).endswith("clipvane-drop-" + event["temporaryId"])
    with Image.open(path) as im:
        arr = np.asarray(im.convert("RGB")).astype(int)
    assert np.all(np.abs(arr[arr.shape[0] // 2, arr.shape[1] // 2] - IMAGE) <= 3)
    return path


def test_firefox_image(desk, tmp, home, page):
    prefs = {"browser.startup.homepage_override.mstone": '"ignore"', "startup.homepage_welcome_url": '""',
             "datareporting.policy.dataSubmissionEnabled": "false", "browser.aboutwelcome.enabled": "false",
             "toolkit.telemetry.reportingpolicy.firstRun": "false", "browser.shell.checkDefaultBrowser": "false",
             "app.update.auto": "false", "datareporting.healthreport.uploadEnabled": "false"}
    profile = os.path.join(home, "profile")
    os.makedirs(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write("".join(f'user_pref("{k}", {v});\n' for k, v in prefs.items()))
    env = dict(desk.env, MOZ_ENABLE_WAYLAND="0", HOME=home)
    with peer(["firefox-esr", "-profile", profile, "-no-remote", "--kiosk", page], env):
        assert sd.wait_until(lambda: shows_picture(desk), 90, 0.5), "Firefox showed the page"
        host = sd.Host(desk.env, tmpdir=tmp)
        try:
            sd.drag(desk, IMAGE_AT, hold=1.5)
            # Its list of URIs names the web address only: the picture comes as data.
            received_picture(host.wait_for("drop", 30))
        finally:
            host.close()


def test_chromium_image(desk, tmp, home, page):
    argv = ["chromium", "--ozone-platform=x11", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            "--user-data-dir=" + os.path.join(home, "profile"), "--kiosk", page]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    with peer(argv, dict(desk.env, HOME=home)):
        assert sd.wait_until(lambda: shows_picture(desk), 90, 0.5), "Chromium showed the page"
        host = sd.Host(desk.env, tmpdir=tmp)
        try:
            sd.drag(desk, IMAGE_AT, hold=1.5)
            # A file promise answered "F": the bytes come as application/octet-stream.
            path = received_picture(host.wait_for("drop", 30))
            assert os.path.basename(path).startswith("received-")
            # Chromium starts an INCR transfer for 1 MB and more and never sends a piece:
            # the promise fails within seconds instead of hanging.
            time.sleep(1.2)
            sd.drag(desk, (200, 475), hold=1.5)
            released = time.monotonic()
            assert host.wait_for("notice", 30)["message"] == "未能接收网页图片，请先保存图片再拖入"
            assert time.monotonic() - released < 15
            assert sd.wait_until(lambda: sd.drop_folders(tmp) == [os.path.basename(os.path.dirname(path))], 3)
        finally:
            host.close()


def test_engrampa_file_out_of_an_archive(desk, tmp, home):
    archive = os.path.join(home, "pictures.zip")
    Image.new("RGB", (64, 48), IMAGE).save(os.path.join(home, "red.png"))
    with zipfile.ZipFile(archive, "w") as z:
        z.write(os.path.join(home, "red.png"), "red.png")
    env = dict(desk.env, HOME=home, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home, NO_AT_BRIDGE="1")
    with peer(["dbus-run-session", "--", "engrampa", archive], env):
        assert sd.wait_until(lambda: desk.x("xdotool", "search", "--onlyvisible", "--name", "pictures",
                                            check=False).stdout.strip(), 30, 0.3)
        host = sd.Host(desk.env, tmpdir=tmp)
        try:
            # The archive's one row (its icon drawn), in the window's top-left corner.
            assert sd.wait_until(lambda: "srgb(255,255,255)" not in desk.x(
                "import", "-window", "root", "-crop", "1x1+14+147", "txt:-", check=False).stdout, 10, 0.3)
            sd.drag(desk, (60, 147), hold=1.5)
            event = host.wait_for("drop", 30)
            path = received_picture(event)
            assert os.path.basename(path).startswith("received-")
        finally:
            host.close()


def test_pcmanfm_file(desk, tmp, home):
    folder = os.path.join(home, "pictures")
    os.makedirs(folder)
    picture = os.path.join(folder, "red.png")
    Image.new("RGB", (64, 48), IMAGE).save(picture)
    env = dict(desk.env, HOME=home, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home, NO_AT_BRIDGE="1")
    with peer(["dbus-run-session", "--", "pcmanfm", folder], env):
        # The folder's one icon, drawn in the picture's colour.
        assert sd.wait_until(lambda: "srgb(220,20,20)" in desk.x(
            "import", "-window", "root", "-crop", "1x1+205+96", "txt:-", check=False).stdout, 30, 0.3)
        host = sd.Host(desk.env, tmpdir=tmp)
        try:
            sd.drag(desk, (205, 96), hold=1.5)
            event = host.wait_for("drop", 20)
            assert event["files"] == [picture] and "temporaryId" not in event
        finally:
            host.close()
