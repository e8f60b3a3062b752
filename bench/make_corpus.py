#!/usr/bin/python3
"""Deterministic benchmark corpus: PCX pages and DCX documents, the same pages
as uncompressed 1-bit TIFFs for libtiff's encoder, and a folder tree for the
archive run.

    make_corpus.py OUTDIR [--archive-files N]

Every page is drawn from a fixed seed with Pillow (text with the DejaVu fonts
when present). MANIFEST.tsv lists each document with its page count, pixel
count and SHA-256, so two machines can tell whether they measured the same
bytes (a different FreeType or font version changes the text pages).
"""

import argparse
import hashlib
import io
import os
import random
import shutil
import struct
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFont

FONT_DIRS = ["/usr/share/fonts/truetype/dejavu", "/usr/local/share/fonts/truetype/dejavu"]

WORDS = (
    "the of and to in a is that for it as was with be by on not he this are or his from at which but have an "
    "they you were her she there been one all we their has would when if so no will more can said who other "
    "invoice payment account order delivery shipment contract agreement schedule transfer balance received "
    "please confirm attached reference number customer department regarding following enclosed signature "
    "amount total quantity description request approval office telephone facsimile address street building "
    "monday tuesday wednesday thursday friday january february march april june july august september "
    "october november december quarterly statement insurance policy claim medical record patient hospital "
    "pharmacy prescription laboratory results court notice hearing counsel plaintiff defendant exhibit"
).split()


def font(name, points, dpi, fallback_note=[]):
    size = max(6, round(points * dpi / 72))
    for d in FONT_DIRS:
        path = os.path.join(d, name)
        if os.path.exists(path):
            return ImageFont.truetype(path, size)
    if not fallback_note:
        fallback_note.append(1)
        print("warning: DejaVu fonts not found, using Pillow's default font", file=sys.stderr)
    return ImageFont.load_default()


def sentence(rng, words):
    out = [rng.choice(WORDS) for _ in range(words)]
    out[0] = out[0].capitalize()
    return " ".join(out) + rng.choice([".", ".", ".", ",", ";", ":"])


