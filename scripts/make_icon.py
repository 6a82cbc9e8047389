#!/usr/bin/env python3
"""Draws the program's icon: a rounded teal square with a white prompt chevron
and an amber cursor bar. Pure Python (zlib only), so the picture can be made
again anywhere with the same bytes.

usage: make_icon.py OUTPUT.png [SIZE]
"""
import math
import struct
import sys
import zlib

SAMPLES = 4  # per axis, for smooth edges


def rounded_rect_distance(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    inside = min(max(dx, dy), 0.0)
    return outside + inside - r


def capsule_distance(x, y, ax, ay, bx, by, radius):
    px, py = x - ax, y - ay
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - vx * t, py - vy * t) - radius


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


TOP = (0x23, 0x7A, 0x8F)
BOTTOM = (0x0D, 0x35, 0x48)
WHITE = (0xF4, 0xF7, 0xF8)
AMBER = (0xF5, 0xB7, 0x4A)


def shade(x, y):
    """Colour and coverage at one point of the 256-unit design."""
    if rounded_rect_distance(x, y, 10, 10, 246, 246, 54) > 0:
        return (0, 0, 0), 0.0
    colour = mix(TOP, BOTTOM, (x * 0.35 + y) / (256 * 1.35))
    chevron = min(capsule_distance(x, y, 72, 82, 126, 128, 13),
                  capsule_distance(x, y, 126, 128, 72, 174, 13))
    if chevron <= 0:
        colour = WHITE
    elif capsule_distance(x, y, 142, 174, 190, 174, 13) <= 0:
        colour = AMBER
    return colour, 1.0


def render(size):
    rows = []
    scale = 256.0 / size
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            cover = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    colour, a = shade(x, y)
                    cover += a
                    for i in range(3):
                        acc[i] += colour[i] * a
            n = SAMPLES * SAMPLES
            if cover > 0:
                pixel = [round(acc[i] / cover) for i in range(3)]
            else:
                pixel = [0, 0, 0]
            row += bytes(pixel) + bytes([round(255 * cover / n)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, data):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(data, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    with open(out, "wb") as f:
        f.write(png(size, render(size)))


main()
