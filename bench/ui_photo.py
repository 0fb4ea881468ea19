"""Makes the benchmarks' test picture: a desktop-like screenshot with flat panels,
text, icons and one photograph (a UI-and-photo mix, like real screenshots).
    python3 bench/ui_photo.py OUT.png [WIDTH HEIGHT]"""
import glob
import random
import sys

from PIL import Image, ImageDraw, ImageFilter


def photo(width, height):
    for path in sorted(glob.glob("/usr/share/doc/libdlib*/examples/faces/*.jpg")):
        return Image.open(path).convert("RGB").resize((width, height))
    # No photograph installed: smooth noise with grain looks close enough to one.
    rnd = random.Random(3)
    small = Image.new("RGB", (width // 16, height // 16))
    small.putdata([(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))
                   for _ in range(small.width * small.height)])
    big = small.resize((width, height), Image.BICUBIC).filter(ImageFilter.GaussianBlur(6))
    grain = Image.effect_noise((width, height), 18).convert("RGB")
    return Image.blend(big, grain, 0.15)


def make(width, height):
    rnd = random.Random(7)
    img = Image.new("RGB", (width, height), (236, 239, 244))
    d = ImageDraw.Draw(img)
    d.rectangle([0, 0, width, 28], fill=(40, 44, 52))
    for i in range(12):
        d.text((12 + i * 90, 8), f"Menu {i}", fill=(220, 220, 220))
    # A browser-like window with text and a photograph.
    wx, wy, ww, wh = width // 20, height // 12, width * 6 // 10, height * 8 // 10
    d.rectangle([wx, wy, wx + ww, wy + wh], fill=(255, 255, 255), outline=(180, 180, 190))
    d.rectangle([wx, wy, wx + ww, wy + 36], fill=(222, 226, 232))
    img.paste(photo(ww * 6 // 10, wh * 5 // 10), (wx + 20, wy + 60))
    for line in range(40):
        y = wy + 60 + line * 16
        if y > wy + wh - 20:
            break
        words = " ".join("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randrange(2, 9)))
                         for _ in range(6))
        d.text((wx + 40 + ww * 6 // 10, y), words, fill=(30, 30, 30))
    for line in range(20):
        y = wy + 80 + wh * 5 // 10 + line * 16
        if y > wy + wh - 20:
            break
        d.text((wx + 30, y), " ".join("lorem ipsum dolor sit amet"[rnd.randrange(5):] for _ in range(4)),
               fill=(50, 50, 60))
    # A side panel of icons and buttons.
    px = wx + ww + 40
    for i in range(14):
        y = wy + i * 60
        if y + 50 > height:
            break
        colour = tuple(rnd.randrange(40, 230) for _ in range(3))
        d.rounded_rectangle([px, y, px + 44, y + 44], radius=8, fill=colour)
        d.text((px + 60, y + 14), f"Item number {i} - settings", fill=(20, 20, 20))
        d.rounded_rectangle([px + 260, y + 8, px + 360, y + 36], radius=6, fill=(60, 120, 220))
        d.text((px + 285, y + 15), "Open", fill=(255, 255, 255))
    return img


if __name__ == "__main__":
    out = sys.argv[1]
    w, h = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (1920, 1080)
    make(w, h).save(out)
