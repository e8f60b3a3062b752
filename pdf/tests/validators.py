#!/usr/bin/env python3
"""The PDF writer's documents as real readers see them: PDFBox Preflight
finds each a valid PDF/A-1b file, qpdf --check finds nothing, poppler's
pdfimages extracts each page's CCITT image with exactly the coded pixels,
Ghostscript renders each page at its resolution to exactly those pixels, pdfinfo reads the title and the page sizes, and a
second run of the maker gives the same bytes. A file made invalid on
purpose must fail Preflight, so that a silent validator cannot pass.

    validators.py PDF_MAKE_DOCUMENTS WORK_DIR

Exits 77 (skipped) when a tool is missing; the last line counts the checks.
"""
import glob
import json
import os
import shutil
import subprocess
import sys

JARS = ["preflight", "pdfbox2", "fontbox2", "xmpbox", "commons-logging", "javax.activation", "jaxb-api"]
TOOLS = ["java", "qpdf", "pdfimages", "pdfinfo", "gs"]


def skip(message):
    print("SKIP: " + message)
    sys.exit(77)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=300, **kw)


def preflight_classpath():
    paths = []
    for jar in JARS:
        path = "/usr/share/java/%s.jar" % jar
        if not os.path.exists(path):
            skip("%s is missing (Debian: libpdfbox2-java, libactivation-java, libjaxb-api-java)" % path)
        paths.append(path)
    return ":".join(paths)


def pixels(path):
    """A page image as (size, bytes of 1-bit pixels, 1 white)."""
    from PIL import Image
    with Image.open(path) as im:
        im = im.convert("1")
        return im.size, im.tobytes()


def expected_title(raw):
    """The title as the writer makes it: U+FFFD for bytes that are not UTF-8
    and for what XML 1.0 forbids, at most 16383 characters."""
    text = raw.decode("utf-8", "replace")
    return "".join(c if c in "\t\n\r" or (0x20 <= ord(c) and c not in "\ufffe\uffff") else "\ufffd"
                   for c in text)[:16383]


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL: %s%s" % (what, (": " + detail.strip()[:2000]) if detail else ""))


def same_image(checks, what, got_path, want):
    if not os.path.exists(got_path):
        checks.check(False, what, "no image written")
        return
    got = pixels(got_path)
    if got[0] != want[0]:
        checks.check(False, what, "size %s, expected %s" % (got[0], want[0]))
        return
    wrong = sum(bin(a ^ b).count("1") for a, b in zip(got[1], want[1]))
    checks.check(wrong == 0, what, "%d pixels differ" % wrong)


