#!/usr/bin/env python3
"""Draws public/favicon.png: a rounded dark square with a light "K" mark.

64 x 64, 8-bit RGBA, only the IHDR, IDAT and IEND chunks. Run it again only
to change the art; the PNG itself is kept in the repository.
"""
import math
import struct
import zlib
from pathlib import Path

SIZE = 64
SS = 4  # samples per pixel side, for smooth edges
BG = (22, 26, 36)
FG = (232, 236, 245)
RADIUS = 14


def in_rounded_square(x, y):
    cx = min(max(x, RADIUS), SIZE - RADIUS)
    cy = min(max(y, RADIUS), SIZE - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


STROKES = [  # the "K": a stem and two arms, in pixel coordinates
    (22, 16, 22, 48),
    (43, 16, 25, 33),
    (28, 31, 44, 48),
]
HALF_WIDTH = 3.6


def in_mark(x, y):
    return any(dist_to_segment(x, y, *s) <= HALF_WIDTH for s in STROKES)


def pixel(px, py):
    shape = mark = 0
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if in_rounded_square(x, y):
                shape += 1
                if in_mark(x, y):
                    mark += 1
    n = SS * SS
    if shape == 0:
        return (0, 0, 0, 0)
    k = mark / shape
    rgb = tuple(round(b + (f - b) * k) for b, f in zip(BG, FG))
    return rgb + (round(255 * shape / n),)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    raw = bytearray()
    for y in range(SIZE):
        raw.append(0)  # filter: none
        for x in range(SIZE):
            raw.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    out = Path(__file__).resolve().parent.parent / "public" / "favicon.png"
    out.write_bytes(png)


if __name__ == "__main__":
    main()
