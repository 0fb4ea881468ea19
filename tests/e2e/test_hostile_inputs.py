"""Hostile inputs as a careless or unlucky user hands them over: special files named as
inputs and outputs, picture bombs, endless configuration files, paths holding NUL, a
region too small to show a pixel. Each fails at once with the command's own message
and leaves the user's files as they were."""
import hashlib
import json
import os
import stat
import struct
import subprocess
import time
import zlib

import pytest
from PIL import Image, ImageDraw

import onnx_models
import face_models
from conftest import TIME_SCALE, TOOL, clean_env, run_tool
from test_record import Recording

PHOTOS = "/usr/lib/python3/dist-packages/skimage/data"
NOT_REGULAR = "这不是普通文件"
CUTOUT_INVALID = "抠图图片无效或过大，请缩小框选范围"
PORTRAIT_INVALID = "人像图片无效或过大，请缩小选区"
TEXT_UNREADABLE = "无法读取截图，请缩小范围后重试"
SR_INVALID = "高清化图片无效或超过800万像素，请缩小选区"
RECORD_INVALID = "录制参数无效：输出尺寸必须是正偶数，帧率必须为30。"
SCREENSHOT_CANNOT_CREATE = "无法创建截图文件，请检查保存位置。"
REQUEST_INVALID = "截屏参数无效"
# Far more than any of these commands needs, and far less than "never" (run_tool
# stretches its own time-out for an instrumented build; the checks below do it here).
BOUND = 15


def jpeg_bomb(path):
    """A JPEG of about a kilobyte whose frame header claims 65500 × 65500 pixels."""
    small = path.with_suffix(".small.jpg")
    Image.new("RGB", (64, 64), (90, 120, 200)).save(small, quality=90)
    data = bytearray(small.read_bytes())
    sof = data.index(b"\xff\xc0")
    struct.pack_into(">HH", data, sof + 5, 65500, 65500)
    path.write_bytes(bytes(data))
    small.unlink()


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_bomb(path, side=16000):
    """A valid, complete 16-bit grey PNG of side × side black pixels, under 1 MB."""
    packer = zlib.compressobj(9)
    rows = bytes(1 + 2 * side) * 100
    data = b"".join(packer.compress(rows) for _ in range(side // 100)) + packer.flush()
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 16, 0, 0, 0, 0))
                     + png_chunk(b"IDAT", data) + png_chunk(b"IEND", b""))


def subjects(path):
    im = Image.new("RGB", (240, 160), (236, 236, 240))
    d = ImageDraw.Draw(im)
    d.ellipse((20, 30, 90, 110), fill=(200, 40, 40))
    d.rectangle((130, 20, 200, 80), fill=(30, 90, 200))
    im.save(path)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """The user's folder: a FIFO, real pictures, bombs, an oversized configuration."""
    d = tmp_path_factory.mktemp("user")
    os.mkfifo(d / "fifo")
    os.mkdir(d / "folder")
    subjects(d / "subjects.png")
    Image.open(os.path.join(PHOTOS, "astronaut.png")).resize((205, 205)).save(d / "face.png")
    jpeg_bomb(d / "bomb.jpg")
    png_bomb(d / "bomb16.png")
    (d / "big.json").write_bytes(b" " * (1 << 20) + b"{}")
    onnx_models.nearest(d / "nearest.onnx")
    face_models.identity(d / "identity.onnx")
    return d


def snapshot(d):
    """What the user would notice: every name, its kind and the content of its files."""
    out = {}
    for name in sorted(os.listdir(d)):
        mode = os.lstat(d / name).st_mode
        if stat.S_ISREG(mode):
            out[name] = hashlib.sha256((d / name).read_bytes()).hexdigest()
        else:
            out[name] = stat.S_IFMT(mode)
    return out


def unchanged_except_caches(before, after):
    """Compiled model caches are the tools' own; nothing else may appear or change."""
    def own(snap):
        return {k: v for k, v in snap.items() if not k.endswith(".onnxc")}
    return own(after) == own(before)


def read_config_message(name, reason):
    return f"未能读取文件“{name}”：{reason}。"


