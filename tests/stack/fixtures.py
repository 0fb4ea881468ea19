"""Writes the pictures the addon's import tests read: python3 fixtures.py DIR.
Each picture carries a known colour in a known corner so that orientation and the
choice of frame can be checked on the written PNG."""
import os
import shutil
import struct
import subprocess
import sys
import zlib

from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def path(name):
    return os.path.join(out, name)


def marked(width, height, colour=(200, 30, 30), mark=(30, 30, 200)):
    """A picture of one colour with a mark in its top-left corner (a tenth of each side)."""
    picture = Image.new("RGB", (width, height), colour)
    picture.paste(mark, (0, 0, max(1, width // 10), max(1, height // 10)))
    return picture


def header_only_png(width, height, damaged=False):
    """A PNG that is only a header: it claims a size and has no pixels behind it."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = bytearray(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
    if damaged:
        ihdr[-1] ^= 0xFF
    return b"\x89PNG\r\n\x1a\n" + bytes(ihdr) + chunk(b"IEND", b"")


marked(1000, 500).save(path("wide.png"))
marked(100, 50).save(path("small.png"))
Image.new("RGB", (1, 1), (10, 200, 30)).save(path("dot.png"))
marked(64, 48).save(path("photo.jpg"), quality=92)
shutil.copy(path("photo.jpg"), path("jpeg-inside.png"))
marked(64, 48).save(path("pic.webp"), lossless=True)
marked(64, 48).save(path("pic.tiff"))
marked(64, 48).save(path("pic.bmp"))
if shutil.which("heif-enc"):
    subprocess.run(["heif-enc", "-q", "90", "-o", path("pic.heic"), path("wide.png")],
                   check=True, capture_output=True)

# Stored 4000 × 3000 with orientation 6: shown turned a quarter clockwise, so the
# stored top-left mark appears in the top-right corner.
exif = Image.Exif()
exif[0x0112] = 6
marked(4000, 3000).save(path("turned.jpg"), quality=90, exif=exif.tobytes())

# Two frames, red then blue: import takes the first.
frames = [Image.new("RGB", (40, 30), (255, 0, 0)), Image.new("RGB", (40, 30), (0, 0, 255))]
frames[0].save(path("anim.gif"), save_all=True, append_images=frames[1:], duration=100, loop=0)

# The largest size that passes (63,995,904 pixels); one colour keeps the file small.
Image.new("RGB", (16384, 3906), (90, 90, 90)).save(path("largest.png"), compress_level=1)
with open(path("too-many-pixels.png"), "wb") as f:
    f.write(header_only_png(8000, 8001))
with open(path("too-wide.png"), "wb") as f:
    f.write(header_only_png(16385, 1))
# The same claim behind a header whose checksum is wrong: damage, not size.
with open(path("damaged-header.png"), "wb") as f:
    f.write(header_only_png(8000, 8001, damaged=True))

# A whole header, half the pixel data.
noise = Image.effect_noise((300, 300), 80).convert("RGB")
noise.save(path("noise.png"))
with open(path("noise.png"), "rb") as f:
    data = f.read()
with open(path("truncated.png"), "wb") as f:
    f.write(data[: len(data) // 2])

# A small PNG padded with zeros after its end (decoders stop at the end chunk), to
# exactly the size limit and one byte beyond. Sparse, so they cost no disk.
for name, size in (("limit.png", 100_000_000), ("over-limit.png", 100_000_001)):
    shutil.copy(path("small.png"), path(name))
    os.truncate(path(name), size)

os.symlink(path("small.png"), path("link.png"))
os.mkdir(path("folder.png"))
