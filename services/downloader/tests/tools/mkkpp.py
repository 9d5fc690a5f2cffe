#!/usr/bin/env python3
"""Makes a KPP2 patch plan and its patch streams from two folder trees, for the copy-stage tests.

  mkkpp.py V1 V2 OUT [--block N] [--locales en,fr]

Every file of a tree below a top folder named after a locale belongs to that locale only. Each
block of N bytes of a V2 file becomes a local copy when a V1 file holds it, a target copy when an
earlier block of V2 written by a local or stream copy holds it, and a stream copy otherwise (the
main stream, or the stream of the file's locale). Writes OUT/plan.kpp, OUT/main.kps and
OUT/<locale>.kps through the plan library's own encoder, and prints the number of each kind of
copy as JSON.
"""
import argparse
import json
import os
import sys
import zlib

sys.path.insert(0, os.environ.get("PATCHPLAN_TOOLS_DIR", ""))
import kpp2  # noqa: E402


def tree(root):
    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            with open(os.path.join(folder, name), "rb") as f:
                files.append((path, f.read()))
    return sorted(files)


def locale_of(path, locales):
    top = path.split("/", 1)[0]
    return locales.index(top) if "/" in path and top in locales else None


def side(files, locales):
    folders = [[0, ""]]
    index = {"": 0}
    entries = []
    for path, data in files:
        components = path.split("/")
        parent = ""
        for component in components[:-1]:
            at = parent + "/" + component if parent else component
            if at not in index:
                index[at] = len(folders)
                folders.append([index[parent], component])
            parent = at
        loc = locale_of(path, locales)
        entries.append({"folder": index[parent], "name": components[-1], "size": len(data), "time": 0,
                        "hash": (zlib.crc32(data) & 0xFFFFFFFF).to_bytes(4, "big").hex(),
                        "locales": [] if loc is None else [loc]})
    return folders, entries


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("v1")
    parser.add_argument("v2")
    parser.add_argument("out")
    parser.add_argument("--block", type=int, default=64)
    parser.add_argument("--locales", default="")
    args = parser.parse_args(argv[1:])
    locales = [l for l in args.locales.split(",") if l]
    v1, v2 = tree(args.v1), tree(args.v2)
    streams = [bytearray() for _ in range(len(locales) + 1)]
    local, stream, target = [], [], []
    written = {}  # block -> (target index, offset) written by a local or stream copy

    for t, (path, data) in enumerate(v2):
        loc = locale_of(path, locales)

        # A read from a file is usable only when the file is there whenever this one is.
        def usable(other):
            return locale_of(other, locales) in (None, loc)

        for offset in range(0, len(data), args.block):
            block = bytes(data[offset:offset + args.block])
            found = None
            for s, (source, old) in enumerate(v1):
                at = old.find(block) if usable(source) else -1
                if at >= 0:
                    found = (s, at)
                    break
            if found:
                local.append([found[0] << 2 | 0, found[1], len(block), t << 2 | 2, offset])
                written.setdefault(block, (t, offset))
                continue
            earlier = written.get(block)
            if earlier and usable(v2[earlier[0]][0]):
                target.append([earlier[0] << 2 | 2, earlier[1], len(block), t << 2 | 2, offset])
                continue
            number = 0 if loc is None else loc + 1
            stream.append([number << 2 | 1, len(streams[number]), len(block), t << 2 | 2, offset])
            streams[number] += block
            written.setdefault(block, (t, offset))

    source_folders, source_files = side(v1, locales)
    target_folders, target_files = side(v2, locales)
    names = ["main.kps"] + ["%s.kps" % l for l in locales]
    d = {"version": 1, "flags": 0, "headerVersion": 1, "sourceHashKind": 3, "targetHashKind": 3,
         "fromVersion": "1.0", "toVersion": "2.0",
         "sectionVersions": {"locale": 1, "folder": 1, "files": 1, "streams": 1, "copy": 2},
         "sourceLocales": locales, "targetLocales": locales,
         "sourceFolders": source_folders, "targetFolders": target_folders,
         "sourceFiles": source_files, "targetFiles": target_files,
         "streamFiles": [[n, len(s)] for n, s in zip(names, streams)],
         "localCopy": local, "streamCopy": stream, "targetCopy": target}
    with open(os.path.join(args.out, "plan.kpp"), "wb") as f:
        f.write(kpp2.encode(d))
    for name, data in zip(names, streams):
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(bytes(data))
    print(json.dumps({"local": len(local), "stream": len(stream), "target": len(target)}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
