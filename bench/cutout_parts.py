#!/usr/bin/python3
"""What tells a subject from a stray patch: every part the cut-out's refinement leaves
(build/bench/cutout-parts) on pictures with a subject of known alpha (the end-to-end
composites, the same subjects small — 1 to 3 % of the picture — on photographs,
textures and plain grounds, the drawn pictures of the tests), on photographs with a
subject (skimage) and on pictures without any (plain, gradients and skies, noise,
textures at several sizes, text on a page and on a screen).

Per picture, every part of at least 0.02 % of it: its area, the model's probability
over it (peak, mean), the share of its pixels the model was sure of (p ≥ 0.9, the
sure-subject seeds) or thought probable (p ≥ 0.5), and for composites the share of it
inside the pasted subject. At the end, for each measure, the least value of a part that
is a subject (at least half inside the pasted alpha; on photographs the largest part)
against the largest value of a part of at least 0.2 % of a picture without a subject:
the room a threshold has on either side.

    bench/cutout_parts.py [--only SUBSTRING]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import cutout_pictures as cp  # noqa: E402

TOOL = os.path.join(BUILD, "bench", "cutout-parts")
MODEL = os.path.join(BUILD, "subject-model", "u2netp.onnx")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
KEPT = 0.002  # the least part the cut-out keeps

# Small subjects: (ground, size, subject, share of the picture, where its centre goes
# as fractions of the size).
SMALL = [
    ("gravel.png", (800, 600), "animals/mammals/bears/european-bear.png", 0.01, (0.3, 0.6)),
    ("gravel.png", (800, 600), "animals/mammals/rodents/rabbit.png", 0.02, (0.7, 0.4)),
    ("grass.png", (800, 600), "animals/birds/helmeted_guineafowl.png", 0.01, (0.5, 0.5)),
    ("grass.png", (800, 600), "household/rubberduck.png", 0.03, (0.2, 0.3)),
    ("brick.png", (700, 600), "\U0001F98A", 0.01, (0.6, 0.6)),
    ("brick.png", (800, 600), "household/Lightbulb.png", 0.02, (0.4, 0.3)),
    ("brick.png", (800, 600), "food/fruit/apple_red.png", 0.015, (0.8, 0.8)),
    ("hubble_deep_field.jpg", (800, 600), "vehicles/emergency/firetruck.png", 0.02, (0.3, 0.7)),
    ("hubble_deep_field.jpg", (800, 600), "\U0001F680", 0.01, (0.7, 0.3)),
    ("chelsea.png", (900, 600), "\U0001F34E", 0.01, (0.85, 0.15)),
    ("coffee.png", (800, 600), "clothes/hats/tophat.png", 0.02, (0.15, 0.2)),
    ("astronaut.png", (800, 800), "\U0001F431", 0.015, (0.85, 0.85)),
    ("plain", (800, 600), "animals/mammals/rodents/squirrel.png", 0.01, (0.5, 0.5)),
    ("plain", (1200, 900), "\U0001F697", 0.01, (0.25, 0.75)),
    ("sky", (1200, 800), "military/vehicles/f22_raptor.png", 0.01, (0.6, 0.35)),
    ("sky", (800, 600), "\U0001F426", 0.02, (0.3, 0.3)),
    ("grass.png", (1600, 1200), "animals/mammals/camel/camel.png", 0.01, (0.5, 0.6)),
    ("gravel.png", (1600, 1200), "\U0001F422", 0.01, (0.4, 0.5)),
    ("gravel.png", (800, 600), "animals/mammals/aquatic/otter.png", 0.05, (0.5, 0.5)),
    ("brick.png", (800, 600), "clothes/t_tshirt.png", 0.08, (0.5, 0.5)),
    ("gravel.png", (800, 600), "animals/mammals/rodents/marmot.png", 0.01, (0.25, 0.3)),
    ("gravel.png", (800, 600), "animals/mammals/wildboar.png", 0.01, (0.75, 0.75)),
    ("grass.png", (800, 600), "animals/mammals/rodents/capybara.png", 0.01, (0.6, 0.4)),
    ("grass.png", (800, 600), "animals/mammals/aquatic/sea_lion.png", 0.015, (0.35, 0.65)),
    ("grass.png", (800, 600), "animals/mammals/rodents/mouse.png", 0.01, (0.8, 0.2)),
    ("brick.png", (800, 600), "animals/mammals/rodents/beaver.png", 0.01, (0.3, 0.7)),
    ("brick.png", (1024, 768), "animals/mammals/bears/bear.png", 0.01, (0.7, 0.3)),
    ("moon.png", (800, 800), "military/vehicles/bradley.png", 0.01, (0.5, 0.5)),
    ("gravel.png", (800, 600), "\U0001F41D", 0.005, (0.6, 0.4)),
    ("grass.png", (800, 600), "animals/mammals/rodents/rat.png", 0.005, (0.4, 0.6)),
    ("brick.png", (800, 600), "\U0001F3C0", 0.005, (0.5, 0.5)),
    ("plain", (800, 600), "clothes/hats/sombrero.png", 0.005, (0.7, 0.7)),
    # Thin subjects: lines and strokes rather than bodies.
    ("plain", (800, 600), "household/arttools/scissors_small_open.png", 0.02, (0.5, 0.5)),
    ("gravel.png", (800, 600), "household/arttools/scissors_small_open.png", 0.02, (0.5, 0.5)),
    ("plain", (800, 600), "symbols/music/key_sharp.png", 0.01, (0.4, 0.5)),
    ("brick.png", (800, 600), "household/key.png", 0.01, (0.6, 0.5)),
    ("sky", (800, 600), "\U0001F6B2", 0.03, (0.5, 0.5)),
    ("grass.png", (800, 600), "\U0001F6B2", 0.02, (0.5, 0.5)),
    ("plain", (800, 600), "\U0001F577", 0.01, (0.5, 0.5)),
]

PHOTOS = ["chelsea.png", "coffee.png", "astronaut.png", "rocket.jpg", "camera.png", "coins.png",
          "motorcycle_left.png", "horse.png", "logo.png"]


def ground(name, size):
    w, h = size
    if name == "plain":
        return Image.new("RGB", size, (228, 228, 232))
    if name == "sky":
        t = np.linspace(0, 1, h)[:, None, None] * np.ones((1, w, 1))
        top, bottom = np.array([70, 130, 200]), np.array([200, 225, 245])
        return Image.fromarray((top + t * (bottom - top)).astype(np.uint8))
    return Image.open(os.path.join(cp.PHOTOS, name)).convert("RGB").resize(size, Image.BICUBIC)


def small_subject(back, size, subject, share, centre):
    return cp.pasted_share(ground(back, size), subject, share, centre)


def drawn_strokes(kind, size=(800, 600)):
    """Thin drawn subjects on paper: a word in a large bold type, a scribbled line."""
    w, h = size
    truth = Image.new("L", size, 0)
    d = ImageDraw.Draw(truth)
    if kind == "word":
        d.text((w * 0.15, h * 0.35), "Clip", font=ImageFont.truetype(FONT.replace(".ttf", "-Bold.ttf"), 150), fill=255)
    else:
        t = np.linspace(0, 1, 400)
        points = list(zip(w * (0.2 + 0.6 * t), h * (0.5 + 0.25 * np.sin(t * 14) * np.cos(t * 3))))
        d.line(points, fill=255, width=9, joint="curve")
    picture = Image.new("RGB", size, (246, 244, 238))
    picture.paste(Image.new("RGB", size, (25, 30, 90)), (0, 0), truth)
    return picture, np.asarray(truth)


def text_page(size, dark=False):
    w, h = size
    im = Image.new("RGB", size, (30, 30, 34) if dark else (255, 255, 255))
    d = ImageDraw.Draw(im)
    font = ImageFont.truetype(MONO if dark else FONT, 15)
    words = ("the quick brown fox jumps over the lazy dog while a picture of nothing in particular "
             "is cut out of the screen and nothing at all should be kept").split()
    rng = np.random.default_rng(3)
    y = 12
    while y < h - 20:
        line = " ".join(rng.choice(words, int(rng.integers(6, 14))))
        d.text((16 + (40 if dark and rng.random() < 0.4 else 0), y), line, font=font,
               fill=(200, 200, 190) if dark else (20, 20, 20))
        y += 22
    return im


def empties():
    """name → picture, none with a subject."""
    out = {f"{name} (e2e)": cp.empty(name) for name in cp.EMPTY}
    for texture in ("brick", "grass", "gravel"):
        for size in ((800, 600), (700, 600), (400, 300), (1024, 768), (1920, 1080), (600, 900)):
            out[f"{texture} {size[0]}x{size[1]}"] = cp.empty(texture, size)
        tex = Image.open(os.path.join(cp.PHOTOS, texture + ".png")).convert("RGB")
        out[f"{texture} crop"] = tex.crop((0, 0, tex.width // 2, tex.height // 2)).resize((800, 600), Image.BICUBIC)
        out[f"{texture} tiled"] = Image.fromarray(np.tile(np.asarray(tex.resize((256, 256))), (3, 4, 1)))
    out["sky vertical"] = ground("sky", (1200, 800))
    w, h = 1000, 700
    t = np.linspace(0, 1, w)[None, :, None] * np.ones((h, 1, 1))
    out["sunset horizontal"] = Image.fromarray((np.array([250, 140, 60]) + t * np.array([-180, -80, 120])).astype(np.uint8))
    noisy = np.asarray(ground("sky", (1200, 800)), dtype=float) + np.random.default_rng(5).normal(0, 6, (800, 1200, 3))
    out["sky with grain"] = Image.fromarray(np.clip(noisy, 0, 255).astype(np.uint8))
    out["grey noise"] = Image.fromarray(np.random.default_rng(2).integers(0, 256, (600, 800), dtype=np.uint8)).convert("RGB")
    out["noise 1920x1080"] = Image.fromarray(np.random.default_rng(7).integers(0, 256, (1080, 1920, 3), dtype=np.uint8))
    clouds = Image.fromarray(np.random.default_rng(4).integers(0, 256, (600, 800, 3), dtype=np.uint8))
    out["blurred noise"] = clouds.filter(ImageFilter.GaussianBlur(8))
    out["cloudy noise"] = clouds.resize((40, 30)).resize((800, 600), Image.BICUBIC)
    out["text page"] = text_page((900, 700))
    out["dark editor"] = text_page((1280, 800), dark=True)
    out["skimage text"] = Image.open(os.path.join(cp.PHOTOS, "text.png")).convert("RGB")
    out["checkerboard"] = Image.open(os.path.join(cp.PHOTOS, "chessboard_RGB.png")).convert("RGB").resize((800, 800), Image.NEAREST)
    moon = Image.open(os.path.join(cp.PHOTOS, "moon.png")).convert("RGB")
    out["moon surface"] = moon
    out["moon 800x800"] = moon.resize((800, 800), Image.BICUBIC)
    out["moon 1200x900"] = moon.resize((1200, 900), Image.BICUBIC)
    out["moon 2400x1800"] = moon.resize((2400, 1800), Image.BICUBIC)
    out["moon 1000x500"] = moon.resize((1000, 500), Image.BICUBIC)
    out["moon tinted"] = cp._background("moon.png", (1000, 1000), (160, 150, 130))
    out["brick yellow"] = cp._background("brick.png", (1200, 900), (200, 170, 90))
    out["brick tinted 1600x1200"] = cp._background("brick.png", (1600, 1200), (150, 70, 50))
    out["brick tinted 500x400"] = cp._background("brick.png", (500, 400), (150, 70, 50))

    brick = cp.empty("brick")
    out["brick rotated"] = brick.transpose(Image.ROTATE_90)
    out["brick mirrored"] = brick.transpose(Image.FLIP_TOP_BOTTOM)
    out["brick dark"] = Image.fromarray((np.asarray(brick) * 0.5).astype(np.uint8))
    out["brick tinted"] = cp._background("brick.png", (800, 600), (150, 70, 50))
    out["grass tinted"] = cp._background("grass.png", (800, 600), (60, 90, 50))
    out["gravel tinted"] = cp._background("gravel.png", (800, 600), (120, 100, 80))
    out["brick 320x320"] = cp.empty("brick", (320, 320))
    out["brick 3000x2000"] = cp.empty("brick", (3000, 2000))
    photo = lambda name: Image.open(os.path.join(cp.PHOTOS, name)).convert("RGB")
    out["wall beside the cat"] = photo("chelsea.png").crop((350, 0, 451, 300)).resize((404, 1200), Image.BICUBIC)
    out["sky beside the rocket"] = photo("rocket.jpg").crop((200, 0, 560, 120)).resize((1080, 360), Image.BICUBIC)
    out["stars"] = photo("hubble_deep_field.jpg").crop((0, 0, 300, 200)).resize((900, 600), Image.BICUBIC)
    return out


def others():
    """name → picture, whether it has a subject is a matter of opinion."""
    photo = lambda name: Image.open(os.path.join(cp.PHOTOS, name)).convert("RGB")
    moon = photo("moon.png")
    return {"skimage page (a photographed page)": photo("page.png"),
            "hubble deep field (galaxies)": photo("hubble_deep_field.jpg"),
            "a crater (moon crop)": moon.crop((0, 0, 300, 300)).resize((900, 900), Image.BICUBIC),
            "tissue stain": photo("ihc.png"),
            "tissue stain crop": photo("ihc.png").crop((0, 0, 256, 256)).resize((800, 800))}


def build_set(folder):
    """[(kind, name, picture path, truth path or None)]"""
    items = []

    def add(kind, name, picture, truth=None):
        path = os.path.join(folder, f"{len(items):03d}.png")
        picture.save(path)
        if name.startswith("tissue"):
            # The tool refuses this picture as a PNG (a decoding fault of its own).
            path = path[:-4] + ".jpg"
            picture.save(path, quality=95)
        truth_path = None
        if truth is not None:
            truth_path = path[:-4] + ".pgm"
            Image.fromarray(truth).save(truth_path)
        items.append((kind, name, path, truth_path))

    for name in cp.COMPOSITES:
        add("subject", name, *cp.composite(name))
    for back, size, subject, share, centre in SMALL:
        label = subject if len(subject) > 1 else f"U+{ord(subject):X}"
        add("subject", f"{os.path.basename(label)} {share:.1%} on {back} {size[0]}x{size[1]}",
            *small_subject(back, size, subject, share, centre))
    for kind in ("word", "scribble"):
        add("subject", f"drawn {kind}", *drawn_strokes(kind))
    for name in PHOTOS:
        add("photo", name, Image.open(os.path.join(cp.PHOTOS, name)).convert("RGB"))
    for name, picture in empties().items():
        add("empty", name, picture)
    for name, picture in others().items():
        add("other", name, picture)
    return items


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        items = [i for i in build_set(folder) if args.only in i[1]]
        command = [TOOL, MODEL] + [p + (":" + t if t else "") for _, _, p, t in items]
        lines = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True).stdout.splitlines()
    print(f"{'':58} {'area%':>7} {'peak':>6} {'mean':>6} {'sure':>6} {'prob':>6} {'surepx':>7} {'body':>6} {'truth':>6}")
    wrong, subjects, strays = [], [], []
    for (kind, name, _, _), line in zip(items, lines):
        result = json.loads(line)
        parts = result["parts"]
        verdict = "subject" if result["subject"] else "no subject"
        if (kind in ("subject", "photo")) != result["subject"] and kind != "other":
            wrong.append(f"{kind} {name}: {verdict}")
        print(f"[{kind}] {name}  ({result['width']}x{result['height']}, map peak {result['mapPeak']:.3f}): {verdict}")
        for part in sorted(parts, key=lambda q: -q["area"]):
            truth = "" if part["truth"] is None else f"{part['truth']:.2f}"
            mark = "  (under 0.2 %)" if part["area"] < KEPT else "  vouched for" if part["vouched"] else ""
            print(f"{'':58} {100 * part['area']:7.3f} {part['peak']:6.3f} {part['mean']:6.3f} {part['sure']:6.3f} "
                  f"{part['probable']:6.3f} {part['sureSeeds']:7d} {part['body']:6.3f} {truth:>6}{mark}")
        kept = [q for q in parts if q["area"] >= KEPT]
        for q in parts:
            # The plain erosion here and the cut-out's own must agree.
            if q["vouched"] != (q["sure"] >= 0.01 and (q["sure"] >= 0.5 or q["body"] >= 0.45)):
                wrong.append(f"{kind} {name}: vouchedFor differs from the measures of a part")
        if kind == "subject":
            inside = [q for q in kept if q["truth"] >= 0.5]
            if inside:
                subjects.append((max(inside, key=lambda q: q["area"]), name))
        elif kind == "photo" and kept:
            subjects.append((max(kept, key=lambda q: q["area"]), name))
        elif kind == "empty":
            strays += [(q, name) for q in kept]

    # Each bound of vouchedFor, over the parts it alone decides: the largest part of
    # every picture with a subject against every part an empty picture keeps.
    def gap(title, measure, subject_filter, stray_filter):
        sub = [(q[measure], n) for q, n in subjects if subject_filter(q)]
        stray = [(q[measure], n) for q, n in strays if stray_filter(q)]
        low = min(sub, default=(float("nan"), "none"))
        high = max(stray, default=(float("nan"), "none"))
        print(f"{title:44} subjects ≥ {low[0]:.3f} ({low[1][:28]}), strays ≤ {high[0]:.3f} ({high[1][:24]})")

    print("\nbound (the parts it decides)                  least over subjects / most over strays")
    gap("sure ≥ 1 % (parts with body or mostly sure)", "sure",
        lambda q: True, lambda q: q["body"] >= 0.45 or q["sure"] >= 0.5)
    gap("body ≥ 0.45 (parts 1–50 % sure)", "body",
        lambda q: 0.01 <= q["sure"] < 0.5, lambda q: 0.01 <= q["sure"] < 0.5)
    gap("mostly sure ≥ 0.5 (parts without body)", "sure",
        lambda q: q["body"] < 0.45, lambda q: q["body"] < 0.45 and q["sure"] >= 0.01)
    print(f"\n{len(items)} pictures; answered wrong: {len(wrong)}")
    for w in wrong:
        print("  " + w)


if __name__ == "__main__":
    main()
