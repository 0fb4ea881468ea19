"""The bundle on a clean machine: a minimal Debian 12 root with only the base packages
the bundle names and Debian's nodejs (scripts/test-bundle makes it), the bundle copied
in, every command run inside it against a private desktop and sound server of this
machine (their sockets mounted into the root), and the results checked as the
end-to-end tests check them: PNG pixels, the movie with ffprobe, the sound, the text."""
import glob
import json
import os
import shutil
import subprocess
import sys
import tarfile
import threading
import time

import numpy as np
import pytest
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(REPO, "tests", "e2e"), os.path.join(REPO, "tests", "harness")]
import desktop as desktop_harness  # noqa: E402
import onnx_models  # noqa: E402
import servers  # noqa: E402
import stack_drops as sd  # noqa: E402
import text_pictures as tp  # noqa: E402
from record_session import decoded_sound, dominant_frequency, monitor_atom, probe, rms  # noqa: E402

BUNDLE = os.environ.get("CLIPVANE_BUNDLE", "")
CLEAN_ROOT = os.environ.get("CLIPVANE_CLEAN_ROOT", "")
pytestmark = pytest.mark.skipif(not (BUNDLE and CLEAN_ROOT), reason="scripts/test-bundle runs these")

INSIDE_BUNDLE = "/opt/clipvane"
TOOL = INSIDE_BUNDLE + "/bin/clipvane-capture"
WORK = "/srv/work"
PHOTOS = "/usr/lib/python3/dist-packages/skimage/data"
BACKGROUND = (200, 30, 30)


class Root:
    """The clean root with the servers' sockets mounted in; runs commands inside."""

    def __init__(self, desk, pulse):
        self.desk, self.pulse = desk, pulse
        self.x_sockets = "/tmp/.X11-unix"
        self.pulse_dir = pulse["PULSE_RUNTIME_PATH"]
        for folder in (self.x_sockets, self.pulse_dir):
            os.makedirs(CLEAN_ROOT + folder, exist_ok=True)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8", "TMPDIR": "/tmp",
                    "DISPLAY": desk.display, "XDG_RUNTIME_DIR": "/tmp", **pulse}

    def outside(self, path):
        return CLEAN_ROOT + path

    def argv(self, args):
        script = ('r="$1"; x="$2"; p="$3"; shift 3; '
                  'mount -t proc proc "$r/proc" && mount --rbind /dev "$r/dev" && '
                  'mount --bind "$x" "$r$x" && mount --bind "$p" "$r$p" && '
                  'exec chroot "$r" /usr/bin/env -i "$@"')
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                CLEAN_ROOT, self.x_sockets, self.pulse_dir, *[f"{k}={v}" for k, v in self.env.items()], *args]

    def run(self, args, stdin=b"", timeout=120):
        proc = subprocess.run(self.argv(args), input=stdin, capture_output=True, timeout=timeout)
        events = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.startswith("{")]
        return proc, events

    def start(self, args):
        return subprocess.Popen(self.argv(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)


@pytest.fixture(scope="module")
def root():
    # The bundle copied in as a host's installer would, and the npm package unpacked as
    # npm would (it has no dependencies and no install scripts).
    shutil.rmtree(CLEAN_ROOT + INSIDE_BUNDLE, ignore_errors=True)
    shutil.copytree(BUNDLE, CLEAN_ROOT + INSIDE_BUNDLE, symlinks=True)
    host = CLEAN_ROOT + "/srv/host"
    shutil.rmtree(host, ignore_errors=True)
    package = os.path.join(host, "node_modules", "vantrix-stack")
    os.makedirs(package)
    (tgz,) = glob.glob(os.path.join(os.path.dirname(BUNDLE), "vantrix-stack-*.tgz"))
    with tarfile.open(tgz) as archive:
        for member in archive.getmembers():
            member.name = member.name.split("/", 1)[1]
            archive.extract(member, package)
    shutil.copy2(os.path.join(HERE, "bundle_host.js"), host)
    shutil.rmtree(CLEAN_ROOT + WORK, ignore_errors=True)
    os.makedirs(CLEAN_ROOT + WORK)
    with desktop_harness.running() as desk, servers.pulseaudio() as pulse:
        subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % BACKGROUND], env=desk.env, check=True)
        yield Root(desk, pulse)


def left(root):
    return monitor_atom(root.desk.display, "left")


def test_version_and_displays(root):
    proc, _ = root.run([TOOL, "--version"])
    assert (proc.returncode, proc.stdout.decode().split()[0]) == (0, "clipvane-capture"), proc.stderr
    proc, events = root.run([TOOL, "displays"])
    assert proc.returncode == 0, proc.stderr
    assert [(d["name"], d["frame"]["width"]) for d in events[0]["displays"]] == [("left", 1200), ("right", 1200)]


