#!/usr/bin/env python3
"""The manifest, the audit and colour palettes, end to end against Pillow:
pixels_sha256 recomputed from the TIFF by Pillow as the README shows, names
of every kind back to their bytes, lines of parallel runs whole, the audit
telling intact, rewritten, changed and missing outputs apart, and 8-bit
pages read through their palette as Pillow reads them.

    manifest_test.py VELDRAX
"""
import base64
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

VELDRAX = None


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def run(args, cwd, check=True):
    r = subprocess.run([VELDRAX] + args, cwd=cwd, capture_output=True)
    if check and r.returncode != 0:
        raise AssertionError("veldrax %s: %d %s" % (args, r.returncode, r.stderr.decode(errors="replace")))
    return r


def pixels_sha256(page):
    """The README's recipe: SHA-256 of the rows, 1 = black, ceil(width/8)
    bytes a row, the bits past the width 0. Pillow's mode "1" packs rows
    that way with 1 = white, so the rows are inverted and their tails cut."""
    bilevel = page.convert("1")
    w, h = bilevel.size
    stride = (w + 7) // 8
    raw = bilevel.tobytes()
    tail = 0xFF & (0xFF00 >> (w % 8 or 8))
    rows = bytearray()
    for y in range(h):
        row = bytearray(b ^ 0xFF for b in raw[y * stride:(y + 1) * stride])
        row[-1] &= tail
        rows += row
    return hashlib.sha256(rows).hexdigest()


def pages_of(path):
    with Image.open(path) as im:
        pages = []
        for k in range(getattr(im, "n_frames", 1)):
            im.seek(k)
            pages.append(im.copy())
        return pages


def name_from(line, key):
    """A name back to its bytes, as the README says."""
    if key + "_b64" in line:
        return base64.b64decode(line[key + "_b64"])
    return line[key].encode("utf-8")


