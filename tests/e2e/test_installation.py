"""An installation with a part missing: the command names the part and says the
installation is incomplete, in one error event, whatever its own messages are.

The tool is laid out as the bundle lays it out (bin/, lib/, share/clipvane/) and as the
build tree does (everything beside the tool); one part at a time is taken away."""
import os
import shutil
import subprocess

import pytest
from PIL import Image

from conftest import BUILD, Run, clean_env

DLIB_MODEL = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat"
TESSDATA_CHI_TRA = "/usr/share/tesseract-ocr/5/tessdata/chi_tra.traineddata"


def missing(part):
    return [{"type": "error", "message": f"安装不完整：缺少组件“{part}”，请重新安装。"}]


def bundle_layout(folder):
    """bin/ the tool, lib/ the modules and ONNX Runtime, share/clipvane/ the data (the
    large files as links, which the tool reads like the files)."""
    for sub in ("bin", "lib", "share/clipvane/dlib", "share/clipvane/tessdata"):
        (folder / sub).mkdir(parents=True)
    shutil.copy2(os.path.join(BUILD, "clipvane-capture"), folder / "bin")
    for name in ("clipvane-facilities.so", "clipvane-movies.so", "libonnxruntime.so.1"):
        shutil.copy2(os.path.join(BUILD, name), folder / "lib")
    shutil.copytree(os.path.join(BUILD, "text-models"), folder / "share/clipvane/text-models")
    os.symlink(DLIB_MODEL, folder / "share/clipvane/dlib" / os.path.basename(DLIB_MODEL))
    os.symlink(TESSDATA_CHI_TRA, folder / "share/clipvane/tessdata/chi_tra.traineddata")
    return folder / "bin" / "clipvane-capture"


def build_layout(folder):
    folder.mkdir()
    for name in ("clipvane-capture", "clipvane-facilities.so", "clipvane-movies.so", "libonnxruntime.so.1"):
        shutil.copy2(os.path.join(BUILD, name), folder)
    shutil.copytree(os.path.join(BUILD, "text-models"), folder / "text-models")
    return folder / "clipvane-capture"


def commands(tmp_path):
    picture = tmp_path / "in.png"
    Image.new("RGB", (64, 48), (200, 40, 30)).save(picture)
    out = str(tmp_path / "out.png")
    return {
        "recognize-text": ["recognize-text", "--input", str(picture)],
        "cutout": ["cutout", "--input", str(picture), "--output", out],
        "super-resolution": ["super-resolution", "--input", str(picture), "--output", out,
                             "--model", str(tmp_path / "m.onnx"), "--compiled", str(tmp_path / "m.c")],
        "portrait-check": ["portrait-check", "--input", str(picture)],
        "record": ["record", "--config", str(tmp_path / "config.json")],
    }


# (layout, the part taken away (relative to the layout's root; "=" at the end: emptied
# instead), command, the part named)
CASES = [
    ("bundle", "lib/clipvane-facilities.so", "cutout", "clipvane-facilities.so"),
    ("bundle", "lib/clipvane-movies.so", "record", "clipvane-movies.so"),
    ("bundle", "lib/libonnxruntime.so.1", "super-resolution", "libonnxruntime.so.1"),
    ("bundle", "lib/libonnxruntime.so.1", "recognize-text", "libonnxruntime.so.1"),
    ("bundle", "share/clipvane/text-models/ch_PP-OCRv4_det_infer.onnx", "recognize-text",
     "text-models/ch_PP-OCRv4_det_infer.onnx"),
    ("bundle", "share/clipvane/text-models", "recognize-text", "text-models/ch_PP-OCRv4_det_infer.onnx"),
    ("bundle", "share/clipvane/tessdata/chi_tra.traineddata", "recognize-text", "tessdata/chi_tra.traineddata"),
    ("bundle", "share/clipvane/dlib/shape_predictor_68_face_landmarks.dat", "portrait-check",
     "dlib/shape_predictor_68_face_landmarks.dat"),
    ("build", "libonnxruntime.so.1", "cutout", "libonnxruntime.so.1"),
    ("build", "clipvane-facilities.so", "portrait-check", "clipvane-facilities.so"),
    ("build", "text-models/ppocr_keys_v1.txt", "recognize-text", "text-models/ppocr_keys_v1.txt"),
    # Damaged rather than gone: the loader cannot read it.
    ("build", "libonnxruntime.so.1=", "super-resolution", "libonnxruntime.so.1"),
    ("bundle", "lib/clipvane-movies.so=", "record", "clipvane-movies.so"),
]


@pytest.mark.parametrize("layout,taken,command,part", CASES,
                         ids=[f"{c[0]}-{c[2]}-{os.path.basename(c[1])}" for c in CASES])
def test_a_missing_part_is_named(tmp_path, layout, taken, command, part):
    if layout == "bundle" and not (os.path.exists(DLIB_MODEL) and os.path.exists(TESSDATA_CHI_TRA)):
        pytest.skip("Debian's libdlib-data and tesseract-ocr-chi-tra are not installed")
    root = tmp_path / "installed"
    tool = bundle_layout(root) if layout == "bundle" else build_layout(root)
    gone = root / taken.rstrip("=")
    if taken.endswith("="):
        gone.write_bytes(b"")
    elif gone.is_dir() and not gone.is_symlink():
        shutil.rmtree(gone)
    else:
        gone.unlink()
    env = {k: v for k, v in clean_env().items() if k not in ("LD_LIBRARY_PATH", "TESSDATA_PREFIX")}
    run = Run(subprocess.run([str(tool), *commands(tmp_path)[command]], capture_output=True, env=env, timeout=120))
    assert run.status == 1, run.stdout + run.stderr
    assert run.events == missing(part), run.stderr


def test_the_bundle_layout_runs_its_parts(tmp_path):
    """With every part there, the bundle layout finds its modules, models and language
    data (a picture with one clear line of text reads)."""
    import text_pictures as tp
    tool = bundle_layout(tmp_path / "installed")
    picture, _ = tp.render(["Open the settings panel"], size=(520, 80), font_size=30)
    picture.save(tmp_path / "text.png")
    env = {k: v for k, v in clean_env().items() if k not in ("LD_LIBRARY_PATH", "TESSDATA_PREFIX")}
    run = Run(subprocess.run([str(tool), "recognize-text", "--input", str(tmp_path / "text.png")],
                             capture_output=True, env=env, timeout=180))
    assert run.status == 0, run.stdout + run.stderr
    assert [tp.normalise(line["text"]) for line in run.events[0]["lines"]] == ["Openthesettingspanel"]
