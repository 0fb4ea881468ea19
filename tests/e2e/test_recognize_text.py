"""recognize-text on pictures rendered here with known Chinese and English lines."""
import os
import struct
import time
import zlib

import pytest
from PIL import Image

import text_pictures as tp
from conftest import TIME_SCALE, clean_env, run_tool

UNREADABLE = "无法读取截图，请缩小范围后重试"
CJK = set(range(0x4E00, 0xA000))


def recognise(path):
    return run_tool(["recognize-text", "--input", str(path)], timeout=180)


def png_header_only(path, width, height):
    """A PNG signature and IHDR chunk, no pixel data: readable only as a header."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    chunk = b"IHDR" + ihdr
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + struct.pack(">I", len(ihdr)) + chunk +
                     struct.pack(">I", zlib.crc32(chunk)))
    return path


def test_lines_order_boxes_and_confidences(tmp_path):
    truth = ["第 1 行：打开设置面板", "Upload finished at 3 PM", "今天的会议改到下午三点", "Version 2.4.1 (build 880)"]
    picture, boxes = tp.render(truth, size=(760, 260), font_size=30, spacing=1.9)
    picture.save(tmp_path / "text.png")
    run = recognise(tmp_path / "text.png")
    assert run.status == 0, run.stdout
    [event] = run.events
    assert event["type"] == "text-recognition-complete"
    lines = event["lines"]
    assert len(lines) == len(truth), lines
    w, h = picture.size
    errors = 0
    for line, text, box in zip(lines, truth, boxes):
        errors += tp.edit_distance(tp.normalise(line["text"]), tp.normalise(text))
        assert 0 <= line["confidence"] <= 1
        b = line["bounds"]
        assert b["x"] >= 0 and b["y"] >= 0 and b["x"] + b["width"] <= 1 and b["y"] + b["height"] <= 1
        # Top-left origin, within a few pixels of where the text was drawn.
        tolerance = 8
        assert abs(b["x"] * w - box[0]) <= tolerance, (line, box)
        assert abs(b["y"] * h - box[1]) <= tolerance, (line, box)
        assert abs((b["x"] + b["width"]) * w - box[2]) <= tolerance, (line, box)
        assert abs((b["y"] + b["height"]) * h - box[3]) <= tolerance, (line, box)
        text_chars = line["text"]
        for i in range(1, len(text_chars) - 1):
            if text_chars[i] == " ":
                assert not (ord(text_chars[i - 1]) in CJK and ord(text_chars[i + 1]) in CJK), line["text"]
    assert errors <= 3, lines


def test_traditional_chinese_and_light_text_on_dark(tmp_path):
    picture, _ = tp.render(["繁體中文測試", "檔案已經儲存"], size=(420, 130), font_size=30, face=tp.TC,
                           background=(30, 32, 36), colour=(235, 235, 235))
    picture.save(tmp_path / "dark.png")
    run = recognise(tmp_path / "dark.png")
    assert run.status == 0, run.stdout
    texts = [tp.normalise(line["text"]) for line in run.events[0]["lines"]]
    assert len(texts) == 2
    assert tp.edit_distance("\n".join(texts), "繁體中文測試\n檔案已經儲存") <= 2, texts


# The table of pictures: (maker, highest character error rate, most missed lines,
# highest error rate on traditional lines, whether the truth is in reading order). Measured (bench/text_recognition.py): desktop
# 1.4 % / 0 missed, small 0 %, photo 0 %, columns 0.3 %, blurred 0.2 %, mixed 1.4 % with
# traditional lines at 1.9 %; the thresholds leave room for a busy machine's
# differences, none for a line lost.
PICTURES = {
    "desktop": (None, 0.04, 0, None, False),
    "small": (tp.small_ui_text, 0.03, 0, None, True),
    "photo": (tp.photo_with_text, 0.04, 0, None, False),
    "columns": (tp.two_columns, 0.02, 0, 0.06, True),
    "blurred": (tp.blurred, 0.03, 0, 0.06, True),
    "mixed": (tp.mixed_scripts, 0.05, 0, 0.06, True),
}
GTK_CLIENT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "clients",
                          "gtk_text_window.py")


@pytest.mark.parametrize("name", list(PICTURES))
def test_pictures_read_well_without_junk(tmp_path, request, name):
    make, most_errors, most_missed, most_traditional, ordered = PICTURES[name]
    if make is None:
        # A GTK window and two xterms (light on dark, dark on light) on the private X
        # server, captured from the screen.
        env = clean_env(DISPLAY=request.getfixturevalue("xdisplay"))
        picture, truth = tp.captured_desktop(env, GTK_CLIENT, str(tmp_path))
    else:
        picture, truth = make()
    picture.save(tmp_path / "picture.png")
    run = recognise(tmp_path / "picture.png")
    assert run.status == 0, run.stdout
    lines = run.events[0]["lines"]
    score = tp.score_text(truth, [line["text"] for line in lines])
    report = (score["missed"], score["junk"], [p for p in score["pairs"] if p[2]])
    assert score["errors"] / score["characters"] <= most_errors, report
    assert len(score["missed"]) <= most_missed, report
    # No junk: every line read is one of the picture's lines, once (a box spanning
    # two lines, or a line read twice, leaves a recognised line unpaired).
    assert score["junk"] == [], report
    if most_traditional is not None:
        errors = sum(d for t, _, d in score["pairs"] if tp.is_traditional(t))
        errors += sum(len(tp.normalise(t)) for t in score["missed"] if tp.is_traditional(t))
        characters = sum(len(tp.normalise(t)) for t in truth if tp.is_traditional(t))
        assert errors / characters <= most_traditional, report
    for line in lines:
        assert 0.8 <= line["confidence"] <= 1, line
    if ordered:
        # Reading order: a column is read to its end before the next one starts.
        read = [i for _, i in sorted((j, i) for i, j in score["matches"])]
        assert read == sorted(read), [line["text"] for line in lines]


@pytest.mark.parametrize("width,height,colour", [(1500, 1500, False), (4000, 3000, False), (4000, 3000, True)])
def test_noise_finishes_in_bounded_time_with_no_lines(tmp_path, width, height, colour):
    import numpy as np
    rng = np.random.default_rng(1)
    if colour:
        pixels = (rng.random((height, width, 3)) * 255).astype(np.uint8)
    else:
        pixels = (rng.random((height, width)) < 0.5).astype(np.uint8) * 255
    Image.fromarray(pixels).save(tmp_path / "noise.png")
    start = time.monotonic()
    run = recognise(tmp_path / "noise.png")
    # A generous bound proving it finishes (it took minutes once), stretched for an
    # instrumented build; speed is measured in bench/.
    assert time.monotonic() - start < 60 * TIME_SCALE
    assert run.status == 0, run.stdout
    assert run.events == [{"type": "text-recognition-complete", "lines": []}]


def test_picture_without_text_has_no_lines(tmp_path):
    Image.new("RGB", (640, 400), (250, 250, 250)).save(tmp_path / "blank.png")
    run = recognise(tmp_path / "blank.png")
    assert run.status == 0
    assert run.stdout == b'{"lines":[],"type":"text-recognition-complete"}\n'


def test_stored_orientation_is_not_applied(tmp_path):
    picture, boxes = tp.render(["Open the settings panel"], size=(520, 80), font_size=30)
    exif = Image.Exif()
    exif[0x0112] = 8  # would turn the picture a quarter if applied
    picture.save(tmp_path / "turned.jpg", quality=95, exif=exif.tobytes())
    run = recognise(tmp_path / "turned.jpg")
    lines = run.events[0]["lines"]
    assert len(lines) == 1 and tp.normalise(lines[0]["text"]) == "Openthesettingspanel"
    assert lines[0]["bounds"]["width"] > 0.5  # wide: the stored grid, not the turned one


@pytest.mark.parametrize("width,height,accepted", [
    (16384, 1953, True),
    (16384, 1954, False),
    (16385, 1, False),
    (0, 10, False),
])
def test_size_limits_from_the_header(tmp_path, width, height, accepted):
    if accepted:
        # A real picture: it is decoded and read (and holds no text).
        Image.new("L", (width, height), 255).save(tmp_path / "big.png")
        run = recognise(tmp_path / "big.png")
        assert run.status == 0, run.stdout
        assert run.events == [{"type": "text-recognition-complete", "lines": []}]
    else:
        # Header only: a decode would fail, so the refusal comes from the header.
        run = recognise(png_header_only(tmp_path / "big.png", width, height))
        assert run.status == 1
        assert run.events == [{"type": "error", "message": UNREADABLE}]


@pytest.mark.parametrize("content", [None, b"", b"plain words, not a picture\n", "truncated"])
def test_unreadable_files(tmp_path, content):
    path = tmp_path / "input.png"
    if content == "truncated":
        picture, _ = tp.render(["第 1 行：打开设置面板"], size=(600, 80))
        picture.save(path)
        data = path.read_bytes()
        path.write_bytes(data[: len(data) // 2])
    elif content is not None:
        path.write_bytes(content)
    run = recognise(path)
    assert run.status == 1
    assert run.events == [{"type": "error", "message": UNREADABLE}]


def test_missing_input_option():
    run = run_tool(["recognize-text"])
    assert run.events == [{"type": "error", "message": "缺少参数 --input"}]


def test_the_models_ship_beside_the_tool(tmp_path):
    """The tool reads its models from text-models/ beside itself: a copy of the shipped
    files reads text; without the folder it names the missing model."""
    import shutil
    import subprocess
    from conftest import BUILD, Run
    shipped = tmp_path / "shipped"
    shipped.mkdir()
    for name in ("clipvane-capture", "clipvane-facilities.so", "libonnxruntime.so.1"):
        shutil.copy2(os.path.join(BUILD, name), shipped / name)
    shutil.copytree(os.path.join(BUILD, "text-models"), shipped / "text-models")
    picture, _ = tp.render(["Open the settings panel"], size=(520, 80), font_size=30)
    picture.save(tmp_path / "text.png")
    command = [str(shipped / "clipvane-capture"), "recognize-text", "--input", str(tmp_path / "text.png")]
    run = Run(subprocess.run(command, capture_output=True, env=clean_env(), timeout=180))
    assert run.status == 0, run.stdout
    assert [tp.normalise(line["text"]) for line in run.events[0]["lines"]] == ["Openthesettingspanel"]
    shutil.rmtree(shipped / "text-models")
    run = Run(subprocess.run(command, capture_output=True, env=clean_env(), timeout=60))
    assert run.status == 1
    assert run.events == [{"type": "error", "message": "安装不完整：缺少组件“text-models/ch_PP-OCRv4_det_infer.onnx”，请重新安装。"}]


TOO_MUCH_TEXT = "文字过多，请缩小范围后分次提取"
MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"


def full_page(path, size, font_size, step):
    """Lines of terminal text, edge to edge and top to bottom; how many."""
    from PIL import ImageDraw, ImageFont
    import random
    rng = random.Random(5)
    words = ["build", "status", "error", "commit", "worker", "display", "0x1f3a", "ok", "done", "/usr/lib",
             "window", "frame", "queue", "index", "merge", "thread", "value", "count"]
    picture = Image.new("RGB", size, (16, 16, 16))
    draw = ImageDraw.Draw(picture)
    face = ImageFont.truetype(MONO, font_size)
    lines = 0
    for y in range(4, size[1] - step, step):
        text = ""
        while draw.textlength(text, font=face) < size[0] - 40:
            text += rng.choice(words) + " "
        draw.text((8, y), text.strip(), font=face, fill=(220, 220, 220))
        lines += 1
    picture.save(path)
    return lines


@pytest.mark.parametrize("size,font_size,step,whole", [
    ((1920, 1080), 14, 17, True),    # a screen of terminal text: read to its last line
    ((4000, 7000), 20, 28, False),   # a page of 246 lines: more than can be read in bounded time
], ids=["terminal screen", "dense page"])
def test_text_is_read_whole_or_refused_whole(tmp_path, size, font_size, step, whole):
    count = full_page(tmp_path / "page.png", size, font_size, step)
    run = recognise(tmp_path / "page.png")
    if whole:
        assert run.status == 0, run.stdout
        (event,) = run.events
        assert len(event["lines"]) >= count * 0.95, (len(event["lines"]), count)
    else:
        assert (run.status, run.events) == (1, [{"type": "error", "message": TOO_MUCH_TEXT}])
