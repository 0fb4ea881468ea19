"""Pictures of known subject for the cut-out, built from Debian packages: photographic
cut-outs with their real alpha (tuxpaint-stamps-default) and colour emoji
(fonts-noto-color-emoji) pasted onto photographs and textures of python3-skimage,
some tinted, some with the subject running off an edge; and pictures with no
subject at all. Shared by the end-to-end tests and bench/cutout.py."""
import os

import numpy as np
from PIL import Image, ImageDraw, ImageFont

PHOTOS = "/usr/lib/python3/dist-packages/skimage/data"
STAMPS = "/usr/share/tuxpaint/stamps"
EMOJI_FONT = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"
PACKAGES = "scripts/setup installs python3-skimage, tuxpaint-stamps-default and fonts-noto-color-emoji"


def _need(path):
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} is missing: {PACKAGES}")
    return path


def _background(name, size, tint=None):
    im = Image.open(_need(os.path.join(PHOTOS, name))).convert("RGB").resize(size, Image.BICUBIC)
    if tint is None:
        return im
    # A grey texture in the subject's own colours: what sets a subject apart from its
    # border is then its shape, not its colour.
    grey = np.asarray(im.convert("L"), dtype=float)[..., None] / 255
    return Image.fromarray(np.clip(grey * np.array(tint) * 1.6, 0, 255).astype(np.uint8))


def _stamp(path, height):
    im = Image.open(_need(os.path.join(STAMPS, path))).convert("RGBA")
    return im.resize((round(im.width * height / im.height), height), Image.LANCZOS)


def _emoji(character, height):
    # The font's bitmaps are 109 pixels high; drawn at that size and scaled.
    font = ImageFont.truetype(_need(EMOJI_FONT), 109)
    im = Image.new("RGBA", (160, 160), (0, 0, 0, 0))
    ImageDraw.Draw(im).text((10, 10), character, font=font, embedded_color=True)
    im = im.crop(im.getbbox())
    return im.resize((round(im.width * height / im.height), height), Image.LANCZOS)


# name: background (file, size, tint), subject (stamp path or emoji), its height, where
# its top left goes (may be outside: the subject runs off that edge).
COMPOSITES = {
    "bear on gravel": (("gravel.png", (800, 600), None), "animals/mammals/bears/european-bear.png", 380, (200, 120)),
    "guineafowl on grass": (("grass.png", (800, 600), None), "animals/birds/helmeted_guineafowl.png", 360, (240, 150)),
    "bulb hanging from the top": (("brick.png", (700, 600), None), "household/Lightbulb.png", 420, (200, -120)),
    "parachutist off the top": (("grass.png", (700, 700), (60, 90, 50)), "military/paratrooper.png", 500, (150, -60)),
    "fire engine off the side": (("hubble_deep_field.jpg", (800, 600), None), "vehicles/emergency/firetruck.png", 330,
                                 (-150, 200)),
    "fox emoji on bricks": (("brick.png", (700, 600), None), "\U0001F98A", 320, (200, 140)),
}

# Subjects of 1 % of the picture and under, scaled to that share of its pixels: name:
# background (file, size), subject, share, where its centre goes (fractions of the size).
SMALL = {
    # The weakest answer of the model to a real subject measured: it blends in, and the
    # model is sure of a sixth of it.
    "wild boar, 1 %, on gravel": (("gravel.png", (800, 600)), "animals/mammals/wildboar.png", 0.01, (0.75, 0.75)),
    "bee emoji, 0.4 %, on gravel": (("gravel.png", (800, 600)), "\U0001F41D", 0.005, (0.6, 0.4)),
}

# Textures the model answers faintly: a patch of them once passed for a subject.
EMPTY = ("plain", "gradient", "noise", "grass", "gravel", "brick", "red brick", "moon")


def composite(name):
    """The picture (RGB) and the true alpha of its subject (uint8, the pasted alpha)."""
    (back, size, tint), subject, height, position = COMPOSITES[name]
    picture = _background(back, size, tint)
    cut = _emoji(subject, height) if len(subject) == 1 else _stamp(subject, height)
    picture.paste(cut, position, cut)
    truth = Image.new("RGBA", size, (0, 0, 0, 0))
    truth.paste(cut, position, cut)
    return picture, np.asarray(truth)[..., 3]


def small(name):
    """The picture (RGB) and true alpha of a subject scaled to a share of the picture."""
    (back, size), subject, share, centre = SMALL[name]
    return pasted_share(_background(back, size), subject, share, centre)


def pasted_share(picture, subject, share, centre):
    """`picture` with `subject` (stamp path or emoji) pasted at `share` of its pixels
    (those at least half opaque) centred at `centre` (fractions of the size), and the
    true alpha."""
    cut = _emoji(subject, 200) if len(subject) == 1 else _stamp(subject, 400)
    covered = (np.asarray(cut)[..., 3] >= 128).sum()
    scale = (share * picture.width * picture.height / covered) ** 0.5
    cut = cut.resize((max(1, round(cut.width * scale)), max(1, round(cut.height * scale))), Image.LANCZOS)
    at = (round(centre[0] * picture.width - cut.width / 2), round(centre[1] * picture.height - cut.height / 2))
    picture = picture.copy()
    picture.paste(cut, at, cut)
    truth = Image.new("RGBA", picture.size, (0, 0, 0, 0))
    truth.paste(cut, at, cut)
    return picture, np.asarray(truth)[..., 3]


def empty(name, size=(800, 600)):
    """A picture (RGB) without any subject."""
    w, h = size
    if name == "plain":
        return Image.new("RGB", size, (90, 120, 150))
    if name == "gradient":
        ramp = np.linspace(0, 255, w)[None, :] * np.ones((h, 1))
        return Image.fromarray(np.stack([ramp, 128 + 0 * ramp, 255 - ramp], axis=-1).astype(np.uint8))
    if name == "noise":
        return Image.fromarray(np.random.default_rng(1).integers(0, 256, (h, w, 3), dtype=np.uint8))
    if name == "red brick":
        return _background("brick.png", size, (150, 70, 50))
    return _background(name + ".png", size)


def iou(alpha, truth):
    """Intersection over union of what is at least half opaque."""
    a, t = alpha >= 128, truth >= 128
    return (a & t).sum() / (a | t).sum()