# (case, arguments with {d} for the folder, message)
CASES = [
    ("config is /dev/zero", ["record", "--config", "/dev/zero"], read_config_message("zero", NOT_REGULAR)),
    ("config is /dev/urandom", ["record", "--config", "/dev/urandom"], read_config_message("urandom", NOT_REGULAR)),
    ("config is a FIFO", ["record", "--config", "{d}/fifo"], read_config_message("fifo", NOT_REGULAR)),
    ("config is a folder", ["record", "--config", "{d}/folder"], read_config_message("folder", "这是一个文件夹")),
    ("config over 1 MB", ["record", "--config", "{d}/big.json"], read_config_message("big.json", "文件过大")),
    ("cutout input FIFO", ["cutout", "--input", "{d}/fifo", "--output", "{d}/out.png"], CUTOUT_INVALID),
    ("cutout input /dev/zero", ["cutout", "--input", "/dev/zero", "--output", "{d}/out.png"], CUTOUT_INVALID),
    ("cutout input folder", ["cutout", "--input", "{d}/folder", "--output", "{d}/out.png"], CUTOUT_INVALID),
    ("cutout JPEG bomb", ["cutout", "--input", "{d}/bomb.jpg", "--output", "{d}/out.png"], CUTOUT_INVALID),
    ("cutout 16-bit PNG bomb", ["cutout", "--input", "{d}/bomb16.png", "--output", "{d}/out.png"], CUTOUT_INVALID),
    ("cutout output FIFO", ["cutout", "--input", "{d}/subjects.png", "--output", "{d}/fifo"],
     "无法生成透明主体图片"),
    ("cutout output /dev/null", ["cutout", "--input", "{d}/subjects.png", "--output", "/dev/null"],
     "无法生成透明主体图片"),
    ("portrait-check input FIFO", ["portrait-check", "--input", "{d}/fifo"], PORTRAIT_INVALID),
    ("portrait-check JPEG bomb", ["portrait-check", "--input", "{d}/bomb.jpg"], PORTRAIT_INVALID),
    ("portrait-check 16-bit PNG bomb", ["portrait-check", "--input", "{d}/bomb16.png"], PORTRAIT_INVALID),
    ("recognize-text input FIFO", ["recognize-text", "--input", "{d}/fifo"], TEXT_UNREADABLE),
    ("recognize-text JPEG bomb", ["recognize-text", "--input", "{d}/bomb.jpg"], TEXT_UNREADABLE),
    ("super-resolution input FIFO", ["super-resolution", "--input", "{d}/fifo", "--output", "{d}/out.png",
                                     "--model", "{d}/nearest.onnx", "--compiled", "{d}/nearest.onnxc"], SR_INVALID),
    ("super-resolution output FIFO", ["super-resolution", "--input", "{d}/subjects.png", "--output", "{d}/fifo",
                                      "--model", "{d}/nearest.onnx", "--compiled", "{d}/nearest.onnxc"],
     "无法生成高清化PNG"),
    ("portrait-restoration input FIFO", ["portrait-restoration", "--input", "{d}/fifo", "--output", "{d}/out.png",
                                         "--model", "{d}/nearest.onnx", "--face-model", "{d}/identity.onnx"],
     PORTRAIT_INVALID),
    ("portrait-restoration output FIFO", ["portrait-restoration", "--input", "{d}/face.png", "--output", "{d}/fifo",
                                          "--model", "{d}/nearest.onnx", "--face-model", "{d}/identity.onnx"],
     "无法生成人像结果"),
]


