#!/usr/bin/env python3
"""The audit of a 3-page conversion of samples/fax.dcx: rewrites that keep
the picture (other compressions, Photometric 1 over inverted data, the
resolution in centimetres), changes of each thing a reader shows, a broken
chain, a cut file, changed and missing inputs, and manifest lines that are
none.

    audit_test.py VELDRAX
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tiff_layout as tl  # noqa: E402

VELDRAX = None
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")
INTACT = "1 documents, 3 pages: 3 intact, 0 changed, 0 missing"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


class Audit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="veldrax-audit-")
        shutil.copy(os.path.join(SAMPLES, "fax.dcx"), self.path("fax.dcx"))
        subprocess.run([VELDRAX, "-q", "--manifest", "m.jsonl", "fax.dcx", "out.TIF"], cwd=self.dir, check=True)
        with open(self.path("m.jsonl")) as f:
            self.line = f.read().strip()
        with open(self.path("out.TIF"), "rb") as f:
            self.clean = f.read()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def audit(self, *extra):
        r = subprocess.run([VELDRAX, "--audit", "m.jsonl"] + list(extra), cwd=self.dir, capture_output=True)
        self.assertEqual(r.stderr, b"")
        return r.returncode, r.stdout.decode().splitlines()

    def put(self, data):
        with open(self.path("out.TIF"), "wb") as f:
            f.write(data)

    def tiffcp(self, *args):
        subprocess.run(["tiffcp"] + list(args) + [self.path("out.TIF"), self.path("copy.tif")], check=True)
        os.replace(self.path("copy.tif"), self.path("out.TIF"))

    def patched(self, change):
        """The clean file with change(data, directories) made in place."""
        data = bytearray(self.clean)
        change(data, tl.directories(bytes(data)))
        return bytes(data)

    def test_rewrites_that_keep_the_picture(self):
        def inverted(test):
            # Uncompressed, every bit inverted and Photometric 1: black is zero.
            test.tiffcp("-c", "none")
            data = bytearray(read(test.path("out.TIF")))
            for d in tl.directories(bytes(data)):
                for o, c in zip(d.entries[273].values(data), d.entries[279].values(data)):
                    data[o:o + c] = bytes(b ^ 0xFF for b in data[o:o + c])
                tl.put_short(data, d.entries[262], 1)
            test.put(bytes(data))

        def centimetres(test):
            test.tiffcp("-c", "none")
            for k in range(3):
                subprocess.run(["tiffset", "-d", str(k), "-s", "296", "3", test.path("out.TIF")], check=True)
                subprocess.run(["tiffset", "-d", str(k), "-s", "282", "%.8f" % (204 / 2.54), test.path("out.TIF")],
                               check=True)
                subprocess.run(["tiffset", "-d", str(k), "-s", "283", "%.8f" % (196 / 2.54), test.path("out.TIF")],
                               check=True)

        cases = {
            "lzw": lambda t: t.tiffcp("-c", "lzw"),
            "none": lambda t: t.tiffcp("-c", "none"),
            "g3": lambda t: t.tiffcp("-c", "g3"),
            "g3 2d": lambda t: t.tiffcp("-c", "g3:2d:fill"),
            "photometric 1, inverted": inverted,
            "centimetres": centimetres,
        }
        for name, rewrite in cases.items():
            with self.subTest(name):
                self.put(self.clean)
                rewrite(self)
                self.assertNotEqual(read(self.path("out.TIF")), self.clean)
                rc, out = self.audit()
                self.assertEqual((rc, out), (0, ["out.TIF: rewritten, pixels intact", INTACT]))
        # The clean file itself: nothing to say.
        self.put(self.clean)
        self.assertEqual(self.audit(), (0, [INTACT]))

    def test_changes_readers_see(self):
        def short(page, tag, value):
            return lambda data, dirs: tl.put_short(data, dirs[page - 1].entries[tag], value)

        def xres_numerator(page, value):
            return lambda data, dirs: tl.put_long(data, dirs[page - 1].entries[282].value_at, value)

        def new_role(data, dirs):
            # SubfileType 1 becomes NewSubfileType 1: a reduced-resolution image.
            e = dirs[1].entries[255]
            struct.pack_into("<HHII", data, e.at, 254, 4, 1, 1)

        def unknown_tag(data, dirs):
            struct.pack_into("<H", data, dirs[0].entries[255].at, 127)

        def repeated_tag(data, dirs):
            # SamplesPerPixel (1) made a second Orientation (1, as written).
            struct.pack_into("<H", data, dirs[0].entries[277].at, 274)

        def cut_in_last_strip(data, dirs):
            offsets, counts = (dirs[2].entries[t].values(data) for t in (273, 279))
            del data[offsets[-1] + counts[-1] // 2:]

        last_strip = len(tl.directories(self.clean)[2].entries[273].values(self.clean))

        def chain_goes_on(data, dirs):
            tl.put_long(data, dirs[2].next_at, dirs[0].at)

        def changed_pixel(data, dirs):
            with Image.open(self.path("out.TIF")) as im:
                pages = []
                for k in range(3):
                    im.seek(k)
                    pages.append(im.copy())
            pages[1].putpixel((5, 5), 255 - pages[1].getpixel((5, 5)))
            pages[0].save(self.path("pillow.tif"), save_all=True, append_images=pages[1:], compression="group4",
                          dpi=(204, 196))
            data[:] = read(self.path("pillow.tif"))

        cases = [
            # name, change, line expected (a prefix when it ends with "..."), pages changed
            ("photometric alone", short(2, 262, 1), "out.TIF: page 2 pixels differ: ...", 1),
            ("unit alone", short(1, 296, 3), "out.TIF: page 1: resolution 518.16x497.84 dpi, 204x196 dpi recorded", 1),
            ("no unit", short(1, 296, 1), "out.TIF: page 1: resolution 204x196 in unit 1, 204x196 dpi recorded", 1),
            ("resolution", xres_numerator(3, 205), "out.TIF: page 3: resolution 205x196 dpi, 204x196 dpi recorded", 1),
            ("orientation", short(1, 274, 2), "out.TIF: page 1: orientation 2, 1 recorded", 1),
            ("page role", new_role, "out.TIF: page 2: page role 1 (NewSubfileType), 0 recorded", 1),
            ("old page role", short(3, 255, 2), "out.TIF: page 3: page role 2 (SubfileType), 1 recorded", 1),
            # The last column was white: the rows' digest alone would not change.
            ("width", short(1, 256, 1727), "out.TIF: page 1: size 1727x1100, 1728x1100 recorded", 1),
            ("BYTE for SHORT", lambda data, dirs: struct.pack_into("<H", data, dirs[0].entries[258].at + 2, 1),
             "out.TIF: page 1: tag 258 of type 1", 1),
            ("libtiff warns", unknown_tag, "out.TIF: page 1: libtiff: ...", 1),
            ("chain goes on", chain_goes_on, "out.TIF: page 3: more pages follow, 3 recorded", 1),
            ("a tag repeated", repeated_tag, "out.TIF: page 1: tag 274 out of order", 1),
            ("cut in the last strip", cut_in_last_strip,
             "out.TIF: page 3: strip %d beyond the end of the file" % last_strip, 1),
            ("changed pixel", changed_pixel, "out.TIF: page 2 pixels differ: ...", 1),
        ]
        for name, change, want, changed in cases:
            with self.subTest(name):
                self.put(self.clean)
                self.put(self.patched(change))
                rc, out = self.audit()
                self.assertEqual(rc, 4, out)
                if want.endswith("..."):
                    self.assertTrue(any(l.startswith(want[:-3]) for l in out), out)
                else:
                    self.assertIn(want, out)
                self.assertFalse([l for l in out if "rewritten" in l], out)
                self.assertEqual(out[-1], "1 documents, 3 pages: %d intact, %d changed, 0 missing"
                                 % (3 - changed, changed))

    def test_missing_pages_and_outputs(self):
        def first_page_by_tiffcp(test):
            subprocess.run(["tiffcp", test.path("out.TIF") + ",0", test.path("one.tif")], check=True)
            os.replace(test.path("one.tif"), test.path("out.TIF"))

        cases = [
            ("cut to its first page", first_page_by_tiffcp, "out.TIF: pages 2 to 3 missing", 1, 2),
            ("bytes after page 1 cut off", lambda t: t.put(t.clean[:tl.directories(t.clean)[1].at]),
             "out.TIF: pages 2 to 3 missing", 1, 2),
            ("deleted", lambda t: os.remove(t.path("out.TIF")), "out.TIF: missing", 0, 3),
            ("a folder", lambda t: (os.remove(t.path("out.TIF")), os.mkdir(t.path("out.TIF"))),
             "out.TIF: missing", 0, 3),
            ("not a TIFF", lambda t: t.put(b"not a TIFF at all"), "out.TIF: unreadable", 0, 3),
        ]
        for name, damage, want, intact, missing in cases:
            with self.subTest(name):
                if os.path.isdir(self.path("out.TIF")):
                    os.rmdir(self.path("out.TIF"))
                self.put(self.clean)
                damage(self)
                rc, out = self.audit()
                self.assertEqual((rc, out), (4, [want, "1 documents, 3 pages: %d intact, 0 changed, %d missing"
                                                 % (intact, missing)]))

    def test_inputs(self):
        def replace_by_folder(test):
            os.remove(test.path("fax.dcx"))
            os.mkdir(test.path("fax.dcx"))

        cases = [
            ("changed", lambda t: append(t.path("fax.dcx"), b"x"), "fax.dcx: input changed"),
            ("deleted", lambda t: os.remove(t.path("fax.dcx")), "fax.dcx: input missing"),
            ("a folder", replace_by_folder, "fax.dcx: input missing"),
        ]
        self.assertEqual(self.audit("--inputs"), (0, [INTACT]))
        original = read(self.path("fax.dcx"))
        for name, damage, want in cases:
            with self.subTest(name):
                if os.path.isdir(self.path("fax.dcx")):
                    os.rmdir(self.path("fax.dcx"))
                with open(self.path("fax.dcx"), "wb") as f:
                    f.write(original)
                damage(self)
                self.assertEqual(self.audit("--inputs"), (4, [want, INTACT]))
                # Without --inputs the inputs are not looked at.
                self.assertEqual(self.audit(), (0, [INTACT]))

    def test_lines_that_are_no_manifest_lines(self):
        good = json.loads(self.line)

        def without(key, page=None):
            j = json.loads(self.line)
            del (j["pages"][page] if page is not None else j)[key]
            return json.dumps(j)

        def with_value(key, value, page=None):
            j = json.loads(self.line)
            (j["pages"][page] if page is not None else j)[key] = value
            return json.dumps(j)

        garbage = {
            "not JSON": "garbage",
            "an array": "[1, 2]",
            "an empty object": "{}",
            "no result": without("result"),
            "another result": with_value("result", "maybe"),
            "done and nothing else": '{"result": "done"}',
            "no pages": without("pages"),
            "pages not an array": with_value("pages", {}),
            "a page without its digest": without("pixels_sha256", 0),
            "a digest that is none": with_value("pixels_sha256", "not hex", 1),
            "a width that is text": with_value("width", "1728", 2),
            "an output that is a number": with_value("output", 42),
            "no input": without("input"),
            "cut short": self.line[:100],
        }
        for name, text in garbage.items():
            with self.subTest(name):
                with open(self.path("m.jsonl"), "w") as f:
                    f.write(self.line + "\n" + text + "\n" + self.line + "\n")
                rc, out = self.audit()
                self.assertEqual((rc, out), (4, ["m.jsonl: line 2 is not a manifest line",
                                                 "2 documents, 6 pages: 6 intact, 0 changed, 0 missing"]))
        # Lines that are manifest lines: a failed document, and the keys of
        # an older manifest (no output_written, input_path, digests of files).
        old = {k: v for k, v in good.items() if k not in ("output_written", "input_path", "output_sha256",
                                                          "output_bytes", "input_sha256", "input_bytes", "veldrax")}
        failed = {"input": "x.pcx", "output": "x.TIF", "result": "failed", "message": "Input file is not in PCX or DCX"
                  " format.", "pages": []}
        with open(self.path("m.jsonl"), "w") as f:
            f.write(json.dumps(old) + "\n" + json.dumps(failed) + "\n\n")
        self.assertEqual(self.audit(), (0, [INTACT]))


if __name__ == "__main__":
    VELDRAX = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
