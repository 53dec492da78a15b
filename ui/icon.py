#!/usr/bin/env python3
"""Draws ui/icon.png: a white downward triangle above a short white bar on a
soft-cornered square filled with the page's violet-to-blue gradient.

Standard library only, so the icon can be drawn again on any machine:
    python3 ui/icon.py [OUT.png]
Shapes are sampled 4 x 4 times per pixel for smooth edges.
"""
import math
import os
import struct
import sys
import zlib

N = 128
SUB = 4
G1 = (0x4F, 0x46, 0xE5)
G2 = (0x7C, 0x3A, 0xED)
G3 = (0x06, 0xB6, 0xD4)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def gradient(x, y):
    # CSS linear-gradient(135deg, g1, g2 55%, g3) over a square.
    length = N * (abs(math.sin(math.radians(135))) + abs(math.cos(math.radians(135))))
    t = 0.5 + ((x - N / 2) * math.sin(math.radians(135)) - (y - N / 2) * math.cos(math.radians(135))) / length
    t = min(max(t, 0.0), 1.0)
    if t <= 0.55:
        a, b, f = G1, G2, t / 0.55
    else:
        a, b, f = G2, G3, (t - 0.55) / 0.45
    return tuple(a[i] + (b[i] - a[i]) * f for i in range(3))


TRIANGLE = ((38.0, 40.0), (90.0, 40.0), (64.0, 74.0))
BAR = (40.0, 84.0, 88.0, 94.0, 5.0)
SQUARE = (4.0, 4.0, 124.0, 124.0, 28.0)


def pixel(px, py):
    square = white = 0
    for sy in range(SUB):
        for sx in range(SUB):
            x = px + (sx + 0.5) / SUB
            y = py + (sy + 0.5) / SUB
            if not in_round_rect(x, y, *SQUARE):
                continue
            square += 1
            if in_triangle(x, y, *TRIANGLE) or in_round_rect(x, y, *BAR):
                white += 1
    total = SUB * SUB
    if square == 0:
        return (0, 0, 0, 0)
    base = gradient(px + 0.5, py + 0.5)
    w = white / square
    rgb = tuple(round(base[i] * (1 - w) + 255 * w) for i in range(3))
    return rgb + (round(255 * square / total),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
    rows = [[pixel(x, y) for x in range(N)] for y in range(N)]
    with open(out, "wb") as f:
        f.write(png(N, N, rows))


if __name__ == "__main__":
    main()
