#!/usr/bin/env python3
"""An independent KPP2 encoder and decoder for the patch-plan tests.

  kpp2.py pack N...            the packed form of each number, in hex, one a line
  kpp2.py batch DIR COUNT SEED random plan descriptions DIR/i.json, their files
                               DIR/i.kpp and what a reader must make of them, DIR/i.content.json
  kpp2.py check DIR COUNT      compares DIR/i.ours.json (a reader's dump of DIR/i.kpp) and the
                               content python reads from DIR/i.back.kpp with DIR/i.content.json;
                               prints every difference, field by field
  kpp2.py read FILE            the content of a plan file as JSON

A description is what the file holds (folders as parent and name, files by folder, section
versions, copy operations with their sixth number in section versions 0 and 1); the content
is what a reader builds from it (paths, time stamps times 1000, hashes in hex).
"""
import json
import random
import struct
import sys

DIGEST = [16, 20, 32, 4, 8]
MASK64 = (1 << 64) - 1


def pack(n):
    if n < 0 or n > MASK64:
        raise ValueError(n)
    if n <= 126:
        return bytes([n])
    if n <= 16382:
        return bytes([0x80 | n >> 8, n & 0xFF])
    if n <= 536870910:
        return bytes([0xC0 | n >> 24]) + (n & 0xFFFFFF).to_bytes(3, "little")
    if n <= 17592186044414:
        return bytes([0xE0 | n >> 40]) + (n & (1 << 40) - 1).to_bytes(5, "little")
    if n <= 576460752303423486:
        return bytes([0xF0 | n >> 56]) + (n & (1 << 56) - 1).to_bytes(7, "little")
    return b"\xff" + n.to_bytes(8, "little")


def pack_string(s):
    b = s.encode("utf-8")
    return pack(len(b)) + b


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("ends early")
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def number(self):
        first = self.take(1)[0]
        for top, follow, mask in ((0x80, 0, 0x7F), (0xC0, 1, 0x3F), (0xE0, 3, 0x1F), (0xF0, 5, 0x0F),
                                  (0xF8, 7, 0x07)):
            if first < top:
                low = int.from_bytes(self.take(follow), "little")
                return (first & mask) << (8 * follow) | low
        if first == 0xFF:
            return int.from_bytes(self.take(8), "little")
        raise ValueError("bad first byte %#x" % first)

    def string(self):
        return self.take(self.number()).decode("utf-8")


def join(parent, name):
    if name.startswith("/"):
        return name
    if parent == "" or parent.endswith("/"):
        return parent + name
    return parent + "/" + name


def signed64(n):
    n &= MASK64
    return n - (1 << 64) if n >> 63 else n


def encode(d):
    v = d["sectionVersions"]
    out = bytearray(b"KPP2")
    out += struct.pack("<HH", d["version"], d["flags"])
    out += pack(d["headerVersion"]) + pack(d["sourceHashKind"]) + pack(d["targetHashKind"])
    out += pack_string(d["fromVersion"]) + pack_string(d["toVersion"])
    for side in ("source", "target"):
        locales = d[side + "Locales"]
        out += pack(v["locale"]) + pack(len(locales)) + b"".join(pack_string(l) for l in locales)
    for side in ("source", "target"):
        folders = d[side + "Folders"]
        out += pack(v["folder"]) + pack(len(folders))
        for parent, name in folders:
            out += pack(parent) + pack_string(name)
    for side in ("source", "target"):
        files = d[side + "Files"]
        out += pack(v["files"]) + pack(len(files))
        for f in files:
            digest = bytes.fromhex(f["hash"])
            assert len(digest) == DIGEST[d[side + "HashKind"]]
            out += pack(f["folder"]) + pack_string(f["name"]) + pack(f["size"]) + pack(f["time"]) + digest
            out += pack(len(f["locales"])) + b"".join(pack(l) for l in f["locales"])
    out += pack(v["streams"]) + pack(len(d["streamFiles"]))
    for name, value in d["streamFiles"]:
        out += pack_string(name) + pack(value)
    for key in ("localCopy", "streamCopy", "targetCopy"):
        ops = d[key]
        out += pack(v["copy"]) + pack(len(ops))
        for op in ops:
            assert len(op) == (5 if v["copy"] >= 2 else 6)
            out += b"".join(pack(n) for n in op)
    return bytes(out)


