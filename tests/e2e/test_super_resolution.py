"""super-resolution as the host runs it: real models (generated here), real PNGs."""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import onnx_models
from conftest import run_tool

UNFINISHED = "图片处理未完成，请重试"
BAD_INPUT = "高清化图片无效或超过800万像素，请缩小选区"


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("models")
    return {
        "nearest": onnx_models.nearest(d / "nearest.onnx"),
        "free": onnx_models.free_nearest(d / "free.onnx"),
        "blur": onnx_models.blur_nearest(d / "blur.onnx"),
        "stretch": onnx_models.affine(d / "stretch.onnx", 3.0, -1.0),
        "nan": onnx_models.with_nan(d / "nan.onnx"),
        "shape": onnx_models.wrong_shape(d / "shape.onnx"),
        "half": onnx_models.half_output(d / "half.onnx"),
    }


def enlarge(tmp_path, picture, model, compiled=None):
    src = tmp_path / "in.png"
    out = tmp_path / "out.png"
    if picture is not None:
        picture.save(src)
    compiled = compiled or str(tmp_path / (os.path.basename(model) + "c"))
    run = run_tool(["super-resolution", "--input", str(src), "--output", str(out),
                    "--model", model, "--compiled", compiled], timeout=240)
    return run, out


def random_rgba(width, height, seed):
    rng = np.random.default_rng(seed)
    pixels = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
    alpha = pixels[..., 3]
    alpha[rng.random((height, width)) < 0.15] = 0
    alpha[rng.random((height, width)) < 0.15] = 128
    alpha[rng.random((height, width)) < 0.3] = 255
    return pixels


def premultiply(straight):
    s = straight.astype(np.uint32)
    a = s[..., 3:4]
    rgb = (s[..., :3] * a + 127) // 255
    return np.concatenate([rgb, a], axis=-1).astype(np.uint8)


def unpremultiplied_values(straight):
    """What the model sees: premultiplied bytes divided by alpha, in single precision."""
    pre = premultiply(straight).astype(np.float32)
    a = pre[..., 3:4]
    with np.errstate(divide="ignore", invalid="ignore"):
        v = np.where(a > 0, pre[..., :3] / a, np.float32(0))
    return v.astype(np.float32), straight[..., 3]


def expected_bytes(values, alpha):
    """Model output values (already ×2) and source alpha → premultiplied output bytes."""
    a2 = np.repeat(np.repeat(alpha, 2, axis=0), 2, axis=1).astype(np.float32)[..., None]
    scaled = np.clip(values, 0, 1).astype(np.float32) * a2
    rgb = np.floor(scaled + np.float32(0.5))
    return np.concatenate([rgb, a2], axis=-1).astype(np.uint8)


def result_premultiplied(path):
    return premultiply(np.asarray(Image.open(path).convert("RGBA")))


def upsample(v):
    return np.repeat(np.repeat(v, 2, axis=0), 2, axis=1)


def progress_of(run):
    return [(e["stage"], e["progress"]) for e in run.events if e["type"] == "super-resolution-progress"]


@pytest.mark.parametrize("model", ["nearest", "free"])
@pytest.mark.parametrize("width,height,fractions", [
    (1, 1, [1]),
    (192, 192, [1]),
    (193, 192, [0.5, 1]),
    (385, 193, [1 / 6, 2 / 6, 3 / 6, 4 / 6, 5 / 6, 1]),
])
def test_tiles_progress_and_exact_pixels_with_the_nearest_model(tmp_path, models, width, height, fractions, model):
    # "free" declares free batch, height and width, as most published models do.
    straight = random_rgba(width, height, seed=width * 1000 + height)
    run, out = enlarge(tmp_path, Image.fromarray(straight, "RGBA"), models[model])
    assert run.status == 0, run.stdout
    lines = run.stdout.decode().splitlines()
    assert lines[0] == '{"type":"super-resolution-progress","stage":"prepare","progress":0}'
    assert lines[-1] == '{"type":"super-resolution-complete"}'
    got = progress_of(run)
    assert got[0] == ("prepare", 0)
    assert [s for s, _ in got[1:]] == ["inference"] * len(fractions)
    assert [p for _, p in got[1:]] == pytest.approx(fractions)
    assert Image.open(out).size == (2 * width, 2 * height)
    values, alpha = unpremultiplied_values(straight)
    expected = expected_bytes(upsample(values), alpha)
    np.testing.assert_array_equal(result_premultiplied(out), expected)