def pcx_1bit(width, height, seed):
    rnd = random.Random(seed)
    im = Image.new("1", (width, height), 1)
    px = im.load()
    for _ in range(width * height // 5):
        px[rnd.randrange(width), rnd.randrange(height)] = 0
    buf = io.BytesIO()
    im.save(buf, "PCX")
    return buf.getvalue()


def dcx_of(pages):
    offsets = []
    at = 4 + 4 * (len(pages) + 1)
    for p in pages:
        offsets.append(at)
        at += len(p)
    head = bytes([0xB1, 0x68, 0xDE, 0x3A]) + b"".join(o.to_bytes(4, "little") for o in offsets) + bytes(4)
    return head + b"".join(pages)


class Manifest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="veldrax-manifest-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_pixels_sha256_is_pillows(self):
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")
        shutil.copy(os.path.join(src, "fax.dcx"), self.path("fax.dcx"))
        shutil.copy(os.path.join(src, "memo.pcx"), self.path("memo.pcx"))
        run(["--verify", "--manifest", "m.jsonl", "fax.dcx", "memo.pcx", "memo.tif"], self.dir)
        lines = [json.loads(l) for l in read(self.path("m.jsonl")).splitlines()]
        self.assertEqual(len(lines), 2)
        for line in lines:
            self.assertEqual(line["result"], "done")
            self.assertIs(line["verified"], True)
            out = self.path(line["output_written"])
            data = read(out)
            self.assertEqual(line["output_bytes"], len(data))
            self.assertEqual(line["output_sha256"], hashlib.sha256(data).hexdigest())
            inp = read(self.path(line["input"]))
            self.assertEqual(line["input_sha256"], hashlib.sha256(inp).hexdigest())
            pages = pages_of(out)
            self.assertEqual(len(pages), len(line["pages"]))
            for page, rec in zip(pages, line["pages"]):
                self.assertEqual([rec["width"], rec["height"]], list(page.size))
                self.assertEqual(rec["pixels_sha256"], pixels_sha256(page))
        # The digest is the pixels' alone: an uncompressed rewrite keeps it.
        subprocess.run(["tiffcp", "-c", "none", self.path("fax.TIF"), self.path("plain.tif")], check=True)
        self.assertEqual([pixels_sha256(p) for p in pages_of(self.path("plain.tif"))],
                         [p["pixels_sha256"] for p in lines[0]["pages"]])

    def test_names_round_trip(self):
        page = pcx_1bit(40, 6, 1)
        names = [b"with space.pcx", b'quote".pcx', b"back\\slash.pcx", b"new\nline.pcx",
                 b"latin-\xe9.pcx", "utf8-\u00e9\u4e2d.pcx".encode(), b"bad-\xff\xfe.pcx",
                 # Base64 of every length modulo 3, and a UTF-16 surrogate
                 # (U+D800), which is no UTF-8.
                 b"bad-\xff\xfe1.pcx", b"bad-\xff\xfe12.pcx", b"surrogate-\xed\xa0\x80.pcx"]
        for n in names:
            write(os.path.join(self.dir.encode(), n), page)
        r = subprocess.run([VELDRAX.encode(), b"-q", b"--manifest", b"m.jsonl"] + names, cwd=self.dir,
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        raw = read(self.path("m.jsonl"))
        self.assertEqual(raw.count(b"\n"), len(names))
        lines = [json.loads(l) for l in raw.splitlines()]
        self.assertEqual([name_from(l, "input") for l in lines], names)
        for l, n in zip(lines, names):
            built = n[:n.rindex(b".")] + b".TIF"
            self.assertEqual(name_from(l, "output"), built)
            self.assertTrue(os.path.exists(os.path.join(self.dir.encode(), name_from(l, "output_written"))))
        # The audit finds every output and input again from the names as recorded.
        audit = run(["--audit", "m.jsonl", "--inputs"], self.dir)
        self.assertEqual(audit.stdout.decode(), "%d documents, %d pages: %d intact, 0 changed, 0 missing\n"
                         % (len(names), len(names), len(names)))

    def test_parallel_runs_append_whole_lines(self):
        page = pcx_1bit(1728, 40, 2)
        procs = []
        for k in range(8):
            names = []
            for i in range(12):
                n = "p%d-%02d-%s.pcx" % (k, i, "x" * 150)
                write(self.path(n), page)
                names.append(n)
            procs.append(subprocess.Popen([VELDRAX, "-q", "--manifest", "shared.jsonl"] + names, cwd=self.dir))
        for p in procs:
            self.assertEqual(p.wait(), 0)
        lines = read(self.path("shared.jsonl")).splitlines()
        self.assertEqual(len(lines), 96)
        self.assertEqual(len({json.loads(l)["input"] for l in lines}), 96)

    def test_failed_documents_and_outputs(self):
        write(self.path("bad.pcx"), b"\x33" * 300)
        write(self.path("old.tif"), b"old")
        good = pcx_1bit(64, 10, 3)
        write(self.path("half.dcx"), dcx_of([good, b"\x55" * 200]))
        r = run(["--manifest", "m.jsonl", "bad.pcx", "old.tif", "bad.pcx", "half.dcx", "new.tif"], self.dir,
                check=False)
        self.assertEqual(r.returncode, 4)
        a, b, c = [json.loads(l) for l in read(self.path("m.jsonl")).splitlines()]
        for line in (a, b, c):
            self.assertEqual(line["result"], "failed")
            self.assertEqual(line["message"], "Input file is not in PCX or DCX format.")
            self.assertNotIn("verified", line)
        # Nothing was written over the old output, nor under a new name.
        self.assertNotIn("output_sha256", a)
        self.assertNotIn("output_sha256", b)
        self.assertFalse(os.path.exists(self.path("bad.TIF")))
        # The complete first page stays, and is recorded as written.
        self.assertEqual(len(c["pages"]), 1)
        self.assertEqual(c["output_sha256"], hashlib.sha256(read(self.path("new.tif"))).hexdigest())

    def test_verification_recorded(self):
        write(self.path("good.pcx"), pcx_1bit(64, 10, 4))
        write(self.path("bad.pcx"), b"\x33" * 300)
        cases = [
            # name, input, output, result, verified; the message is the one printed
            ("verified", "good.pcx", "good.tif", "done", True),
            # A device cannot be read back.
            ("not read back", "good.pcx", "/dev/null", "failed", False),
            ("failed before the check", "bad.pcx", "bad.tif", "failed", False),
        ]
        for name, inp, out, result, verified in cases:
            with self.subTest(name):
                if os.path.exists(self.path("m.jsonl")):
                    os.remove(self.path("m.jsonl"))
                r = run(["--verify", "--manifest", "m.jsonl", inp, out], self.dir, check=False)
                self.assertEqual(r.returncode, 0 if result == "done" else 4, r.stderr)
                line = json.loads(read(self.path("m.jsonl")))
                self.assertEqual((line["result"], line["verified"]), (result, verified))
                printed = r.stderr.decode().splitlines()
                if result == "done":
                    self.assertEqual(line["message"], "")
                else:
                    self.assertEqual(printed[-1], "Conversion failed!")
                    self.assertEqual(line["message"], printed[-2])
                if name == "not read back":
                    self.assertTrue(line["message"].startswith("Verification failed: "), line["message"])

    def test_rows_decoded_only_for_short_pages(self):
        # 30 white rows whose data covers 20 on page 2: all rows encode alike.
        white = io.BytesIO()
        Image.new("1", (64, 30), 1).save(white, "PCX")
        full = white.getvalue()
        per_row = (len(full) - 128) // 30
        self.assertEqual(len(full), 128 + 30 * per_row)
        short = full[:128 + 20 * per_row]
        write(self.path("d.dcx"), dcx_of([full, short]))
        r = run(["--manifest", "m.jsonl", "d.dcx", "d.tif"], self.dir)
        self.assertIn(b"Warning: page 2 data ends after 20 of 30 rows; the remaining rows are white.\n", r.stderr)
        pages = json.loads(read(self.path("m.jsonl")))["pages"]
        self.assertEqual(len(pages), 2)
        self.assertNotIn("rows_decoded", pages[0])
        self.assertEqual(pages[1]["rows_decoded"], 20)
        # The rows after the data are white: the two pages look alike.
        self.assertEqual(pages[0]["pixels_sha256"], pages[1]["pixels_sha256"])

    def test_output_through_an_open_descriptor(self):
        # /dev/fd/N is written in place through a descriptor of the
        # program's own, open for writing only; its digest is still taken.
        write(self.path("good.pcx"), pcx_1bit(64, 10, 5))
        fd = os.open(self.path("held.tif"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            r = subprocess.run([VELDRAX, "-q", "--manifest", "m.jsonl", "good.pcx", "/dev/fd/%d" % fd],
                               cwd=self.dir, capture_output=True, pass_fds=(fd,))
        finally:
            os.close(fd)
        self.assertEqual(r.returncode, 0, r.stderr)
        line = json.loads(read(self.path("m.jsonl")))
        data = read(self.path("held.tif"))
        self.assertEqual(line["result"], "done")
        self.assertEqual(line["output_bytes"], len(data))
        self.assertEqual(line["output_sha256"], hashlib.sha256(data).hexdigest())

    def test_audit(self):
        docs = {}
        for k in range(4):
            docs["d%d.dcx" % k] = dcx_of([pcx_1bit(200, 30, 10 * k + i) for i in range(3)])
        for n, d in docs.items():
            write(self.path(n), d)
        os.mkdir(self.path("store"))
        run(["-q", "--manifest", "store/m.jsonl", "d0.dcx", "store/d0.tif", "d1.dcx", "store/d1.tif",
             "d2.dcx", "store/d2.tif", "d3.dcx", "store/d3.tif"], self.dir)
        # Output names in the manifest are relative to the working folder,
        # which is the manifest's parent here too.
        shutil.move(self.path("store/m.jsonl"), self.path("m.jsonl"))
        ok = run(["--audit", "m.jsonl"], self.dir)
        self.assertEqual(ok.stdout.decode(), "4 documents, 12 pages: 12 intact, 0 changed, 0 missing\n")
        # A rewrite that keeps the pixels is no damage.
        subprocess.run(["tiffcp", "-c", "lzw", self.path("store/d0.tif"), self.path("x.tif")], check=True)
        os.replace(self.path("x.tif"), self.path("store/d0.tif"))
        # A changed pixel on page 2 of d1, and d2 gone.
        pages = pages_of(self.path("store/d1.tif"))
        pages[1].putpixel((5, 5), 1 - pages[1].getpixel((5, 5)) if pages[1].mode == "1" else 0)
        # The resolution kept, so that the pixel is the only change.
        pages[0].save(self.path("store/d1.tif"), save_all=True, append_images=pages[1:], compression="group4",
                      dpi=pages[0].info["dpi"])
        os.remove(self.path("store/d2.tif"))
        bad = run(["--audit", "m.jsonl"], self.dir, check=False)
        self.assertEqual(bad.returncode, 4)
        out = bad.stdout.decode().splitlines()
        self.assertIn("store/d0.tif: rewritten, pixels intact", out)
        self.assertTrue(any(l.startswith("store/d1.tif: page 2 pixels differ") for l in out), out)
        self.assertIn("store/d2.tif: missing", out)
        self.assertEqual(out[-1], "4 documents, 12 pages: 8 intact, 1 changed, 3 missing")
        # A manifest kept in another folder, and a document sent to standard
        # output, which leaves no file to check.
        os.mkdir(self.path("logs"))
        run(["-q", "--manifest", "logs/other.jsonl", "d3.dcx", "elsewhere.tif"], self.dir)
        with open(self.path("piped.tif"), "wb") as piped:
            subprocess.run([VELDRAX, "-q", "--manifest", "logs/other.jsonl", "d3.dcx", "-"], cwd=self.dir,
                           stdout=piped, check=True)
        other = run(["--audit", "logs/other.jsonl"], self.dir)
        self.assertEqual(other.stdout.decode().splitlines(),
                         ["-: written to standard output, not checked",
                          "1 documents, 3 pages: 3 intact, 0 changed, 0 missing"])
        lines = [json.loads(l) for l in read(self.path("logs/other.jsonl")).splitlines()]
        self.assertEqual(lines[0]["output_written"], self.path("elsewhere.tif"))
        self.assertNotIn("output_written", lines[1])
        self.assertEqual(lines[1]["output_sha256"], hashlib.sha256(read(self.path("piped.tif"))).hexdigest())
        # --inputs checks the inputs' digests too.
        append(self.path("d3.dcx"), b"x")
        inputs = run(["--audit", "m.jsonl", "--inputs"], self.dir, check=False)
        self.assertIn("d3.dcx: input changed", inputs.stdout.decode().splitlines())


def palette_pcx(values, palette):
    """An 8-bit PCX of `values` (an 'L' image of indices) over `palette`,
    written by Pillow: version 5, the 769-byte block at the end."""
    im = values.copy()
    im = im.convert("P") if im.mode != "P" else im
    im.putpalette(palette)
    buf = io.BytesIO()
    im.save(buf, "PCX")
    return buf.getvalue()


def dark(rgb):
    r, g, b = rgb
    return 299 * r + 587 * g + 114 * b < 128000


class Palettes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="veldrax-palette-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def convert(self, data, name="p.pcx"):
        write(os.path.join(self.dir, name), data)
        r = run([name, "out.tif"], self.dir, check=False)
        return r, pages_of(os.path.join(self.dir, "out.tif"))

    def test_colour_palette_against_pillow(self):
        rnd = random.Random(7)
        colours = [(255, 255, 255), (255, 0, 0), (0, 0, 0)] + \
                  [tuple(rnd.randrange(256) for _ in range(3)) for _ in range(253)]
        # Ties of the formula and Pillow's rounding are left out.
        colours = [c if abs(299 * c[0] + 587 * c[1] + 114 * c[2] - 128000) > 1500 else (0, 0, 0) for c in colours]
        w, h = 301, 40
        values = Image.new("L", (w, h))
        values.putdata([rnd.randrange(256) for _ in range(w * h)])
        pcx = palette_pcx(values, [v for c in colours for v in c])
        self.assertEqual(pcx[1], 5)
        self.assertEqual(pcx[-769], 12)
        r, pages = self.convert(pcx)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), "Converting p.pcx to out.tif\nConversion done.\n")
        # Pillow's own reading of the file, to grey, thresholded at 128.
        with Image.open(os.path.join(self.dir, "p.pcx")) as src:
            grey = src.convert("L")
        want = [1 if v < 128 else 0 for v in grey.getdata()]
        got = pages[0].convert("L")
        self.assertEqual(got.size[1], h)
        black = [1 if got.getpixel((x, y)) == 0 else 0 for y in range(h) for x in range(w)]
        wrong = [i for i, (b, v) in enumerate(zip(black, want)) if b != v]
        self.assertEqual(wrong[:5], [], "%d pixels differ from Pillow's" % len(wrong))
        # What is right of the window is white.
        self.assertTrue(all(got.getpixel((x, y)) == 255 for y in range(h) for x in range(w, got.size[0])))
        # The first three entries: white, red (dark) and black.
        self.assertEqual([dark(c) for c in colours[:3]], [False, True, True])

    def test_grey_ramp_is_the_threshold(self):
        rnd = random.Random(8)
        w, h = 256, 20
        values = Image.new("L", (w, h))
        values.putdata([rnd.randrange(256) for _ in range(w * h)])
        buf = io.BytesIO()
        values.save(buf, "PCX")    # Pillow writes 'L' over a grey ramp
        r, pages = self.convert(buf.getvalue())
        self.assertEqual(r.returncode, 0, r.stderr)
        got = pages[0].convert("L")
        black = [1 if got.getpixel((x, y)) == 0 else 0 for y in range(h) for x in range(w)]
        want = [1 if v < 128 else 0 for v in values.getdata()]
        self.assertEqual(sum(b != v for b, v in zip(black, want)), 0)

    def test_short_data_stops_at_the_palette(self):
        # 30 rows whose data covers 20: the rest is white, and the palette's
        # bytes are never pixels, whatever they say.
        w, h = 64, 30
        values = Image.new("L", (w, h), 2)
        full = palette_pcx(values, [0, 0, 0] * 256)  # every colour black
        rows = full[128:-769]
        per_row = len(rows) // h
        cut = full[:128] + rows[:per_row * 20] + full[-769:]
        r, pages = self.convert(cut)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Warning: page 1 data ends after 20 of 30 rows; the remaining rows are white.\n", r.stderr)
        got = pages[0].convert("L")
        # One colour only: no palette, so the values (2) are thresholded: black.
        self.assertTrue(all(got.getpixel((x, y)) == 0 for y in range(20) for x in range(w)))
        self.assertTrue(all(got.getpixel((x, y)) == 255 for y in range(20, h) for x in range(w)))


if __name__ == "__main__":
    VELDRAX = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