def text_page(seed, width, height, dpi_x, dpi_y, page_no=1, pages=1):
    """A business letter: letterhead, address block, body text, table, signature."""
    rng = random.Random(seed)
    # Drawn at the horizontal resolution with square pixels, then scaled to
    # the vertical resolution (fax pages are 204 x 196 dpi) and thresholded.
    dpi = dpi_x
    square_h = round(height * dpi_x / dpi_y)
    img = Image.new("L", (width, square_h), 255)
    d = ImageDraw.Draw(img)
    inch = dpi
    left, right = int(0.8 * inch), width - int(0.8 * inch)
    y = int(0.6 * inch)
    head = font("DejaVuSans-Bold.ttf", 20, dpi)
    body = font("DejaVuSerif.ttf", 10, dpi)
    small = font("DejaVuSans.ttf", 8, dpi)
    bold = font("DejaVuSerif-Bold.ttf", 10, dpi)
    d.text((left, y), "NORTHWIND FREIGHT & LOGISTICS", font=head, fill=0)
    y += int(0.4 * inch)
    d.text((left, y), "1200 Harbour Road, Suite %d  -  Tel +1 555 %04d  -  Fax +1 555 %04d"
           % (rng.randint(100, 999), rng.randint(0, 9999), rng.randint(0, 9999)), font=small, fill=0)
    y += int(0.2 * inch)
    d.rectangle((left, y, right, y + max(2, dpi // 50)), fill=0)
    y += int(0.35 * inch)
    line_h = round(10 * 1.35 * dpi / 72)
    for _ in range(4):
        d.text((left, y), sentence(rng, rng.randint(3, 6)), font=body, fill=0)
        y += line_h
    y += line_h
    d.text((left, y), "RE: " + sentence(rng, 7).upper(), font=bold, fill=0)
    y += 2 * line_h
    bottom = square_h - int(1.9 * inch)
    table_at = rng.randint(12, 20)
    n = 0
    while y < bottom:
        n += 1
        if n == table_at:  # a ruled table of figures
            rows = 6
            col = (right - left) // 4
            for r in range(rows + 1):
                d.line((left, y + r * line_h, right, y + r * line_h), fill=0, width=max(1, dpi // 100))
            for c in range(5):
                d.line((left + c * col, y, left + c * col, y + rows * line_h), fill=0, width=max(1, dpi // 100))
            for r in range(rows):
                for c in range(4):
                    cell = rng.choice(WORDS) if c == 0 else "%d.%02d" % (rng.randint(1, 99999), rng.randint(0, 99))
                    d.text((left + c * col + dpi // 20, y + r * line_h + dpi // 50), cell, font=body, fill=0)
            y += rows * line_h + line_h
            continue
        # A paragraph line, with the last line of each paragraph short.
        words = []
        while True:
            w = rng.choice(WORDS)
            trial = " ".join(words + [w])
            if d.textlength(trial, font=body) > right - left:
                break
            words.append(w)
        if rng.random() < 0.15:
            words = words[: rng.randint(2, max(2, len(words) - 2))]
            d.text((left, y), " ".join(words) + ".", font=body, fill=0)
            y += 2 * line_h
        else:
            d.text((left, y), " ".join(words), font=body, fill=0)
            y += line_h
    # Signature: a deterministic scribble.
    y = bottom + int(0.2 * inch)
    d.text((left, y), "Yours sincerely,", font=body, fill=0)
    pts = []
    x0, y0 = left, y + int(0.35 * inch)
    for i in range(60):
        pts.append((x0 + i * inch * 2 // 60, y0 + int((rng.random() - 0.5) * inch * 0.3)))
    d.line(pts, fill=0, width=max(2, dpi // 60))
    d.text((left, y0 + int(0.35 * inch)), "A. Whitfield, Accounts Receivable", font=body, fill=0)
    d.text((right - int(1.2 * inch), square_h - int(0.6 * inch)), "Page %d of %d" % (page_no, pages),
           font=small, fill=0)
    if square_h != height:
        img = img.resize((width, height), Image.BOX)
    return img.point(lambda v: 255 if v >= 128 else 0).convert("1", dither=Image.Dither.NONE)


BAYER8 = [
    [0, 32, 8, 40, 2, 34, 10, 42], [48, 16, 56, 24, 50, 18, 58, 26],
    [12, 44, 4, 36, 14, 46, 6, 38], [60, 28, 52, 20, 62, 30, 54, 22],
    [3, 35, 11, 43, 1, 33, 9, 41], [51, 19, 59, 27, 49, 17, 57, 25],
    [15, 47, 7, 39, 13, 45, 5, 37], [63, 31, 55, 23, 61, 29, 53, 21],
]


def halftone_tone(width, height):
    """A continuous-tone picture: gradients, discs, tone bars."""
    grad = Image.linear_gradient("L").rotate(90).resize((width, height))
    radial = Image.radial_gradient("L").resize((width, height))
    tone = ImageChops.blend(grad, radial, 0.5)
    d = ImageDraw.Draw(tone)
    for i in range(8):  # tone bars
        d.rectangle((100 + i * 190, 150, 270 + i * 190, 450), fill=i * 36)
    for i in range(5):
        r = 120 + i * 40
        cx, cy = 300 + i * 280, height // 2 + (i % 2) * 300
        d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=40 + i * 45)
    return tone


def halftone_page(width, height):
    """The continuous-tone picture with an 8 x 8 ordered dither."""
    tone = halftone_tone(width, height)
    threshold = Image.new("L", (8, 8))
    threshold.putdata([v * 4 + 2 for row in BAYER8 for v in row])
    tiled = Image.new("L", (width, height))
    for ty in range(0, height, 8):
        for tx in range(0, width, 8):
            tiled.paste(threshold, (tx, ty))
    # White where the tone exceeds the threshold.
    above = ImageChops.subtract(tone, tiled)
    return above.point(lambda v: 255 if v > 0 else 0).convert("1", dither=Image.Dither.NONE)


def noise_page(width, height):
    """Independent random pixels, half of them black: the most changes a page can have."""
    stride = (width + 7) // 8
    data = hashlib.shake_256(b"veldrax noise page").digest(stride * height)
    return Image.frombytes("1", (width, height), data)


def pcx_bytes(img, dpi_x, dpi_y):
    buf = io.BytesIO()
    img.save(buf, format="PCX")
    data = bytearray(buf.getvalue())
    struct.pack_into("<HH", data, 12, dpi_x, dpi_y)  # Pillow always writes 100 x 100
    return bytes(data)


def dcx_bytes(pages):
    offsets = []
    at = 4 + 4 * (len(pages) + 1)
    for p in pages:
        offsets.append(at)
        at += len(p)
    head = struct.pack("<I", 0x3ADE68B1) + b"".join(struct.pack("<I", o) for o in offsets) + struct.pack("<I", 0)
    return head + b"".join(pages)


def stored_dpi(dpi):
    """The resolution the converter writes: values outside 90..400 are replaced."""
    x, y = dpi
    xo, yo = 90 <= x <= 400, 90 <= y <= 400
    if xo and not yo:
        return x, x
    if yo and not xo:
        return y, y
    if not xo and not yo:
        return 200, 200
    return x, y


def raw_tiff(pages):
    """A multi-page uncompressed min-is-white 1-bit TIFF, 512 rows a strip,
    padded to whole bytes with white like the converter's output.
    pages: list of (image, (xdpi, ydpi))."""
    out = bytearray(b"II*\0\0\0\0\0")
    prev_next = 4
    for img, dpi in pages:
        w, h = img.size
        stride = (w + 7) // 8
        stride += stride % 2  # the PCX line, so the TIFF width matches the converter's
        tw = stride * 8
        padded = Image.new("1", (tw, h), 255)
        padded.paste(img, (0, 0))
        # Mode "1" packs white as 1; min-is-white wants black as 1.
        bits = bytes(b ^ 0xFF for b in padded.tobytes())
        strips = [bits[r * stride:(r + 512) * stride] for r in range(0, h, 512)]
        xr, yr = stored_dpi(dpi)
        data_at = []
        for s in strips:
            data_at.append(len(out))
            out += s
            if len(out) % 2:
                out += b"\0"
        arrays_at = len(out)
        out += b"".join(struct.pack("<I", o) for o in data_at)
        counts_at = len(out)
        out += b"".join(struct.pack("<I", len(s)) for s in strips)
        res_at = len(out)
        out += struct.pack("<IIII", xr, 1, yr, 1)
        entries = [
            (256, 4, 1, tw), (257, 4, 1, h), (258, 3, 1, 1), (259, 3, 1, 1), (262, 3, 1, 0),
            (273, 4, len(strips), arrays_at if len(strips) > 1 else data_at[0]), (277, 3, 1, 1),
            (278, 4, 1, 512), (279, 4, len(strips), counts_at if len(strips) > 1 else len(strips[0])),
            (282, 5, 1, res_at), (283, 5, 1, res_at + 8), (296, 3, 1, 2),
        ]
        ifd_at = len(out)
        struct.pack_into("<I", out, prev_next, ifd_at)
        out += struct.pack("<H", len(entries))
        for tag, typ, count, value in entries:
            out += struct.pack("<HHII", tag, typ, count, value)
        prev_next = len(out)
        out += b"\0\0\0\0"
    return bytes(out)


def check_pcx(data, img):
    """Pillow's reader must give back the page (the writer pads lines, nothing else)."""
    back = Image.open(io.BytesIO(data))
    back.load()
    if back.size != img.size or back.convert("1").tobytes() != img.tobytes():
        raise SystemExit("PCX round trip failed")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("outdir")
    ap.add_argument("--archive-files", type=int, default=1920,
                    help="single-page PCX files in the archive tree (default 1920 = 30 batches of 64)")
    args = ap.parse_args()
    out = args.outdir
    os.makedirs(out, exist_ok=True)
    manifest = []

    def emit(name, data, pages, pixels, raw_pages=None):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        raw_name = ""
        if raw_pages is not None:
            raw_name = os.path.splitext(name)[0] + ".raw.tif"
            with open(os.path.join(out, raw_name), "wb") as f:
                f.write(raw_tiff(raw_pages))
        manifest.append((name, pages, pixels, raw_name, hashlib.sha256(data).hexdigest()))
        print("%-16s %4d pages %10d bytes" % (name, pages, len(data)), file=sys.stderr)

    fax = (1728, 2291)  # A4 at 204 x 196 dpi
    fax_dpi = (204, 196)
    fax_pages = []
    for i in range(20):
        img = text_page(1000 + i, *fax, *fax_dpi, page_no=i + 1, pages=20)
        data = pcx_bytes(img, *fax_dpi)
        if i == 0:
            check_pcx(data, img)
        fax_pages.append((img, data))
    px = fax[0] * fax[1]
    emit("fax1.pcx", fax_pages[0][1], 1, px, [(fax_pages[0][0], fax_dpi)])
    emit("fax1.dcx", dcx_bytes([fax_pages[0][1]]), 1, px, [(fax_pages[0][0], fax_dpi)])
    emit("fax20.dcx", dcx_bytes([d for _, d in fax_pages]), 20, 20 * px, [(im, fax_dpi) for im, _ in fax_pages])
    # The 200 pages are the 20 ten times over, so a page costs the same in both.
    emit("fax200.dcx", dcx_bytes([d for _, d in fax_pages] * 10), 200, 200 * px,
         [(im, fax_dpi) for im, _ in fax_pages] * 10)

    for dpi, size in ((300, (2552, 3508)), (600, (5104, 7016))):  # A4 height, Letter width
        img = text_page(1000, *size, dpi, dpi, page_no=1, pages=20)
        data = pcx_bytes(img, dpi, dpi)
        check_pcx(data, img)
        emit("text%d.pcx" % dpi, data, 1, size[0] * size[1], [(img, (dpi, dpi))])

    for name, img in (("halftone.pcx", halftone_page(*fax)), ("noise.pcx", noise_page(*fax)),
                      ("white.pcx", Image.new("1", fax, 255)), ("black.pcx", Image.new("1", fax, 0))):
        data = pcx_bytes(img, *fax_dpi)
        check_pcx(data, img)
        emit(name, data, 1, px, [(img, fax_dpi)])

    # An 8-bit greyscale scan (the halftone's continuous tone), which the
    # converter thresholds at half the range: black below 128.
    grey = halftone_tone(*fax)
    buf = io.BytesIO()
    grey.save(buf, format="PCX")
    data = bytearray(buf.getvalue())
    struct.pack_into("<HH", data, 12, *fax_dpi)
    emit("grey8.pcx", bytes(data), 1, px,
         [(grey.point(lambda v: 255 if v >= 128 else 0).convert("1", dither=Image.Dither.NONE), fax_dpi)])
    # Twenty blank pages in one DCX: the converter's overhead over reading.
    white = Image.new("1", fax, 255)
    white_pcx = pcx_bytes(white, *fax_dpi)
    emit("blank20.dcx", dcx_bytes([white_pcx] * 20), 20, 20 * px, [(white, fax_dpi)] * 20)

    # The archive: single fax pages in a tree of folders, as scanned archives come.
    arch = os.path.join(out, "archive")
    if os.path.isdir(arch):
        shutil.rmtree(arch)
    for k in range(args.archive_files):
        folder = os.path.join(arch, "box%02d" % (k % 10), "folder%02d" % (k // 10 % 12))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "doc%05d.pcx" % k), "wb") as f:
            f.write(fax_pages[k % 20][1])

    with open(os.path.join(out, "MANIFEST.tsv"), "w") as f:
        f.write("document\tpages\tpixels\traw_tiff\tsha256\n")
        for row in manifest:
            f.write("\t".join(str(v) for v in row) + "\n")
        f.write("archive\t%d\t%d\t\t(%d copies of the fax pages)\n" % (args.archive_files, args.archive_files * px,
                                                                       args.archive_files))


if __name__ == "__main__":
    main()