def test_margins_come_from_mirrored_neighbours_across_tile_seams(tmp_path, models):
    straight = random_rgba(200, 197, seed=3)
    straight[..., 3] = 255  # opaque: the blur mixes colours, not alpha
    run, out = enlarge(tmp_path, Image.fromarray(straight, "RGBA"), models["blur"])
    assert run.status == 0, run.stdout
    values, alpha = unpremultiplied_values(straight)
    padded = np.pad(values, ((1, 1), (1, 1), (0, 0)), mode="reflect")  # border not repeated
    h, w = values.shape[:2]
    blurred = sum(padded[dy:dy + h, dx:dx + w] for dy in range(3) for dx in range(3)) / np.float32(9)
    expected = expected_bytes(upsample(blurred.astype(np.float32)), alpha).astype(int)
    diff = np.abs(result_premultiplied(out).astype(int) - expected)
    assert diff.max() <= 1  # float summation order may tip a rounding


def test_transparent_pixels_stay_transparent_and_values_are_clamped(tmp_path, models):
    straight = np.zeros((3, 4, 4), np.uint8)
    straight[0, 0] = (200, 10, 90, 0)      # fully transparent: black in the model, transparent out
    straight[0, 1] = (255, 255, 255, 128)  # half transparent
    straight[1, :] = (250, 5, 128, 255)    # 3v − 1 leaves 0 … 1 both ways
    straight[2, :] = (100, 180, 60, 77)
    run, out = enlarge(tmp_path, Image.fromarray(straight, "RGBA"), models["stretch"])
    assert run.status == 0, run.stdout
    values, alpha = unpremultiplied_values(straight)
    expected = expected_bytes(upsample(values) * np.float32(3) - np.float32(1), alpha).astype(int)
    got = result_premultiplied(out)
    assert np.abs(got.astype(int) - expected).max() <= 1
    assert (got[0:2, 0:2] == 0).all()
    assert (got[0:2, 2:4, 3] == 128).all()
    assert got[2, 0, 0] == 255 and got[2, 0, 1] == 0  # clamped above and below


@pytest.mark.parametrize("model", ["nan", "shape", "half"])
def test_unusable_model_output_fails_the_whole_call(tmp_path, models, model):
    picture = Image.new("RGB", (40, 30), (255, 255, 255))
    picture.putpixel((5, 5), (0, 255, 255))  # the one not-a-number of the "nan" model
    run, out = enlarge(tmp_path, picture, models[model])
    assert run.status == 1
    assert run.events[-1] == {"type": "error", "message": UNFINISHED}
    assert progress_of(run) == [("prepare", 0)]
    assert not out.exists()


def test_pixel_limit_is_checked_before_any_model_work(tmp_path, models):
    # 2,666,667 × 3 = 8,000,001 pixels.
    run, out = enlarge(tmp_path, Image.new("RGB", (2_666_667, 3)), tmp_path / "no-model.onnx")
    assert run.status == 1
    assert run.stdout.decode() == json.dumps({"message": BAD_INPUT, "type": "error"},
                                             ensure_ascii=False, separators=(",", ":")) + "\n"
    assert not out.exists()


def test_exactly_eight_million_pixels_are_accepted(tmp_path, models):
    run, out = enlarge(tmp_path, Image.new("RGB", (4000, 2000), (10, 200, 30)), models["nearest"])
    assert run.status == 0, run.stdout
    assert len(progress_of(run)) == 1 + 21 * 11
    result = Image.open(out)
    assert result.size == (8000, 4000)
    assert result.convert("RGB").getpixel((7999, 3999)) == (10, 200, 30)


@pytest.mark.parametrize("content", [b"", b"not a picture\n"])
def test_unreadable_input_is_refused(tmp_path, models, content):
    (tmp_path / "in.png").write_bytes(content)
    run, _ = enlarge(tmp_path, None, models["nearest"])
    assert run.events == [{"type": "error", "message": BAD_INPUT}]


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def snapshot(path):
    """What is at `path`, to compare before and after: kind, and every file's bytes."""
    p = Path(path)
    if p.is_symlink():
        return ("link", os.readlink(p))
    if stat.S_ISFIFO(p.lstat().st_mode):
        return ("fifo",)
    if p.is_file():
        return ("file", p.read_bytes())
    return ("folder", sorted((str(f.relative_to(p)), f.read_bytes()) for f in p.rglob("*") if f.is_file()))


