// The page loop, row loop and strip bookkeeping of a conversion. Only one
// decoded line of a page is ever held: each is decoded, coded and written
// before the next is read.
#include "app/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/dcx.h"
#include "g4/g4.h"
#include "tiff/tiff.h"

namespace {

struct ConversionDriver {
    PageInfo page;
    PcxDataFormat format;
    uint8_t* lineBuffer;
    int64_t bytesLeft;
};

ConversionDriver driver;

bool acceptable(int32_t dpi) { return dpi >= 90 && dpi <= 400; }

// Writers pad PCX lines to an even byte count with 0 bits, which the
// inversion would turn black: clear everything right of the PCX window.
struct PaddingMask {
    int32_t firstByte;  // first byte touched; outBytesPerLine when none
    uint8_t keepBits;   // bits of firstByte that stay
};

PaddingMask paddingFor(const PageInfo& page) {
    const int32_t lineBits = page.outBytesPerLine * 8;
    if (page.xMax < page.xMin) return {page.outBytesPerLine, 0xFF};
    const int32_t windowWidth = page.xMax - page.xMin + 1;
    if (windowWidth >= lineBits) return {page.outBytesPerLine, 0xFF};
    return {windowWidth / 8, static_cast<uint8_t>(0xFF00 >> (windowWidth % 8))};
}

void clearPadding(uint8_t* line, int32_t outBytesPerLine, const PaddingMask& mask) {
    if (mask.firstByte >= outBytesPerLine) return;
    line[mask.firstByte] &= mask.keepBits;
    std::memset(line + mask.firstByte + 1, 0, static_cast<size_t>(outBytesPerLine - mask.firstByte - 1));
}

int outputHealthy(const ByteStream& out) {
    if (out.failed) {
        std::fprintf(stderr, "Error writing output file.\n");
        return 0;
    }
    return checkTiffSize(out);
}

// Success only once every byte has reached the file.
int finishDocument(ByteStream& out) {
    flushStream(out);
    return outputHealthy(out);
}

// A page that fails midway leaves no storage behind it.
int abandonPage() {
    std::free(driver.lineBuffer);
    driver.lineBuffer = nullptr;
    releaseStrip();
    releaseTiffPage();
    return 0;
}

// Encodes the rows of the page whose header has just been read.
int convertPage(ByteStream& in, ByteStream& out, int32_t pageIndex, int32_t sourceDepth) {
    PageInfo& page = driver.page;
    if (!beginTiffPage(out, page, pageIndex)) return abandonPage();
    if (!outputHealthy(out)) return abandonPage();
    buildRunTables();
    resetLineDecoder(driver.format);
    const int32_t bytesPerLine = page.outBytesPerLine;
    beginStrip(bytesPerLine, page.compression);
    driver.lineBuffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytesPerLine)));
    if (!driver.lineBuffer) {
        std::fprintf(stderr, "Insufficient memory to do conversion.\n");
        return abandonPage();
    }
    const PaddingMask padding = paddingFor(page);
    int32_t stripIndex = 0;
    int32_t stripRows = 0;
    int64_t stripBytes = 0;
    for (int32_t row = 0; row < page.height; ++row) {
        if (!readPcxLine(in, driver.lineBuffer, bytesPerLine, sourceDepth, driver.bytesLeft)) return abandonPage();
        clearPadding(driver.lineBuffer, bytesPerLine, padding);
        const int32_t count = encodeLine(out, driver.lineBuffer, bytesPerLine, page.compression);
        if (count < 0) return abandonPage();
        stripBytes += count;
        if (++stripRows == page.rowsPerStrip || row + 1 == page.height) {
            const int32_t tail = endStrip(out, page.compression);
            if (tail < 0) return abandonPage();
            if (!outputHealthy(out)) return abandonPage();
            recordStrip(out, stripIndex, static_cast<int32_t>(stripBytes + tail));
            ++stripIndex;
            if (row + 1 < page.height) beginStrip(bytesPerLine, page.compression);
            stripRows = 0;
            stripBytes = 0;
        }
    }
    finishTiffPage(out);
    std::free(driver.lineBuffer);
    driver.lineBuffer = nullptr;
    return outputHealthy(out);
}

}  // namespace

void applyResolutionRule(PageInfo& page) {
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

int convertDocument(ByteStream& in, ByteStream& out) {
    const bool dcx = hasDcxSignature(in) != 0;
    seekStream(in, 0, SeekFrom::End);
    const int64_t fileSize = tellStream(in);
    seekStream(in, 0, SeekFrom::Start);

    for (int32_t pageIndex = 0;; ++pageIndex) {
        int64_t extent = fileSize;
        if (dcx) {
            int64_t offset = 0;
            DcxLookup found = findDcxPage(in, pageIndex, fileSize, offset, extent);
            if (found == DcxLookup::End) return pageIndex > 0 ? finishDocument(out) : 0;
            if (found == DcxLookup::BadEntry) {
                std::fprintf(stderr, "Input file is not in PCX or DCX format.\n");
                return 0;
            }
        }
        PageInfo& page = driver.page;
        if (!readPcxHeader(in, page, &driver.format)) return 0;
        const int32_t sourceDepth = page.bitsPerPixel;
        page.bitsPerPixel = 1;
        page.width = page.outBytesPerLine * 8;
        driver.bytesLeft = extent - 128;
        applyResolutionRule(page);
        // A TIFF page needs at least one row and one byte per row.
        if (page.height == 0 || page.outBytesPerLine == 0) {
            std::fprintf(stderr, "Input file has an empty page.\n");
            return 0;
        }
        if (!convertPage(in, out, pageIndex, sourceDepth)) return 0;
        if (!dcx) return finishDocument(out);
    }
}
