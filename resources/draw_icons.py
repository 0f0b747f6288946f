#!/usr/bin/env python3
"""Draws Tavrin's icons from one picture: a framed picture with a sun and two hills.

- tray-icon.png: the 44 x 44 monochrome template image of the tray (black on transparency); the
  shell recolours it for dark panels.
- icons/hicolor/<n>x<n>/apps/tavrin.png and icons/hicolor/scalable/apps/tavrin.svg: the
  application icon of the menus and the package, the same picture in white on a blue tile.

Usage: python3 draw_icons.py [OUTDIR]   (default: the folder of this script)
Standard library only; supersampling gives smooth edges, and the output is the same byte for byte
on every run.
"""
import os
import struct
import sys
import zlib

TRAY_SIZE = 44
APP_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
# The application tile's colours, top and bottom of a vertical gradient.
TILE_TOP = (0x3A, 0x86, 0xB4)
TILE_BOTTOM = (0x1F, 0x55, 0x80)

# The picture in tray units (a 44 x 44 square).
FRAME_OUTER = (5, 8, 39, 36, 6)  # x0, y0, x1, y1, corner radius
FRAME_INNER = (8, 11, 36, 33, 3.5)
SUN = (29, 17.5, 3.2)  # centre x, centre y, radius
HILLS = [(8, 33), (8, 30), (17, 20), (24, 27), (28, 23.5), (36, 30.5), (36, 33)]
# The application tile spans TILE_SPAN tray units around the picture's centre, so the picture
# takes about 60 % of the tile's width.
TILE_SPAN = 55.0
TILE_INSET = 0.04  # of the icon's size on each side
TILE_RADIUS = 0.2  # of the icon's size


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
    """Whether the point (x, y), in tray units, is on the picture."""
    # Frame: a rounded rectangle outline 3 units wide.
    outer = inside_rounded_rect(x, y, *FRAME_OUTER)
    inner = inside_rounded_rect(x, y, *FRAME_INNER)
    if outer and not inner:
        return True
    if not inner:
        return False
    sx, sy, sr = SUN
    if (x - sx) ** 2 + (y - sy) ** 2 <= sr * sr:
        return True
    # Hills, clipped to the frame's inside.
    return inside_polygon(x, y, HILLS)


def samples_per_pixel(size):
    return 8 if size <= 64 else 4


def draw_tray():
    ss = samples_per_pixel(TRAY_SIZE)
    rows = []
    for py in range(TRAY_SIZE):
        row = bytearray([0])  # filter: none
        for px in range(TRAY_SIZE):
            hits = 0
            for sy in range(ss):
                for sx in range(ss):
                    if covered(px + (sx + 0.5) / ss, py + (sy + 0.5) / ss):
                        hits += 1
            alpha = round(255 * hits / (ss * ss))
            row += bytes([0, 0, 0, alpha])
        rows.append(bytes(row))
    return b"".join(rows)


def tile_colour(v):
    """The tile's colour at height v (0 top, 1 bottom)."""
    return tuple(t + (b - t) * v for t, b in zip(TILE_TOP, TILE_BOTTOM))


def draw_app(size):
    ss = samples_per_pixel(size)
    n = ss * ss
    inset, radius = TILE_INSET * size, TILE_RADIUS * size
    unit = TILE_SPAN / size  # tray units per pixel
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            r = g = b = a = 0.0  # premultiplied sums
            for sy in range(ss):
                y = py + (sy + 0.5) / ss
                colour = tile_colour(y / size)
                for sx in range(ss):
                    x = px + (sx + 0.5) / ss
                    if not inside_rounded_rect(x, y, inset, inset, size - inset, size - inset,
                                               radius):
                        continue
                    a += 1
                    if covered(22 + (x - size / 2) * unit, 22 + (y - size / 2) * unit):
                        r, g, b = r + 255, g + 255, b + 255
                    else:
                        r, g, b = r + colour[0], g + colour[1], b + colour[2]
            if a == 0:
                row += bytes(4)
            else:
                row += bytes([round(r / a), round(g / a), round(b / a), round(255 * a / n)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def svg():
    """The application icon as a drawing: the tile and the picture, in tray units."""
    lo = 22 - TILE_SPAN / 2
    inset, radius = TILE_INSET * TILE_SPAN, TILE_RADIUS * TILE_SPAN

    def num(v):
        return f"{v:.3f}".rstrip("0").rstrip(".")

    def rounded(x0, y0, x1, y1, r):
        return (f"M{num(x0 + r)} {num(y0)}H{num(x1 - r)}A{num(r)} {num(r)} 0 0 1 {num(x1)} "
                f"{num(y0 + r)}V{num(y1 - r)}A{num(r)} {num(r)} 0 0 1 {num(x1 - r)} {num(y1)}"
                f"H{num(x0 + r)}A{num(r)} {num(r)} 0 0 1 {num(x0)} {num(y1 - r)}V{num(y0 + r)}"
                f"A{num(r)} {num(r)} 0 0 1 {num(x0 + r)} {num(y0)}Z")

    hex_colour = "#{:02X}{:02X}{:02X}".format
    ix0, iy0, ix1, iy1, ir = FRAME_INNER
    sx, sy, sr = SUN
    hills = " ".join(f"{num(x)},{num(y)}" for x, y in HILLS)
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" '
        f'viewBox="{num(lo)} {num(lo)} {num(TILE_SPAN)} {num(TILE_SPAN)}">\n'
        '  <defs>\n'
        '    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">\n'
        f'      <stop offset="0" stop-color="{hex_colour(*TILE_TOP)}"/>\n'
        f'      <stop offset="1" stop-color="{hex_colour(*TILE_BOTTOM)}"/>\n'
        '    </linearGradient>\n'
        f'    <clipPath id="inside"><path d="{rounded(*FRAME_INNER)}"/></clipPath>\n'
        '  </defs>\n'
        f'  <path fill="url(#tile)" d="{rounded(lo + inset, lo + inset, lo + TILE_SPAN - inset, lo + TILE_SPAN - inset, radius)}"/>\n'
        f'  <path fill="#FFFFFF" fill-rule="evenodd" d="{rounded(*FRAME_OUTER)} {rounded(ix0, iy0, ix1, iy1, ir)}"/>\n'
        f'  <circle fill="#FFFFFF" cx="{num(sx)}" cy="{num(sy)}" r="{num(sr)}"/>\n'
        f'  <polygon fill="#FFFFFF" clip-path="url(#inside)" points="{hills}"/>\n'
        '</svg>\n')


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    write(os.path.join(out, "tray-icon.png"), png(TRAY_SIZE, draw_tray()))
    hicolor = os.path.join(out, "icons", "hicolor")
    for size in APP_SIZES:
        write(os.path.join(hicolor, f"{size}x{size}", "apps", "tavrin.png"), png(size, draw_app(size)))
    write(os.path.join(hicolor, "scalable", "apps", "tavrin.svg"), svg().encode())
