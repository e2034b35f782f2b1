#!/usr/bin/env python3
"""Draws the program icon and writes it as a Windows .ico file.

usage: mkicon.py OUT.ico

The icon is drawn here rather than kept as a binary: a rounded blue square
with the USB trident in white, one 256 x 256 image of 32-bit colour stored
as PNG data (which ICO files may hold since Windows Vista); Windows scales
it for the smaller sizes.
"""
import math
import struct
import sys
import zlib

SIZES = (256,)
BLUE = (0x1F, 0x5F, 0xA8)
WHITE = (0xFF, 0xFF, 0xFF)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def in_triangle(px, py, a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])

    d1, d2, d3 = side((px, py), a, b), side((px, py), b, c), side((px, py), c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def background(x, y):
    """Inside the rounded square; coordinates in [0, 1]."""
    r, m = 0.18, 0.03
    cx = min(max(x, m + r), 1 - m - r)
    cy = min(max(y, m + r), 1 - m - r)
    return math.hypot(x - cx, y - cy) <= r


def trident(x, y):
    """The USB symbol: a stem with an arrow head, a round foot, and two arms
    ending in a circle and a square."""
    w = 0.035
    if seg_dist(x, y, 0.5, 0.24, 0.5, 0.74) <= w:
        return True
    if in_triangle(x, y, (0.5, 0.12), (0.42, 0.26), (0.58, 0.26)):
        return True
    if math.hypot(x - 0.5, y - 0.8) <= 0.075:
        return True
    # Left arm to a circle, right arm to a square.
    if seg_dist(x, y, 0.5, 0.62, 0.3, 0.5) <= w or seg_dist(x, y, 0.3, 0.5, 0.3, 0.4) <= w:
        return True
    if math.hypot(x - 0.3, y - 0.36) <= 0.055:
        return True
    if seg_dist(x, y, 0.5, 0.55, 0.7, 0.45) <= w or seg_dist(x, y, 0.7, 0.45, 0.7, 0.36) <= w:
        return True
    return abs(x - 0.7) <= 0.05 and abs(y - 0.31) <= 0.05


def render(size):
    ss = 4 if size <= 64 else 2
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            bg = fg = 0
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    if background(x, y):
                        bg += 1
                        fg += trident(x, y)
            n = ss * ss
            alpha = bg / n
            mix = fg / bg if bg else 0.0
            rgb = [round(b + (w - b) * mix) for b, w in zip(BLUE, WHITE)]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: mkicon.py OUT.ico")
    data = ico([(s, render(s)) for s in SIZES])
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
