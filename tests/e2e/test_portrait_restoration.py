"""portrait-restoration as the host runs it: a real photograph, models the tests make."""
import json
import os
import shutil

import numpy as np
import pytest
from PIL import Image

import face_models
import onnx_models
from conftest import run_tool

PHOTO = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
GENERAL = "本地人像修复失败，请重试或使用通用增强"
UNFINISHED_FACE = "人像修复未完成，请重试"


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("models")
    return {
        "nearest": onnx_models.nearest(d / "nearest.onnx"),
        "free-nearest": onnx_models.free_nearest(d / "free-nearest.onnx"),
        "background-nan": onnx_models.with_nan(d / "bg-nan.onnx"),
        "identity": face_models.identity(d / "identity.onnx"),
        "free-identity": face_models.free_identity(d / "free-identity.onnx"),
        "grey": face_models.constant(d / "grey.onnx", 0.5),
        "nan": face_models.not_a_number(d / "nan.onnx"),
        "shape": face_models.half_size(d / "shape.onnx"),
    }


def restore(tmp_path, picture, background, face, name="out.png"):
    src = tmp_path / "in.png"
    if not src.exists():
        picture.save(src)
    out = tmp_path / name
    run = run_tool(["portrait-restoration", "--input", str(src), "--output", str(out),
                    "--model", background, "--face-model", face], timeout=240)
    progress = [json.loads(line) for line in run.stdout.decode().splitlines()
                if '"super-resolution-progress"' in line]
    return run, out, [(p["stage"], p["progress"]) for p in progress]


def leftovers(folder):
    return [f for f in os.listdir(folder) if f.endswith(".background.png")]


def copy_model(tmp_path, path):
    """A private copy, so that each test has its own compiled cache beside it."""
    target = tmp_path / os.path.basename(path)
    shutil.copy(path, target)
    return str(target)


def test_one_face_is_restored_into_the_enlarged_picture(tmp_path, models):
    photo = Image.open(PHOTO).convert("RGB")
    face = copy_model(tmp_path, models["grey"])
    run, out, progress = restore(tmp_path, photo, models["nearest"], face)
    assert run.status == 0, run.stdout
    assert run.events[-1] == {"type": "super-resolution-complete"}
    # Nine background tiles scaled into 0 … 0.65, then the one face.
    expected = [("prepare", 0)] + [("inference", 0.65 * k / 9) for k in range(1, 10)] + \
        [("prepare", 0), ("inference", 1)]
    assert [s for s, _ in progress] == [s for s, _ in expected]
    assert [p for _, p in progress] == pytest.approx([p for _, p in expected])
    assert leftovers(tmp_path) == []

    result = np.asarray(Image.open(out).convert("RGBA"))
    assert result.shape == (1024, 1024, 4)
    # The middle of the face takes the model's colour exactly: 255 · (0.5 + 1) / 2.
    assert tuple(result[2 * 115, 2 * 222]) == (191, 191, 191, 255)
    # Far from the face, the background pass (an exact ×2 here) is untouched.
    source = np.asarray(photo)
    for y, x in [(20, 20), (480, 100), (300, 470)]:
        assert tuple(result[2 * y, 2 * x, :3]) == tuple(source[y, x])
        assert tuple(result[2 * y + 1, 2 * x + 1, :3]) == tuple(source[y, x])

    # The compiled face model was made beside the model file, and is reused.
    compiled = face + "c"
    assert os.path.isdir(compiled)
    before = {f: os.stat(os.path.join(compiled, f)).st_ino for f in os.listdir(compiled)}
    stamp = os.stat(compiled).st_ino
    run, _, _ = restore(tmp_path, photo, models["nearest"], face, name="again.png")
    assert run.status == 0
    assert os.stat(compiled).st_ino == stamp
    assert {f: os.stat(os.path.join(compiled, f)).st_ino for f in os.listdir(compiled)} == before


def test_two_faces_report_their_progress_in_turn(tmp_path, models):
    photo = Image.open(PHOTO).convert("RGB")
    pair = Image.new("RGB", (1024, 512))
    pair.paste(photo, (0, 0))
    pair.paste(photo, (512, 0))
    # Both models declare free batch, height and width, as most published models do.
    run, out, progress = restore(tmp_path, pair, models["free-nearest"], copy_model(tmp_path, models["free-identity"]))
    assert run.status == 0, run.stdout
    assert progress[-3:] == [("prepare", 0), ("inference", pytest.approx(0.825)), ("inference", 1)]
    assert Image.open(out).size == (2048, 1024)
    # The identity model gives back the crop: the faces look as the background pass does.
    result = np.asarray(Image.open(out).convert("RGB")).astype(int)
    source = np.asarray(pair).astype(int)
    for x in (222, 512 + 222):
        assert np.abs(result[2 * 115, 2 * x] - source[115, x]).max() <= 12


@pytest.mark.parametrize("face,background,message", [
    ("nan", "nearest", UNFINISHED_FACE),
    ("shape", "nearest", UNFINISHED_FACE),
    ("garbage", "nearest", GENERAL),
    ("identity", "background-nan", "图片处理未完成，请重试"),
])
def test_failures_leave_no_files_behind(tmp_path, models, face, background, message):
    if face == "garbage":
        model = tmp_path / "garbage.onnx"
        model.write_bytes(b"this is no model")
        model = str(model)
    else:
        model = copy_model(tmp_path, models[face])
    run, out, _ = restore(tmp_path, Image.open(PHOTO).convert("RGB"), models[background], model)
    assert run.status == 1
    assert run.events[-1] == {"type": "error", "message": message}
    assert not out.exists()
    assert leftovers(tmp_path) == []


def test_a_picture_without_a_face_is_refused_before_any_model_work(tmp_path, models):
    plain = Image.new("RGB", (300, 200), (120, 130, 140))
    face = copy_model(tmp_path, models["identity"])
    run, out, progress = restore(tmp_path, plain, models["nearest"], face)
    assert run.events == [{"type": "error", "message":
                           "未找到可修复的清晰正面人脸，请扩大人像选区，或使用通用增强"}]
    assert progress == [] and not out.exists() and not os.path.exists(face + "c")


@pytest.mark.parametrize("which", ["background", "face"])
@pytest.mark.parametrize("occupant", ["folder", "file"])
def test_a_users_folder_or_file_where_a_compiled_copy_belongs_is_left_alone(tmp_path, models, which, occupant):
    background = copy_model(tmp_path, models["nearest"])
    face = copy_model(tmp_path, models["identity"])
    copy = (background if which == "background" else face) + "c"
    if occupant == "folder":
        os.mkdir(copy)
        with open(os.path.join(copy, "mine.txt"), "w") as f:
            f.write("keep")
    else:
        with open(copy, "w") as f:
            f.write("keep")
    run, out, _ = restore(tmp_path, Image.open(PHOTO).convert("RGB"), background, face)
    assert run.status == 1
    assert run.events[-1] == {"type": "error",
                              "message": f"编译模型位置“{copy}”已被其他文件或文件夹占用，未作改动，请另选位置"}
    assert not out.exists() and leftovers(tmp_path) == []
    with open(os.path.join(copy, "mine.txt") if occupant == "folder" else copy) as f:
        assert f.read() == "keep"
