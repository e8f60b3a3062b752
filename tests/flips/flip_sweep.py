#!/usr/bin/env python3
"""Bit flips while the output is written, against --verify.

A preloaded shim flips one bit of one byte of the file as veldrax writes it.
Every bit of every byte outside the strips' data of the clean output, and a
few hundred strip bits, are flipped one run each. A flip is REFUSED (exit 4,
"Verification failed", nothing under the new name, or an existing output
byte for byte as it was) or KEPT; a KEPT file must read in libtiff without
a message and show in Pillow exactly as the clean output, pages, pixels,
resolution and tags. Anything else fails the test.

    flip_sweep.py VELDRAX SHIM INPUT
"""
import multiprocessing
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings

from PIL import Image

STRIP_BITS = 400   # random strip bits
SEED = 20240611
OLD = b"the output before this run\n"
TAGS = (254, 255, 262, 274, 282, 283, 296)

veldrax = shim = source = clean_view = None
work = None


def tiff_layout(data):
    """Byte ranges of the strips of a little-endian classic TIFF."""
    assert data[:4] == b"II*\0"
    (at,) = struct.unpack_from("<I", data, 4)
    strips = []
    while at:
        (n,) = struct.unpack_from("<H", data, at)
        fields = {}
        for i in range(n):
            tag, typ, count, value = struct.unpack_from("<HHII", data, at + 2 + 12 * i)
            if count == 1:
                fields[tag] = [value]
            else:
                fields[tag] = list(struct.unpack_from("<%dI" % count, data, value))
        strips += [(o, o + c) for o, c in zip(fields[273], fields[279])]
        (at,) = struct.unpack_from("<I", data, at + 2 + 12 * n)
    return strips


def pillow_view(path):
    """What Pillow shows of each page, and any warning it gave."""
    pages = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with Image.open(path) as im:
            for k in range(im.n_frames):
                im.seek(k)
                tags = {t: im.tag_v2.get(t) for t in TAGS}
                pages.append((im.size, im.mode, im.info.get("dpi"), tags, im.tobytes()))
    return pages, [str(w.message) for w in caught]


def libtiff_messages(path):
    """Everything libtiff's tools say on stderr about the file."""
    said = []
    for command in (["tiffinfo", "-D", "-s", path], ["tiffdump", path],
                    ["tiffcp", path, os.path.join(work, "copy.tif")]):
        r = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0 or r.stderr:
            said.append("%s: exit %d %s" % (command[0], r.returncode, r.stderr.decode(errors="replace").strip()[:200]))
    return said


def start_worker(arguments):
    global veldrax, shim, source, clean_view, work
    veldrax, shim, source, clean_view, root = arguments
    work = tempfile.mkdtemp(dir=root)


def differences(path):
    said = libtiff_messages(path)
    try:
        view, caught = pillow_view(path)
    except Exception as e:  # anything Pillow cannot open or decode
        return said + ["Pillow: %s" % e]
    said += ["Pillow warns: %s" % w for w in caught]
    if len(view) != len(clean_view):
        return said + ["Pillow shows %d pages, %d clean" % (len(view), len(clean_view))]
    for k, (page, clean) in enumerate(zip(view, clean_view)):
        for what, a, b in zip(("size", "mode", "dpi", "tags", "pixels"), page, clean):
            if a != b:
                said.append("page %d %s: %s, clean %s" % (k + 1, what, str(a)[:80], str(b)[:80]))
    return said


