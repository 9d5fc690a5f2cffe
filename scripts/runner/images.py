"""X window dumps (xwd's ZPixmap, 24 or 32 bits a pixel, as Xvfb gives them) as PNG files."""

import struct
import zlib

_FIELDS = 25


class DumpError(Exception):
    pass


def _header(data):
    if len(data) < _FIELDS * 4:
        raise DumpError("shorter than an xwd header")
    f = struct.unpack(">%dI" % _FIELDS, data[:_FIELDS * 4])
    header, version, form, width, height = f[0], f[1], f[2], f[4], f[5]
    order, bpp, stride, masks, colours = f[7], f[11], f[12], f[14:17], f[19]
    if version != 7 or form != 2 or bpp not in (24, 32):
        raise DumpError("not a true-colour ZPixmap dump")
    if not 0 < width <= 65535 or not 0 < height <= 65535 or stride < width * bpp // 8 or any(m == 0 for m in masks):
        raise DumpError("size %dx%d, lines of %d bytes" % (width, height, stride))
    start, step = header + colours * 12, bpp // 8
    if header < _FIELDS * 4 or len(data) < start + stride * height:
        raise DumpError("the image is cut short")
    byteorder = "little" if order == 0 else "big"
    shifts = [((m & -m).bit_length() - 1, m) for m in masks]
    return width, height, start, stride, step, byteorder, shifts


def _pixel(data, start, stride, step, byteorder, shifts, x, y):
    at = start + y * stride + x * step
    pixel = int.from_bytes(data[at:at + step], byteorder)
    return tuple(((pixel & mask) >> shift) * 255 // (mask >> shift) for shift, mask in shifts)


def read_xwd(data):
    """(width, height, rows of RGB bytes) of a dump."""
    width, height, start, stride, step, byteorder, shifts = _header(data)
    rows = []
    # Xvfb's true-colour screens: a byte a channel, blue first.
    plain = step == 4 and byteorder == "little" and [s for s, _ in shifts] == [16, 8, 0] and all(
        m >> s == 255 for s, m in shifts)
    if plain:
        for y in range(height):
            line = data[start + y * stride:start + y * stride + width * 4]
            row = bytearray(width * 3)
            row[0::3] = line[2::4]
            row[1::3] = line[1::4]
            row[2::3] = line[0::4]
            rows.append(bytes(row))
        return width, height, rows
    for y in range(height):
        line = data[start + y * stride:start + y * stride + width * step]
        row = bytearray(width * 3)
        for x in range(width):
            pixel = int.from_bytes(line[x * step:(x + 1) * step], byteorder)
            for c, (shift, mask) in enumerate(shifts):
                row[x * 3 + c] = ((pixel & mask) >> shift) * 255 // (mask >> shift)
        rows.append(bytes(row))
    return width, height, rows


def png(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def colours_at(data, points):
    """The colour of each point of a dump, None outside it."""
    width, height, start, stride, step, byteorder, shifts = _header(data)
    return [_pixel(data, start, stride, step, byteorder, shifts, x, y) if 0 <= x < width and 0 <= y < height else None
            for x, y in points]
