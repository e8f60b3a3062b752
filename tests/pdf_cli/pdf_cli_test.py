#!/usr/bin/python3
"""PDF outputs of the real program, judged by real readers: for a corpus of
PCX and DCX inputs, each PDF must be valid PDF/A-1b for PDFBox Preflight,
clean for qpdf --check, and show, through poppler's pdfimages and through
Ghostscript at the page's resolution, exactly the pixels of the program's
TIFF output of the same input; pdfinfo and the XMP hold the title and the
page sizes. Then the reproducible bytes, --pdf names, standard output,
failed documents, --manifest and the peak memory of long documents.

    pdf_cli_test.py VELDRAX SAMPLES_DIR WORK_DIR [--no-memory]
    pdf_cli_test.py VELDRAX SAMPLES_DIR WORK_DIR --verify-only

--no-memory leaves out the peak-memory check (for sanitized builds);
--verify-only runs the corpus through --verify alone: each such PDF is the
same bytes as the plain run's, which the full run sends to Preflight.

Exits 77 when a tool is missing. A failing case keeps its files in WORK_DIR.
"""
import concurrent.futures
import datetime
import glob
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

JARS = ["preflight", "pdfbox2", "fontbox2", "xmpbox", "commons-logging", "javax.activation", "jaxb-api"]
TOOLS = {"java": "default-jre-headless", "qpdf": "qpdf", "pdfimages": "poppler-utils", "pdfinfo": "poppler-utils",
         "gs": "ghostscript", "tiffcp": "libtiff-tools"}
EPOCH = 1000000000          # 2001-09-09T01:46:40Z
OTHER_EPOCH = 1700000000    # 2023-11-14T22:13:20Z
MEMORY_LIMIT = 256 * 1024


def skip(message):
    print("SKIP: " + message)
    sys.exit(77)


def run(args, cwd=None, env_epoch=EPOCH, stdout=None):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    if env_epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(env_epoch)
    return subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, timeout=300,
                          stdout=stdout if stdout is not None else subprocess.PIPE, stderr=subprocess.PIPE)


def text(r):
    return (r.stdout or b"").decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


class Checks:
    """Counts the checks; a failure prints what was seen. The cases run on
    threads: one lock for the counts and the lines."""
    def __init__(self):
        self.passed = 0
        self.failed = []
        self.lock = threading.Lock()

    def check(self, ok, what, detail=""):
        with self.lock:
            if ok:
                self.passed += 1
            else:
                self.failed.append(what)
                print("FAIL: %s%s" % (what, (": " + str(detail).strip()[:1500]) if detail else ""), flush=True)
        return ok


# ----------------------------------------------------------------------------
# PCX and DCX inputs, written here so that every header field is chosen.

def rle(row):
    out = bytearray()
    k = 0
    while k < len(row):
        n = 1
        while k + n < len(row) and n < 63 and row[k + n] == row[k]:
            n += 1
        if n > 1 or row[k] >= 0xC0:
            out.append(0xC0 | n)
        out.append(row[k])
        k += n
    return bytes(out)


def pack(values, depth, bpl):
    """Pixel values, most significant bits first, into bpl bytes."""
    bits = 0
    count = 0
    out = bytearray()
    for v in values:
        bits = (bits << depth) | v
        count += depth
        if count == 8:
            out.append(bits)
            bits = count = 0
    if count:
        out.append(bits << (8 - count))
    return bytes(out).ljust(bpl, b"\0")


