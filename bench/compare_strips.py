#!/usr/bin/python3
"""Compares the compressed strips of two TIFF files page by page, e.g. the
converter's output against `tiffcp -c g4 -r 512` of the same pages.

    compare_strips.py A.tif B.tif      exit status 0 when every strip is equal
"""

import struct
import sys

TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 16: 8}


def pages(path):
    data = open(path, "rb").read()
    order = {b"II": "<", b"MM": ">"}[data[:2]]
    (ifd,) = struct.unpack_from(order + "I", data, 4)
    out = []
    while ifd:
        (n,) = struct.unpack_from(order + "H", data, ifd)
        tags = {}
        for k in range(n):
            tag, typ, count = struct.unpack_from(order + "HHI", data, ifd + 2 + 12 * k)
            size = TYPE_SIZES.get(typ, 1) * count
            at = ifd + 10 + 12 * k if size <= 4 else struct.unpack_from(order + "I", data, ifd + 10 + 12 * k)[0]
            fmt = {3: "H", 4: "I"}.get(typ)
            if fmt:
                tags[tag] = list(struct.unpack_from(order + fmt * count, data, at))
            else:
                tags[tag] = data[at:at + size]
        strips = [data[o:o + c] for o, c in zip(tags[273], tags[279])]
        out.append({"width": tags[256][0], "height": tags[257][0], "compression": tags[259][0],
                    "photometric": tags.get(262, [None])[0], "rows": tags.get(278, [None])[0],
                    "strips": strips})
        (ifd,) = struct.unpack_from(order + "I", data, ifd + 2 + 12 * n)
    return out


def main():
    a, b = pages(sys.argv[1]), pages(sys.argv[2])
    problems = []
    if len(a) != len(b):
        problems.append("page count %d vs %d" % (len(a), len(b)))
    for i, (pa, pb) in enumerate(zip(a, b)):
        for key in ("width", "height", "compression", "photometric", "rows"):
            if pa[key] != pb[key]:
                problems.append("page %d: %s %s vs %s" % (i + 1, key, pa[key], pb[key]))
        if len(pa["strips"]) != len(pb["strips"]):
            problems.append("page %d: %d strips vs %d" % (i + 1, len(pa["strips"]), len(pb["strips"])))
        for s, (sa, sb) in enumerate(zip(pa["strips"], pb["strips"])):
            if sa != sb:
                first = next((k for k in range(min(len(sa), len(sb))) if sa[k] != sb[k]), min(len(sa), len(sb)))
                problems.append("page %d strip %d: %d vs %d bytes, first difference at byte %d"
                                % (i + 1, s, len(sa), len(sb), first))
    for p in problems[:20]:
        print(p)
    if len(problems) > 20:
        print("... %d differences in all" % len(problems))
    if not problems:
        print("%d pages, %d strips: identical" % (len(a), sum(len(p["strips"]) for p in a)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
