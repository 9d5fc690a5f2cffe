#!/usr/bin/env python3
"""Reads an X window dump (xwd) of a true-colour screen, writes it as PNG and prints the colours
of the points asked for.

    xwd_png.py <in.xwd> <out.png> [x,y ...]

Each point prints "x,y r g b" (decimal). Exit status 1, with a message, on a dump it cannot read.
"""
import struct
import sys
import zlib

HEADER_FIELDS = 25


class XwdError(Exception):
    pass


def read_xwd(data):
    if len(data) < HEADER_FIELDS * 4:
        raise XwdError("shorter than an xwd header")
    fields = struct.unpack(">%dI" % HEADER_FIELDS, data[: HEADER_FIELDS * 4])
    (header_size, version, pixmap_format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order,
     _pad, bits_per_pixel, bytes_per_line, _visual_class, red_mask, green_mask, blue_mask, _bits_rgb,
     _entries, ncolors) = fields[:20]
    if version != 7:
        raise XwdError("xwd version %d, not 7" % version)
    if pixmap_format != 2:  # ZPixmap
        raise XwdError("pixmap format %d, not ZPixmap" % pixmap_format)
    if bits_per_pixel not in (24, 32):
        raise XwdError("%d bits a pixel, not a true-colour dump" % bits_per_pixel)
    if width == 0 or height == 0 or width > 65535 or height > 65535:
        raise XwdError("size %dx%d" % (width, height))
    if bytes_per_line < width * bits_per_pixel // 8:
        raise XwdError("lines of %d bytes cannot hold %d pixels" % (bytes_per_line, width))
    start = header_size + ncolors * 12
    if header_size < HEADER_FIELDS * 4 or len(data) < start + bytes_per_line * height:
        raise XwdError("the image is cut short")
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"
    masks = [(m, (m & -m).bit_length() - 1) for m in (red_mask, green_mask, blue_mask)]
    if any(m == 0 for m, _ in masks):
        raise XwdError("no colour masks")
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line: start + y * bytes_per_line + width * step]
        row = bytearray(width * 3)
        for x in range(width):
            value = int.from_bytes(line[x * step: x * step + step], order)
            for c, (mask, shift) in enumerate(masks):
                row[x * 3 + c] = ((value & mask) >> shift) * 255 // (mask >> shift)
        rows.append(bytes(row))
    return width, height, rows


def png(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: xwd_png.py <in.xwd> <out.png> [x,y ...]\n")
        return 2
    try:
        with open(argv[1], "rb") as f:
            width, height, rows = read_xwd(f.read())
    except (OSError, XwdError) as e:
        sys.stderr.write("xwd_png.py: %s: %s\n" % (argv[1], e))
        return 1
    with open(argv[2] + ".part", "wb") as f:
        f.write(png(width, height, rows))
    import os
    os.replace(argv[2] + ".part", argv[2])
    for point in argv[3:]:
        x, y = (int(v) for v in point.split(","))
        if not (0 <= x < width and 0 <= y < height):
            print("%d,%d outside" % (x, y))
            continue
        r, g, b = rows[y][x * 3: x * 3 + 3]
        print("%d,%d %d %d %d" % (x, y, r, g, b))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
