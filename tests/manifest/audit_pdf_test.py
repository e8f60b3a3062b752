#!/usr/bin/env python3
"""The audit of a 3-page PDF conversion of samples/fax.dcx: qpdf's
structural rewrites and images re-encoded by another writer keep the
picture; a flipped image bit, a cut page, a changed page size and a cut
file do not.

    audit_pdf_test.py VELDRAX
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

from PIL import Image

VELDRAX = None
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")
INTACT = "1 documents, 3 pages: 3 intact, 0 changed, 0 missing"
REWRITTEN = ["out.pdf: rewritten, pixels intact", INTACT]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pdf_of(pages):
    """A PDF of one image a page, written here: (width, height, points wide,
    points high, image dictionary entries, stream bytes) each."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for width, height, pw, ph, entries, data in pages:
        n = len(objects) + 1
        kids.append(b"%d 0 R" % n)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %s %s] /Resources << /XObject << /I %d 0 R >> >>"
                       b" /Contents %d 0 R >>" % (pw.encode(), ph.encode(), n + 2, n + 1))
        draw = b"q %s 0 0 %s 0 0 cm /I Do Q" % (pw.encode(), ph.encode())
        objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(draw), draw))
        objects.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray"
                       b" /BitsPerComponent 1 %s /Length %d >>\nstream\n%s\nendstream"
                       % (width, height, entries, len(data), data))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), len(kids))
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f\r\n" % (len(objects) + 1)
    for o in offsets:
        out += b"%010d 00000 n\r\n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


class AuditPdf(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="veldrax-audit-pdf-")
        shutil.copy(os.path.join(SAMPLES, "fax.dcx"), self.path("fax.dcx"))
        subprocess.run([VELDRAX, "-q", "--manifest", "m.jsonl", "fax.dcx", "out.pdf"], cwd=self.dir, check=True)
        subprocess.run([VELDRAX, "-q", "fax.dcx", "pages.tif"], cwd=self.dir, check=True)
        self.clean = read(self.path("out.pdf"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def audit(self):
        r = subprocess.run([VELDRAX, "--audit", "m.jsonl"], cwd=self.dir, capture_output=True)
        self.assertEqual(r.stderr, b"")
        return r.returncode, r.stdout.decode().splitlines()

    def put(self, data):
        with open(self.path("out.pdf"), "wb") as f:
            f.write(data)

    def qpdf(self, *args):
        subprocess.run(["qpdf"] + list(args) + [self.path("clean.pdf"), self.path("out.pdf")], check=True)

    def images(self, inverted=False, compress=True, dpi=None):
        """The pages' pixels, as Pillow reads them from the TIFF of the same
        input, written into a PDF of another writer's."""
        pages = []
        with Image.open(self.path("pages.tif")) as tif:
            for k in range(3):
                tif.seek(k)
                xres, yres = (float(v) for v in tif.info["dpi"])
                xres, yres = dpi or (xres, yres)
                w, h = tif.size
                data = tif.convert("1").tobytes()  # 1 = white, as DeviceGray's default Decode
                entries = b""
                if inverted:
                    data = bytes(b ^ 0xFF for b in data)
                    entries += b"/Decode [1 0] "
                if compress:
                    data = zlib.compress(data)
                    entries += b"/Filter /FlateDecode"
                pages.append((w, h, "%.6f" % (w * 72 / xres), "%.6f" % (h * 72 / yres), entries, data))
        return pdf_of(pages)

    def test_cases(self):
        def flipped(test):
            # A bit in page 2's image stream, far enough in to change its rows.
            data = bytearray(test.clean)
            at = data.index(b"stream\n", data.index(b"/Subtype /Image", data.index(b"10 0 obj"))) + 7
            data[at + 2000] ^= 0x08
            test.put(bytes(data))

        cases = [
            ("intact", lambda test: None, 0, [INTACT]),
            ("object streams", lambda test: test.qpdf("--object-streams=generate"), 0, REWRITTEN),
            ("linearized", lambda test: test.qpdf("--linearize"), 0, REWRITTEN),
            ("QDF", lambda test: test.qpdf("--qdf"), 0, REWRITTEN),
            ("uncompressed", lambda test: test.qpdf("--stream-data=uncompress"), 0, REWRITTEN),
            ("re-encoded with Flate by another writer", lambda test: test.put(test.images()), 0, REWRITTEN),
            ("uncompressed and inverted, Decode [1 0]",
             lambda test: test.put(test.images(inverted=True, compress=False)), 0, REWRITTEN),
            ("a flipped image bit", flipped, 4,
             ["out.pdf: page 2 unreadable", "1 documents, 3 pages: 2 intact, 1 changed, 0 missing"]),
            ("pages cut", lambda test: subprocess.run(
                ["qpdf", test.path("clean.pdf"), "--pages", test.path("clean.pdf"), "1", "--",
                 test.path("out.pdf")], check=True), 4,
             ["out.pdf: pages 2 to 3 missing", "1 documents, 3 pages: 1 intact, 0 changed, 2 missing"]),
            ("another page size", lambda test: test.put(test.images(dpi=(200.0, 200.0))), 4,
             ["out.pdf: page 1: resolution 200x200 dpi, 204x196 dpi recorded",
              "out.pdf: page 2: resolution 200x200 dpi, 204x196 dpi recorded",
              "out.pdf: page 3: resolution 200x200 dpi, 204x196 dpi recorded",
              "1 documents, 3 pages: 0 intact, 3 changed, 0 missing"]),
            ("cut short", lambda test: test.put(test.clean[: len(test.clean) // 2]), 4,
             ["out.pdf: unreadable", "1 documents, 3 pages: 0 intact, 0 changed, 3 missing"]),
        ]
        for name, change, status, lines in cases:
            with self.subTest(name):
                with open(self.path("clean.pdf"), "wb") as f:
                    f.write(self.clean)
                self.put(self.clean)
                change(self)
                self.assertEqual(self.audit(), (status, lines))


if __name__ == "__main__":
    VELDRAX = os.path.abspath(sys.argv.pop(1))
    unittest.main()