def test_compiled_cache_is_made_once_reused_and_rebuilt_once(tmp_path, models):
    compiled = tmp_path / "cache" / "model.c"
    compiled.parent.mkdir()
    picture = Image.new("RGB", (10, 10), (1, 2, 3))
    run, _ = enlarge(tmp_path, picture, models["free"], str(compiled))
    assert run.status == 0, run.stdout
    manifest_path = compiled / "manifest.json"
    manifest = json.loads(manifest_path.read_text())
    assert manifest["format"] == "clipvane-compiled-model"
    assert manifest["sourceDigest"] == sha256(models["free"])
    assert manifest["modelDigest"] == sha256(compiled / "model.onnx")
    assert manifest["inputs"] == [{"name": "input", "dataType": "float32", "shape": [1, 3, 256, 256]}]
    assert manifest["outputs"] == [{"name": "output", "dataType": "float32", "shape": [1, 3, 512, 512]}]
    before = snapshot(compiled)
    stamp = manifest_path.stat().st_mtime_ns
    run, _ = enlarge(tmp_path, picture, models["free"], str(compiled))
    assert run.status == 0 and manifest_path.stat().st_mtime_ns == stamp  # loaded, not compiled
    assert snapshot(compiled) == before

    # Damaged, or a folder of the earlier format: rebuilt once, the run succeeds.
    damages = [
        lambda: (compiled / "model.onnx").open("ab").write(b"\0"),
        lambda: manifest_path.write_text(json.dumps({**manifest, "modelDigest": "0" * 64})),
        lambda: manifest_path.write_text(json.dumps({
            "formatVersion": 1, "sourceDigest": sha256(models["free"]),
            "inputs": manifest["inputs"], "outputs": manifest["outputs"]})),
        lambda: (compiled / "model.onnx").unlink(),
    ]
    for damage in damages:
        damage()
        run, out = enlarge(tmp_path, picture, models["free"], str(compiled))
        assert run.status == 0, run.stdout
        assert Image.open(out).convert("RGB").getpixel((19, 19)) == (1, 2, 3)
        assert snapshot(compiled) == before  # the same optimised model, made again


def test_a_compiled_model_of_another_or_a_missing_source_is_never_used(tmp_path, models):
    compiled = tmp_path / "shared.c"
    straight = random_rgba(30, 20, seed=11)
    straight[..., 3] = 255
    picture = Image.fromarray(straight, "RGBA")
    values, alpha = unpremultiplied_values(straight)
    nearest = expected_bytes(upsample(values), alpha)
    run, out = enlarge(tmp_path, picture, models["nearest"], str(compiled))
    assert run.status == 0, run.stdout
    np.testing.assert_array_equal(result_premultiplied(out), nearest)

    # Another model, same folder: its own pixels, and the folder now records it.
    run, out = enlarge(tmp_path, picture, models["stretch"], str(compiled))
    assert run.status == 0, run.stdout
    stretched = expected_bytes(upsample(values) * np.float32(3) - np.float32(1), alpha).astype(int)
    assert np.abs(result_premultiplied(out).astype(int) - stretched).max() <= 1
    assert json.loads((compiled / "manifest.json").read_text())["sourceDigest"] == sha256(models["stretch"])

    # The same path with other contents.
    own = tmp_path / "own.onnx"
    shutil.copy(models["stretch"], own)
    run, _ = enlarge(tmp_path, picture, str(own), str(compiled))
    assert run.status == 0, run.stdout
    shutil.copy(models["nearest"], own)
    run, out = enlarge(tmp_path, picture, str(own), str(compiled))
    assert run.status == 0, run.stdout
    np.testing.assert_array_equal(result_premultiplied(out), nearest)

    # A missing model is not answered from the folder; the folder stays as it was.
    before = snapshot(compiled)
    out.unlink()
    run, out = enlarge(tmp_path, picture, str(tmp_path / "gone.onnx"), str(compiled))
    assert run.status == 1
    assert run.events[-1]["message"] == f"无法编译模型：找不到模型文件“{tmp_path / 'gone.onnx'}”。"
    assert not out.exists()
    assert snapshot(compiled) == before


