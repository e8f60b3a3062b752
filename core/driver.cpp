// The page loop, row loop and strip bookkeeping of a conversion. Only one
// decoded line of a page is ever held: each is decoded, coded and written
// before the next is read.
#include "core/driver.h"

#include <bit>
#include <cstring>

#include "core/dcx.h"

namespace {

bool acceptable(int32_t dpi) { return dpi >= 90 && dpi <= 400; }

// Writers pad PCX lines to an even byte count with 0 bits, which the
// inversion would turn black: clear everything right of the PCX window.
struct PaddingMask {
    int32_t firstByte;  // first byte touched; outBytesPerLine when none
    uint8_t keepBits;   // bits of firstByte that stay
};

PaddingMask paddingFor(const PcxPageHeader& header) {
    const int32_t lineBits = header.outBytesPerLine * 8;
    if (header.xMax < header.xMin) return {header.outBytesPerLine, 0xFF};
    const int32_t windowWidth = header.xMax - header.xMin + 1;
    if (windowWidth >= lineBits) return {header.outBytesPerLine, 0xFF};
    // A line byte holds its first pixel in its lowest bit.
    return {windowWidth / 8, static_cast<uint8_t>((1u << (windowWidth % 8)) - 1)};
}

void clearPadding(uint8_t* line, int32_t outBytesPerLine, const PaddingMask& mask) {
    if (mask.firstByte >= outBytesPerLine) return;
    line[mask.firstByte] &= mask.keepBits;
    std::memset(line + mask.firstByte + 1, 0, static_cast<size_t>(outBytesPerLine - mask.firstByte - 1));
}

// The same for a line held as its changes: those right of the window go,
// and where the window ends black, a change back to white takes their place.
// Kept out of the row loop, which 1-bit pages run through.
[[gnu::noinline]] void clearChangePadding(uint8_t* changes, int32_t outBytesPerLine, const PaddingMask& mask) {
    if (mask.firstByte >= outBytesPerLine) return;
    int parity = std::popcount(static_cast<unsigned>(changes[mask.firstByte] & mask.keepBits));
    int32_t i = 0;
    for (; i + 8 <= mask.firstByte; i += 8) {
        uint64_t w;
        std::memcpy(&w, changes + i, 8);
        parity += std::popcount(w);
    }
    for (; i < mask.firstByte; ++i) parity += std::popcount(static_cast<unsigned>(changes[i]));
    clearPadding(changes, outBytesPerLine, mask);
    // keepBits holds the window's pixels of firstByte; the next bit is the first pixel past it.
    if (parity & 1) changes[mask.firstByte] |= static_cast<uint8_t>(mask.keepBits + 1);
}

// An 8-bit page of a version 5 header may end with a palette block; it is
// read without moving the stream.
bool findPalette(ConversionDriver& driver, ByteStream& in, int64_t extent) {
    if (driver.header.version != kPcxPaletteVersion || extent - 128 < kPaletteBlockSize) return false;
    const int64_t at = driver.pageOffset + extent - kPaletteBlockSize;
    const size_t got = readAt(in, at, driver.palette, sizeof driver.palette);
    return got == sizeof driver.palette && driver.palette[0] == kPaletteMarker;
}

// The page's directory: every decoded pixel (the lines' padding right of
// the window included, white), one bit each.
TiffPageDescription tiffPageOf(const PcxPageHeader& header) {
    TiffPageDescription page;
    page.width = header.outBytesPerLine * 8;
    page.height = header.height;
    page.xResolution = header.xResolution;
    page.yResolution = header.yResolution;
    applyResolutionRule(page);
    return page;
}

// When the input could not be read, the bytes that the reads failed to give
// are no evidence of the file's format or length: the read error is the reason.
veldrax_status inputFailure(const ByteStream& in, veldrax_status status) {
    return in.failed ? VELDRAX_READ_ERROR : status;
}

veldrax_status outputHealth(const ConversionContext& ctx, const ByteStream& out) {
    if (out.failed) return VELDRAX_WRITE_ERROR;
    return ctx.container == Container::Pdf ? checkPdfSize(ctx.pdf, out) : checkTiffSize(ctx.writer, out);
}

// The container's side of a page: its directory (TIFF) or its page object
// and open image stream (PDF), before the first strip; the document's start
// with page 0.
veldrax_status beginOutputPage(ConversionContext& ctx, ByteStream& out, int32_t pageIndex) {
    const TiffPageDescription& page = ctx.driver.page;
    if (ctx.container == Container::Tiff) return beginTiffPage(ctx.writer, out, page, pageIndex);
    if (pageIndex == 0) {
        const veldrax_status status = beginPdfDocument(ctx.pdf, out, ctx.pdfDocument);
        if (status != VELDRAX_OK) return status;
    }
    return beginPdfPage(ctx.pdf, out, PdfPageDescription{page.width, page.height, page.xResolution, page.yResolution});
}

// Success only once every byte has reached the file, and every byte of the
// input was read as it stands.
veldrax_status finishDocument(ConversionContext& ctx, const ByteStream& in, ByteStream& out) {
    if (in.failed) return VELDRAX_READ_ERROR;
    flushStream(out);
    if (ctx.container == Container::Pdf) {
        if (const veldrax_status ended = finishPdfDocument(ctx.pdf, out); ended != VELDRAX_OK) return ended;
        flushStream(out);
    }
    return outputHealth(ctx, out);
}

// A page that fails midway leaves no storage behind it, and no link to it
// from the complete pages before it. Returns `status`, the page's failure.
veldrax_status abandonPage(ConversionContext& ctx, ByteStream& out, veldrax_status status) {
    releaseStrip(ctx.encoder);
    if (ctx.driver.pageBegun) {
        if (ctx.container == Container::Pdf) unlinkPdfPage(ctx.pdf);
        else unlinkTiffPage(ctx.writer, out);
    }
    ctx.driver.pageBegun = false;
    return status;
}

// Encodes the rows of the page whose header has just been read.
veldrax_status convertPage(ConversionContext& ctx, ByteStream& in, ByteStream& out, int32_t pageIndex) {
    ConversionDriver& driver = ctx.driver;
    G4Encoder& encoder = ctx.encoder;
    const PcxPageHeader& header = driver.header;
    const TiffPageDescription& page = driver.page;
    const int32_t sourceDepth = header.bitsPerPixel;
    veldrax_status status = beginOutputPage(ctx, out, pageIndex);
    if (status != VELDRAX_OK) return abandonPage(ctx, out, status);
    driver.pageBegun = true;
    if ((status = outputHealth(ctx, out)) != VELDRAX_OK) return abandonPage(ctx, out, status);
    resetLineDecoder(ctx.reader, header, driver.dataFollows);
    if (driver.hasPalette) usePalette(ctx.reader, driver.palette);
    PageReport& report = driver.report;
    report = PageReport{pageIndex, page.width, page.height, page.xResolution, page.yResolution, page.height,
                        ctx.container == Container::Tiff ? ctx.writer.directoryOffset : 0,
                        ctx.container == Container::Pdf ? ctx.pdf.dataStart : 0, 0};
    ConversionListener* const listener = ctx.listener;
    if (listener) listener->beginPage(report);
    bool dataEnded = false;
    const int32_t bytesPerLine = header.outBytesPerLine;
    // Room past the line, so that 1-bit lines are decoded to their end by the fast path.
    if (!driver.lineStorage.reserve(static_cast<size_t>(bytesPerLine) + kLineSlack))
        return abandonPage(ctx, out, VELDRAX_NO_MEMORY);
    uint8_t* const line = driver.lineStorage.data();
    ctx.reader.lineSlack = kLineSlack;
    const bool asChanges = linesAsChanges(ctx.reader, sourceDepth);
    const PaddingMask padding = paddingFor(header);
    int32_t stripIndex = 0;
    int32_t stripRows = 0;
    int64_t stripBytes = 0;
    for (int32_t row = 0; row < page.height; ++row) {
        if (stripRows == 0) {
            if ((status = beginStrip(encoder, bytesPerLine)) != VELDRAX_OK) return abandonPage(ctx, out, status);
        }
        status = readPcxLine(ctx.reader, in, line, bytesPerLine, sourceDepth, driver.bytesLeft);
        if (status != VELDRAX_OK) [[unlikely]]
            return abandonPage(ctx, out, inputFailure(in, status));
        if (ctx.reader.decoder.dataEnded && !dataEnded) [[unlikely]] {
            dataEnded = true;
            report.rowsDecoded = row;
        }
        // The decoder knows a white line (margins, blank pages) without a scan.
        int32_t count;
        if (ctx.reader.decoder.lineInk == 0) {
            if (listener) listener->row(line, bytesPerLine, RowForm::White);
            count = encodeWhiteLine(encoder, out, bytesPerLine);
        } else if (asChanges) {
            clearChangePadding(line, bytesPerLine, padding);
            if (listener) listener->row(line, bytesPerLine, RowForm::Changes);
            count = encodeChanges(encoder, out, line, bytesPerLine);
        } else {
            clearPadding(line, bytesPerLine, padding);
            if (listener) listener->row(line, bytesPerLine, RowForm::Pixels);
            count = encodeLine(encoder, out, line, bytesPerLine);
        }
        stripBytes += count;
        if (++stripRows == page.rowsPerStrip || row + 1 == page.height) {
            stripBytes += endStrip(encoder, out);
            if ((status = outputHealth(ctx, out)) != VELDRAX_OK) return abandonPage(ctx, out, status);
            if (ctx.container == Container::Tiff)
                recordStrip(ctx.writer, out, stripIndex, static_cast<int32_t>(stripBytes));
            else
                report.imageBytes = stripBytes;
            ++stripIndex;
            stripRows = 0;
            stripBytes = 0;
        }
    }
    if (ctx.container == Container::Pdf) finishPdfPage(ctx.pdf, out);
    else finishTiffPage(ctx.writer, out);
    if ((status = outputHealth(ctx, out)) != VELDRAX_OK) return abandonPage(ctx, out, status);
    const bool isShort = report.rowsDecoded < report.height;
    if (isShort) {
        try {
            driver.shortPages.push_back(report);
        } catch (...) {
            return abandonPage(ctx, out, VELDRAX_NO_MEMORY);
        }
    }
    if (listener && (status = listener->endPage(report, out)) != VELDRAX_OK) {
        if (isShort) driver.shortPages.pop_back();
        return abandonPage(ctx, out, status);
    }
    driver.pageBegun = false;
    ++driver.pagesCompleted;
    return VELDRAX_OK;
}

// Every page of the document, each through convertPage; the first failure
// ends it.
veldrax_status convertPages(ConversionContext& ctx, ByteStream& in, ByteStream& out) {
    const bool dcx = hasDcxSignature(in) != 0;
    seekStream(in, 0, SeekFrom::End);
    const int64_t fileSize = tellStream(in);
    seekStream(in, 0, SeekFrom::Start);

    for (int32_t pageIndex = 0;; ++pageIndex) {
        int64_t extent = fileSize;
        int64_t offset = 0;
        if (dcx) {
            DcxLookup found = findDcxPage(in, pageIndex, fileSize, offset, extent);
            if (found == DcxLookup::End) {
                if (pageIndex > 0) return finishDocument(ctx, in, out);
                return inputFailure(in, VELDRAX_NO_PAGE);
            }
            if (found == DcxLookup::BadEntry) return inputFailure(in, VELDRAX_NOT_PCX);
        }
        ConversionDriver& driver = ctx.driver;
        PcxPageHeader& header = driver.header;
        const veldrax_status headerRead = readPcxHeader(in, header);
        if (in.failed) return VELDRAX_READ_ERROR;
        if (headerRead != VELDRAX_OK) return headerRead;
        driver.page = tiffPageOf(header);
        // A PDF reader expects a page's image as one stream.
        if (ctx.container == Container::Pdf) driver.page.rowsPerStrip = header.height;
        driver.pageOffset = offset;
        driver.bytesLeft = extent - 128;
        driver.hasPalette = header.bitsPerPixel == 8 && findPalette(driver, in, extent);
        if (driver.hasPalette) driver.bytesLeft -= kPaletteBlockSize;
        driver.dataFollows = driver.bytesLeft >= 0 && offset + 128 + driver.bytesLeft < fileSize;
        // A TIFF page needs at least one row and one byte per row.
        if (header.height == 0 || header.outBytesPerLine == 0) return VELDRAX_EMPTY_PAGE;
        if (const veldrax_status paged = convertPage(ctx, in, out, pageIndex); paged != VELDRAX_OK) return paged;
        if (!dcx) return finishDocument(ctx, in, out);
    }
}

}  // namespace

