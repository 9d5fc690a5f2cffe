#!/usr/bin/env python3
"""Reads an X window dump (xwd) of a true-colour screen, writes it as PNG and prints the colours
of the points asked for.

    xwd_png.py <in.xwd> <out.png> [x,y ...]

Each point prints "x,y r g b" (decimal). Exit status 1, with a message, on a dump it cannot read.
The dump is read by the run script's own reader (scripts/runner/images.py).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts",
                                "runner"))
import images  # noqa: E402


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: xwd_png.py <in.xwd> <out.png> [x,y ...]\n")
        return 2
    try:
        with open(argv[1], "rb") as f:
            width, height, rows = images.read_xwd(f.read())
    except (OSError, images.DumpError) as e:
        sys.stderr.write("xwd_png.py: %s: %s\n" % (argv[1], e))
        return 1
    with open(argv[2] + ".part", "wb") as f:
        f.write(images.png(width, height, rows))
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