def test_screenshot_and_the_worker(root):
    out = WORK + "/shot.png"
    proc, events = root.run([TOOL, "screenshot", "--display", str(left(root)), "--exclude-pid", "1", "--output", out])
    assert proc.returncode == 0, proc.stderr
    assert (events[0]["type"], events[0]["width"], events[0]["height"]) == ("screenshot", 1200, 1000)
    picture = Image.open(root.outside(out)).convert("RGB")
    assert picture.size == (1200, 1000) and picture.getpixel((600, 500)) == BACKGROUND

    request = json.dumps({"displayId": left(root), "outputPath": WORK + "/worker.png", "excludePid": 1,
                          "includeWindows": []}) + "\n"
    proc, events = root.run([TOOL, "screenshot-worker"], stdin=request.encode())
    assert proc.returncode == 0, proc.stderr
    assert [e["type"] for e in events] == ["worker-ready", "screenshot"]
    assert Image.open(root.outside(WORK + "/worker.png")).convert("RGB").getpixel((10, 10)) == BACKGROUND


def test_record_three_seconds_with_the_microphone(root):
    config = {"displayId": left(root), "region": {"x": 0, "y": 0, "width": 320, "height": 240},
              "outputWidth": 320, "outputHeight": 240, "outputPath": WORK + "/take.mp4",
              "microphone": "clipvane_mic", "excludePid": 1, "fps": 30}
    with open(root.outside(WORK + "/take.json"), "w") as f:
        json.dump(config, f)
    with servers.PacedSineMicrophone(root.pulse, "clipvane_mic", frequency=440):
        proc = root.start([TOOL, "record", "--config", WORK + "/take.json"])
        events = []
        try:
            for line in proc.stdout:
                events.append(json.loads(line))
                if events[-1]["type"] in ("started", "error"):
                    break
            assert events[-1]["type"] == "started", events
            time.sleep(3)
            out, err = proc.communicate(b'{"command":"stop"}\n', timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
    final = json.loads(out.decode().splitlines()[-1])
    assert final["type"] == "finished", (final, err)
    movie = root.outside(WORK + "/take.mp4")
    streams = {s["codec_type"]: s for s in probe(movie)["streams"]}
    assert streams["video"]["codec_name"] == "h264" and streams["audio"]["codec_name"] == "aac"
    assert 2.8 <= float(probe(movie)["format"]["duration"]) <= 4.5
    sound = decoded_sound(movie)[48000:96000]
    assert abs(dominant_frequency(sound) - 440) < 5 and rms(sound) > 0.1


def test_scroll_samples_the_region(root):
    out = WORK + "/scroll.png"
    proc = root.start([TOOL, "scroll", "--display", str(left(root)), "--exclude-pid", "1", "--x", "100", "--y", "100",
                       "--width", "200", "--height", "150", "--pixels-wide", "200", "--pixels-high", "150",
                       "--output", out])
    try:
        assert json.loads(proc.stdout.readline()) == {"type": "ready"}
        proc.stdin.write(b"sample\n")
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline()) == {"height": 150, "type": "frame", "width": 200}
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    picture = Image.open(root.outside(out)).convert("RGB")
    assert picture.size == (200, 150) and picture.getpixel((100, 75)) == BACKGROUND


def test_recognize_text(root):
    picture, _ = tp.render(["Open the settings panel"], size=(520, 80), font_size=30)
    picture.save(root.outside(WORK + "/text.png"))
    proc, events = root.run([TOOL, "recognize-text", "--input", WORK + "/text.png"], timeout=180)
    assert proc.returncode == 0, proc.stderr
    assert [tp.normalise(line["text"]) for line in events[0]["lines"]] == ["Openthesettingspanel"]


def test_super_resolution(root):
    onnx_models.nearest(root.outside(WORK + "/nearest.onnx"))
    Image.new("RGB", (3, 2), (9, 8, 7)).save(root.outside(WORK + "/small.png"))
    proc, events = root.run([TOOL, "super-resolution", "--input", WORK + "/small.png", "--output", WORK + "/big.png",
                             "--model", WORK + "/nearest.onnx", "--compiled", WORK + "/nearest.c"], timeout=180)
    assert proc.returncode == 0, proc.stderr
    assert events[-1] == {"type": "super-resolution-complete"}
    big = Image.open(root.outside(WORK + "/big.png")).convert("RGB")
    assert big.size == (6, 4) and big.getpixel((5, 3)) == (9, 8, 7)


def test_cutout(root):
    pixels = np.full((300, 400, 3), 235, np.uint8)
    yy, xx = np.mgrid[0:300, 0:400]
    disk = (yy - 150) ** 2 + (xx - 200) ** 2 < 80 ** 2
    pixels[disk] = (30, 90, 200)
    Image.fromarray(pixels).save(root.outside(WORK + "/subject.png"))
    proc, events = root.run([TOOL, "cutout", "--input", WORK + "/subject.png", "--output", WORK + "/cut.png"])
    assert (proc.returncode, events) == (0, [{"type": "cutout-complete"}]), proc.stderr
    cut = np.asarray(Image.open(root.outside(WORK + "/cut.png")).convert("RGBA"))
    assert tuple(cut[150, 200]) == (30, 90, 200, 255) and cut[10, 10, 3] == 0