void applyResolutionRule(TiffPageDescription& page) {
    const bool xOk = acceptable(page.xResolution);
    const bool yOk = acceptable(page.yResolution);
    if (xOk && !yOk) {
        page.yResolution = page.xResolution;
    } else if (!xOk && yOk) {
        page.xResolution = page.yResolution;
    } else if (!xOk && !yOk) {
        page.xResolution = page.yResolution = 200;
    }
}

veldrax_status convertDocument(ConversionContext& ctx, ByteStream& in, ByteStream& out) {
    ctx.driver.pageBegun = false;
    ctx.driver.pagesCompleted = 0;
    ctx.driver.shortPages.clear();
    veldrax_status status = convertPages(ctx, in, out);
    // A PDF is a document only once its trailer is written: a failed one
    // ends after its complete pages, or, where even that fails, keeps none.
    if (status != VELDRAX_OK && ctx.container == Container::Pdf && ctx.driver.pagesCompleted > 0) {
        if (finishPdfDocument(ctx.pdf, out) != VELDRAX_OK || outputHealth(ctx, out) == VELDRAX_WRITE_ERROR)
            ctx.driver.pagesCompleted = 0;
    }
    releaseStripLists(ctx.encoder);
    releaseTiffTables(ctx.writer);
    releasePdfTables(ctx.pdf);
    ctx.driver.lineStorage.release();
    return status;
}

bool keepsOutput(veldrax_status status, int32_t pagesCompleted, bool replaces) {
    if (status == VELDRAX_OK) return true;
    return pagesCompleted > 0 && !replaces && status != VELDRAX_WRITE_ERROR && status != VELDRAX_VERIFY_FAILED;
}