def content(d):
    c = {k: d[k] for k in ("version", "flags", "sourceHashKind", "targetHashKind", "fromVersion", "toVersion",
                           "sourceLocales", "targetLocales")}
    c["streamFiles"] = [list(s) for s in d["streamFiles"]]
    for side in ("source", "target"):
        paths = []
        for parent, name in d[side + "Folders"]:
            paths.append(name if parent == 0 else join(paths[parent], name))
        c[side + "Folders"] = paths
        c[side + "Files"] = [{"path": f["name"] if f["folder"] == 0 else join(paths[f["folder"]], f["name"]),
                              "size": f["size"], "timestamp": signed64(f["time"] * 1000), "hash": f["hash"],
                              "locales": [l & 0xFFFFFFFF for l in f["locales"]]} for f in d[side + "Files"]]
    for key in ("localCopy", "streamCopy", "targetCopy"):
        c[key] = [[op[0] & 0xFFFFFFFF, op[1], op[2], op[3] & 0xFFFFFFFF, op[4]] for op in d[key]]
    return c


def decode(data):
    r = Reader(data)
    if r.take(4) != b"KPP2":
        raise ValueError("signature")
    version, flags = struct.unpack("<HH", r.take(4))
    if r.number() >= 3:
        raise ValueError("header version")
    c = {"version": version, "flags": flags, "sourceHashKind": r.number() & 0xFF, "targetHashKind": r.number() & 0xFF,
         "fromVersion": r.string(), "toVersion": r.string()}
    for side in ("source", "target"):
        if r.number() >= 2:
            raise ValueError("locale version")
        c[side + "Locales"] = [r.string() for _ in range(r.number())]
    for side in ("source", "target"):
        if r.number() >= 2:
            raise ValueError("folder version")
        paths = []
        for i in range(r.number()):
            parent, name = r.number(), r.string()
            paths.append(name if parent == 0 else join(paths[parent], name))
        c[side + "Folders"] = paths
    for side in ("source", "target"):
        if r.number() >= 2:
            raise ValueError("files version")
        kind = c[side + "HashKind"]
        files = []
        for _ in range(r.number()):
            folder, name, size, time = r.number(), r.string(), r.number(), r.number()
            digest = r.take(DIGEST[kind]).hex()
            locales = [r.number() & 0xFFFFFFFF for _ in range(r.number())]
            files.append({"path": name if folder == 0 else join(c[side + "Folders"][folder], name), "size": size,
                          "timestamp": signed64(time * 1000), "hash": digest, "locales": locales})
        c[side + "Files"] = files
    if r.number() >= 2:
        raise ValueError("stream files version")
    c["streamFiles"] = [[r.string(), r.number()] for _ in range(r.number())]
    for key in ("localCopy", "streamCopy", "targetCopy"):
        version = r.number()
        if version >= 3:
            raise ValueError("copy version")
        ops = []
        for _ in range(r.number()):
            op = [r.number() for _ in range(5 if version >= 2 else 6)][:5]
            ops.append([op[0] & 0xFFFFFFFF, op[1], op[2], op[3] & 0xFFFFFFFF, op[4]])
        c[key] = ops
    if r.at != len(data):
        raise ValueError("%d bytes after the plan" % (len(data) - r.at))
    return c


def some_number(rnd, top=(1 << 62)):
    width = rnd.choice([7, 8, 14, 16, 29, 30, 44, 45, 59, 60, 62])
    return min(rnd.randrange(1 << width), top)


def some_name(rnd):
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-."
    while True:
        name = "".join(rnd.choice(letters) for _ in range(rnd.randint(1, 12)))
        if name not in (".", ".."):
            return name