def test_portrait_check(root):
    shutil.copy2(os.path.join(PHOTOS, "astronaut.png"), root.outside(WORK + "/astronaut.png"))
    proc, events = root.run([TOOL, "portrait-check", "--input", WORK + "/astronaut.png"], timeout=180)
    assert (proc.returncode, events) == (0, [{"type": "portrait-check-complete"}]), proc.stderr


def test_the_packed_addon_prepares_and_takes_a_drop(root):
    # HEIF goes through libvips' module, which the package carries.
    Image.new("RGB", (64, 48), (10, 200, 30)).save(root.outside(WORK + "/in.png"))
    subprocess.run(["heif-enc", "-q", "90", "-o", root.outside(WORK + "/in.heic"), root.outside(WORK + "/in.png")],
                   check=True, capture_output=True)
    dropped = root.outside(WORK + "/dropped.png")
    Image.new("RGB", (20, 10), (1, 2, 3)).save(dropped)
    proc = root.start(["/usr/bin/node", "/srv/host/bundle_host.js"])
    lines = []

    def read():
        for line in proc.stdout:
            lines.append(json.loads(line))
    threading.Thread(target=read, daemon=True).start()

    def wait(kind, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in lines:
                if event.get("kind") == kind:
                    lines.remove(event)
                    return event
            time.sleep(0.05)
        raise AssertionError(f"no {kind} within {timeout} s: {lines} {proc.stderr.read1().decode() if proc.poll() is not None else ''}")
    try:
        wait("ready")
        proc.stdin.write(json.dumps({"prepare": [WORK + "/in.heic", WORK + "/prepared.png"]}).encode() + b"\n")
        proc.stdin.flush()
        prepared = wait("prepared")
        assert prepared.get("error") is None, prepared
        assert (prepared["value"]["width"], prepared["value"]["height"]) == (64, 48)
        assert Image.open(root.outside(WORK + "/prepared.png")).size == (64, 48)
        # A file dragged by the tests' GTK source (on this machine) onto the panel.
        source = sd.gtk_source(root.desk, "--uri", WORK + "/dropped.png")
        try:
            sd.drag(root.desk, (200, 200))
            drop = wait("drop")
        finally:
            source.stop()
        assert drop["files"] == [WORK + "/dropped.png"]
        assert (drop["x"], drop["y"]) == sd.ZONE_CENTRE
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def test_nothing_names_the_build_machine(root):
    """No file of the bundle holds a path of this checkout or its build folders, and every
    RUNPATH is relative to the file."""
    proc = subprocess.run([sys.executable, os.path.join(REPO, "scripts", "bundle.py"), "check", BUNDLE, REPO,
                           os.path.dirname(BUNDLE)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    # Every ELF file: its RUNPATH is $ORIGIN or $ORIGIN/<up to lib>.
    for folder, _, files in os.walk(BUNDLE):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            dynamic = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True).stdout
            assert "RUNPATH" in dynamic and "$ORIGIN" in dynamic, path


@pytest.mark.parametrize("gone,args,part", [
    ("lib/libonnxruntime.so.1", ["recognize-text", "--input", WORK + "/text.png"], "libonnxruntime.so.1"),
    ("lib/libavcodec.so.59", ["record", "--config", WORK + "/take.json"], "libavcodec.so.59"),
    ("share/clipvane/dlib/shape_predictor_68_face_landmarks.dat", ["portrait-check", "--input", WORK + "/face.png"],
     "dlib/shape_predictor_68_face_landmarks.dat"),
])
def test_a_part_taken_out_of_the_installed_bundle_is_named(root, gone, args, part):
    """Nothing on the clean machine stands in for a part of the bundle."""
    shutil.copy2(os.path.join(PHOTOS, "astronaut.png"), root.outside(WORK + "/face.png"))
    path = root.outside(INSIDE_BUNDLE + "/" + gone)
    os.rename(path, path + ".away")
    try:
        proc, events = root.run([TOOL, *args])
    finally:
        os.rename(path + ".away", path)
    assert proc.returncode == 1, proc.stderr
    assert events == [{"message": f"安装不完整：缺少组件“{part}”，请重新安装。", "type": "error"}]


def test_the_packed_addon_names_a_missing_library(root):
    path = root.outside("/srv/host/node_modules/vantrix-stack/lib/libvips.so.42")
    os.rename(path, path + ".away")
    try:
        proc, _ = root.run(["/usr/bin/node", "-e", "require('/srv/host/node_modules/vantrix-stack')"])
    finally:
        os.rename(path + ".away", path)
    assert proc.returncode == 1
    assert "安装不完整：缺少组件“libvips.so.42”，请重新安装。" in proc.stderr.decode()
