#!/usr/bin/python3
"""Portrait check, portrait restoration and cut-out: time per command, face finding on
real photographs, and the cut-out's mask quality on pictures with a known mask.

Peers: OpenCV's own Haar face detector (python3-opencv, opencv-data) for the portrait
check, and OpenCV's plain GrabCut (a rectangle inset from the border, at full size) for
the cut-out. Restoration is set against "super-resolution" with the same background
model on the same picture: the share the faces add.

    bench/face_tools.py            (after scripts/build)
"""
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import onnx_models  # noqa: E402
from onnx import helper, numpy_helper  # noqa: E402

TOOL = os.path.join(os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build")), "clipvane-capture")
PHOTOS = "/usr/lib/python3/dist-packages/skimage/data"
CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
RUNS = 3


def timed(args):
    best = []
    for _ in range(RUNS):
        start = time.perf_counter()
        proc = subprocess.run([TOOL, *args], capture_output=True)
        best.append(time.perf_counter() - start)
        if proc.returncode != 0:
            raise SystemExit(f"{args[0]} failed: {proc.stdout.decode()}")
    return statistics.median(best)


def timed_call(f):
    runs = []
    for _ in range(RUNS):
        start = time.perf_counter()
        result = f()
        runs.append(time.perf_counter() - start)
    return statistics.median(runs), result


def passes(path):
    return subprocess.run([TOOL, "portrait-check", "--input", path], capture_output=True).returncode == 0


def face_model(path, features=32, blocks=4, seed=3):
    """A convolutional 512 → 512 face model of realistic shape, random weights."""
    rng = np.random.default_rng(seed)
    nodes, inits = [], []

    def conv(name, source, cin, cout, act="Relu"):
        w = (rng.standard_normal((cout, cin, 3, 3)) * np.sqrt(2.0 / (cin * 9)) * 0.5).astype(np.float32)
        inits.extend([numpy_helper.from_array(w, name + "_w"),
                      numpy_helper.from_array(np.zeros(cout, np.float32), name + "_b")])
        nodes.append(helper.make_node("Conv", [source, name + "_w", name + "_b"], [name + "_c"],
                                      kernel_shape=[3, 3], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node(act, [name + "_c"], [name]))
        return name

    x = conv("head", "input", 3, features)
    for i in range(blocks):
        x = conv(f"body{i}", x, features, features)
    conv("tail", x, features, 3, act="Tanh")
    nodes[-1].output[0] = "output"
    return onnx_models._save(path, nodes, inits, out_side=512, in_side=512)


def shapes_picture(size, seed, background="plain"):
    """Subjects (ellipses, polygons, a blurred-edge blob) with their true mask."""
    rng = np.random.default_rng(seed)
    w, h = size
    if background == "plain":
        base = np.full((h, w, 3), (232, 233, 238), np.uint8)
    elif background == "gradient":
        ys = np.linspace(0, 1, h)[:, None, None]
        xs = np.linspace(0, 1, w)[None, :, None]
        base = (np.array([200, 215, 235]) * (1 - 0.3 * ys) + np.array([25, 10, 0]) * xs).astype(np.uint8)
        base = np.broadcast_to(base, (h, w, 3)).copy()
    else:  # mild texture, like paper or a wall
        noise = rng.normal(0, 6, (h // 8 + 1, w // 8 + 1, 1))
        noise = np.asarray(Image.fromarray(np.clip(128 + noise[..., 0] * 4, 0, 255).astype(np.uint8))
                           .resize((w, h), Image.BICUBIC), dtype=float)[..., None] / 4 - 32
        base = np.clip(np.array([220, 214, 200]) + noise, 0, 255).astype(np.uint8)
    im = Image.fromarray(base)
    mask = Image.new("L", size, 0)
    d, m = ImageDraw.Draw(im), ImageDraw.Draw(mask)
    palette = [(200, 40, 40), (30, 90, 200), (40, 150, 60), (120, 60, 150), (230, 160, 20)]
    for i in range(4):
        cx, cy = rng.uniform(0.15, 0.85) * w, rng.uniform(0.2, 0.8) * h
        rx, ry = rng.uniform(0.05, 0.12) * w, rng.uniform(0.05, 0.12) * h
        colour = palette[i % len(palette)]
        shade = tuple(int(c * rng.uniform(0.8, 1.0)) for c in colour)
        box = (cx - rx, cy - ry, cx + rx, cy + ry)
        if i % 2 == 0:
            d.ellipse(box, fill=shade)
            m.ellipse(box, fill=255)
        else:
            pts = [(cx + rx * np.cos(a), cy + ry * np.sin(a)) for a in np.linspace(0, 2 * np.pi, 7)[:-1]]
            d.polygon(pts, fill=shade)
            m.polygon(pts, fill=255)
    # Shading inside the subjects so that they are not flat.
    arr = np.asarray(im).astype(float)
    inside = np.asarray(mask) > 0
    ramp = np.linspace(0.85, 1.1, w)[None, :, None]
    arr[inside] = np.clip((arr * ramp)[inside], 0, 255)
    return Image.fromarray(arr.astype(np.uint8)), np.asarray(mask) > 127


def iou(a, b):
    return (a & b).sum() / max(1, (a | b).sum())


def grabcut_peer(path):
    import cv2
    img = cv2.imread(path)
    h, w = img.shape[:2]
    inset = max(2, int(0.02 * min(w, h)))
    mask = np.zeros((h, w), np.uint8)
    bgd, fgd = np.zeros((1, 65), np.float64), np.zeros((1, 65), np.float64)
    cv2.grabCut(img, mask, (inset, inset, w - 2 * inset, h - 2 * inset), bgd, fgd, 5, cv2.GC_INIT_WITH_RECT)
    return (mask == cv2.GC_FGD) | (mask == cv2.GC_PR_FGD)


# The peer as a whole process, as ours runs: start, load the library and the cascade,
# read the picture, detect.
HAAR_SCRIPT = """
import sys, cv2
grey = cv2.cvtColor(cv2.imread(sys.argv[1]), cv2.COLOR_BGR2GRAY)
faces = cv2.CascadeClassifier(sys.argv[2]).detectMultiScale(grey, 1.1, 5, minSize=(40, 40))
sys.exit(0 if len(faces) else 1)
"""


def haar_peer_process(path):
    runs = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(["/usr/bin/python3", "-c", HAAR_SCRIPT, path, CASCADE], capture_output=True)
        runs.append(time.perf_counter() - start)
    return statistics.median(runs)


def main():
    tmp = tempfile.mkdtemp(prefix="clipvane-face-bench-")
    astronaut = Image.open(os.path.join(PHOTOS, "astronaut.png")).convert("RGB")

    print("== face finding on photographs (portrait-check passes / pictures)")
    faces = [os.path.join(PHOTOS, "astronaut.png")]
    lfw = np.load(os.path.join(PHOTOS, "lfw_subset.npy"))
    for i in range(200):
        a = Image.fromarray((lfw[i] * 255).astype(np.uint8)).resize((100, 100), Image.BICUBIC)
        canvas = Image.new("L", (160, 160), int(np.asarray(a).mean()))
        canvas.paste(a, (30, 30))
        canvas.save(os.path.join(tmp, f"lfw{i:03d}.png"))
    lfw_faces = [os.path.join(tmp, f"lfw{i:03d}.png") for i in range(100)]
    lfw_other = [os.path.join(tmp, f"lfw{i:03d}.png") for i in range(100, 200)]
    photos_without = [p for p in glob.glob(os.path.join(PHOTOS, "*.png")) + glob.glob(os.path.join(PHOTOS, "*.jpg"))
                      if os.path.basename(p) not in ("astronaut.png", "camera.png")]
    ok_without = []
    for p in photos_without:
        if subprocess.run([TOOL, "portrait-check", "--input", p], capture_output=True).stdout.find(
                "人像图片无效".encode()) < 0:
            ok_without.append(p)
    print(f"  clear faces (astronaut):         {sum(map(passes, faces))}/{len(faces)}")
    print(f"  face crops (LFW subset, 4x):     {sum(map(passes, lfw_faces))}/{len(lfw_faces)}")
    print(f"  non-face crops (LFW subset, 4x): {sum(map(passes, lfw_other))}/{len(lfw_other)}  (false passes)")
    print(f"  photographs without a face:      {sum(map(passes, ok_without))}/{len(ok_without)}  (false passes)")
    print("  face size (box width) → found:")
    for side in (150, 170, 180, 190, 205, 230, 260):
        p = os.path.join(tmp, f"small{side}.png")
        astronaut.resize((side, side), Image.LANCZOS).save(p)
        print(f"    {round(side * 90 / 512):3d} px face in a {side}² picture: {'yes' if passes(p) else 'no'}")

    print("\n== time per command (median of 3)")
    portrait = os.path.join(tmp, "portrait1000.png")
    astronaut.resize((1000, 1000), Image.LANCZOS).save(portrait)
    ours = timed(["portrait-check", "--input", portrait])
    peer = haar_peer_process(portrait)
    print(f"  portrait-check 1000x1000:     {ours:6.2f} s   OpenCV Haar, whole python process {peer:5.2f} s   ratio {ours / peer:5.2f}")
    blank = os.path.join(tmp, "blank200.png")
    Image.new("RGB", (200, 200), (128, 128, 128)).save(blank)
    start = time.perf_counter()
    subprocess.run([TOOL, "portrait-check", "--input", blank], capture_output=True)
    print(f"  portrait-check 200x200 blank: {time.perf_counter() - start:6.2f} s   (the fixed start)")

    background = onnx_models.conv_x2(os.path.join(tmp, "bg.onnx"))
    face = face_model(os.path.join(tmp, "face.onnx"))
    out = os.path.join(tmp, "restored.png")
    subprocess.run([TOOL, "portrait-restoration", "--input", portrait, "--output", out, "--model", background,
                    "--face-model", face], capture_output=True)  # compiles both models once
    ours = timed(["portrait-restoration", "--input", portrait, "--output", out, "--model", background,
                  "--face-model", face])
    sr = timed(["super-resolution", "--input", portrait, "--output", out, "--model", background,
                "--compiled", background + "c"])
    print(f"  portrait-restoration 1000x1000: {ours:6.2f} s   super-resolution alone {sr:5.2f} s   ratio {ours / sr:5.2f}")

    picture, truth = shapes_picture((2000, 1500), 1)
    src = os.path.join(tmp, "cut2000.png")
    picture.save(src)
    out = os.path.join(tmp, "cut.png")
    ours = timed(["cutout", "--input", src, "--output", out])
    peer, peer_mask = timed_call(lambda: grabcut_peer(src))
    print(f"  cutout 2000x1500:             {ours:6.2f} s   OpenCV GrabCut full size (python) {peer:5.2f} s   ratio {ours / peer:5.2f}")

    print("\n== cut-out mask quality (intersection over union with the known mask)")
    print("  picture                        ours    plain GrabCut")
    for name, size, seed, bg in [("plain 2000x1500", (2000, 1500), 1, "plain"),
                                 ("plain 900x600", (900, 600), 2, "plain"),
                                 ("gradient 1600x1200", (1600, 1200), 3, "gradient"),
                                 ("textured 1600x1200", (1600, 1200), 4, "texture"),
                                 ("textured 800x800", (800, 800), 5, "texture")]:
        picture, truth = shapes_picture(size, seed, bg)
        src = os.path.join(tmp, "q.png")
        picture.save(src)
        subprocess.run([TOOL, "cutout", "--input", src, "--output", out], capture_output=True)
        kept = np.asarray(Image.open(out).convert("RGBA"))[..., 3] > 0
        print(f"  {name:28s} {iou(kept, truth):6.3f}   {iou(grabcut_peer(src), truth):6.3f}")


if __name__ == "__main__":
    main()