def random_description(rnd):
    flags = rnd.randrange(1 << 16)
    if rnd.random() < 0.4:
        flags |= 0x0002
    d = {"version": rnd.choice([0, 1, 2, 7, 0x1234, 0xFFFF, rnd.randrange(1 << 16)]), "flags": flags,
         "headerVersion": rnd.randint(0, 2), "sourceHashKind": rnd.randint(0, 4), "targetHashKind": rnd.randint(0, 4),
         "fromVersion": some_name(rnd), "toVersion": some_name(rnd),
         "sectionVersions": {"locale": rnd.randint(0, 1), "folder": rnd.randint(0, 1), "files": rnd.randint(0, 1),
                             "streams": rnd.randint(0, 1), "copy": rnd.randint(0, 2)}}
    for side in ("source", "target"):
        d[side + "Locales"] = [some_name(rnd) for _ in range(rnd.randint(0, 4))]
        if rnd.random() < 0.1:
            # No folders: only an empty files section can be written back.
            d[side + "Folders"], d[side + "Files"] = [], []
            continue
        folders = [[0, ""]]
        for i in range(1, rnd.randint(1, 8)):
            folders.append([rnd.randrange(i), some_name(rnd)])
        d[side + "Folders"] = folders
        d[side + "Files"] = [{"folder": rnd.randrange(len(folders)), "name": some_name(rnd),
                              "size": some_number(rnd), "time": rnd.choice([0, 1234, rnd.randrange(1 << 44)]),
                              "hash": bytes(rnd.randrange(256) for _ in range(DIGEST[d[side + "HashKind"]])).hex(),
                              "locales": [rnd.randrange(8) for _ in range(rnd.choice([0, 0, 1, 3]))]}
                             for _ in range(rnd.randint(0, 10))]
    d["streamFiles"] = [[some_name(rnd), some_number(rnd, MASK64)] for _ in range(rnd.randint(0, 4))]
    sources, targets = len(d["sourceFiles"]), len(d["targetFiles"])
    streams = len(d["targetLocales"]) + 1

    def operation(source_kind, source_count, buffers):
        def side(kind, count):
            if buffers and rnd.random() < 0.3:
                return rnd.randrange(2) << 2 | 3
            return rnd.randrange(count) << 2 | kind
        size = some_number(rnd)
        op = [side(source_kind, source_count), some_number(rnd), size, side(2, targets), some_number(rnd)]
        if d["sectionVersions"]["copy"] < 2:
            op.append(some_number(rnd, MASK64))
        return op

    in_place = bool(d["flags"] & 0x0002)
    d["localCopy"] = [operation(0, sources, in_place) for _ in range(rnd.randint(0, 12))] if sources and targets else []
    d["streamCopy"] = [operation(1, streams, False) for _ in range(rnd.randint(0, 12))] if targets else []
    d["targetCopy"] = [operation(2, targets, False) for _ in range(rnd.randint(0, 12))] if targets else []
    return d


def differences(expected, actual, where=""):
    if isinstance(expected, dict) and isinstance(actual, dict):
        out = []
        for key in sorted(set(expected) | set(actual)):
            if key not in actual or key not in expected:
                out.append("%s.%s: present on one side only" % (where, key))
            else:
                out += differences(expected[key], actual[key], where + "." + key)
        return out
    if isinstance(expected, list) and isinstance(actual, list):
        if len(expected) != len(actual):
            return ["%s: %d elements, not %d" % (where, len(actual), len(expected))]
        out = []
        for i, (e, a) in enumerate(zip(expected, actual)):
            out += differences(e, a, "%s[%d]" % (where, i))
        return out
    return [] if expected == actual else ["%s: %r, not %r" % (where, actual, expected)]


def main(argv):
    command = argv[1]
    if command == "pack":
        for n in argv[2:]:
            print(pack(int(n)).hex())
    elif command == "batch":
        folder, count, seed = argv[2], int(argv[3]), int(argv[4])
        rnd = random.Random(seed)
        for i in range(count):
            d = random_description(rnd)
            with open("%s/%d.json" % (folder, i), "w") as f:
                json.dump(d, f)
            with open("%s/%d.kpp" % (folder, i), "wb") as f:
                f.write(encode(d))
            assert decode(encode(d)) == content(d)
            with open("%s/%d.content.json" % (folder, i), "w") as f:
                json.dump(content(d), f)
    elif command == "check":
        folder, count = argv[2], int(argv[3])
        bad = 0
        for i in range(count):
            with open("%s/%d.content.json" % (folder, i)) as f:
                expected = json.load(f)
            with open("%s/%d.ours.json" % (folder, i)) as f:
                ours = json.load(f)
            with open("%s/%d.back.kpp" % (folder, i), "rb") as f:
                back = decode(f.read())
            for what, got in (("read", ours), ("written back", back)):
                for line in differences(expected, got):
                    bad += 1
                    print("plan %d %s%s" % (i, what, line))
        return 1 if bad else 0
    elif command == "read":
        with open(argv[2], "rb") as f:
            json.dump(decode(f.read()), sys.stdout)
    else:
        raise SystemExit("unknown command " + command)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
