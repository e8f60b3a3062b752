#!/usr/bin/python3
"""Interoperability suite: PCX and DCX files made by third-party writers go
through veldrax, and every page of each output is read back by libtiff,
ghostscript, poppler and Pillow and compared with the bitmap that Pillow or
netpbm decode from the input; every strip must also equal libtiff's own G4
coding, and every directory and out-of-line value must start on an even
offset. DCX documents put together from the writers' pages fail at a page
after complete ones: the output must be exactly the complete pages.

  interop.py corpus --work DIR                  render the source images
  interop.py check GROUP --work DIR --veldrax BIN
  interop.py summary --work DIR GROUP...        the table over all groups
  interop.py groups                             the names of every group

A document that fails keeps its files in DIR/GROUP/DOCUMENT (input, out.tif,
the PDF files, libtiff's reference strips). Needs Debian's python3 with
Pillow, and the tools of TOOLS below; a missing tool fails the test.
"""

import argparse
import glob
import io
import itertools
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageSequence

HERE = os.path.dirname(os.path.abspath(__file__))

# Every external program, with the Debian package that brings it.
TOOLS = {
    "tiffinfo": "libtiff-tools",
    "tiffcp": "libtiff-tools",
    "tiff2pdf": "libtiff-tools",
    "gs": "ghostscript",
    "pdftoppm": "poppler-utils",
    "ppmtopcx": "netpbm",
    "pcxtoppm": "netpbm",
    "pnmtotiff": "netpbm",
    "pamditherbw": "netpbm",
    "pamtopnm": "netpbm",
    "gm": "graphicsmagick",
    "convert-im6.q16": "imagemagick",
    "groff": "groff-base groff",   # -ms comes with groff
}

READERS = ("libtiff", "ghostscript", "poppler", "pillow", "strips")
# Only for the documents that the suite puts together itself: each complete
# page converted on its own must read the same as in the document.
ALONE = "alone"

# Documents whose input differs from its source image in an understood way.
# Only that comparison is exempt: every other check runs on them as on any
# document, and one whose input stops differing fails, so that it leaves
# this list.
KNOWN_FAULTS = {
    # ppmtopcx writes a page of one colour as a 1-bit PCX whose bits are all
    # 0, with that colour as palette entry 0: an all-white page is 0 bits
    # over the palette "ffffff 000000". netpbm and ImageMagick honour the
    # palette and show white; Pillow and GraphicsMagick ignore it and show
    # black, and so does veldrax, which takes a 1-bit value 1 as white
    # whatever the palette says: the page comes out black. The three readers
    # read that black page exactly; the difference is between the writer's
    # image and the program's reading of the bits. Should veldrax come to
    # honour a 1-bit palette, decode_page must read such pages the same way.
    "netpbm-white": "ppmtopcx's all-white page is 0 bits over palette entry 0 white; veldrax makes it black",
    "netpbm-white-8x1": "the same, reduced: header + the byte 0x00; veldrax writes 8 black pixels",
}


class SuiteError(Exception):
    pass


def require_tools(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        packages = sorted({TOOLS[n] for n in missing})
        raise SuiteError("missing tools %s: install the Debian packages %s"
                         % (", ".join(missing), " ".join(packages)))


def run(cmd, cwd=None, stdin=None, check=True):
    """Runs a tool; returns (status, stdout bytes, stderr text)."""
    p = subprocess.run(cmd, cwd=cwd, input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = p.stderr.decode("utf-8", "replace")
    if check and p.returncode != 0:
        lines = err.strip().split("\n")
        raise SuiteError("%s failed with status %d: %s" % (" ".join(cmd), p.returncode, " / ".join(lines[:3])))
    return p.returncode, p.stdout, err


# ----------------------------------------------------------------------------
# Source images. Everything is rendered or computed from fixed inputs and
# seeds, so two runs give the same corpus.

FAX = ("204x196", "1728x2292")    # fax fine resolution, A4 length
R300 = ("300x300", "2550x3300")   # US letter
R600 = ("600x600", "5100x6600")

# Narrow and odd widths (padding in the PCX lines), as crops of the halftone.
NARROW = [(1, 50), (7, 33), (9, 20), (17, 64), (100, 1), (1701, 600)]
STRIP_ROWS = [511, 512, 513, 1024, 1100]
# Deep pages whose lines do not fill their last output byte: Pillow pads an
# 8-bit line to an even byte count, ppmtopcx packs 2 and 4 bits with no
# padding, so most of these widths leave 1 to 7 pixels in a short last byte.
GREY_WIDTHS = list(range(1, 18)) + [371, 1419, 1687]
PACKED_WIDTHS = {2: [1, 3, 5, 7, 9, 11, 17, 333, 1001, 1723], 4: [1, 3, 5, 7, 9, 13, 17, 333, 1001, 1725]}
# Widths whose lines fill their PCX bytes but not their last output byte:
# with the window widened over the whole output line, only the rule for a
# short last byte makes the pixels after the line white.
WIDE_GREY = [2, 6, 10, 14]
WIDE_PACKED = {2: [4, 12, 20], 4: [2, 6, 10]}


def edge_rows(width):
    """Rows for a page of this width: enough for every grey level of a
    narrow page, a second strip for the widest ones."""
    return 48 if width < 64 else 120 if width < 1000 else 600


def gpl_as_ms(text):
    """The GPL as groff -ms input: numbered sections and capitals as headings."""
    out = [".nr PS 11", ".nr VS 13"]
    para = []

    def flush():
        if para:
            out.append(".PP")
            out.extend(para)
            para.clear()

    for line in text.split("\n"):
        s = line.strip()
        if not s:
            flush()
            continue
        s = s.replace("\\", "\\e")
        if s[0] in ".'":
            s = "\\&" + s
        if re.match(r"^[0-9]+\. [A-Z]", s) or (s.isupper() and len(s) < 60):
            flush()
            out += [".SH", s]
            continue
        para.append(s)
    flush()
    return "\n".join(out) + "\n"


def render_ps(ps, resolution, size, page, out):
    run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pbmraw",
         "-r" + resolution, "-g" + size, "-dFIXEDMEDIA", "-sPageList=%d" % page,
         "-sOutputFile=" + out, ps])
    with Image.open(out) as im:
        if im.size != tuple(int(v) for v in size.split("x")):
            raise SuiteError("ghostscript rendered %s at %s" % (out, im.size))


