"""Writes the small pictures the image platform tests read: python3 image_fixtures.py DIR."""
import io
import os
import shutil
import subprocess
import sys

from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def path(name):
    return os.path.join(out, name)


# 3 x 2 straight RGBA with opaque, half and fully transparent pixels.
rgba = Image.new("RGBA", (3, 2))
rgba.putdata([(255, 0, 0, 255), (255, 255, 255, 128), (10, 20, 30, 0),
              (0, 255, 0, 255), (200, 100, 50, 51), (0, 0, 255, 255)])
rgba.save(path("rgba.png"))

# 16-bit grey.
grey = Image.new("I;16", (2, 2))
grey.putdata([0, 65535, 32896, 257 * 20])
grey.save(path("grey16.png"))

# 40 x 30 photo stored turned: orientation 6 (rotate 90° clockwise to view).
photo = Image.new("RGB", (40, 30), (200, 30, 30))
photo.paste((30, 30, 200), (0, 0, 10, 30))  # a blue band on the stored left edge
exif = Image.Exif()
exif[0x0112] = 6
photo.save(path("photo.jpg"), quality=95, exif=exif.tobytes())
shutil.copy(path("photo.jpg"), path("jpeg-named.png"))

# Two-frame animation: red then blue.
frames = [Image.new("RGB", (5, 4), (255, 0, 0)), Image.new("RGB", (5, 4), (0, 0, 255))]
frames[0].save(path("anim.gif"), save_all=True, append_images=frames[1:], duration=100, loop=0)

small = Image.new("RGB", (6, 5), (12, 200, 99))
small.save(path("pic.webp"), lossless=True)
small.save(path("pic.tiff"))
small.save(path("pic.bmp"))
small.save(path("pic.png"))
if shutil.which("heif-enc"):
    subprocess.run(["heif-enc", "-q", "90", "-o", path("pic.heic"), path("pic.png")],
                   check=True, capture_output=True)

# A picture cut short: the header is whole, the pixel data is not.
big = Image.effect_noise((300, 300), 80).convert("RGB")
buffer = io.BytesIO()
big.save(buffer, format="PNG")
data = buffer.getvalue()
with open(path("truncated.png"), "wb") as f:
    f.write(data[: len(data) // 2])

with open(path("notapicture.txt"), "w") as f:
    f.write("just some words, no picture at all\n")