@pytest.mark.parametrize("args,message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_files_fail_at_once_and_leave_the_folder_alone(folder, args, message):
    before = snapshot(folder)
    started = time.monotonic()
    run = run_tool([a.replace("{d}", str(folder)) for a in args], timeout=BOUND * 4)
    took = time.monotonic() - started
    assert (run.status, [e for e in run.events if e["type"] != "super-resolution-progress"]) == \
        (1, [{"type": "error", "message": message}])
    assert took < BOUND * TIME_SCALE, took
    assert unchanged_except_caches(before, snapshot(folder))


def recording_config(folder, name, **changes):
    config = {"displayId": 1, "region": {"x": 0, "y": 0, "width": 960, "height": 540}, "outputWidth": 960,
              "outputHeight": 540, "outputPath": str(folder / "movie.mp4"), "microphone": "none",
              "excludePid": 1, "fps": 30}
    config.update(changes)
    path = folder / name
    path.write_text(json.dumps(config))
    return path


def test_a_recording_path_holding_nul_is_an_invalid_configuration(tmp_path):
    config = recording_config(tmp_path, "nul.json", outputPath=str(tmp_path / "nul") + "\u0000.mp4")
    run = run_tool(["record", "--config", str(config)], timeout=BOUND)
    assert (run.status, run.events) == (1, [{"type": "error", "message": RECORD_INVALID}])
    assert sorted(os.listdir(tmp_path)) == ["nul.json"]


def test_a_region_narrower_than_a_pixel_is_refused_at_start_up(xdisplay, tmp_path):
    started = time.monotonic()
    rec = Recording(tmp_path, xdisplay, region={"x": 0, "y": 0, "width": 1e-300, "height": 540})
    assert rec.finish() == 1
    assert time.monotonic() - started < 5 * TIME_SCALE
    assert rec.kinds() == ["content-start", "content-ready", "error"]
    assert rec.events[-1] == {"type": "error", "message": RECORD_INVALID}
    assert not os.path.exists(rec.path)


def screen_id(display):
    run = run_tool(["displays"], env=clean_env(DISPLAY=display))
    return run.events[0]["displays"][0]["id"]


def test_screenshot_into_a_fifo_fails_at_once(xdisplay, folder):
    before = snapshot(folder)
    started = time.monotonic()
    run = run_tool(["screenshot", "--display", str(screen_id(xdisplay)), "--exclude-pid", "1",
                    "--output", str(folder / "fifo")], env=clean_env(DISPLAY=xdisplay), timeout=BOUND * 4)
    assert (run.status, run.events) == (1, [{"type": "error", "message": SCREENSHOT_CANNOT_CREATE}])
    assert time.monotonic() - started < BOUND * TIME_SCALE
    assert snapshot(folder) == before


def test_the_worker_refuses_fifos_and_nul_and_goes_on(xdisplay, folder, tmp_path):
    before = snapshot(folder)
    ident = screen_id(xdisplay)

    def request(path, pid=1):
        return json.dumps({"displayId": ident, "outputPath": path, "excludePid": pid, "includeWindows": []})

    good = str(tmp_path / "shot.png")
    lines = "\n".join([request(str(folder / "fifo")), request(str(tmp_path / "nul") + "\u0000.png"),
                       request(good, pid=0)]) + "\n"
    started = time.monotonic()
    run = run_tool(["screenshot-worker"], env=clean_env(DISPLAY=xdisplay), stdin=lines.encode(),
                   timeout=BOUND * 4)
    assert time.monotonic() - started < BOUND * TIME_SCALE
    assert run.status == 0
    ev = run.events
    assert ev[:3] == [{"type": "worker-ready"}, {"type": "error", "message": SCREENSHOT_CANNOT_CREATE},
                      {"type": "error", "message": REQUEST_INVALID}]
    assert ev[3]["type"] == "screenshot" and ev[3]["path"] == good and len(ev) == 4
    assert sorted(os.listdir(tmp_path)) == ["shot.png"]
    assert snapshot(folder) == before
    # The command line's own rule takes a negative process identifier.
    cli = run_tool(["screenshot", "--display", str(ident), "--exclude-pid", "-1", "--output",
                    str(tmp_path / "cli.png")], env=clean_env(DISPLAY=xdisplay))
    assert cli.status == 0 and cli.events[0]["type"] == "screenshot"


def test_scroll_samples_into_a_fifo_fail_and_the_capture_goes_on(xdisplay, folder):
    before = snapshot(folder)
    env = clean_env(DISPLAY=xdisplay)
    proc = subprocess.Popen([TOOL, "scroll", "--display", str(screen_id(xdisplay)), "--exclude-pid", "1",
                             "--x", "0", "--y", "0", "--width", "200", "--height", "200", "--pixels-wide", "200",
                             "--pixels-high", "200", "--output", str(folder / "fifo")],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert json.loads(proc.stdout.readline()) == {"type": "ready"}
        time.sleep(0.5)  # a few frame intervals, so that a frame is there to write
        started = time.monotonic()
        out, _ = proc.communicate(b"sample\nstop\n", timeout=BOUND * 4 * TIME_SCALE)
        assert time.monotonic() - started < BOUND * TIME_SCALE
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    assert [json.loads(line) for line in out.splitlines()] == [
        {"type": "error", "message": "无法创建滚动截图临时文件"}]
    assert snapshot(folder) == before
