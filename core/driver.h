// Conversion of one open PCX or DCX document into a multi-page Group 4 TIFF.
#pragma once

#include <cstdint>
#include <vector>

#include "g4/g4.h"
#include "io/byte_stream.h"
#include "pcx/pcx.h"
#include "pdf/pdf.h"
#include "tiff/tiff.h"
#include "veldrax.h"

// A page as the TIFF receives it, and how much of it the data covered.
struct PageReport {
    int32_t pageIndex = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t xResolution = 0;
    int32_t yResolution = 0;
    int32_t rowsDecoded = 0;  // complete rows decoded before the data ended; height when it sufficed
    int64_t directoryOffset = 0;  // TIFF: the page's directory
    int64_t imageOffset = 0;      // PDF: the first byte of the page's image stream
    int64_t imageBytes = 0;       //      and its length
};

// The file a document becomes: a multi-page TIFF, or a PDF/A-1b of one
// image a page.
enum class Container : uint8_t { Tiff, Pdf };

// How a row reaches the coder: 1-bit pixels (pixel x in bit x % 8 of byte
// x / 8), its changes (bit x set where pixel x differs from pixel x - 1), or
// white throughout (the bytes are not to be read).
enum class RowForm : uint8_t { Pixels, Changes, White };

// What a conversion tells the one who records it (the manifest's digests,
// verification), which lives above the core: the core calls it only when the
// context names one. A failure it returns fails the document with it.
struct ConversionListener {
    virtual void beginPage(const PageReport& page) = 0;
    // Each row as it is coded, padding right of the PCX window already white.
    virtual void row(const uint8_t* line, int32_t bytes, RowForm form) = 0;
    // The page is complete in the output.
    [[nodiscard]] virtual veldrax_status endPage(const PageReport& page, ByteStream& out) = 0;
    // Called by whoever runs the document, once convertDocument returned
    // `status` and every byte of the output is flushed, before anything
    // takes the output: the document's status as the listener sees it.
    [[nodiscard]] virtual veldrax_status finishDocument(ByteStream& out, veldrax_status status,
                                                        int32_t pagesCompleted) = 0;

protected:
    ~ConversionListener() = default;
};

// What the driver holds for the length of a page; the line's storage is
// kept from page to page.
struct ConversionDriver {
    PcxPageHeader header{};     // what the input says
    TiffPageDescription page{};  // what the output says, mapped from the header
    PageReport report{};
    GrowingBuffer<uint8_t> lineStorage;  // a decoded line and the decoder's slack past it
    int64_t bytesLeft = 0;
    int64_t pageOffset = 0;      // of the page's header in the input
    int32_t pagesCompleted = 0;  // of the document so far
    // The complete pages whose data ended before their last row, for the
    // warnings: rare, so kept whole.
    std::vector<PageReport> shortPages;
    bool dataFollows = false;    // the file goes on past the page's data
    bool hasPalette = false;     // the page ends with a 256-colour palette block
    uint8_t palette[kPaletteBlockSize]{};
    bool pageBegun = false;  // the page's directory is written and linked
};

// Everything one conversion works on. The caller owns it, usually on its
// stack; conversions on different contexts share nothing. Storage for lines,
// changing elements and strip tables is taken once a document (grown for a
// wider page) and freed at its end. Not copied: the coder points into itself.
struct ConversionContext {
    ConversionContext() = default;
    ConversionContext(const ConversionContext&) = delete;
    ConversionContext& operator=(const ConversionContext&) = delete;

    ConversionDriver driver;
    PcxReader reader;
    G4Encoder encoder;
    Container container = Container::Tiff;
    TiffWriter writer;  // holds the output's size limit
    PdfWriter pdf;
    // For a PDF: the title and dates of its metadata (the title's bytes are
    // the caller's, and must outlive the conversion).
    PdfDocumentDescription pdfDocument;
    ConversionListener* listener = nullptr;  // not owned; null: nobody records
};

// VELDRAX_OK when every page was converted, else why the document failed.
// Neither stream is closed. When the document fails
// once its first page is complete, the output is linked as a valid TIFF of
// the complete pages (ctx.driver.pagesCompleted), and holds one unless the
// failure is a write error, after which bytes may be missing. A failure in
// the first page leaves what it wrote (at most a header and an unfinished
// page), which is no valid TIFF.
[[nodiscard]] veldrax_status convertDocument(ConversionContext& ctx, ByteStream& in, ByteStream& out);

// Whether a document's output is kept, the one rule for files, standard
// output and memory: a converted document always; a failed one only when it
// completed a page, its bytes all reached the output and it was not refused
// by verification, and when keeping it destroys nothing (`replaces`: the
// output name held a file before).
bool keepsOutput(veldrax_status status, int32_t pagesCompleted, bool replaces);

// Resolutions outside 90..400 dpi are taken from the other axis, or 200.
void applyResolutionRule(TiffPageDescription& page);
