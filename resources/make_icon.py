#!/usr/bin/env python3
"""Draws the programs' icon and writes it as vantrell.ico beside this script.

The icon is a blue rounded square with a white arrow pointing down onto an
amber bar: a download being sent somewhere else. Sizes 16, 24, 32 and 48 are
stored as 32-bit bitmaps (what the shell reads fastest for small sizes), 256
as PNG. Only the standard library is used, so the file can be rebuilt on any
machine: python3 resources/make_icon.py
"""

import pathlib
import struct
import zlib

SIZES = (16, 24, 32, 48, 256)
SUBSAMPLES = 4  # per axis, for smooth edges

TOP = (0x29, 0x8D, 0xE8)
BOTTOM = (0x0B, 0x3E, 0x8E)
WHITE = (0xFF, 0xFF, 0xFF)
AMBER = (0xFF, 0xB3, 0x00)


def inside_rounded_square(x, y, margin=0.04, radius=0.2):
    lo, hi = margin, 1.0 - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_arrow(x, y):
    if 0.41 <= x <= 0.59 and 0.16 <= y <= 0.52:
        return True
    # Head: a triangle from (0.22, 0.47) and (0.78, 0.47) down to (0.5, 0.75).
    if y < 0.47 or y > 0.75:
        return False
    half_width = 0.28 * (0.75 - y) / 0.28
    return abs(x - 0.5) <= half_width


def inside_bar(x, y):
    return 0.22 <= x <= 0.78 and 0.79 <= y <= 0.86


def sample(x, y):
    """The colour and opacity of one point of the unit square."""
    if not inside_rounded_square(x, y):
        return (0, 0, 0, 0)
    if inside_arrow(x, y):
        return WHITE + (255,)
    if inside_bar(x, y):
        return AMBER + (255,)
    t = y
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM)) + (255,)


def render(size):
    """Rows of (r, g, b, a) pixels, top row first, straight (not premultiplied) alpha."""
    rows = []
    n = SUBSAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0
            for sy in range(n):
                for sx in range(n):
                    cr, cg, cb, ca = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(r / a), round(g / a), round(b / a), round(a / (n * n))))
        rows.append(row)
    return rows


def bitmap_entry(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4  # the AND mask: 1 bit a pixel, rows padded to 32 bits
    return header + pixels + bytes(mask_row * size)


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_entry(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(v for pixel in row for v in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + png_chunk(b"IDAT", zlib.compress(raw, 9))
            + png_chunk(b"IEND", b""))


def icon_file(sizes):
    images = []
    for size in sizes:
        rows = render(size)
        images.append((size, png_entry(rows) if size >= 256 else bitmap_entry(rows)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        dimension = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(data for _, data in images)


if __name__ == "__main__":
    target = pathlib.Path(__file__).with_name("vantrell.ico")
    target.write_bytes(icon_file(SIZES))
    print(f"wrote {target}")
