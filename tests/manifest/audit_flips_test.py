#!/usr/bin/env python3
"""Bits flipped at rest in a converted file, one at a time, and the audit of
each: every bit of every byte that is not strip data (header, directories,
resolutions, strip tables) and a seeded sample of strip bits. A flip must be
reported (exit 4 and a line about the document) or leave a file that readers
show exactly as the clean one: libtiff reads it without a message
(tiffinfo -D says nothing on stderr) and Pillow shows the same pages, sizes,
modes, pixels, dpi and tags 254, 262, 274, 296, 282, 283.

    audit_flips_test.py VELDRAX
"""
import json
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile
import warnings

from PIL import Image

# Pillow's warnings about a damaged file are not what it shows.
warnings.filterwarnings("ignore")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tiff_layout  # noqa: E402

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")
STRIP_BITS = 400
# Tags a reader shows the page through; absent ones read as TIFF's defaults.
TAGS = (254, 262, 274, 296, 282, 283)
DEFAULTS = {254: 0, 274: 1, 296: 2}


def pillow_view(path):
    """The file as Pillow shows it, or why it cannot."""
    try:
        with Image.open(path) as im:
            pages = []
            for k in range(getattr(im, "n_frames", 1)):
                im.seek(k)
                tags = {}
                for t in TAGS:
                    v = im.tag_v2.get(t, DEFAULTS.get(t))
                    tags[t] = float(v) if t in (282, 283) and v is not None else v
                dpi = im.info.get("dpi")
                pages.append({"size": im.size, "mode": im.mode, "pixels": im.tobytes(),
                              "dpi": tuple(float(v) for v in dpi) if dpi else None, "tags": tags})
            return pages
    except Exception as e:  # what Pillow cannot read differs from the clean file
        return "Pillow: %s: %s" % (type(e).__name__, e)


def view_difference(clean, now):
    if isinstance(now, str) or isinstance(clean, str):
        return now if now != clean else None
    if len(now) != len(clean):
        return "Pillow shows %d pages, %d clean" % (len(now), len(clean))
    for k, (a, b) in enumerate(zip(clean, now)):
        for key in a:
            if a[key] != b[key]:
                shown = (lambda v: "%d bytes" % len(v)) if key == "pixels" else repr
                return "Pillow page %d %s: %s, clean %s" % (k + 1, key, shown(b[key]), shown(a[key]))
    return None


# Each worker's own folder, manifest and clean view.
STATE = {}


def start_worker(veldrax, root, line, clean_bytes, clean_view):
    folder = tempfile.mkdtemp(prefix="worker-", dir=root)
    record = json.loads(line)
    record["output_written"] = os.path.join(folder, "out.TIF")
    with open(os.path.join(folder, "m.jsonl"), "w") as f:
        f.write(json.dumps(record) + "\n")
    STATE.update(veldrax=veldrax, folder=folder, data=clean_bytes, view=clean_view,
                 out=record["output_written"])


def try_flip(flip):
    at, bit = flip
    data = bytearray(STATE["data"])
    data[at] ^= 1 << bit
    with open(STATE["out"], "wb") as f:
        f.write(data)
    r = subprocess.run([STATE["veldrax"], "--audit", os.path.join(STATE["folder"], "m.jsonl")],
                       capture_output=True)
    lines = r.stdout.decode(errors="replace").splitlines()
    if r.stderr:  # a sanitizer's report, or a crash
        return "wrong", at, bit, "audit wrote on stderr: %s" % r.stderr.decode(errors="replace")[-300:]
    told = [l for l in lines[:-1] if l.startswith("out.TIF: ") and "rewritten, pixels intact" not in l]
    if r.returncode == 4 and told:
        return "reported", at, bit, told[0]
    if r.returncode != 0:
        return "wrong", at, bit, "exit %d: %s %s" % (r.returncode, lines, r.stderr.decode(errors="replace")[-300:])
    # Passed as intact: readers must see the clean file.
    info = subprocess.run(["tiffinfo", "-D", STATE["out"]], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if info.stderr:
        return "wrong", at, bit, "audit %s, but tiffinfo -D: %s" % (lines, info.stderr.decode(errors="replace")[:200])
    differs = view_difference(STATE["view"], pillow_view(STATE["out"]))
    if differs:
        return "wrong", at, bit, "audit %s, but %s" % (lines, differs)
    return "invisible", at, bit, lines[0] if len(lines) > 1 else None


def main(veldrax):
    root = tempfile.mkdtemp(prefix="veldrax-flips-")
    try:
        shutil.copy(os.path.join(SAMPLES, "fax.dcx"), os.path.join(root, "fax.dcx"))
        subprocess.run([veldrax, "-q", "--manifest", "m.jsonl", "fax.dcx", "out.TIF"], cwd=root, check=True)
        with open(os.path.join(root, "m.jsonl")) as f:
            line = f.read().strip()
        with open(os.path.join(root, "out.TIF"), "rb") as f:
            clean = f.read()
        clean_view = pillow_view(os.path.join(root, "out.TIF"))
        assert not isinstance(clean_view, str) and len(clean_view) == 3, clean_view
        strips = tiff_layout.strip_ranges(clean)
        in_strip = bytearray(len(clean))
        for start, end in strips:
            in_strip[start:end] = b"\x01" * (end - start)
        flips = [(at, bit) for at in range(len(clean)) if not in_strip[at] for bit in range(8)]
        strip_bytes = [at for at in range(len(clean)) if in_strip[at]]
        rnd = random.Random(2024)
        flips += [(rnd.choice(strip_bytes), rnd.randrange(8)) for _ in range(STRIP_BITS)]
        workers = min(os.cpu_count() or 2, 8)
        with multiprocessing.Pool(workers, start_worker, (veldrax, root, line, clean, clean_view)) as pool:
            results = pool.map(try_flip, flips, chunksize=16)
        counts = {"reported": 0, "invisible": 0, "wrong": 0}
        for kind, _, _, _ in results:
            counts[kind] += 1
        print("flips tried %d (%d non-strip bytes, all bits; %d strip bits): reported %d, invisible %d, neither %d"
              % (len(flips), len(clean) - len(strip_bytes), STRIP_BITS, counts["reported"], counts["invisible"],
                 counts["wrong"]))
        for kind, at, bit, why in results:
            if kind == "wrong":
                print("byte %d (0x%x) bit %d: %s" % (at, at, bit, why))
        if os.environ.get("VELDRAX_FLIPS_LOG"):
            with open(os.environ["VELDRAX_FLIPS_LOG"], "w") as log:
                for kind, at, bit, why in results:
                    log.write("%s %d %d %s\n" % (kind, at, bit, why))
        return 1 if counts["wrong"] else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
