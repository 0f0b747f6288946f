#!/usr/bin/env python3
"""Draws the tray icon: a 44 x 44 monochrome template image (black on transparency) showing a
framed picture with a sun and two hills. The shell recolours it for dark panels.

Usage: python3 draw_tray_icon.py [out.png]   (default: tray-icon.png beside this script)
Standard library only; 8x supersampling gives smooth edges.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 44
SS = 8  # samples per pixel along each axis


def inside_rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def covered(x, y):
    # Frame: a rounded rectangle outline 3 px wide.
    outer = inside_rounded_rect(x, y, 5, 8, 39, 36, 6)
    inner = inside_rounded_rect(x, y, 8, 11, 36, 33, 3.5)
    if outer and not inner:
        return True
    if not inner:
        return False
    # Sun.
    if (x - 29) ** 2 + (y - 17.5) ** 2 <= 3.2 ** 2:
        return True
    # Hills, clipped to the frame's inside.
    hills = [(8, 33), (8, 30), (17, 20), (24, 27), (28, 23.5), (36, 30.5), (36, 33)]
    return inside_polygon(x, y, hills)


def draw():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            hits = 0
            for sy in range(SS):
                for sx in range(SS):
                    if covered(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS):
                        hits += 1
            alpha = round(255 * hits / (SS * SS))
            row += bytes([0, 0, 0, alpha])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "tray-icon.png")
    with open(out, "wb") as f:
        f.write(png(draw()))