def grey_palette16(depth):
    levels = 1 << depth
    entries = [255 * i // (levels - 1) for i in range(levels)] + [0] * (16 - levels)
    return bytes(v for e in entries for v in (e, e, e))


def pcx(width, height, depth=1, res=(204, 196), seed=1, bpl=None, palette256=None, rows_kept=None, planes=1):
    """A PCX page of random blocks over `depth` bits: window `width`, lines
    of `bpl` bytes (default: even, as writers pad them). rows_kept: only
    that many rows of data are written."""
    if bpl is None:
        bpl = -(-width * depth // 8)
        bpl += bpl & 1
    rnd = random.Random(seed)
    top = (1 << depth) - 1
    data = bytearray()
    value = 0
    for y in range(height if rows_kept is None else rows_kept):
        row = []
        for x in range(width):
            if rnd.random() < 0.08:
                value = rnd.randint(0, top)
            row.append(value)
        data += rle(pack(row, depth, bpl)) * planes
    header = struct.pack("<BBBBHHHHHH48sBBHH", 10, 5, 1, depth, 0, 0, width - 1, height - 1, res[0], res[1],
                         grey_palette16(min(depth, 4)), 0, planes, bpl, 2 if palette256 is None else 1)
    page = header.ljust(128, b"\0") + bytes(data)
    if palette256 is not None:
        page += b"\x0c" + palette256
    return page


def dcx(pages):
    at = 4 + 4 * (len(pages) + 1)
    offsets = []
    for p in pages:
        offsets.append(at)
        at += len(p)
    return struct.pack("<I", 987654321) + struct.pack("<%dI" % (len(offsets) + 1), *(offsets + [0])) + b"".join(pages)


def cut_in_run_code(page):
    """The page up to and with its last run code: the value byte is gone.
    Walked from the start, so that a value byte of 0xC0 or more is not
    taken for a code."""
    at, code = 128, None
    while at < len(page):
        if page[at] >= 0xC0:
            code = at
            at += 2
        else:
            at += 1
    return page[:code + 1]


def shuffled_palette(seed):
    """256 colours in an order whose darkness does not follow the values."""
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(768))


def resolution_rule(x, y):
    ok = lambda v: 90 <= v <= 400
    if ok(x) and ok(y):
        return x, y
    if ok(x):
        return x, x
    if ok(y):
        return y, y
    return 200, 200


class Case:
    """name: the input's file name (bytes); data: its bytes; status: the
    program's exit status; pages: the complete pages' resolutions as the
    program must take them; warns: a short page is reported, and the rows
    of its last page from white_from on are white."""
    def __init__(self, name, data, resolutions, status=0, warns=False, white_from=None):
        self.name = name if isinstance(name, bytes) else name.encode()
        self.data, self.resolutions, self.status, self.warns = data, resolutions, status, warns
        self.white_from = white_from


def corpus(samples):
    fax = open(os.path.join(samples, "fax.dcx"), "rb").read()
    memo = open(os.path.join(samples, "memo.pcx"), "rb").read()
    cases = [Case("fax.dcx", fax, [(204, 196)] * 3), Case("memo.pcx", memo, [(204, 196)])]

    def page_case(name, res=(204, 196), **kw):
        cases.append(Case(name, pcx(res=res, **kw), [resolution_rule(*res)]))

    page_case("d1-fax-fine.pcx", width=1728, height=300, depth=1, seed=1)
    page_case("d1-fax-normal.pcx", res=(204, 98), width=1728, height=150, depth=1, seed=2)
    page_case("d2-100dpi.pcx", res=(100, 100), width=333, height=120, depth=2, seed=3)
    page_case("d4-300dpi.pcx", res=(300, 300), width=1001, height=200, depth=4, seed=4)
    page_case("d8-grey.pcx", res=(200, 200), width=257, height=90, depth=8, seed=5)
    page_case("d8-palette.pcx", res=(300, 300), width=250, height=80, depth=8, seed=6,
              palette256=shuffled_palette(6))
    # Windows that end inside a byte, and one whose lines carry a spare byte.
    page_case("d1-w1701.pcx", width=1701, height=64, depth=1, seed=7)
    page_case("d1-w13.pcx", res=(100, 100), width=13, height=40, depth=1, seed=8)
    page_case("d1-w9-bpl4.pcx", res=(300, 300), width=9, height=30, depth=1, seed=9, bpl=4)
    page_case("d4-w5.pcx", res=(204, 98), width=5, height=33, depth=4, seed=10)
    # Resolutions outside 90..400 that the rule replaces.
    page_case("res-50x196.pcx", res=(50, 196), width=800, height=100, seed=11)
    page_case("res-204x1000.pcx", res=(204, 1000), width=800, height=100, seed=12)
    page_case("res-0x0.pcx", res=(0, 0), width=640, height=100, seed=13)
    page_case("res-401x89.pcx", res=(401, 89), width=640, height=100, seed=14)
    page_case("one-row.pcx", width=1728, height=1, seed=15)
    page_case("Café – été.pcx", width=600, height=50, seed=16)
    page_case(b"caf\xe9.pcx", width=600, height=50, seed=17)

    mixed = [pcx(1728, 200, 1, (204, 196), 20), pcx(2550, 100, 1, (300, 300), 21),
             pcx(333, 77, 2, (100, 100), 22), pcx(1001, 50, 4, (204, 98), 23),
             pcx(120, 1, 8, (300, 300), 24, palette256=shuffled_palette(24)), pcx(64, 64, 1, (0, 500), 25)]
    cases.append(Case("mixed.dcx", dcx(mixed), [(204, 196), (300, 300), (100, 100), (204, 98), (300, 300),
                                                 (200, 200)]))
    cases.append(Case("short.pcx", pcx(1728, 100, 1, (204, 196), 30, rows_kept=60), [(204, 196)], warns=True,
                      white_from=60))
    failing = [pcx(1728, 120, 1, (204, 196), 31), pcx(900, 80, 4, (300, 300), 32), pcx(1728, 120, 1, (204, 196), 33)]
    failing[-1] = cut_in_run_code(failing[-1])
    cases.append(Case("fails-last.dcx", dcx(failing), [(204, 196), (300, 300)], status=4))
    return cases


# ----------------------------------------------------------------------------
# Readers.

def tiff_pages(tif, tmp):
    """The TIFF output's pages through libtiff (tiffcp -c none) and Pillow:
    [(size, dpi, 1-bit bytes)]."""
    from PIL import Image, ImageSequence
    raw = os.path.join(tmp, "none.tif")
    r = run(["tiffcp", "-c", "none", tif, raw])
    if r.returncode:
        raise RuntimeError("tiffcp: " + text(r))
    pages = []
    with Image.open(raw) as im:
        for frame in ImageSequence.Iterator(im):
            dpi = tuple(round(float(v)) for v in frame.info.get("dpi", (0, 0)))
            bw = frame.convert("1")
            pages.append((bw.size, dpi, bw.tobytes()))
    return pages


def image_bits(path):
    from PIL import Image
    with Image.open(path) as im:
        bw = im.convert("1")
        return bw.size, bw.tobytes()


def differ(got, want):
    """None when equal, else a description."""
    if got[0] != want[0]:
        return "size %s, expected %s" % (got[0], want[0])
    if got[1] != want[1]:
        return "%d bits differ" % sum(bin(a ^ b).count("1") for a, b in zip(got[1], want[1]))
    return None


def pdfinfo(pdf, pages):
    r = run(["pdfinfo", "-enc", "UTF-8", "-f", "1", "-l", str(max(pages, 1)), pdf])
    fields = {}
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        key, _, value = line.partition(":")
        fields.setdefault(key.strip(), value.strip())
    return r.returncode, fields


def xmp(pdf):
    """The XMP fields that matter here, from pdfinfo -meta."""
    r = run(["pdfinfo", "-meta", pdf])
    body = r.stdout.decode("utf-8", "replace")
    body = body[body.find("<?xpacket"):]
    body = body[:body.rfind("?>") + 2]
    ns = {"rdf": "http://www.w3.org/1999/02/22-rdf-syntax-ns#", "dc": "http://purl.org/dc/elements/1.1/",
          "pdfaid": "http://www.aiim.org/pdfa/ns/id/", "xmp": "http://ns.adobe.com/xap/1.0/"}
    root = ET.fromstring(re.sub(r"^<\?xpacket[^>]*\?>|<\?xpacket[^>]*\?>$", "", body.strip()))
    out = {}
    for d in root.iter("{%s}Description" % ns["rdf"]):
        for key, path in (("title", "dc:title/rdf:Alt/rdf:li"), ("part", "pdfaid:part"),
                          ("conformance", "pdfaid:conformance"), ("created", "xmp:CreateDate")):
            e = d.find(path, ns)
            if e is not None:
                out[key] = e.text
            for attr, key2 in (("{%s}part" % ns["pdfaid"], "part"), ("{%s}conformance" % ns["pdfaid"], "conformance"),
                               ("{%s}CreateDate" % ns["xmp"], "created")):
                if attr in d.attrib:
                    out[key2] = d.attrib[attr]
    return out


class Suite:
    def __init__(self, veldrax, work):
        self.veldrax = veldrax
        self.work = work
        self.checks = Checks()
        self.preflight = []      # (label, path)
        self.lock = threading.Lock()

    def check(self, *args):
        return self.checks.check(*args)

    def for_preflight(self, label, pdf):
        """Every PDF made goes to one Preflight run, copied under a plain name
        (Java reads the list of files in its own charset)."""
        folder = os.path.join(self.work, "preflight")
        os.makedirs(folder, exist_ok=True)
        with self.lock:
            copy = os.path.join(folder, "%04d.pdf" % len(self.preflight))
            self.preflight.append((label, copy))
        shutil.copyfile(pdf, copy)

    # ------------------------------------------------------------------------
    def pdf_against_tiff(self, label, pdf, tiff_pages, resolutions, tmp):
        """qpdf, pdfinfo's page sizes, pdfimages' and Ghostscript's pixels
        against the TIFF pages."""
        self.for_preflight(label, pdf)
        r = run(["qpdf", "--check", pdf])
        out = text(r)
        self.check(r.returncode == 0 and "No syntax or stream encoding errors" in out and "WARNING" not in out,
                   label + ": qpdf --check", out)
        status, info = pdfinfo(pdf, len(tiff_pages))
        self.check(status == 0 and info.get("Pages") == str(len(tiff_pages)), label + ": pdfinfo pages",
                   "%s, expected %d" % (info.get("Pages"), len(tiff_pages)))
        self.check(info.get("PDF version") == "1.4", label + ": PDF version", info.get("PDF version"))
        self.check(len(tiff_pages) == len(resolutions), label + ": TIFF pages",
                   "%d, expected %d" % (len(tiff_pages), len(resolutions)))
        for k, ((size, dpi, _), res) in enumerate(zip(tiff_pages, resolutions), 1):
            self.check(dpi == res, "%s: page %d resolution in the TIFF" % (label, k), "%s, expected %s" % (dpi, res))
            # pdfinfo prints the sides with %g: six significant digits.
            want = "%g x %g pts" % (size[0] * 72 / res[0], size[1] * 72 / res[1])
            got = info.get("Page %4d size" % k, "")
            self.check(got.startswith(want), "%s: page %d size" % (label, k), "%r, expected %r" % (got, want))

        stem = os.path.join(tmp, "pdfimages")
        r = run(["pdfimages", pdf, stem])
        found = sorted(glob.glob(stem + "-*.pbm"))
        self.check(r.returncode == 0 and len(found) == len(tiff_pages), label + ": pdfimages, one PBM a page",
                   "%s %s" % (text(r), found))
        r = run(["pdfimages", "-list", pdf])
        rows = [line.split() for line in r.stdout.decode().splitlines()[2:]]
        for k, (page, path) in enumerate(zip(tiff_pages, found), 1):
            why = differ(image_bits(path), page[:1] + page[2:])
            self.check(why is None, "%s: page %d, pdfimages pixels" % (label, k), why)
            row = rows[k - 1] if k - 1 < len(rows) else []
            self.check(row[:1] + row[2:9] == [str(k), "image", str(page[0][0]), str(page[0][1]), "gray", "1", "1",
                                                "ccitt"], "%s: page %d, pdfimages -list" % (label, k), " ".join(row))
        for k, (page, res) in enumerate(zip(tiff_pages, resolutions), 1):
            png = os.path.join(tmp, "gs-%d.png" % k)
            r = run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pngmono", "-r%dx%d" % res,
                     "-dFirstPage=%d" % k, "-dLastPage=%d" % k, "-sOutputFile=" + png, pdf])
            if not self.check(r.returncode == 0 and os.path.exists(png), "%s: page %d, Ghostscript" % (label, k),
                              text(r)):
                continue
            # Exact, size included: the MediaBox sides carry enough decimals
            # that W * 72 / xres points render as W pixels at xres.
            why = differ(image_bits(png), page[:1] + page[2:])
            self.check(why is None, "%s: page %d, Ghostscript pixels at %dx%d" % ((label, k) + res), why)

    def title(self, label, pdf, raw_name):
        want = raw_name.decode("utf-8", "replace")
        _, info = pdfinfo(pdf, 1)
        self.check(info.get("Title") == want, label + ": pdfinfo title", "%r, expected %r" % (info.get("Title"), want))
        fields = xmp(pdf)
        self.check(fields.get("title") == want, label + ": XMP dc:title", "%r, expected %r" % (fields.get("title"), want))
        self.check(fields.get("part") == "1" and fields.get("conformance") == "B", label + ": pdfaid 1 B", fields)
        self.check(fields.get("created") == iso(EPOCH), label + ": XMP CreateDate from SOURCE_DATE_EPOCH",
                   "%r, expected %r" % (fields.get("created"), iso(EPOCH)))

    # ------------------------------------------------------------------------
    def verify(self, c):
        """--verify reads the PDF back: it passes a good file, fails the
        failing document as the plain run does, and changes no byte."""
        label = c.name.decode("utf-8", "replace")
        tmp = os.path.join(self.work.encode(), b"verify-" + re.sub(rb"[^A-Za-z0-9.-]", b"_", c.name))
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        with open(os.path.join(tmp, c.name), "wb") as f:
            f.write(c.data)
        before = len(self.checks.failed)
        pdf = os.path.join(tmp, b"out.pdf")
        rp = run([self.veldrax, "-q", c.name, b"out.pdf"], cwd=tmp)
        rv = run([self.veldrax, "-q", "--verify", c.name, b"verified.pdf"], cwd=tmp)
        self.check(rv.returncode == c.status, label + ": --verify status", "%d: %s" % (rv.returncode, text(rv)))
        self.check(rv.stderr == rp.stderr, label + ": --verify says what the plain run says", text(rv) + text(rp))
        vpath = os.path.join(tmp, b"verified.pdf")
        self.check(os.path.exists(vpath) and open(vpath, "rb").read() == open(pdf, "rb").read(),
                   label + ": --verify writes the same bytes as a plain run")
        if len(self.checks.failed) == before:
            shutil.rmtree(tmp)

    def case(self, c):
        label = c.name.decode("utf-8", "replace")
        tmp = os.path.join(self.work.encode(), b"case-" + re.sub(rb"[^A-Za-z0-9.-]", b"_", c.name))
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        with open(os.path.join(tmp, c.name), "wb") as f:
            f.write(c.data)
        before = len(self.checks.failed)
        tif, pdf = os.path.join(tmp, b"out.tif"), os.path.join(tmp, b"out.pdf")
        rt = run([self.veldrax, "-q", c.name, b"out.tif"], cwd=tmp)
        rp = run([self.veldrax, "-q", c.name, b"out.pdf"], cwd=tmp)
        self.check(rt.returncode == c.status, label + ": TIFF conversion status", "%d: %s" % (rt.returncode, text(rt)))
        self.check(rp.returncode == c.status, label + ": PDF conversion status", "%d: %s" % (rp.returncode, text(rp)))
        self.check(rp.stderr == rt.stderr, label + ": the same messages for PDF and TIFF", text(rp) + text(rt))
        self.check(("Warning: page" in text(rp)) == c.warns, label + ": short-page warning", text(rp))
        if not (os.path.exists(tif) and os.path.exists(pdf)):
            self.check(False, label + ": outputs written", os.listdir(tmp))
            return
        pages = tiff_pages(tif, tmp.decode("utf-8", "surrogateescape"))
        if c.white_from is not None and pages:
            (width, height), _, bits = pages[-1]
            stride = -(-width // 8)
            self.check(set(bits[c.white_from * stride:]) == {0xFF} and height > c.white_from,
                       label + ": the rows after the data are white")
        self.pdf_against_tiff(label, pdf.decode("utf-8", "surrogateescape"), pages, c.resolutions,
                              tmp.decode("utf-8", "surrogateescape"))
        self.title(label, pdf, c.name)

        # The manifest's pixels of a PDF are those of the TIFF of the same input.
        run([self.veldrax, "-q", "--manifest", b"m.jsonl", c.name, b"m.tif", c.name, b"m.pdf"], cwd=tmp)
        try:
            with open(os.path.join(tmp, b"m.jsonl")) as f:
                records = [json.loads(line) for line in f]
            digests = [[p.get("pixels_sha256") for p in rec.get("pages", [])] for rec in records]
            self.check(len(records) == 2 and digests[0] == digests[1] and len(digests[0]) == len(pages),
                       label + ": manifest pixels_sha256, PDF against TIFF", digests)
        except (OSError, ValueError) as e:
            self.check(False, label + ": manifest", e)
        if len(self.checks.failed) == before:
            shutil.rmtree(tmp)


def iso(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")


def pdf_date(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("D:%Y%m%d%H%M%S+00'00'")


# ----------------------------------------------------------------------------
# Whole-program behaviour beyond one document's pixels.

def reproducible(s, samples):
    """Same SOURCE_DATE_EPOCH, same bytes; another changes only the dates and
    the /ID; without it, the dates are the time of conversion."""
    tmp = os.path.join(s.work, "dates")
    os.makedirs(tmp, exist_ok=True)
    src = os.path.join(samples, "fax.dcx")
    outs = {}
    for name, epoch in (("a.pdf", EPOCH), ("b.pdf", EPOCH), ("c.pdf", OTHER_EPOCH), ("now.pdf", None)):
        r = run([s.veldrax, "-q", src, os.path.join(tmp, name)], env_epoch=epoch)
        s.check(r.returncode == 0, "dates: conversion " + name, text(r))
        outs[name] = open(os.path.join(tmp, name), "rb").read()
    s.for_preflight("dates: c.pdf", os.path.join(tmp, "c.pdf"))
    s.for_preflight("dates: now.pdf", os.path.join(tmp, "now.pdf"))
    s.check(outs["a.pdf"] == outs["b.pdf"], "dates: the same SOURCE_DATE_EPOCH gives the same bytes")

    id_re = re.compile(rb"/ID \[<([0-9A-Fa-f]+)> <([0-9A-Fa-f]+)>\]")

    def neutral(data, epoch):
        count = data.count(iso(epoch).encode()) + data.count(pdf_date(epoch).encode())
        return id_re.sub(b"/ID [<ID> <ID>]", data.replace(iso(epoch).encode(), b"<DATE>").replace(
            pdf_date(epoch).encode(), b"<DATE>")), count

    a, na = neutral(outs["a.pdf"], EPOCH)
    c, nc = neutral(outs["c.pdf"], OTHER_EPOCH)
    # CreateDate, ModifyDate and MetadataDate in the XMP; CreationDate and ModDate in the Info.
    s.check(na == 5 and nc == 5, "dates: five dates from SOURCE_DATE_EPOCH", "%d and %d" % (na, nc))
    s.check(len(outs["a.pdf"]) == len(outs["c.pdf"]) and a == c,
            "dates: another SOURCE_DATE_EPOCH changes only the dates and the /ID")
    ida, idc = id_re.search(outs["a.pdf"]), id_re.search(outs["c.pdf"])
    s.check(ida and idc and ida.group(1) != idc.group(1), "dates: the /ID follows the content, dates included")
    m = re.search(rb"<xmp:CreateDate>([^<]+)<", outs["now.pdf"]) or re.search(rb'xmp:CreateDate="([^"]+)"',
                                                                             outs["now.pdf"])
    now = datetime.datetime.now(datetime.timezone.utc)
    try:
        when = datetime.datetime.strptime(m.group(1).decode(), "%Y-%m-%dT%H:%M:%S%z")
        s.check(abs((now - when).total_seconds()) < 600, "dates: without SOURCE_DATE_EPOCH, the time of conversion",
                m.group(1))
    except (AttributeError, ValueError) as e:
        s.check(False, "dates: CreateDate without SOURCE_DATE_EPOCH", e)


def names_and_stdout(s, samples):
    tmp = os.path.join(s.work, "names")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    for n in ("fax.dcx", "memo.pcx"):
        shutil.copy(os.path.join(samples, n), tmp)
    r = run([s.veldrax, "-q", "--pdf", "fax.dcx", "memo.pcx"], cwd=tmp)
    s.check(r.returncode == 0, "--pdf: status", text(r))
    s.check(sorted(os.listdir(tmp)) == ["fax.PDF", "fax.dcx", "memo.PDF", "memo.pcx"], "--pdf: built names end in .PDF",
            os.listdir(tmp))
    for n in ("fax.PDF", "memo.PDF"):
        if os.path.exists(os.path.join(tmp, n)):
            s.for_preflight("--pdf: " + n, os.path.join(tmp, n))
    r = run([s.veldrax, "-q", "fax.dcx", "mixed.PdF", "memo.pcx"], cwd=tmp)
    s.check(r.returncode == 0 and open(os.path.join(tmp, "mixed.PdF"), "rb").read(2 + 5)[:5] == b"%PDF-",
            "an output named .PdF is a PDF", text(r))
    s.check(open(os.path.join(tmp, "memo.TIF"), "rb").read(4) == b"II*\0", "without --pdf a built name is a TIFF")
    s.check(open(os.path.join(tmp, "mixed.PdF"), "rb").read() == open(os.path.join(tmp, "fax.PDF"), "rb").read(),
            ".PdF and --pdf give the same bytes")
    with open(os.path.join(tmp, "stdout.pdf"), "wb") as f:
        r = run([s.veldrax, "-q", "--pdf", "fax.dcx", "-"], cwd=tmp, stdout=f)
    s.check(r.returncode == 0, "--pdf to standard output: status", text(r))
    s.check(open(os.path.join(tmp, "stdout.pdf"), "rb").read() == open(os.path.join(tmp, "fax.PDF"), "rb").read(),
            "--pdf to standard output: the same bytes as the file")
    with open(os.path.join(tmp, "stdout.tif"), "wb") as f:
        run([s.veldrax, "-q", "fax.dcx", "-"], cwd=tmp, stdout=f)
    s.check(open(os.path.join(tmp, "stdout.tif"), "rb").read(4) == b"II*\0", "without --pdf standard output is a TIFF")


def failed_documents(s):
    """A failure in the first page leaves nothing under a new name; a
    failure in any page leaves the old file under an existing name (the
    suite's fails-last.dcx holds a new name to its complete pages)."""
    tmp = os.path.join(s.work, "failed")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    colour = pcx(64, 8, 8, (200, 200), 40, planes=3)
    cut = cut_in_run_code(pcx(1728, 60, 1, (204, 196), 41))
    with open(os.path.join(tmp, "colour.pcx"), "wb") as f:
        f.write(colour)
    with open(os.path.join(tmp, "cut.dcx"), "wb") as f:
        f.write(dcx([cut]))
    with open(os.path.join(tmp, "late.dcx"), "wb") as f:
        f.write(dcx([pcx(100, 10, 1, (200, 200), 42), cut]))
    old = b"an older file\n"
    with open(os.path.join(tmp, "kept.pdf"), "wb") as f:
        f.write(old)
    r = run([s.veldrax, "-q", "late.dcx", "kept.pdf"], cwd=tmp)
    s.check(r.returncode == 4 and open(os.path.join(tmp, "kept.pdf"), "rb").read() == old,
            "failed in page 2: the old file stays under its name", text(r))
    for name in ("colour.pcx", "cut.dcx"):
        r = run([s.veldrax, "-q", name, "new.pdf"], cwd=tmp)
        s.check(r.returncode == 4, "failed in page 1 (%s): status 4" % name, text(r))
        s.check(not os.path.exists(os.path.join(tmp, "new.pdf")), "failed in page 1 (%s): nothing under a new name"
                % name, os.listdir(tmp))
        with open(os.path.join(tmp, "old.pdf"), "wb") as f:
            f.write(old)
        r = run([s.veldrax, "-q", name, "old.pdf"], cwd=tmp)
        s.check(r.returncode == 4 and open(os.path.join(tmp, "old.pdf"), "rb").read() == old,
                "failed in page 1 (%s): the old file stays under its name" % name, text(r))
        s.check(sorted(n for n in os.listdir(tmp) if n.startswith(".")) == [], "failed (%s): no temporary left" % name,
                os.listdir(tmp))


def memory(s, samples):
    """Peak RSS of a 4,000-page PDF within 256 KiB of a 100-page one."""
    if not os.path.exists("/usr/bin/time"):
        s.check(False, "memory: GNU time (Debian: time) is missing")
        return
    tmp = os.path.join(s.work, "memory")
    os.makedirs(tmp, exist_ok=True)
    page = open(os.path.join(samples, "memo.pcx"), "rb").read()
    sources = {}
    for count in (100, 4000):
        src = os.path.join(tmp, "n%d.dcx" % count)
        with open(src, "wb") as f:
            f.write(dcx([page] * count))
        sources[count] = src

    def peak(count, runs):
        out = os.path.join(tmp, "n%d.pdf" % count)
        best = None
        for _ in range(runs):
            r = run(["/usr/bin/time", "-f", "%M", s.veldrax, "-q", sources[count], out])
            if not s.check(r.returncode == 0, "memory: %d pages" % count, text(r)):
                return None
            kib = int(r.stderr.decode().strip().splitlines()[-1])
            best = kib if best is None else min(best, kib)
        return best * 1024

    peaks = {count: peak(count, 5) for count in (100, 4000)}
    if None in peaks.values():
        return
    if peaks[4000] - peaks[100] > MEMORY_LIMIT:
        # malloc grows its heap in steps of 128 KiB, and a busy machine can
        # lift one peak by a step: measured again, longer, before it counts.
        peaks = {count: peak(count, 11) for count in (100, 4000)}
        if None in peaks.values():
            return
    for count in (100, 4000):
        s.for_preflight("memory: %d pages" % count, os.path.join(tmp, "n%d.pdf" % count))
        os.remove(sources[count])
    growth = peaks[4000] - peaks[100]
    print("memory: PDF of 100 pages %d KiB, of 4000 pages %d KiB: +%d KiB (at most %d)" % (
        peaks[100] // 1024, peaks[4000] // 1024, growth // 1024, MEMORY_LIMIT // 1024))
    s.check(growth <= MEMORY_LIMIT, "memory: 4,000 pages within 256 KiB of 100", "%d bytes more" % growth)


def run_preflight(s, classpath):
    """One JVM for every PDF: Preflight's group mode reads a list of files and
    writes one XML report, in the list's order. A broken file goes in too,
    so that a Preflight that passes everything cannot pass the suite."""
    folder = os.path.join(s.work, "preflight")
    broken = os.path.join(folder, "broken.pdf")
    data = open(s.preflight[0][1], "rb").read()
    with open(broken, "wb") as f:
        f.write(data[:len(data) // 2])
    files = [p for _, p in s.preflight] + [broken]
    listing = os.path.join(folder, "list.txt")
    with open(listing, "w") as f:
        f.write("\n".join(files) + "\n")
    r = run(["java", "-cp", classpath, "org.apache.pdfbox.preflight.Validator_A1b", "xml", "group", listing])
    report = listing + ".preflight.xml"
    if not s.check(r.returncode == 0 and os.path.exists(report), "Preflight ran", text(r)):
        return
    results = ET.parse(report).getroot().findall("preflight")
    s.check(len(results) == len(files), "Preflight: one result a file", "%d of %d" % (len(results), len(files)))
    for (label, path), res in zip(s.preflight + [("broken", broken)], results):
        valid = res.findtext("isValid") == "true"
        name_ok = res.get("name") == os.path.basename(path)
        details = "; ".join(e.findtext("code", "") + " " + e.findtext("details", "") for e in res.iter("error"))
        if label == "broken":
            s.check(not valid and name_ok, "Preflight rejects a PDF cut in half", details)
        else:
            s.check(valid and name_ok, label + ": Preflight PDF/A-1b", details)
    print("Preflight: %d files in one run" % len(files))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 3:
        sys.exit(__doc__)
    veldrax, samples, work = os.path.abspath(args[0]), args[1], os.path.abspath(args[2])
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        skip("missing %s (Debian: %s)" % (", ".join(missing), " ".join(sorted({TOOLS[t] for t in missing}))))
    jars = ["/usr/share/java/%s.jar" % j for j in JARS]
    if [j for j in jars if not os.path.exists(j)]:
        skip("PDFBox Preflight jars are missing (Debian: libpdfbox2-java, libactivation-java, libjaxb-api-java)")
    try:
        import PIL  # noqa: F401
    except ImportError:
        skip("Pillow is missing (Debian: python3-pil)")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    s = Suite(veldrax, work)
    cases = corpus(samples)
    verify_only = "--verify-only" in sys.argv
    with concurrent.futures.ThreadPoolExecutor(max(2, os.cpu_count() or 2)) as pool:
        for f in [pool.submit(s.verify if verify_only else s.case, c) for c in cases]:
            f.result()
    print("documents: %d inputs, %d pages" % (len(cases), sum(len(c.resolutions) for c in cases)))
    if verify_only:
        print("pdf_cli --verify: %d passed, %d failed" % (s.checks.passed, len(s.checks.failed)))
        return 1 if s.checks.failed else 0
    reproducible(s, samples)
    names_and_stdout(s, samples)
    failed_documents(s)
    if "--no-memory" not in sys.argv:
        memory(s, samples)
    run_preflight(s, ":".join(jars))
    print("pdf_cli: %d passed, %d failed" % (s.checks.passed, len(s.checks.failed)))
    return 1 if s.checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
