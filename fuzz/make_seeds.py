#!/usr/bin/python3
"""Writes the fuzzer's seed corpus: small valid PCX pages of every depth and
layout the converter handles, and DCX documents made of them."""
import os
import struct
import sys


def header(width, height, depth=1, bytes_per_line=None, encoding=1, dpi=(204, 196), x_min=0, y_min=0):
    if bytes_per_line is None:
        bytes_per_line = ((width * depth + 7) // 8 + 1) // 2 * 2
    h = bytearray(128)
    h[0:4] = bytes([10, 5, encoding, depth])
    struct.pack_into("<6H", h, 4, x_min, y_min, x_min + width - 1, y_min + height - 1, dpi[0], dpi[1])
    h[65] = 1
    struct.pack_into("<H", h, 66, bytes_per_line)
    return h, bytes_per_line


def rle(line):
    out = bytearray()
    i = 0
    while i < len(line):
        n = 1
        while i + n < len(line) and n < 63 and line[i + n] == line[i]:
            n += 1
        if n > 1 or line[i] >= 0xC0:
            out.append(0xC0 | n)
        out.append(line[i])
        i += n
    return out


def pcx(width, height, row, depth=1, encoding=1, **kw):
    """A page whose line y is row(y, bytes_per_line), run-length coded unless encoding is 0."""
    h, bpl = header(width, height, depth, encoding=encoding, **kw)
    data = bytearray()
    for y in range(height):
        line = bytes(row(y, bpl))
        data += rle(line) if encoding else line
    return bytes(h + data)


def dcx(pages):
    offsets = []
    at = 4 + 4 * (len(pages) + 1)
    for p in pages:
        offsets.append(at)
        at += len(p)
    d = bytearray(b"\xb1\x68\xde\x3a")
    for o in offsets + [0]:
        d += struct.pack("<I", o)
    for p in pages:
        d += p
    return bytes(d)


def stripes(y, n):
    return [0xFF if (x + y // 3) % 3 else (0x0F if y % 2 else 0xC3) for x in range(n)]


def main(target):
    os.makedirs(target, exist_ok=True)
    page = pcx(40, 12, stripes)
    seeds = {
        "page.pcx": page,
        "padded.pcx": pcx(13, 5, lambda y, n: [0x55 ^ (y * 17 & 0xFF)] * n),
        "depth2.pcx": pcx(12, 4, lambda y, n: [(x * 37 + y * 11) & 0xFF for x in range(n)], depth=2),
        "depth4.pcx": pcx(10, 4, lambda y, n: [(x * 53 + y) & 0xFF for x in range(n)], depth=4),
        "depth8.pcx": pcx(6, 3, lambda y, n: [(x * 47 + y * 90) & 0xFF for x in range(n)], depth=8),
        "raw.pcx": pcx(16, 3, lambda y, n: [0xF0 ^ y] * n, encoding=0),
        # The data ends early: the rest of the page, three strips, is white.
        "tall.pcx": header(16, 1100)[0] + b"\xc4\x00\x3c",
        # Wider than a SHORT ImageWidth holds.
        "wide.pcx": header(65536, 2, bytes_per_line=8200)[0] + b"\xff\x00\xc5\x0f",
        # A run that goes on into the next line.
        "carry.pcx": header(16, 3)[0] + b"\xc3\x00\xc3\xff",
        "lowdpi.pcx": pcx(8, 2, stripes, dpi=(75, 600)),
        "two.dcx": dcx([page, pcx(10, 4, lambda y, n: [(x * 53 + y) & 0xFF for x in range(n)], depth=4)]),
        # An odd-sized first page puts the second directory at an odd offset.
        "three.dcx": dcx([pcx(13, 5, lambda y, n: [0x55] * n), page, header(16, 600)[0] + b"\xc1\x00"]),
    }
    for name, data in seeds.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds"))