def run_flip(flip):
    """(byte, bit, existing, outcome, what differed)."""
    byte, bit, existing = flip
    out = os.path.join(work, "out.TIF")
    for name in os.listdir(work):
        os.unlink(os.path.join(work, name))
    if existing:
        with open(out, "wb") as f:
            f.write(OLD)
    env = dict(os.environ, LD_PRELOAD=shim, VELDRAX_FLIP="%d:%d" % (byte, bit))
    r = subprocess.run([veldrax, "--verify", source, out], cwd=work, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    errors = r.stderr.decode(errors="replace")
    left = sorted(os.listdir(work))
    if r.returncode == 4 and "Verification failed" in errors:
        if existing:
            with open(out, "rb") as f:
                if left == ["out.TIF"] and f.read() == OLD:
                    return byte, bit, existing, "REFUSED", []
            return byte, bit, existing, "BAD", ["refused, but the existing output changed: %s" % left]
        if not left:
            return byte, bit, existing, "REFUSED", []
        return byte, bit, existing, "BAD", ["refused, but left %s" % left]
    if r.returncode != 0 or left != ["out.TIF"]:
        return byte, bit, existing, "BAD", ["exit %d, left %s: %s" % (r.returncode, left, errors.strip()[-200:])]
    seen = differences(out)
    return byte, bit, existing, ("VISIBLE" if seen else "KEPT"), seen


def main():
    global work
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    binary, preload, sample = (os.path.abspath(a) for a in sys.argv[1:])
    root = tempfile.mkdtemp(prefix="flip-sweep-")
    work = root
    try:
        return sweep(binary, preload, sample, root)
    finally:
        shutil.rmtree(root)


def sweep(binary, preload, sample, root):
    clean = os.path.join(work, "clean.TIF")
    r = subprocess.run([binary, "-q", "--verify", sample, clean], stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit("the clean conversion failed: %s" % r.stderr.decode())
    with open(clean, "rb") as f:
        data = f.read()
    said = libtiff_messages(clean)
    view, caught = pillow_view(clean)
    if said or caught:
        sys.exit("the clean output is not clean: %s" % (said + caught))
    # The shim must reach the program's writes: without --verify the flip stays.
    r = subprocess.run([binary, "-q", sample, clean], stderr=subprocess.PIPE,
                       env=dict(os.environ, LD_PRELOAD=preload, VELDRAX_FLIP="%d:0" % (len(data) - 1)))
    with open(clean, "rb") as f:
        if r.returncode != 0 or f.read() == data:
            sys.exit("the flip shim does not reach the program's writes (a static program?)")
    os.unlink(clean)
    in_strip = bytearray(len(data))
    for begin, end in tiff_layout(data):
        in_strip[begin:end] = b"\1" * (end - begin)
    outside = [n for n in range(len(data)) if not in_strip[n]]
    inside = [n for n in range(len(data)) if in_strip[n]]
    rng = random.Random(SEED)
    strip_flips = sorted(rng.sample([(n, b) for n in inside for b in range(8)], STRIP_BITS))
    flips = [(n, b, False) for n in outside for b in range(8)] + [(n, b, False) for n, b in strip_flips]
    # Over an existing output: each byte outside the strips once, with a bit
    # of its own, and the same strip bits.
    flips += [(n, (n * 5 + 3) % 8, True) for n in outside] + [(n, b, True) for n, b in strip_flips]

    counts = {"REFUSED": 0, "KEPT": 0, "VISIBLE": 0, "BAD": 0}
    failures = []
    kept = []
    with multiprocessing.Pool(len(os.sched_getaffinity(0)), start_worker, ((binary, preload, sample, view, root),)) as pool:
        for byte, bit, existing, outcome, what in pool.imap_unordered(run_flip, flips, chunksize=16):
            counts[outcome] += 1
            if outcome == "KEPT":
                kept.append((byte, bit))
            if outcome in ("VISIBLE", "BAD"):
                failures.append((byte, bit, existing, outcome, what))
    for byte, bit, existing, outcome, what in sorted(failures):
        print("%s: byte %d bit %d%s: %s" % (outcome, byte, bit, " (over an existing output)" if existing else "",
                                           "; ".join(what)))
    # Kept invisibly: bytes no reader looks at (the pad before a directory),
    # or strip bits whose change the code does not carry.
    print("kept invisibly: %s" % " ".join("%d:%d" % k for k in sorted(set(kept))))
    print("output %d bytes, %d outside the strips; flips tried %d: refused %d, kept invisibly %d, "
          "kept visibly %d, other %d" % (len(data), len(outside), len(flips), counts["REFUSED"], counts["KEPT"],
                                         counts["VISIBLE"], counts["BAD"]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
