"""Small media files for the ingestion tests, made with the standard library and ffmpeg."""

import os
import struct
import subprocess
import zlib


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(path, width, height, colour=(255, 0, 0), grey=False):
    """A PNG of one colour (RGB, or 8-bit grey when `grey`), written row by row so that very
    large pictures cost little memory here."""
    channels = 1 if grey else 3
    pixel = bytes([colour[0]]) if grey else bytes(colour)
    row = b"\x00" + pixel * width
    comp = zlib.compressobj(1)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8,
                                            0 if grey else 2, 0, 0, 0)))
        parts = []
        block = row * max(1, min(height, (1 << 22) // len(row)))
        rows_per_block = len(block) // len(row)
        left = height
        while left > 0:
            n = min(left, rows_per_block)
            parts.append(comp.compress(block[: n * len(row)]))
            left -= n
        parts.append(comp.flush())
        f.write(_chunk(b"IDAT", b"".join(parts)))
        f.write(_chunk(b"IEND", b""))
    del channels


def gif_canvas(path, width, height):
    """A tiny GIF whose logical screen is `width` x `height` but whose only image is one pixel:
    decoding it means allocating the whole screen."""
    data = b"GIF89a" + struct.pack("<HH", width, height) + b"\x80\x00\x00"
    data += b"\xff\x00\x00\x00\x00\xff"                       # two colours
    data += b"\x2c" + struct.pack("<HHHH", 0, 0, 1, 1) + b"\x00"    # one 1 x 1 image
    data += b"\x02\x02\x44\x01\x00"                             # its LZW data
    data += b"\x3b"
    with open(path, "wb") as f:
        f.write(data)


def svg(path, width=24, height=24, fill="#ff0000"):
    with open(path, "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}">'
                f'<rect width="{width}" height="{height}" fill="{fill}"/></svg>\n')


def pdf(path, width=612, height=792, pages=None, title=None):
    """A PDF with a red square on its one page, or with `pages` (a list of texts, one page each)
    written in Helvetica; `title` goes into its document information."""
    if pages is None:
        contents = [b"0.9 0.1 0.1 rg 72 72 200 200 re f"]
    else:
        contents = []
        for text in pages:
            escaped = text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
            contents.append(b"BT /F1 14 Tf 72 720 Td (%s) Tj ET" % escaped.encode("latin-1"))
    n = len(contents)
    # Objects: 1 catalog, 2 pages, 3 font, 4 information, then a page and its content for each.
    kids = b" ".join(b"%d 0 R" % (5 + 2 * i) for i in range(n))
    info = b"<< >>"
    if title is not None:
        info = b"<< /Title <FEFF%s> >>" % title.encode("utf-16-be").hex().upper().encode()
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, n),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        info,
    ]
    for i, content in enumerate(contents):
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
                    b"/Resources << /Font << /F1 3 0 R >> >> >>" % (width, height, 6 + 2 * i))
        objs.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    out = b"%PDF-1.4\n"
    offsets = []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % off for off in offsets)
    out += (b"trailer\n<< /Size %d /Root 1 0 R /Info 4 0 R >>\nstartxref\n%d\n%%%%EOF\n"
            % (len(objs) + 1, xref))
    with open(path, "wb") as f:
        f.write(out)


def video(path, width=320, height=240, seconds=2, rate=10):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=size={width}x{height}:rate={rate}", "-t", str(seconds),
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", path], check=True)


def jpeg_size(path):
    """(width, height) of a baseline or progressive JPEG, from its SOF marker."""
    with open(path, "rb") as f:
        data = f.read()
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            i += 1
            continue
        marker = data[i + 1]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        i += 2 + length
    raise ValueError(f"{path}: no SOF marker")


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def drop(inbox, name, make):
    """Creates a file elsewhere and renames it into the inbox, so the watcher sees it whole."""
    staging = os.path.join(os.path.dirname(inbox), ".staging")
    os.makedirs(staging, exist_ok=True)
    tmp = os.path.join(staging, name)
    make(tmp)
    os.rename(tmp, os.path.join(inbox, name))
