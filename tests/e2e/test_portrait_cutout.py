"""Portrait check and cut-out of the built tool, on real photographs (the picture
collection Debian ships with python3-skimage) and on pictures the tests draw."""
import os
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image, ImageDraw

import cutout_pictures as cp
from conftest import BUILD, Run, clean_env, run_tool

PHOTOS = "/usr/lib/python3/dist-packages/skimage/data"
NO_FACE = "未找到可修复的清晰正面人脸，请扩大人像选区，或使用通用增强"
NO_SUBJECT = "没有识别到主体，请缩小框选范围后重试"
TOO_LARGE = "抠图图片无效或过大，请缩小框选范围"
MISSING_MODEL = "安装不完整：缺少组件“subject-model/u2netp.onnx”，请重新安装。"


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


def cutout(tmp_path, picture, name="in.png"):
    src, out = tmp_path / name, tmp_path / ("out-" + name)
    picture.save(src)
    run = run_tool(["cutout", "--input", str(src), "--output", str(out)], timeout=120)
    return run, (np.asarray(Image.open(out).convert("RGBA")) if out.exists() else None)


# The floor of each picture's IoU (alpha at least half against the pasted alpha), and
# what GrabCut seeded from the border alone made of it: the subject runs off an edge,
# or shares the texture's colours.
IOU_FLOORS = {
    "bear on gravel": (0.95, 0.839),
    "guineafowl on grass": (0.945, 0.911),
    "bulb hanging from the top": (0.95, 0.636),
    "parachutist off the top": (0.93, 0.100),
    "fire engine off the side": (0.95, 0.583),
    "fox emoji on bricks": (0.945, 0.934),
}


@pytest.mark.parametrize("name", list(IOU_FLOORS))
def test_cutout_finds_the_pasted_subject(tmp_path, name):
    picture, truth = cp.composite(name)
    run, result = cutout(tmp_path, picture)
    assert (run.status, run.events) == (0, [{"type": "cutout-complete"}])
    assert result.shape[:2] == truth.shape
    floor, _ = IOU_FLOORS[name]
    assert cp.iou(result[..., 3], truth) > floor
    # What is kept is the picture's own pixels.
    kept = result[..., 3] == 255
    assert (result[kept][:, :3] == np.asarray(picture)[kept]).all()


# Small subjects the model is least sure of: they must be kept all the same.
SMALL_IOU_FLOORS = {
    "wild boar, 1 %, on gravel": 0.8,
    "bee emoji, 0.4 %, on gravel": 0.7,
}


@pytest.mark.parametrize("name", list(SMALL_IOU_FLOORS))
def test_cutout_keeps_a_small_subject_the_model_is_unsure_of(tmp_path, name):
    picture, truth = cp.small(name)
    run, result = cutout(tmp_path, picture)
    assert (run.status, run.events) == (0, [{"type": "cutout-complete"}])
    assert cp.iou(result[..., 3], truth) > SMALL_IOU_FLOORS[name]


# Brick, red brick and moon once kept a patch (0.45 %, 2 % and 1.1 % of the picture):
# GrabCut grew it along the mortar from a few sure pixels, or from a map never sure.
@pytest.mark.parametrize("name", cp.EMPTY)
def test_cutout_of_a_picture_without_a_subject_keeps_nothing(tmp_path, name):
    run, result = cutout(tmp_path, cp.empty(name))
    assert (run.status, run.events) == (1, [{"type": "error", "message": NO_SUBJECT}])
    assert result is None


def test_cutout_keeps_most_of_the_cat(tmp_path):
    # Border-seeded GrabCut kept 13 % of this picture, its eyes and nose.
    run, result = cutout(tmp_path, Image.open(photo("chelsea.png")))
    assert run.status == 0
    alpha = result[..., 3]
    assert (alpha >= 128).mean() > 0.5
    # Eyes, nose, forehead, cheek, ear; the wall to the right and at the bottom left.
    for x, y in [(170, 115), (315, 135), (260, 240), (230, 40), (80, 130), (60, 20)]:
        assert alpha[y, x] == 255, (x, y)
    for x, y in [(430, 150), (420, 280), (15, 285)]:
        assert alpha[y, x] == 0, (x, y)


def damage(model):
    """Ways a shipped model file can be broken, by what happens to it."""
    return {
        "missing": lambda: model.unlink(),
        "truncated": lambda: model.write_bytes(model.read_bytes()[: model.stat().st_size // 2]),
        "no model": lambda: model.write_bytes(b"not a model at all"),
        "a folder": lambda: (model.unlink(), model.mkdir()),
        # A sound ONNX model that is not this one: it opens, and fails when fed.
        "another model": lambda: shutil.copy2(os.path.join(BUILD, "text-models", "ch_PP-OCRv4_det_infer.onnx"), model),
    }


@pytest.mark.parametrize("how", list(damage(None)))
def test_a_missing_or_damaged_model_is_a_missing_part(tmp_path, how):
    shipped = tmp_path / "shipped"
    shipped.mkdir()
    for name in ("clipvane-capture", "clipvane-facilities.so", "libonnxruntime.so.1"):
        shutil.copy2(os.path.join(BUILD, name), shipped / name)
    shutil.copytree(os.path.join(BUILD, "subject-model"), shipped / "subject-model")
    picture, _ = cp.composite("bear on gravel")
    picture.save(tmp_path / "in.png")
    out = tmp_path / "out.png"
    command = [str(shipped / "clipvane-capture"), "cutout", "--input", str(tmp_path / "in.png"), "--output", str(out)]
    run = Run(subprocess.run(command, capture_output=True, env=clean_env(), timeout=120))
    assert (run.status, run.events) == (0, [{"type": "cutout-complete"}])  # the copy works as shipped
    out.unlink()
    damage(shipped / "subject-model" / "u2netp.onnx")[how]()
    run = Run(subprocess.run(command, capture_output=True, env=clean_env(), timeout=120))
    assert (run.status, run.events) == (1, [{"type": "error", "message": MISSING_MODEL}])
    assert not out.exists()
