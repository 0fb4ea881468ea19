"""Portrait check and cut-out of the built tool, on real photographs (the picture
collection Debian ships with python3-skimage) and on pictures the tests draw."""
import os

import numpy as np
import pytest
from PIL import Image, ImageDraw

from conftest import run_tool

PHOTOS = "/usr/lib/python3/dist-packages/skimage/data"
NO_FACE = "未找到可修复的清晰正面人脸，请扩大人像选区，或使用通用增强"
NO_SUBJECT = "没有识别到主体，请缩小框选范围后重试"
TOO_LARGE = "抠图图片无效或过大，请缩小框选范围"


def photo(name):
    path = os.path.join(PHOTOS, name)
    if not os.path.exists(path):
        pytest.fail(f"{path} is missing: scripts/setup installs python3-skimage")
    return path


def test_a_clear_frontal_face_passes_the_portrait_check():
    run = run_tool(["portrait-check", "--input", photo("astronaut.png")])
    assert (run.status, run.events) == (0, [{"type": "portrait-check-complete"}])


def test_a_small_face_in_a_small_picture_is_found(tmp_path):
    # The face's box is about 40 pixels wide here: half the detector's window.
    small = tmp_path / "small.jpg"
    Image.open(photo("astronaut.png")).resize((205, 205), Image.LANCZOS).save(small, quality=95)
    run = run_tool(["portrait-check", "--input", str(small)])
    assert (run.status, run.events) == (0, [{"type": "portrait-check-complete"}])


@pytest.mark.parametrize("name", ["coffee.png", "chelsea.png", "rocket.jpg"])
def test_pictures_without_a_face_fail_with_their_message(name):
    run = run_tool(["portrait-check", "--input", photo(name)])
    assert (run.status, run.events) == (1, [{"type": "error", "message": NO_FACE}])


def test_a_file_that_is_no_picture_is_refused(tmp_path):
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"not a picture at all")
    run = run_tool(["portrait-check", "--input", str(bad)])
    assert run.events == [{"type": "error", "message": "人像图片无效或过大，请缩小选区"}]


def subjects_picture(path, size=(900, 600), background=(236, 236, 240)):
    """Three separate subjects on a plain background; returns the true mask."""
    w, h = size
    im = Image.new("RGB", size, background)
    d = ImageDraw.Draw(im)
    d.ellipse((w * 0.08, h * 0.2, w * 0.35, h * 0.65), fill=(200, 40, 40))
    d.rectangle((w * 0.5, h * 0.12, w * 0.8, h * 0.45), fill=(30, 90, 200))
    d.polygon([(w * 0.45, h * 0.9), (w * 0.62, h * 0.58), (w * 0.8, h * 0.9)], fill=(40, 150, 60))
    im.save(path)
    truth = np.abs(np.asarray(im, dtype=int) - background).sum(axis=-1) > 30
    return np.asarray(im), truth


def test_cutout_keeps_every_subject_and_clears_the_background(tmp_path):
    src, out = tmp_path / "in.png", tmp_path / "out.png"
    pixels, truth = subjects_picture(src)
    run = run_tool(["cutout", "--input", str(src), "--output", str(out)])
    assert (run.status, run.events) == (0, [{"type": "cutout-complete"}])
    result = np.asarray(Image.open(out).convert("RGBA"))
    assert result.shape == (600, 900, 4)
    alpha = result[..., 3]
    kept = alpha > 0
    iou = (kept & truth).sum() / (kept | truth).sum()
    assert iou > 0.97
    # Inside each subject the picture is unchanged and opaque; far from them, clear.
    for y, x in [(190, 190), (170, 585), (480, 560)]:
        assert alpha[y, x] == 255 and tuple(result[y, x, :3]) == tuple(pixels[y, x])
    for y, x in [(20, 20), (580, 880), (300, 400)]:
        assert alpha[y, x] == 0


def test_cutout_of_a_plain_picture_finds_no_subject_and_writes_nothing(tmp_path):
    src, out = tmp_path / "plain.png", tmp_path / "out.png"
    Image.new("RGB", (400, 300), (90, 120, 150)).save(src)
    run = run_tool(["cutout", "--input", str(src), "--output", str(out)])
    assert (run.status, run.events) == (1, [{"type": "error", "message": NO_SUBJECT}])
    assert not out.exists()


def test_cutout_takes_sixteen_million_pixels_and_no_more(tmp_path):
    ok, over = tmp_path / "ok.png", tmp_path / "over.png"
    subjects_picture(ok, size=(4000, 4000))
    Image.new("RGB", (4000, 4001), (0, 0, 0)).save(over, compress_level=1)
    out = tmp_path / "out.png"
    run = run_tool(["cutout", "--input", str(over), "--output", str(out)], timeout=120)
    assert run.events == [{"type": "error", "message": TOO_LARGE}]
    assert not out.exists()
    run = run_tool(["cutout", "--input", str(ok), "--output", str(out)], timeout=300)
    assert (run.status, run.events) == (0, [{"type": "cutout-complete"}])
    assert Image.open(out).size == (4000, 4000)


def test_a_subject_running_off_the_bottom_edge_is_kept(tmp_path):
    # Like a person cut off at the waist: the subject's colour is on the bottom border,
    # the background's on the others.
    src, out = tmp_path / "in.png", tmp_path / "out.png"
    im = Image.new("RGB", (600, 400), (230, 232, 236))
    d = ImageDraw.Draw(im)
    d.rectangle((150, 180, 450, 399), fill=(220, 110, 40))
    d.ellipse((240, 60, 360, 180), fill=(90, 60, 40))
    im.save(src)
    truth = np.abs(np.asarray(im, dtype=int) - (230, 232, 236)).sum(axis=-1) > 30
    run = run_tool(["cutout", "--input", str(src), "--output", str(out)])
    assert run.status == 0
    kept = np.asarray(Image.open(out).convert("RGBA"))[..., 3] > 0
    assert (kept & truth).sum() / (kept | truth).sum() > 0.97
