#!/usr/bin/env python3
"""Writes the block signature of a file: mkdiff.py <input> <output> <block size> <versioned|bare>.

Little-endian throughout: [version word] file size, 16-byte digest (MD5 of the file), block count,
block size, then per block the weak checksum (u32) and the folded MD5 (8 bytes).
"""
import hashlib
import itertools
import struct
import sys


def weak(block):
    s1 = sum(block) & 0xFFFF
    s2 = sum(itertools.accumulate(block)) & 0xFFFF
    return (s2 << 16) | s1


def strong(block):
    d = hashlib.md5(block).digest()
    return bytes(d[i] ^ d[i + 8] for i in range(8))


def main():
    source, target, block_size, form = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    data = open(source, 'rb').read()
    count = (len(data) + block_size - 1) // block_size
    out = bytearray()
    if form == 'versioned':
        out += struct.pack('<Q', 0x1000000000000001)
    out += struct.pack('<Q', len(data))
    out += hashlib.md5(data).digest()
    out += struct.pack('<QQ', count, block_size)
    for i in range(count):
        block = data[i * block_size:(i + 1) * block_size]
        out += struct.pack('<I', weak(block)) + strong(block)
    open(target, 'wb').write(out)


if __name__ == '__main__':
    main()
