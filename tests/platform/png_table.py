"""Writes PNG files of every colour type and bit depth, interlaced or not, with and
without transparency, and a few damaged ones: python3 png_table.py DIR.

Written by hand rather than through an imaging library, so that each file has exactly
the chunks its name says. Prints one line per file: its name and "pixels" (NAME.rgba
beside it holds the straight 8-bit RGBA a decoder must give), "decodes" (its metadata
changes the pixels: only its size is known) or "damaged".
"""
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = int(os.environ.get("PNG_TABLE_WIDTH", 131)), int(os.environ.get("PNG_TABLE_HEIGHT", 97))
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def sample(x, y, c, depth, colour_type):
    """A pattern with gradients, edges and every sample value of the depth."""
    top = (1 << depth) - 1
    if colour_type == 3:
        return (x // 7 + y // 5 * 3) % (top + 1)
    value = (x * (c + 3) * 977 + y * 613 * (c + 1) + (x ^ y) * 31) % (top + 1)
    if c == CHANNELS[colour_type] - 1 and colour_type in (4, 6):
        # Alpha: opaque, clear and translucent bands.
        band = (x // 13) % 3
        return top if band == 0 else 0 if band == 1 else value
    return value


def pack_row(values, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    if depth == 8:
        return bytes(values)
    out = bytearray()
    per_byte = 8 // depth
    for i in range(0, len(values), per_byte):
        byte = 0
        part = values[i:i + per_byte]
        for j, v in enumerate(part):
            byte |= v << (8 - depth * (j + 1))
        out.append(byte)
    return bytes(out)


def raw_rows(xs, ys, depth, colour_type):
    channels = CHANNELS[colour_type]
    data = bytearray()
    for y in ys:
        values = [sample(x, y, c, depth, colour_type) for x in xs for c in range(channels)]
        data += b"\0" + pack_row(values, depth)
    return bytes(data)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filtered_rows(depth, colour_type):
    """Eight-bit rows with the filter types in turn (None, Sub, Up, Average, Paeth)."""
    bpp = CHANNELS[colour_type]
    data = bytearray()
    prev = bytes(WIDTH * bpp)
    for y in range(HEIGHT):
        cur = pack_row([sample(x, y, c, depth, colour_type) for x in range(WIDTH) for c in range(bpp)], depth)
        kind = y % 5
        out = bytearray()
        for i, v in enumerate(cur):
            a = cur[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            predicted = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
            out.append((v - predicted) % 256)
        data += bytes((kind,)) + out
        prev = cur
    return bytes(data)


def palette_entry(i):
    return ((i * 53) % 256, (i * 101 + 7) % 256, (255 - i * 29) % 256)


def expected_rgba(colour_type, depth, trns=None):
    """The picture as straight 8-bit RGBA: grey widened to every band, sub-byte grey
    scaled to the full range, sixteen-bit samples cut to their high byte, tRNS made
    alpha."""
    top = (1 << depth) - 1
    out = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            values = [sample(x, y, c, depth, colour_type) for c in range(CHANNELS[colour_type])]
            alpha = 255
            if colour_type == 3:
                rgb = palette_entry(values[0])
                if trns is not None and values[0] < len(trns):
                    alpha = trns[values[0]]
            else:
                if trns is not None:
                    key = struct.unpack(">H" if colour_type == 0 else ">HHH", trns)
                    if tuple(values) == tuple(key):
                        alpha = 0
                if colour_type in (4, 6):
                    alpha = values.pop() >> 8 if depth == 16 else values.pop()
                scaled = [v >> 8 if depth == 16 else v * 255 // top for v in values]
                rgb = scaled * 3 if len(scaled) == 1 else scaled
            out += bytes(rgb) + bytes((alpha,))
    return bytes(out)


def png(colour_type, depth, interlace=False, trns=None, palette_size=0, extra=b"", raw=None, pieces=1):
    ihdr = struct.pack(">IIBBBBB", WIDTH, HEIGHT, depth, colour_type, 0, 0, 1 if interlace else 0)
    body = chunk(b"IHDR", ihdr) + extra
    if colour_type == 3:
        palette = bytearray()
        for i in range(palette_size):
            palette += bytes(palette_entry(i))
        body += chunk(b"PLTE", bytes(palette))
    if trns is not None:
        body += chunk(b"tRNS", trns)
    if raw is not None:
        pass
    elif interlace:
        raw = b""
        for x0, y0, dx, dy in ADAM7:
            xs, ys = range(x0, WIDTH, dx), range(y0, HEIGHT, dy)
            if len(xs) and len(ys):
                raw += raw_rows(xs, ys, depth, colour_type)
    else:
        raw = raw_rows(range(WIDTH), range(HEIGHT), depth, colour_type)
    stream = zlib.compress(raw, 6)
    step = -(-len(stream) // pieces)
    for i in range(0, len(stream), step):
        body += chunk(b"IDAT", stream[i:i + step])
    return b"\x89PNG\r\n\x1a\n" + body + chunk(b"IEND", b""), (colour_type, depth, trns)


def table():
    """name -> (file bytes, arguments of expected_rgba or None)."""
    files = {}
    for depth in (1, 2, 4, 8, 16):
        files[f"grey{depth}.png"] = png(0, depth)
    files["grey8-trns.png"] = png(0, 8, trns=struct.pack(">H", 200))
    files["grey16-trns.png"] = png(0, 16, trns=struct.pack(">H", 1000))
    files["grey16-trns-hit.png"] = png(0, 16, trns=struct.pack(">H", 644))
    files["grey4-interlaced.png"] = png(0, 4, interlace=True)
    for depth in (8, 16):
        files[f"grey-alpha{depth}.png"] = png(4, depth)
        files[f"rgb{depth}.png"] = png(2, depth)
        files[f"rgba{depth}.png"] = png(6, depth)
        files[f"rgb{depth}-interlaced.png"] = png(2, depth, interlace=True)
        files[f"rgba{depth}-interlaced.png"] = png(6, depth, interlace=True)
    files["rgb8-trns.png"] = png(2, 8, trns=struct.pack(">HHH", 0, 0, 0))
    files["rgb16-trns.png"] = png(2, 16, trns=struct.pack(">HHH", 977, 1226, 1838))
    files["rgb16-trns-hit.png"] = png(2, 16, trns=struct.pack(">HHH", 644, 1257, 1870))
    files["rgb8-trns-hit.png"] = png(2, 8, trns=struct.pack(">HHH", 0, 108, 118))
    for depth in (1, 2, 4, 8):
        files[f"palette{depth}.png"] = png(3, depth, palette_size=1 << depth)
    files["palette8-trns.png"] = png(3, 8, trns=bytes(range(0, 256, 2)), palette_size=256)
    files["palette4-trns-interlaced.png"] = png(3, 4, interlace=True, trns=bytes((0, 128, 255, 60)),
                                                palette_size=16)
    # Every filter type, the data split over several chunks.
    files["rgb8-filters.png"] = png(2, 8, raw=filtered_rows(8, 2), pieces=3)
    files["rgba8-filters.png"] = png(6, 8, raw=filtered_rows(8, 6), pieces=2)
    # Gamma is left to whoever shows the picture, as the other decoders do.
    files["rgb8-gamma.png"] = png(2, 8, extra=chunk(b"gAMA", struct.pack(">I", 45455)))
    # Orientation 6 in an eXIf chunk: shown turned a quarter clockwise.
    exif = b"MM\0*\0\0\0\x08" + struct.pack(">HHHIHHI", 1, 0x0112, 3, 1, 6, 0, 0)
    files["rgb8-exif-turned.png"] = (png(2, 8, extra=chunk(b"eXIf", exif))[0], None)
    try:
        from PIL import ImageCms
        profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
        iccp = b"sRGB profile\0\0" + zlib.compress(profile)
        files["rgba8-iccp.png"] = (png(6, 8, extra=chunk(b"iCCP", iccp))[0], None)
    except ImportError:
        pass
    return files


def damaged(good):
    """Broken copies of a good file: each must fail to decode."""
    ihdr_crc_at = 8 + 8 + 13
    bad_ihdr = bytearray(good)
    bad_ihdr[ihdr_crc_at] ^= 0xFF
    idat_at = good.index(b"IDAT")
    bad_idat = bytearray(good)
    bad_idat[idat_at + 40] ^= 0x55
    end = good.index(b"IEND") - 4
    # Sound chunks around a stream that is not: a wrong checksum of the data, and a
    # stream that ends rows early.
    ihdr = good[8:8 + 25]
    raw = zlib.decompress(good[idat_at + 4:end - 4])
    stream = bytearray(zlib.compress(raw, 6))
    stream[-1] ^= 0x01
    short = zlib.compress(raw[: len(raw) // 2], 6)
    head = good[:8] + ihdr
    tail = chunk(b"IEND", b"")
    return {
        "damaged-adler.png": head + chunk(b"IDAT", bytes(stream)) + tail,
        "damaged-short-data.png": head + chunk(b"IDAT", short) + tail,
        "damaged-ihdr-crc.png": bytes(bad_ihdr),
        "damaged-idat.png": bytes(bad_idat),
        "damaged-truncated.png": good[: len(good) // 2],
        "damaged-no-idat.png": good[:idat_at - 4] + good[end:],
    }


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    files = table()
    for name, (data, expected) in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        if expected:
            with open(os.path.join(out, name + ".rgba"), "wb") as f:
                f.write(expected_rgba(*expected))
        print(name, "pixels" if expected else "decodes")
    for name, data in damaged(files["rgb8.png"][0]).items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(name, "damaged")