def make_users_folder(path):
    path.mkdir()
    (path / "holiday.jpg").write_bytes(b"photo")
    (path / "sub").mkdir()
    (path / "sub" / "notes.txt").write_text("mine")


def make_foreign_manifest(path):
    path.mkdir()
    (path / "manifest.json").write_text('{"name": "my web app", "version": 1}')
    (path / "model.onnx").write_bytes(b"mine")


def make_link_to_a_compiled_model(path, models):
    elsewhere = path.parent / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "real.c"
    run, _ = enlarge(elsewhere, Image.new("RGB", (4, 4)), models["nearest"], str(target))
    assert run.status == 0, run.stdout
    path.symlink_to(target)


@pytest.mark.parametrize("occupant", ["folder", "foreign-manifest", "file", "empty-file", "fifo", "link",
                                      "dangling-link"])
def test_anything_but_a_compiled_model_at_the_compiled_path_is_left_alone(tmp_path, models, occupant):
    compiled = tmp_path / "place.c"
    {
        "folder": lambda: make_users_folder(compiled),
        "foreign-manifest": lambda: make_foreign_manifest(compiled),
        "file": lambda: compiled.write_bytes(b"my notes"),
        "empty-file": lambda: compiled.write_bytes(b""),
        "fifo": lambda: os.mkfifo(compiled),
        "link": lambda: make_link_to_a_compiled_model(compiled, models),
        "dangling-link": lambda: compiled.symlink_to(tmp_path / "nowhere"),
    }[occupant]()
    before = snapshot(compiled)
    started = time.monotonic()
    run, out = enlarge(tmp_path, Image.new("RGB", (4, 4)), models["nearest"], str(compiled))
    assert time.monotonic() - started < 30
    assert run.status == 1
    assert run.events[-1] == {"type": "error",
                              "message": f"编译模型位置“{compiled}”已被其他文件或文件夹占用，未作改动，请另选位置"}
    assert not out.exists()
    assert snapshot(compiled) == before


@pytest.mark.parametrize("kind,message", [
    ("missing", "无法编译模型：找不到模型文件“{model}”。"),
    ("fifo", "无法编译模型：找不到模型文件“{model}”。"),
    ("garbage", "无法编译模型：“{model}”不是有效的 ONNX 模型。"),
    ("four-channels", "无法编译模型：模型的输入“input”与约定不符。"),
])
def test_an_unusable_model_reports_the_compile_error(tmp_path, kind, message):
    model = tmp_path / "model.onnx"
    if kind == "fifo":
        os.mkfifo(model)
    elif kind == "garbage":
        model.write_bytes(b"\x08\x07garbage that is no protobuf")
    elif kind == "four-channels":
        onnx_models.four_channels(model)
    compiled = tmp_path / "model.c"
    run, _ = enlarge(tmp_path, Image.new("RGB", (4, 4)), str(model), str(compiled))
    assert run.status == 1
    assert progress_of(run) == [("prepare", 0)]
    assert run.events[-1] == {"type": "error", "message": message.format(model=model)}
    assert not compiled.exists()


def test_missing_options_are_named():
    run = run_tool(["super-resolution", "--input", "a.png", "--output", "b.png", "--model", "m"])
    assert run.events == [{"type": "error", "message": "缺少参数 --compiled"}]


def test_the_shipped_files_run_from_a_folder_of_their_own(tmp_path, models):
    """The tool, the facilities module and ONNX Runtime copied elsewhere: the module finds
    the runtime beside itself, not in the build tree or the npm folder."""
    from conftest import BUILD, clean_env
    shipped = tmp_path / "app"
    shipped.mkdir()
    for name in ("clipvane-capture", "clipvane-facilities.so", "libonnxruntime.so.1"):
        shutil.copy2(os.path.join(BUILD, name), shipped / name)
    Image.new("RGB", (3, 2), (9, 8, 7)).save(tmp_path / "in.png")
    env = {k: v for k, v in clean_env().items() if k != "LD_LIBRARY_PATH"}
    run = subprocess.run([str(shipped / "clipvane-capture"), "super-resolution", "--input", str(tmp_path / "in.png"),
                          "--output", str(tmp_path / "out.png"), "--model", models["nearest"],
                          "--compiled", str(tmp_path / "m.c")], capture_output=True, env=env, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert Image.open(tmp_path / "out.png").convert("RGB").getpixel((5, 3)) == (9, 8, 7)