def photo_like(width, height):
    """A grey picture with smooth shading, edges and fine texture."""
    grad = Image.linear_gradient("L").resize((width, height))
    radial = Image.radial_gradient("L").resize((width, height))
    fractal = Image.effect_mandelbrot((width, height), (-2.1, -1.3, 0.9, 1.3), 64)
    im = ImageChops.add(ImageChops.multiply(grad, ImageChops.invert(radial)), fractal, 1.6)
    draw = ImageDraw.Draw(im)
    rnd = random.Random(1728)
    for _ in range(40):
        x, y = rnd.randrange(width), rnd.randrange(height)
        r = rnd.randrange(10, max(11, width // 8))
        draw.ellipse((x - r, y - r, x + r, y + r), fill=rnd.randrange(256))
    return im.filter(ImageFilter.GaussianBlur(3))


# Run lengths at the edges of the terminating and make-up code tables.
EDGE_RUNS = [0, 1, 2, 3, 4, 62, 63, 64, 65, 127, 128, 129, 1727, 1728, 1729, 1791, 1792, 1793,
             2559, 2560, 2561, 2623, 2624, 2625, 5119, 5120, 5121, 5184, 5185, 6000]


def long_runs(width, height, seed):
    """Rows of one black and one white run, with lengths at the code table
    edges and at random, so that most rows are coded in horizontal mode."""
    rnd = random.Random(seed)
    im = Image.new("1", (width, height), 1)
    draw = ImageDraw.Draw(im)
    for y in range(height):
        run = EDGE_RUNS[y // 2 % len(EDGE_RUNS)] if y % 4 < 2 else rnd.randrange(width + 1)
        run = min(run, width)
        if y % 2:
            if run:
                draw.line((0, y, run - 1, y), fill=0)            # black, then white
        elif run < width:
            draw.line((run, y, width - 1, y), fill=0)            # white, then black
    return im


def noise_bitmap(width, height, seed):
    rnd = random.Random(seed)
    return Image.frombytes("1", (width, height), rnd.randbytes(((width + 7) // 8) * height))


def noise_grey(width, height, seed, levels):
    rnd = random.Random(seed)
    data = bytes(255 * (b % levels) // (levels - 1) for b in rnd.randbytes(width * height))
    return Image.frombytes("L", (width, height), data)


def threshold_noise(width, height, seed, levels):
    """Noise over `levels` values, each of them present (the first pixels in
    raster order take them in turn), and the last column alternating
    between the two values either side of half the range: the pixels that
    a line rounded down to whole bytes would lose, where the threshold
    decides them."""
    grey = bytes(255 * (b % levels) // (levels - 1) for b in range(256))   # levels: a power of 2
    values = bytearray(random.Random(seed).randbytes(width * height).translate(grey))
    first = min(levels, len(values))
    values[:first] = grey[:first]
    for y in range(height):
        if y * width + width - 1 >= levels:
            values[y * width + width - 1] = grey[levels // 2 - (y % 2)]
    return Image.frombytes("L", (width, height), bytes(values))


def quantise(im, levels):
    return im.point(lambda v: 255 * (v * levels // 256) // (levels - 1))


def make_corpus(work):
    require_tools("gs", "groff", "pamditherbw", "pamtopnm")
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    tmp = os.path.join(work, "tmp-corpus")
    os.makedirs(tmp, exist_ok=True)

    with open("/usr/share/common-licenses/GPL-3", encoding="utf-8") as f:
        ms = gpl_as_ms(f.read())
    ms_path = os.path.join(tmp, "gpl.ms")
    with open(ms_path, "w") as f:
        f.write(ms)
    _, gpl_ps, _ = run(["groff", "-ms", "-Tps", ms_path])
    _, man_ps, _ = run(["groff", "-man", "-Tps", os.path.join(HERE, "corpus.7")])
    for name, data in (("gpl.ps", gpl_ps), ("man.ps", man_ps)):
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(data)
    gpl, man = os.path.join(tmp, "gpl.ps"), os.path.join(tmp, "man.ps")

    render_ps(man, *FAX, 1, os.path.join(src, "text-fax-1.pbm"))
    for k in (2, 3, 4):
        render_ps(gpl, *FAX, k, os.path.join(src, "text-fax-%d.pbm" % k))
    render_ps(gpl, *R300, 5, os.path.join(src, "text-300.pbm"))
    render_ps(gpl, *R600, 6, os.path.join(src, "text-600.pbm"))

    photo = photo_like(1728, 1300)
    photo.save(os.path.join(src, "photo.pgm"))
    quantise(photo, 4).save(os.path.join(src, "photo-4.pgm"))
    quantise(photo, 16).save(os.path.join(src, "photo-16.pgm"))
    # 1001 pixels: at 2 and 4 bits the last output byte of a line is short.
    quantise(photo.crop((300, 200, 1301, 700)), 4).save(os.path.join(src, "photo-4-1001.pgm"))
    quantise(photo.crop((300, 200, 1301, 700)), 16).save(os.path.join(src, "photo-16-1001.pgm"))
    _, pam, _ = run(["pamditherbw", "-dither8", os.path.join(src, "photo.pgm")])
    _, halftone, _ = run(["pamtopnm"], stdin=pam)
    with open(os.path.join(src, "halftone.pbm"), "wb") as f:
        f.write(halftone)

    noise_bitmap(1728, 700, 4).save(os.path.join(src, "noise.pbm"))
    long_runs(6001, 300, 8).save(os.path.join(src, "runs.pbm"))
    noise_grey(1001, 300, 5, 256).save(os.path.join(src, "noise-grey.pgm"))
    noise_grey(333, 300, 6, 4).save(os.path.join(src, "noise-4.pgm"))
    noise_grey(333, 300, 7, 16).save(os.path.join(src, "noise-16.pgm"))
    Image.new("1", (1728, 1000), 1).save(os.path.join(src, "white.pbm"))
    Image.new("1", (1728, 600), 0).save(os.path.join(src, "black.pbm"))
    Image.new("1", (8, 1), 1).save(os.path.join(src, "white-8x1.pbm"))
    for w in GREY_WIDTHS:
        threshold_noise(w, edge_rows(w), 1000 + w, 256).save(os.path.join(src, "grey-w%d.pgm" % w))
    for depth, widths in PACKED_WIDTHS.items():
        for w in widths + WIDE_PACKED[depth]:
            threshold_noise(w, edge_rows(w), 2000 + 10 * w + depth, 1 << depth).save(
                os.path.join(src, "packed-%d-w%d.pgm" % (depth, w)))
    # Pages that end on and just past the strip boundaries.
    with Image.open(os.path.join(src, "text-300.pbm")) as text:
        for rows in STRIP_ROWS:
            text.crop((0, 3300 - rows, 2550, 3300)).save(os.path.join(src, "rows-%d.pbm" % rows))
    with Image.open(os.path.join(src, "halftone.pbm")) as ht:
        for w, h in NARROW:
            ht.crop((100 + w, 300, 100 + 2 * w, 300 + h)).save(os.path.join(src, "narrow-%d.pbm" % w))
    shutil.rmtree(tmp)
    print("corpus: %d source images in %s" % (len(os.listdir(src)), src))


# ----------------------------------------------------------------------------
# The inputs as third-party decoders see them: the expected bitmaps.

PCX_HEADER = struct.Struct("<BBBBHHHHHH48sBBHH")


class PcxHeader:
    def __init__(self, data):
        if len(data) < 128:
            raise SuiteError("page of %d bytes has no PCX header" % len(data))
        (self.manufacturer, self.version, self.encoding, self.depth, self.xmin, self.ymin,
         self.xmax, self.ymax, self.xres, self.yres, self.palette, _, self.planes,
         self.bpl, _) = PCX_HEADER.unpack_from(data)
        self.window = (self.xmax - self.xmin + 1) & 0xFFFF
        self.height = (self.ymax - self.ymin + 1) & 0xFFFF


def pages_of(data):
    """The byte ranges of the PCX pages of a PCX or DCX file."""
    if data[:4] != b"\xb1\x68\xde\x3a":
        return [data]
    offsets = []
    for k in range(1023):
        (off,) = struct.unpack_from("<I", data, 4 + 4 * k)
        if off == 0:
            break
        offsets.append(off)
    ends = offsets[1:] + [len(data)]
    return [data[a:b] for a, b in zip(offsets, ends)]


def resolution_rule(x, y):
    ok = lambda v: 90 <= v <= 400
    if ok(x) and ok(y):
        return x, y
    if ok(x):
        return x, x
    if ok(y):
        return y, y
    return 200, 200


def decode_page(page, hdr):
    """Decodes a page with Pillow (depths 1 and 8) or netpbm (2 and 4).
    Returns the pixel values (0 .. 2^depth - 1) and the picture that the
    decoder shows (the values through the palette), both window wide (or
    line wide, if the window is wider), as L images."""
    line = hdr.bpl * 8 // hdr.depth
    if hdr.xmax >= hdr.xmin and hdr.window > line:
        # A window wider than the line: the decoders are shown the line.
        page = bytearray(page)
        struct.pack_into("<H", page, 8, hdr.xmin + line - 1)
        page = bytes(page)
        hdr = PcxHeader(page)
    size = (hdr.window, hdr.height)
    if hdr.encoding == 0:
        # Neither Pillow's nor netpbm's PCX reader takes uncompressed rows;
        # Pillow's raw unpacker reads them at the header's line stride.
        if hdr.depth != 1:
            raise SuiteError("uncompressed PCX of depth %d" % hdr.depth)
        rows = page[128:128 + hdr.bpl * hdr.height]
        im = Image.frombytes("1", (hdr.bpl * 8, hdr.height), rows, "raw", "1", hdr.bpl).crop((0, 0) + size)
        return im.point(lambda v: 1 if v else 0, "L"), im.convert("L")
    if hdr.depth in (1, 8):
        with Image.open(io.BytesIO(page)) as im:
            if im.size != size:
                raise SuiteError("Pillow decoded %s, header says %s" % (im.size, size))
            if im.mode == "1":
                picture = im.convert("L")
                return picture.point(lambda v: 1 if v else 0), picture
            if im.mode in ("L", "P"):
                return Image.frombytes("L", size, im.tobytes()), im.convert("L")
            raise SuiteError("Pillow decoded mode %s" % im.mode)
    if hdr.depth in (2, 4):
        _, ppm, _ = run(["pcxtoppm"], stdin=page)
        with Image.open(io.BytesIO(ppm)) as rgb:
            r, g, b = rgb.split()
        if ImageChops.difference(r, g).getbbox() or ImageChops.difference(r, b).getbbox():
            raise SuiteError("netpbm decoded colour from a %d-bit page" % hdr.depth)
        # Back from grey to palette index; the first entry of a grey is the
        # one that the writer used (unused entries follow the used ones).
        greys = [hdr.palette[3 * i] for i in range(1 << hdr.depth)]
        values = r.point([greys.index(v) if v in greys else 255 for v in range(256)])
        if values.histogram()[255]:
            raise SuiteError("netpbm decoded a grey that is not in the palette")
        return values, r
    raise SuiteError("no independent decoder for depth %d" % hdr.depth)


# Why the program stops at a page, as it says it on stderr.
FAILURES = {
    "colour": "Input file is in color.",
    "not PCX": "Input file is not in PCX or DCX format.",
    "cut in a run code": "Decoding error at end of file.",
}


def header_failure(page):
    """The failure that a page's header alone shows, else None."""
    if len(page) < 128 or page[0] != 0x0A:
        return "not PCX"
    hdr = PcxHeader(page)
    if hdr.planes > 1:
        return "colour"
    if hdr.depth not in (1, 2, 4, 8):
        return "not PCX"
    return None


def palette_darkness(page, hdr):
    """For an 8-bit page of a version 5 header that ends with a palette
    block of more than one colour: for each value, whether its colour is
    dark (299 R + 587 G + 114 B < 128000). None where values are thresholded."""
    block = page[-769:]
    if hdr.depth != 8 or page[1] != 5 or len(page) < 128 + 769 or block[0] != 12:
        return None
    rgb = [tuple(block[1 + 3 * i:4 + 3 * i]) for i in range(256)]
    if len(set(rgb)) == 1:
        return None
    return [299 * r + 587 * g + 114 * b < 128000 for r, g, b in rgb]


class ExpectedPage:
    """failure: how the program fails at this page (a key of FAILURES), when
    the page's maker knows it and the header does not show it."""
    def __init__(self, page, failure=None):
        self.failure = header_failure(page) or failure
        if self.failure:
            return
        hdr = PcxHeader(page)
        self.header = hdr
        values, self.picture = decode_page(page, hdr)
        threshold = 1 << (hdr.depth - 1)
        dark = palette_darkness(page, hdr)
        if dark:
            black = values.point([0 if d else 255 for d in dark], "L").convert("1")
        else:
            black = values.point(lambda v: 0 if v < threshold else 255, "1")
        # Whole output bytes for every line: the bits of a short last byte
        # and whatever lies right of the window are white.
        width = 8 * -(-hdr.bpl // hdr.depth)
        line = hdr.bpl * 8 // hdr.depth
        bitmap = Image.new("1", (width, hdr.height), 1)      # white
        keep = min(line, hdr.window) if hdr.xmax >= hdr.xmin else line
        bitmap.paste(black.crop((0, 0, keep, hdr.height)), (0, 0))
        self.bitmap = bitmap
        self.resolution = resolution_rule(hdr.xres, hdr.yres)


def expected_document(path, failures):
    with open(path, "rb") as f:
        data = f.read()
    return [ExpectedPage(p, failures.get(k)) for k, p in enumerate(pages_of(data))]


# ----------------------------------------------------------------------------
# The three readers of the output, and libtiff's own G4 coding.

def tiff_directories(tif):
    """Per page, as libtiff's tiffinfo reports it: size, resolution, strips."""
    _, out, err = run(["tiffinfo", "-s", tif])
    text = out.decode("latin-1")
    dirs = []
    for block in re.split(r"TIFF Directory at offset", text)[1:]:
        d = {}
        m = re.search(r"Image Width: (\d+) Image Length: (\d+)", block)
        d["size"] = (int(m.group(1)), int(m.group(2))) if m else None
        m = re.search(r"Resolution: ([0-9.]+), ([0-9.]+) pixels/inch", block)
        d["resolution"] = (float(m.group(1)), float(m.group(2))) if m else None
        m = re.search(r"Rows/Strip: (\d+)", block)
        d["rows_per_strip"] = int(m.group(1)) if m else None
        d["compression"] = re.search(r"Compression Scheme: (.*)", block).group(1).strip()
        d["photometric"] = re.search(r"Photometric Interpretation: (.*)", block).group(1).strip()
        d["strips"] = [(int(a), int(b)) for a, b in re.findall(r"^\s+\d+: \[\s*(\d+),\s*(\d+)\]", block, re.M)]
        dirs.append(d)
    return dirs, err


TYPE_BYTES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}


def walk_tiff(tif):
    """Follows the directory chain itself, as a reader that needs words on
    even offsets would. Every directory and every value kept out of the
    entry (rationals, strip arrays) must start at an even offset, and each
    directory after the first must follow the data of the page before at
    the next even offset, one zero byte between when that data ends odd.
    Returns per page {ifd, values: [(tag, offset)], end, odd_end}, and the
    problems."""
    with open(tif, "rb") as f:
        data = f.read()
    if data[:4] != b"II*\0":
        return [], ["no little-endian TIFF header"]
    pages, problems, seen = [], [], set()
    (at,) = struct.unpack_from("<I", data, 4)
    if at != 8:
        problems.append("first directory at %d, not right after the header" % at)
    while at:
        k = len(pages)
        if at in seen:
            problems.append("page %d: the directory chain comes back to %d" % (k, at))
            break
        seen.add(at)
        if at & 1:
            problems.append("page %d: directory at odd offset %d" % (k, at))
        if at + 2 > len(data):
            problems.append("page %d: directory at %d, past the end (%d)" % (k, at, len(data)))
            break
        (n,) = struct.unpack_from("<H", data, at)
        end = at + 2 + 12 * n + 4
        if end > len(data):
            problems.append("page %d: directory of %d entries at %d runs past the end" % (k, n, at))
            break
        fields, values = {}, []
        for i in range(n):
            entry = at + 2 + 12 * i
            tag, kind, count, value = struct.unpack_from("<HHII", data, entry)
            size = TYPE_BYTES.get(kind, 0) * count
            if size > 4:
                values.append((tag, value))
                if value & 1:
                    problems.append("page %d: tag %d: values at odd offset %d" % (k, tag, value))
                if value + size > len(data):
                    problems.append("page %d: tag %d: values at %d run past the end" % (k, tag, value))
                end = max(end, value + size)
                raw = data[value:value + size]
            else:
                raw = data[entry + 8:entry + 8 + size]
            if kind in (3, 4):
                fields[tag] = list(struct.unpack("<%d%s" % (count, "H" if kind == 3 else "I"), raw)) \
                    if len(raw) == size else []
        for offset, count in zip(fields.get(273, []), fields.get(279, [])):
            end = max(end, offset + count)
        pages.append({"ifd": at, "values": values, "end": end, "odd_end": bool(end & 1)})
        (at,) = struct.unpack_from("<I", data, at + 2 + 12 * n)
    for k in range(1, len(pages)):
        before = pages[k - 1]["end"]
        if pages[k]["ifd"] != before + (before & 1):
            problems.append("page %d: directory at %d; the data of page %d ends at %d" % (
                k, pages[k]["ifd"], k - 1, before))
        elif before & 1 and data[before] != 0:
            problems.append("page %d: the byte before the directory is %d, not 0" % (k, data[before]))
    return pages, problems


def read_pillow(tif):
    """Pillow (through its own libtiff binding) over all the frames."""
    images = []
    try:
        with Image.open(tif) as im:
            for frame in ImageSequence.Iterator(im):
                images.append(frame.convert("1"))
    except Exception as e:   # any failure of the reader is a finding
        raise SuiteError("Pillow: %s: %s" % (type(e).__name__, e))
    return images


def first_lines(text, count=3):
    lines = text.strip().split("\n")
    more = " (and %d more lines)" % (len(lines) - count) if len(lines) > count else ""
    return " / ".join(lines[:count]) + more


def strip_bytes(tif, directory):
    with open(tif, "rb") as f:
        data = f.read()
    return [data[off:off + count] for off, count in directory["strips"]]


def read_libtiff(tif, tmp):
    """tiffinfo -D decodes every strip and must say nothing on stderr; the
    rows come from tiffcp -c none."""
    status, _, err = run(["tiffinfo", "-D", tif], check=False)
    if status or err:
        return None, "tiffinfo -D status %d: %s" % (status, first_lines(err))
    raw = os.path.join(tmp, "libtiff-none.tif")
    status, _, err = run(["tiffcp", "-c", "none", tif, raw], check=False)
    if status or err:
        return None, "tiffcp -c none status %d: %s" % (status, first_lines(err))
    images = []
    with Image.open(raw) as im:
        for k in range(getattr(im, "n_frames", 1)):
            im.seek(k)
            images.append(im.convert("1"))
    return images, None


INSET = 1 / 64


def pdf_number(v):
    return (b"%.6f" % v).rstrip(b"0").rstrip(b".")


def write_strip_pdf(path, pages):
    """A PDF file whose pages show the G4 strips unchanged, one image per
    strip (each strip is a complete T.6 stream ending in EOFB), one PDF unit
    per pixel. pages: [(width, height, [(rows, data), ...])]."""
    bodies = [None, None]   # 1: catalog, 2: page tree

    def add(body):
        bodies.append(body)
        return len(bodies)

    kids = []
    for width, height, strips in pages:
        content, xobjects = [], []
        top = height
        for k, (rows, data) in enumerate(strips):
            top -= rows
            num = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray"
                      b" /BitsPerComponent 1 /Filter /CCITTFaxDecode"
                      b" /DecodeParms << /K -1 /Columns %d /Rows %d /EndOfBlock true >> /Length %d >>\n"
                      b"stream\n" % (width, rows, width, rows, len(data)) + data + b"\nendstream")
            xobjects.append(b"/S%d %d 0 R" % (k, num))
            # Inset by 1/64 unit: poppler's Splash gives an image from x0 to
            # x1 the device pixels floor(x0) to floor(x1), one more than its
            # width when x1 falls on a pixel edge, and then resamples it.
            content.append(b"q %s 0 0 %s %s %s cm /S%d Do Q" % (
                pdf_number(width - 2 * INSET), pdf_number(rows - 2 * INSET),
                pdf_number(INSET), pdf_number(top + INSET), k))
        stream = b"\n".join(content)
        cnum = add(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << %s >> >>"
                        b" /Contents %d 0 R >>" % (width, height, b" ".join(xobjects), cnum)))
    bodies[0] = b"<< /Type /Catalog /Pages 2 0 R >>"
    bodies[1] = b"<< /Type /Pages /Count %d /Kids [%s] >>" % (len(kids), b" ".join(b"%d 0 R" % k for k in kids))
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for num, body in enumerate(bodies, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(bodies) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(bodies) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def strip_pdf(tif, dirs, tmp):
    """The PDF that ghostscript and poppler read: each strip copied unchanged
    from the TIFF file into an image of its own."""
    pages = []
    for d in dirs:
        width, height = d["size"]
        strips = strip_bytes(tif, d)
        rows = [min(d["rows_per_strip"], height - k * d["rows_per_strip"]) for k in range(len(strips))]
        pages.append((width, height, list(zip(rows, strips))))
    pdf = os.path.join(tmp, "strips.pdf")
    write_strip_pdf(pdf, pages)
    return pdf


def tiff2pdf_pdf(tif, dirs, tmp):
    """tiff2pdf's own PDF, when it copies the G4 data unchanged: only for
    pages of one strip (a page of several strips it decodes and codes anew,
    as one stream, so its PDF would test libtiff's encoder, not ours)."""
    if not all(len(d["strips"]) == 1 for d in dirs):
        return None
    pdf = os.path.join(tmp, "tiff2pdf.pdf")
    run(["tiff2pdf", "-r", "o", "-x", "72", "-y", "72", "-o", pdf, tif])
    with open(pdf, "rb") as f:
        body = f.read()
    for d in dirs:
        if strip_bytes(tif, d)[0] not in body:
            raise SuiteError("tiff2pdf did not copy the G4 strip of %s unchanged" % tif)
    return pdf


def numbered_pbms(pattern):
    files = glob.glob(pattern)
    files.sort(key=lambda p: int(re.findall(r"(\d+)\.pbm$", p)[0]))
    images = []
    for p in files:
        with Image.open(p) as im:
            images.append(im.convert("1"))
        os.remove(p)
    return images


def read_ghostscript(pdf, tmp):
    run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pbmraw", "-r72",
         "-sOutputFile=" + os.path.join(tmp, "gs-%04d.pbm"), pdf])
    return numbered_pbms(os.path.join(tmp, "gs-*.pbm"))


def read_poppler(pdf, tmp):
    run(["pdftoppm", "-mono", "-r", "72", pdf, os.path.join(tmp, "poppler")])
    return numbered_pbms(os.path.join(tmp, "poppler-*.pbm"))


def libtiff_strips(bitmap, tmp):
    """What libtiff's G4 encoder writes for these rows, in strips of 512."""
    pbm, plain, g4 = (os.path.join(tmp, n) for n in ("ref.pbm", "ref-none.tif", "ref-g4.tif"))
    for n in (pbm, plain, g4):
        if os.path.exists(n):
            os.remove(n)   # pnmtotiff -output adds to an existing file
    bitmap.save(pbm)
    run(["pnmtotiff", "-miniswhite", "-none", "-output", plain, pbm])
    run(["tiffcp", "-c", "g4", "-r", "512", plain, g4])
    dirs, _ = tiff_directories(g4)
    return strip_bytes(g4, dirs[0])


def describe_difference(got, want):
    """None when equal, else where the pixels differ."""
    if got.size != want.size:
        return "size %dx%d, expected %dx%d" % (got.size + want.size)
    if got.tobytes() == want.tobytes():
        return None
    xor = ImageChops.difference(got.convert("L"), want.convert("L")).point(lambda v: 255 if v else 0, "1")
    box = xor.getbbox()
    count = xor.histogram()[255]
    row = box[1]
    col = xor.crop((0, row, got.size[0], row + 1)).getbbox()[0]
    return "%d pixels differ, first at row %d column %d, all within x %d..%d, y %d..%d" % (
        count, row, col, box[0], box[2] - 1, box[1], box[3] - 1)


def first_strip_difference(got, want, other="libtiff writes"):
    if len(got) != len(want):
        return "%d strips, %s %d" % (len(got), other, len(want))
    for k, (a, b) in enumerate(zip(got, want)):
        if a != b:
            at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            return "strip %d: %d bytes, %s %d; first difference at byte %d" % (k, len(a), other, len(b), at)
    return None


# ----------------------------------------------------------------------------
# One document through the program and the readers.

class Document:
    """make(dir) writes the input into dir and returns its name, or its name
    and the source images when it makes them itself; sources are the source
    images of its pages (file names in the corpus or images; None for a page
    that the program must refuse), to prove that the writer kept them.
    failures: {page: key of FAILURES} for damage that only the conversion
    shows; depth: the depth that the writer must have used for every page;
    ends: "odd" or "even", how the data of every page followed by another
    must end, so that the directory after it is (or is not) preceded by a
    padding byte; alone: each complete page must read the same converted on
    its own."""
    def __init__(self, ident, writer, content, make, sources, failures=None, depth=None, ends=None, alone=False):
        self.ident, self.writer, self.content, self.make = ident, writer, content, make
        self.sources = sources
        self.failures = failures or {}
        self.depth, self.ends, self.alone = depth, ends, alone


def attempt(problems, label, fn, *args):
    """A reader that fails outright counts as a wrong page, not as a crash."""
    try:
        return fn(*args)
    except (SuiteError, OSError) as e:
        problems.append("%s: %s" % (label, e))
        return None


def source_image(root, source):
    if isinstance(source, Image.Image):
        return source.convert("L")
    with Image.open(src_path(root, source)) as im:
        return im.convert("L")


def page_alone(veldrax, page, where, tif, d, readers, k):
    """Why page k of the document differs from the page converted alone."""
    os.makedirs(where)
    with open(os.path.join(where, "page.pcx"), "wb") as f:
        f.write(page)
    status, _, err = run([veldrax, "page.pcx", "page.tif"], cwd=where, check=False)
    if status != 0 or err != "Converting page.pcx to page.tif\nConversion done.\n":
        return "veldrax status %d, stderr %r" % (status, err)
    alone = os.path.join(where, "page.tif")
    images, why = read_libtiff(alone, where)
    if why:
        return why
    alone_dirs, _ = tiff_directories(alone)
    why = first_strip_difference(strip_bytes(tif, d), strip_bytes(alone, alone_dirs[0]), "alone it has")
    if why:
        return why
    for reader in ("libtiff", "pillow"):
        got = readers.get(reader)
        if got is not None and k < len(got):
            why = describe_difference(got[k], images[0])
            if why:
                return "%s reads the page otherwise: %s" % (reader, why)
    return None


def check_alone(veldrax, pages, tif, dirs, readers, tmp, problems, entries):
    """Each complete page, converted as a PCX file of its own, against the
    same page in the document: the strips byte for byte, and the rows as
    libtiff and Pillow read them."""
    for k, d in enumerate(dirs):
        why = page_alone(veldrax, pages[k], os.path.join(tmp, "alone-%d" % k), tif, d, readers, k)
        entries[k]["readers"][ALONE] = why or "exact"
        if why:
            problems.append("page %d, on its own: %s" % (k, why))


def check_document(doc, veldrax, root, work):
    tmp = os.path.join(work, doc.ident)
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    made = doc.make(tmp)                      # the input, relative to tmp
    name, sources = made if isinstance(made, tuple) else (made, doc.sources)
    expected = expected_document(os.path.join(tmp, name), doc.failures)
    result = {"id": doc.ident, "writer": doc.writer, "content": doc.content,
              "input": name, "problems": [], "pages": []}
    problems = result["problems"]
    if len(expected) != len(sources):
        raise SuiteError("%s: the input has %d pages, made from %d images" % (name, len(expected), len(sources)))
    # The writer must have kept its source image, as Pillow or netpbm read
    # the page; else the page means something other than what the program
    # is held to (a 1-bit page is read with its palette ignored).
    known = KNOWN_FAULTS.get(doc.ident)
    shown = []
    for k, (page, source) in enumerate(zip(expected, sources)):
        if page.failure:
            continue      # ImageMagick's colour pages keep theirs; the program never shows them
        if source is None:
            raise SuiteError("%s: page %d has no source image and converts" % (name, k))
        why = describe_difference(page.picture, source_image(root, source))
        if why:
            text = "input page %d is not its source image %s: %s (palette entries 0, 1: %s %s)" % (
                k, source if isinstance(source, str) else "", why,
                page.header.palette[0:3].hex(), page.header.palette[3:6].hex())
            (shown if known else problems).append(text)
        if doc.depth is not None and page.header.depth != doc.depth:
            problems.append("input page %d has %d bits per pixel, the document is for %d" % (
                k, page.header.depth, doc.depth))
    if known:
        result["known_fault_shows"] = shown
        if not shown:
            problems.append("known fault no longer shows: remove %s from KNOWN_FAULTS" % doc.ident)

    # The program converts the pages before the first one that fails.
    failed = next((k for k, p in enumerate(expected) if p.failure), None)
    good = expected if failed is None else expected[:failed]
    if failed is None:
        outcome, result["expect"] = "Conversion done.\n", "done"
    else:
        outcome = FAILURES[expected[failed].failure] + "\nConversion failed!\n"
        result["expect"] = "fails at page %d: %s" % (failed, expected[failed].failure)
        if failed == 0 and expected[0].failure not in ("colour", "not PCX"):
            raise SuiteError("%s: a failure in page 0 leaves an unfinished page; no reader is held to it" % name)
    for page in good:
        width, height = page.bitmap.size
        h = page.header
        result["pages"].append({"size": [width, height], "pixels": width * height, "readers": {},
                                "pcx": {"depth": h.depth, "bytes_per_line": h.bpl, "window": h.window,
                                        "encoding": h.encoding, "resolution": [h.xres, h.yres]}})

    out = "out.tif"
    status, _, err = run([veldrax, name, out], cwd=tmp, check=False)
    # The output is written under a hidden temporary name; done or failed,
    # none may stay.
    stray = sorted(n for n in os.listdir(tmp) if n.startswith("."))
    if stray:
        problems.append("veldrax left %s beside the output" % ", ".join(stray))
    want_err = "Converting %s to %s\n%s" % (name, out, outcome)
    want_status = 0 if failed is None else 4
    # Pages whose data runs short are told in warnings; the unit tests hold
    # their wording, here they are set aside.
    err = "".join(l for l in err.splitlines(True) if not l.startswith("Warning: page "))
    if status != want_status or err != want_err:
        problems.append("veldrax status %d, stderr %r; expected status %d, stderr %r" % (
            status, err, want_status, want_err))
        return result
    tif = os.path.join(tmp, out)
    if not good:
        if os.path.exists(tif):
            problems.append("the refused document left a file of %d bytes" % os.path.getsize(tif))
        return result

    dirs, err = tiff_directories(tif)
    if err:
        problems.append("tiffinfo: " + first_lines(err))
    walk, why = walk_tiff(tif)
    problems.extend("words: " + w for w in why)
    result["words"] = why[0] if why else "even"
    result["pads"] = sum(1 for p in walk[:-1] if p["odd_end"])
    if len(walk) != len(dirs):
        problems.append("the directory chain has %d pages, libtiff reads %d" % (len(walk), len(dirs)))
    if doc.ends:
        for k, p in enumerate(walk):
            if k + 1 < len(expected) and p["odd_end"] != (doc.ends == "odd"):
                problems.append("page %d: its data ends at %d; the document is for %s ends" % (k, p["end"], doc.ends))
    if len(dirs) != len(good):
        problems.append("libtiff reads %d pages, the input has %d" % (len(dirs), len(good)))
        return result
    readers = {}
    readers["libtiff"], why = read_libtiff(tif, tmp)
    if why:
        problems.append(why)
    pdf = strip_pdf(tif, dirs, tmp)
    readers["ghostscript"] = attempt(problems, "ghostscript", read_ghostscript, pdf, tmp)
    readers["poppler"] = attempt(problems, "poppler", read_poppler, pdf, tmp)
    readers["pillow"] = attempt(problems, "pillow", read_pillow, tif)
    # Where tiff2pdf passes the strips through, ghostscript reads its PDF too
    # (poppler resamples tiff2pdf's edge-to-edge images, see write_strip_pdf).
    t2p = attempt(problems, "tiff2pdf", tiff2pdf_pdf, tif, dirs, tmp)
    result["tiff2pdf"] = t2p is not None
    if t2p:
        readers["ghostscript/tiff2pdf"] = attempt(problems, "ghostscript", read_ghostscript, t2p, tmp)

    for k, (page, d, entry) in enumerate(zip(good, dirs, result["pages"])):
        fields = []
        if d["size"] != page.bitmap.size:
            fields.append("size %s, expected %s" % (d["size"], page.bitmap.size))
        if d["resolution"] is None or tuple(round(v) for v in d["resolution"]) != page.resolution:
            fields.append("resolution %s, expected %s" % (d["resolution"], page.resolution))
        if d["compression"] != "CCITT Group 4" or d["photometric"] != "min-is-white" or d["rows_per_strip"] != 512:
            fields.append("%s, %s, %s rows/strip" % (d["compression"], d["photometric"], d["rows_per_strip"]))
        if fields:
            problems.append("page %d: %s" % (k, "; ".join(fields)))
        for reader, images in readers.items():
            if images is None:
                why = "not read"
            elif len(images) != len(good):
                why = "%d pages read" % len(images)
            else:
                why = describe_difference(images[k], page.bitmap)
            if why:
                problems.append("page %d, %s: %s" % (k, reader, why))
            # Both of ghostscript's PDF files count for its column.
            column = reader.split("/")[0]
            if entry["readers"].get(column, "exact") == "exact":
                entry["readers"][column] = why or "exact"
        reference = attempt(problems, "libtiff's G4 encoder", libtiff_strips, page.bitmap, tmp)
        why = first_strip_difference(strip_bytes(tif, d), reference) if reference is not None else "no reference"
        entry["readers"]["strips"] = why or "exact"
        if why:
            problems.append("page %d, strips: %s" % (k, why))
    if doc.alone:
        with open(os.path.join(tmp, name), "rb") as f:
            pages = pages_of(f.read())
        check_alone(veldrax, pages, tif, dirs, readers, tmp, problems, result["pages"])
    if not problems:
        shutil.rmtree(tmp)
    return result


# ----------------------------------------------------------------------------
# The writers and the documents that each of them makes.

def src_path(root, name):
    return os.path.join(root, "src", name)


def pillow_pcx(root, source, mode):
    def make(tmp):
        with Image.open(src_path(root, source)) as im:
            im.convert(mode).save(os.path.join(tmp, "in.pcx"))
        return "in.pcx"
    return make


def tool_output(root, before, sources, after, out, to_stdout=False):
    """A writer's command line: before + source paths + after (+ out)."""
    def make(tmp):
        cmd = before + [src_path(root, s) for s in sources] + after
        if to_stdout:
            _, data, _ = run(cmd, cwd=tmp)
            with open(os.path.join(tmp, out), "wb") as f:
                f.write(data)
        else:
            run(cmd + [out], cwd=tmp)
        return out
    return make


def widened_window(make):
    """The writer's page with its window over the whole output line."""
    def widened(tmp):
        name = make(tmp)
        path = os.path.join(tmp, name)
        with open(path, "rb") as f:
            page = bytearray(f.read())
        hdr = PcxHeader(page)
        struct.pack_into("<H", page, 8, hdr.xmin + 8 * -(-hdr.bpl // hdr.depth) - 1)
        with open(path, "wb") as f:
            f.write(page)
        return name
    return widened


def gm_dcx_with_densities(root, pages, out):
    """pages: [(density or None, source)]; gm keeps a -density for the
    files after it, so the pages without one come first."""
    def make(tmp):
        cmd = ["gm", "convert"]
        for density, source in pages:
            if density:
                cmd += ["-density", density, "-units", "PixelsPerInch"]
            cmd.append(src_path(root, source))
        run(cmd + [out], cwd=tmp)
        return out
    return make


# ----------------------------------------------------------------------------
# DCX documents that the suite puts together from pages of the writers above:
# pages that fail after complete ones, and pages whose data ends at odd and
# at even offsets. A part is (make(tmp) -> (PCX bytes, source), failure).

def dcx_bytes(pages):
    """Signature, the page offsets, a 0 entry, the pages."""
    at = 4 + 4 * (len(pages) + 1)
    offsets = []
    for p in pages:
        offsets.append(at)
        at += len(p)
    return b"\xb1\x68\xde\x3a" + b"".join(struct.pack("<I", o) for o in offsets + [0]) + b"".join(pages)


def encoded(im, format, **options):
    buf = io.BytesIO()
    im.save(buf, format, **options)
    return buf.getvalue()


def part_pillow(root, source, mode):
    def make(tmp):
        with Image.open(src_path(root, source)) as im:
            return encoded(im.convert(mode), "PCX"), source
    return make, None


def part_tool(root, cmd, source):
    """cmd + [source path] writes the PCX page to stdout."""
    def make(tmp):
        _, data, _ = run(cmd + [src_path(root, source)], cwd=tmp)
        return data, source
    return make, None


def part_gm(root, source):
    def make(tmp):
        _, data, _ = run(["gm", "convert", src_path(root, source), "PCX:-"], cwd=tmp)
        return data, source
    return make, None


def part_colour(root, source):
    """Pillow's RGB page: three planes of 8 bits."""
    def make(tmp):
        with Image.open(src_path(root, source)) as im:
            data = encoded(im.convert("RGB"), "PCX")
        if PcxHeader(data).planes != 3:
            raise SuiteError("Pillow wrote an RGB page of %d planes" % PcxHeader(data).planes)
        return data, None
    return make, "colour"


def part_png(root, source):
    """A page that is no PCX at all."""
    def make(tmp):
        with Image.open(src_path(root, source)) as im:
            return encoded(im, "PNG"), None
    return make, "not PCX"


def part_depth(root, source, depth):
    """A real 1-bit page whose header claims a depth that PCX does not have."""
    def make(tmp):
        with Image.open(src_path(root, source)) as im:
            data = bytearray(encoded(im.convert("1"), "PCX"))
        data[3] = depth
        return bytes(data), None
    return make, "not PCX"


def cut_in_run_code(page, fraction):
    """The page up to and with the last run code (a byte of 0xC0 or more at
    a code's place) before `fraction` of its data: its value byte is gone."""
    target = 128 + int((len(page) - 128) * fraction)
    at, last = 128, None
    while at < target:
        if page[at] >= 0xC0:
            last = at
            at += 2
        else:
            at += 1
    if last is None:
        raise SuiteError("no run code in the first %d bytes of the page" % target)
    return page[:last + 1]


def part_cut(part, fraction):
    """For the last page only: a page whose data stops short just ends the
    page with white rows, unless the data stops inside a run code."""
    inner, _ = part

    def make(tmp):
        data, _ = inner(tmp)
        return cut_in_run_code(data, fraction), None
    return make, "cut in a run code"


def part_noise(width, height, odd):
    """A Pillow 1-bit page of noise, of the first seed whose G4 strips (as
    libtiff codes the expected rows, which the strip check holds the program
    to) sum to an odd or an even number of bytes."""
    def make(tmp):
        for seed in itertools.count(7 * width + height):
            im = noise_bitmap(width, height, seed)
            data = encoded(im, "PCX")
            total = sum(len(s) for s in libtiff_strips(ExpectedPage(data).bitmap, tmp))
            if total % 2 == odd:
                return data, im
    return make, None


def built_dcx(parts):
    def make(tmp):
        pages, sources = [], []
        for fn, _ in parts:
            data, source = fn(tmp)
            pages.append(data)
            sources.append(source)
        with open(os.path.join(tmp, "built.dcx"), "wb") as f:
            f.write(dcx_bytes(pages))
        return "built.dcx", sources
    return make


def built_document(ident, content, parts, ends=None):
    failures = {k: failure for k, (_, failure) in enumerate(parts) if failure == "cut in a run code"}
    return Document(ident, "DCX of writers' pages", content, built_dcx(parts), [None] * len(parts),
                    failures=failures, ends=ends, alone=True)


ODD_SIZES = [(40, 30), (9, 513), (64, 200), (200, 1100), (17, 9), (333, 40)]
EVEN_SIZES = [(33, 20), (64, 1030), (120, 64), (8, 1), (300, 600), (17, 17)]


BILEVEL = ["text-fax-2.pbm", "text-300.pbm", "text-600.pbm", "halftone.pbm", "noise.pbm", "runs.pbm",
           "white.pbm", "black.pbm"] + ["narrow-%d.pbm" % w for w, _ in NARROW]
FAX_PAGES = ["text-fax-%d.pbm" % k for k in (1, 2, 3, 4)]
# Every size of page in one document, each page with its own resolution
# (the rule replaces 0, 75 and 600 dpi and keeps 400 and 90).
MIXED_PAGES = [(None, "narrow-%d.pbm" % w) for w, _ in NARROW] + [(None, "rows-%d.pbm" % r) for r in STRIP_ROWS] + [
    ("300x300", "text-300.pbm"), ("100x100", "halftone.pbm"), ("75x150", "noise.pbm"),
    ("400x90", "white.pbm"), ("600x600", "black.pbm"), ("204x98", "text-fax-3.pbm"),
    ("600x600", "text-600.pbm")]


def stem(name):
    return os.path.splitext(name)[0]


def group_documents(group, root):
    """The documents of a group: (id, writer, content, make, page sources)."""
    docs = []

    def each(prefix, writer, sources, make_for, **options):
        for source in sources:
            docs.append(Document(prefix + stem(source), writer, stem(source), make_for(source), [source], **options))

    if group == "pillow-1":
        each("pillow-1-", "Pillow mode 1", BILEVEL, lambda s: pillow_pcx(root, s, "1"))
    elif group == "pillow-L":
        each("pillow-L-", "Pillow mode L",
             ["text-fax-2.pbm", "text-600.pbm", "halftone.pbm", "narrow-1701.pbm", "photo.pgm", "noise-grey.pgm"],
             lambda s: pillow_pcx(root, s, "L"))
    elif group == "pillow-L-widths":
        each("pillow-L-", "Pillow mode L", ["grey-w%d.pgm" % w for w in GREY_WIDTHS],
             lambda s: pillow_pcx(root, s, "L"), depth=8)
        each("pillow-L-window-", "Pillow mode L, window widened", ["grey-w%d.pgm" % w for w in WIDE_GREY],
             lambda s: widened_window(pillow_pcx(root, s, "L")), depth=8)
    elif group == "netpbm":
        each("netpbm-", "ppmtopcx", BILEVEL + ["white-8x1.pbm"], lambda s: tool_output(root, ["ppmtopcx"], [s], [], "in.pcx", True))
    elif group == "netpbm-packed":
        each("netpbm-packed-", "ppmtopcx -packed",
             ["photo-4.pgm", "photo-4-1001.pgm", "noise-4.pgm", "photo-16.pgm", "photo-16-1001.pgm", "noise-16.pgm"],
             lambda s: tool_output(root, ["ppmtopcx", "-packed"], [s], [], "in.pcx", True))
        each("netpbm-8bit-", "ppmtopcx -8bit", ["photo.pgm", "noise-grey.pgm"],
             lambda s: tool_output(root, ["ppmtopcx", "-8bit"], [s], [], "in.pcx", True))
    elif group == "netpbm-packed-widths":
        for depth, widths in PACKED_WIDTHS.items():
            each("netpbm-packed-", "ppmtopcx -packed", ["packed-%d-w%d.pgm" % (depth, w) for w in widths],
                 lambda s: tool_output(root, ["ppmtopcx", "-packed"], [s], [], "in.pcx", True), depth=depth)
            each("netpbm-window-", "ppmtopcx -packed, window widened",
                 ["packed-%d-w%d.pgm" % (depth, w) for w in WIDE_PACKED[depth]],
                 lambda s: widened_window(tool_output(root, ["ppmtopcx", "-packed"], [s], [], "in.pcx", True)),
                 depth=depth)
    elif group == "gm":
        each("gm-", "gm convert", BILEVEL + ["photo.pgm"],
             lambda s: tool_output(root, ["gm", "convert"], [s], [], "in.pcx"))
    elif group == "gm-none":
        each("gm-none-", "gm convert -compress none", BILEVEL,
             lambda s: tool_output(root, ["gm", "convert"], [s], ["-compress", "none"], "in.pcx"))
    elif group == "gm-dcx":
        docs.append(Document("gm-dcx-fax", "gm convert (DCX)", "text-fax x4 at 204x196 dpi",
                             gm_dcx_with_densities(root, [("204x196", s) for s in FAX_PAGES], "fax.dcx"),
                             FAX_PAGES))
        docs.append(Document("gm-dcx-mixed", "gm convert (DCX)", "narrow, strip rows, all contents",
                             gm_dcx_with_densities(root, MIXED_PAGES, "mixed.dcx"), [s for _, s in MIXED_PAGES]))
        docs.append(Document("gm-dcx-grey", "gm convert (DCX)", "photo, noise-grey (8-bit pages)",
                             tool_output(root, ["gm", "convert"], ["photo.pgm", "noise-grey.pgm"], [], "grey.dcx"),
                             ["photo.pgm", "noise-grey.pgm"]))
    elif group == "imagemagick-dcx":
        # ImageMagick writes every DCX page as three 8-bit planes.
        docs.append(Document("imagemagick-dcx-fax", "ImageMagick convert (DCX)", "text-fax x2, colour",
                             tool_output(root, ["convert-im6.q16"], FAX_PAGES[:2], [], "im.dcx"), FAX_PAGES[:2]))
    elif group == "dcx-salvage":
        one = lambda s: part_pillow(root, s, "1")
        grey = lambda s: part_pillow(root, s, "L")
        packed = lambda s: part_tool(root, ["ppmtopcx", "-packed"], s)
        docs += [
            built_document("dcx-middle-colour", "2 pages, a colour page, 1 more", [
                one("narrow-17.pbm"), part_gm(root, "text-fax-1.pbm"), part_colour(root, "narrow-100.pbm"),
                grey("noise-grey.pgm")]),
            built_document("dcx-middle-not-pcx", "2 pages, a PNG file, 1 more", [
                grey("noise-grey.pgm"), packed("noise-4.pgm"), part_png(root, "narrow-9.pbm"),
                one("narrow-17.pbm")]),
            built_document("dcx-middle-depth-3", "1 page, a 3-bit header, 1 more", [
                one("narrow-7.pbm"), part_depth(root, "narrow-9.pbm", 3), one("narrow-9.pbm")]),
            built_document("dcx-last-colour", "3 pages, a colour page", [
                part_gm(root, "text-fax-1.pbm"), packed("noise-16.pgm"), one("narrow-9.pbm"),
                part_colour(root, "narrow-7.pbm")]),
            built_document("dcx-last-not-pcx", "2 pages, a PNG file", [
                one("narrow-17.pbm"), packed("photo-4-1001.pgm"), part_png(root, "narrow-9.pbm")]),
            # Cut in its third strip: two strips of the failed page are written.
            built_document("dcx-last-cut", "2 pages, a page cut in a run code", [
                one("narrow-17.pbm"), grey("noise-grey.pgm"), part_cut(part_gm(root, "text-fax-2.pbm"), 0.6)]),
            built_document("dcx-page-1-cut", "1 page, an 8-bit page cut in a run code", [
                part_gm(root, "text-fax-3.pbm"), part_cut(grey("grey-w1419.pgm"), 0.5)]),
        ]
    elif group == "dcx-words":
        docs += [
            built_document("dcx-odd-ends", "pages ending odd, a page cut in a run code",
                           [part_noise(w, h, True) for w, h in ODD_SIZES] +
                           [part_cut(part_noise(100, 700, True), 0.8)], ends="odd"),
            built_document("dcx-even-ends", "pages ending even",
                           [part_noise(w, h, False) for w, h in EVEN_SIZES], ends="even"),
        ]
    else:
        raise SuiteError("unknown group " + group)
    return docs


GROUP_TOOLS = {
    "pillow-1": [], "pillow-L": [], "netpbm": ["ppmtopcx"], "netpbm-packed": ["ppmtopcx", "pcxtoppm"],
    "gm": ["gm"], "gm-none": ["gm"], "gm-dcx": ["gm"], "imagemagick-dcx": ["convert-im6.q16"],
    "pillow-L-widths": [], "netpbm-packed-widths": ["ppmtopcx", "pcxtoppm"],
    "dcx-salvage": ["gm", "ppmtopcx", "pcxtoppm"], "dcx-words": [],
}
GROUPS = list(GROUP_TOOLS)


def check_group(group, work, veldrax):
    require_tools("tiffinfo", "tiffcp", "tiff2pdf", "gs", "pdftoppm", "pnmtotiff", *GROUP_TOOLS.get(group, []))
    if not os.path.isdir(os.path.join(work, "src")):
        raise SuiteError("no corpus in %s: the interop.corpus test makes it" % work)
    veldrax = os.path.abspath(veldrax)
    gwork = os.path.join(work, group)
    shutil.rmtree(gwork, ignore_errors=True)
    os.makedirs(gwork)
    report = os.path.join(work, group + ".json")
    if os.path.exists(report):
        os.remove(report)
    start = time.monotonic()
    results, failed = [], []
    for doc in group_documents(group, work):
        t = time.monotonic()
        try:
            r = check_document(doc, veldrax, work, gwork)
        except SuiteError as e:
            r = {"id": doc.ident, "writer": doc.writer, "content": doc.content, "expect": "?",
                 "pages": [], "problems": ["not checked: %s" % e]}
        r["seconds"] = round(time.monotonic() - t, 2)
        known = KNOWN_FAULTS.get(doc.ident)
        r["known_fault"] = known
        results.append(r)
        state = "FAIL" if r["problems"] else "KNOWN FAULT" if known else "ok"
        print("%-34s %-12s %3d page(s) %6.2fs%s" % (doc.ident, state, len(r["pages"]), r["seconds"],
                                                   " (+tiff2pdf)" if r.get("tiff2pdf") else ""))
        for p in r["problems"]:
            print("    " + p)
        for p in r.get("known_fault_shows", []):
            print("    known: " + p)
        if r["problems"]:
            failed.append(doc.ident)
    with open(report, "w") as f:
        json.dump({"group": group, "seconds": round(time.monotonic() - start, 2), "documents": results}, f, indent=1)
    print("%s: %d documents in %.1fs, %d failed" % (group, len(results), time.monotonic() - start, len(failed)))
    return 1 if failed else 0


def summary(work, groups):
    rows, missing, failing = [], [], []
    columns = READERS + (ALONE,)
    totals = {r: [0, 0] for r in columns}
    words = [0, 0, 0]     # documents with every offset even, documents walked, pads seen
    through_tiff2pdf = 0
    seconds = 0.0
    for g in groups:
        path = os.path.join(work, g + ".json")
        if not os.path.exists(path):
            missing.append(g)
            continue
        with open(path) as f:
            data = json.load(f)
        seconds += data["seconds"]
        for d in data["documents"]:
            per = []
            for r in columns:
                checked = [p for p in d["pages"] if r in p["readers"]]
                if r == ALONE and not checked:
                    per.append("-")
                    continue
                exact = sum(1 for p in checked if p["readers"][r] == "exact")
                totals[r][0] += exact
                totals[r][1] += len(d["pages"])
                per.append("%d/%d" % (exact, len(d["pages"])))
            if "words" in d:
                words[0] += d["words"] == "even"
                words[1] += 1
                words[2] += d["pads"]
                per.append("%s, %d pad%s" % ("even" if d["words"] == "even" else "ODD", d["pads"],
                                             "" if d["pads"] == 1 else "s"))
            else:
                per.append("-")
            if d.get("tiff2pdf"):
                through_tiff2pdf += len(d["pages"])
            state = "FAIL" if d["problems"] else "known fault" if d.get("known_fault") else "ok"
            if d["problems"]:
                failing.append(d["id"])
            depths = sorted({p["pcx"]["depth"] for p in d["pages"]})
            rows.append([d["writer"], d["content"], ",".join(map(str, depths)), str(len(d["pages"])),
                         str(sum(p["pixels"] for p in d["pages"]))] + per + [d["expect"], state])
    head = ["writer", "content", "bits", "pages", "pixels"] + list(columns) + ["words", "conversion", "result"]
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    print("%d documents, %d pages, %d pixels; %.1fs of checking over all groups" % (
        len(rows), sum(int(r[3]) for r in rows), sum(int(r[4]) for r in rows), seconds))
    for r in columns:
        print("  %-12s %d/%d pages exact" % (r, totals[r][0], totals[r][1]))
    print("  %-12s %d/%d outputs with every directory and value offset even; %d directories after an odd end" % (
        "words", words[0], words[1], words[2]))
    print("  (ghostscript also read tiff2pdf's own PDF of the %d pages of single-strip documents)" % through_tiff2pdf)
    if failing:
        print("failing documents: " + ", ".join(failing))
    if missing:
        print("no results from: " + ", ".join(missing))
    return 1 if failing or missing else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("command", choices=["corpus", "check", "summary"])
    ap.add_argument("groups", nargs="*")
    ap.add_argument("--work", required=True)
    ap.add_argument("--veldrax")
    if sys.argv[1:] == ["groups"]:
        print(" ".join(GROUPS))  # every writer group, for runs outside ctest
        return 0
    a = ap.parse_intermixed_args()
    a.work = os.path.abspath(a.work)
    try:
        if a.command == "corpus":
            make_corpus(a.work)
            return 0
        if a.command == "check":
            if len(a.groups) != 1 or not a.veldrax:
                raise SuiteError("check needs one group and --veldrax")
            return check_group(a.groups[0], a.work, a.veldrax)
        return summary(a.work, a.groups)
    except SuiteError as e:
        print("interop: " + str(e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