def check_document(checks, work, doc, classpath):
    pdf = os.path.join(work, doc["file"])
    name = doc["name"]

    r = run(["java", "-cp", classpath, "org.apache.pdfbox.preflight.Validator_A1b", pdf])
    out = r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")
    checks.check(r.returncode == 0 and "is a valid PDF/A-1b file" in out, name + ": Preflight", out)

    r = run(["qpdf", "--check", pdf])
    out = r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")
    checks.check(r.returncode == 0 and "No syntax or stream encoding errors" in out and "WARNING" not in out,
                 name + ": qpdf --check", out)

    pages = doc["pages"]
    r = run(["pdfinfo", "-f", "1", "-l", str(len(pages)), pdf])
    info = r.stdout.decode("utf-8", "replace")
    fields = {}
    for line in info.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    checks.check(r.returncode == 0 and fields.get("Pages") == str(len(pages)), name + ": pdfinfo page count", info)
    checks.check(fields.get("PDF version") == "1.4", name + ": PDF version", info)
    checks.check(fields.get("Producer") == "veldrax 1.2.0", name + ": producer", info)
    want_title = expected_title(bytes.fromhex(doc["title_hex"]))
    checks.check(fields.get("Title") == want_title.strip(), name + ": title",
                 "%r, expected %r" % (fields.get("Title"), want_title))
    for k, page in enumerate(pages, 1):
        size = fields.get("Page %4d size" % k, "")
        # pdfinfo prints the sides with %g: six significant digits.
        want = "%g x %g pts" % (page["width"] * 72 / page["xres"], page["height"] * 72 / page["yres"])
        checks.check(size.startswith(want), "%s: page %d size" % (name, k), "%r, expected %r" % (size, want))

    r = run(["pdfimages", "-list", pdf])
    rows = [line.split() for line in r.stdout.decode().splitlines()[2:]]
    checks.check(len(rows) == len(pages), name + ": one image a page", r.stdout.decode())
    for k, (page, row) in enumerate(zip(pages, rows), 1):
        # page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio
        want = [str(k), "image", str(page["width"]), str(page["height"]), "gray", "1", "1", "ccitt", "no"]
        checks.check([row[0]] + row[2:10] == want, "%s: page %d image" % (name, k), " ".join(row))
        checks.check(row[12:14] == [str(page["xres"]), str(page["yres"])], "%s: page %d ppi" % (name, k),
                     " ".join(row))

    for k, page in enumerate(pages, 1):
        want = pixels(os.path.join(work, page["pbm"]))
        stem = os.path.join(work, "%s-%d" % (name, k))
        run(["pdfimages", "-f", str(k), "-l", str(k), pdf, stem + "-pdfimages"])
        found = glob.glob(stem + "-pdfimages-*.pbm")
        checks.check(len(found) == 1, "%s: page %d extracted as PBM" % (name, k), str(found))
        if found:
            same_image(checks, "%s: page %d pdfimages pixels" % (name, k), found[0], want)
        resolution = "%dx%d" % (page["xres"], page["yres"])
        gs_png = stem + "-gs.png"
        r = run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pngmono", "-r" + resolution,
                 "-dFirstPage=%d" % k, "-dLastPage=%d" % k, "-sOutputFile=" + gs_png, pdf])
        checks.check(r.returncode == 0, "%s: page %d Ghostscript" % (name, k), r.stderr.decode())
        same_image(checks, "%s: page %d Ghostscript pixels at %s" % (name, k, resolution), gs_png, want)


def main():
    maker, work = sys.argv[1], sys.argv[2]
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        skip("missing " + ", ".join(missing) + " (Debian: default-jre-headless, qpdf, poppler-utils, ghostscript)")
    try:
        import PIL  # noqa: F401
    except ImportError:
        skip("Pillow is missing (Debian: python3-pil)")
    classpath = preflight_classpath()

    shutil.rmtree(work, ignore_errors=True)
    again = work + "-again"
    shutil.rmtree(again, ignore_errors=True)
    os.makedirs(work)
    os.makedirs(again)
    checks = Checks()
    for folder in (work, again):
        r = run([maker, folder])
        if r.returncode != 0:
            print("FAIL: %s: %s" % (maker, r.stderr.decode()))
            print("pdf validators: 0 passed, 1 failed")
            return 1
    with open(os.path.join(work, "documents.jsonl")) as f:
        documents = [json.loads(line) for line in f]

    for doc in documents:
        first = open(os.path.join(work, doc["file"]), "rb").read()
        second = open(os.path.join(again, doc["file"]), "rb").read()
        checks.check(first == second, doc["name"] + ": the same bytes on a second run")
        check_document(checks, work, doc, classpath)
        print("%s: %d bytes, %d page(s)" % (doc["name"], doc["bytes"], len(doc["pages"])))

    # A title changed in the XMP alone: the Info no longer agrees with it.
    source = open(os.path.join(work, documents[0]["file"]), "rb").read()
    at = source.index(b'x-default">') + len(b'x-default">')
    broken = os.path.join(work, "broken.pdf")
    with open(broken, "wb") as f:
        f.write(source[:at] + bytes([source[at] ^ 0x20]) + source[at + 1:])
    r = run(["java", "-cp", classpath, "org.apache.pdfbox.preflight.Validator_A1b", broken])
    out = r.stdout.decode("utf-8", "replace")
    checks.check("is not a valid PDF/A-1b file" in out and "Title" in out, "Preflight rejects a mismatched title", out)

    shutil.rmtree(again, ignore_errors=True)
    print("pdf validators: %d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
