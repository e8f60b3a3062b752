// PDF/A-1b writer: the document's fixed objects first (catalog, XMP metadata,
// output intent with its ICC profile, Info), then per page a page object, its
// content stream and one CCITT G4 image whose bytes the caller codes straight
// into the stream; the page tree, the cross-reference table and the trailer
// when the document ends. Per page only the three objects' offsets are kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/buffer.h"
#include "io/byte_stream.h"
#include "veldrax.h"

// The pages' offsets are kept in 32 bits: no page may begin past this size.
constexpr int64_t kPdfSizeLimit = 0xFFFFFFFFLL;
// PDF 1.4's largest array, a limit PDF/A-1 adopts: the page tree is one /Kids array.
constexpr int32_t kPdfPageLimit = 8191;
// PDF/A-1's largest real number: no side of a page may measure more points.
constexpr int64_t kPdfLargestReal = 32767;
// Characters of the title kept: even as UTF-16 with surrogates the /Title
// string stays within PDF/A-1's 65535 bytes.
constexpr size_t kPdfTitleLimit = 16383;
// Decimals of a page side in points, when the exact value does not end sooner.
constexpr int kPdfPointDecimals = 12;

// Objects 1 to 6 are the document's; page k has the three from 7 + 3k.
enum PdfObject : int32_t {
    kPdfCatalogObject = 1,
    kPdfPagesObject,
    kPdfMetadataObject,
    kPdfOutputIntentObject,
    kPdfProfileObject,
    kPdfInfoObject,
    kPdfFirstPageObject,
};
constexpr int32_t kPdfObjectsPerPage = 3;  // page, content stream, image

// What the document's metadata says. The caller reads any clock; the writer
// does not.
struct PdfDocumentDescription {
    // Any bytes: what is not UTF-8, or is a character XML 1.0 cannot hold,
    // is taken as U+FFFD; at most kPdfTitleLimit characters are kept.
    const uint8_t* title = nullptr;
    size_t titleSize = 0;
    const char* version = "";        // the producer is "veldrax <version>", cut at 64 bytes
    int64_t creationTime = 0;        // seconds since the epoch, UTC
    int64_t modificationTime = 0;
};

// A page as its image describes it: 1 bit a pixel, all its rows one G4
// stream (1 bits of the coder's lines, its black runs, are black).
struct PdfPageDescription {
    int32_t width = 0;        // pixels; the page is width * 72 / xResolution points wide
    int32_t height = 0;
    int32_t xResolution = 0;  // dots per inch
    int32_t yResolution = 0;
};

// A 128-bit digest (two 64-bit multiply-and-xor lanes, FNV-1a and one of
// another seed, multiplier and shift) of the writer's own bytes and of each
// page's description and image length: the trailer's /ID. Not
// cryptographic, and blind to the image bytes, which the caller writes:
// equal inputs give equal files.
struct PdfDigest {
    uint64_t lanes[2];
};

enum class PdfPageState : uint8_t { None, Open, Finished };

// The writer's whole working state, owned by the caller.
struct PdfWriter {
    int32_t pageCount = 0;                     // pages in the page tree
    PdfPageState lastPage = PdfPageState::None;  // the page begun last
    PdfPageDescription page{};                 // the open page
    int64_t lengthAt = 0;                      // where the open stream's /Length digits go
    int64_t dataStart = 0;                     // the open stream's first byte
    uint32_t documentObjects[kPdfFirstPageObject]{};  // offsets of objects 1 and 3 to 6
    // Three offsets a page, kept (and grown by doubling) until releasePdfTables.
    GrowingBuffer<uint32_t> pageObjects;
    PdfDigest digest{};
    int64_t sizeLimit = kPdfSizeLimit;  // tests lower it
};

// A document: beginPdfDocument; per page beginPdfPage, then beginStrip, the
// rows and endStrip of the G4 coder into the same stream, then
// finishPdfPage; unlinkPdfPage for a page that fails; finishPdfDocument,
// also after a failure once a page is complete; releasePdfTables.

// Starts the document where the stream stands (its start): header, catalog,
// metadata, output intent, profile and Info. Returns VELDRAX_OK, or
// VELDRAX_TOO_LARGE (nothing written) when they would pass the size limit.
[[nodiscard]] veldrax_status beginPdfDocument(PdfWriter& writer, ByteStream& out, const PdfDocumentDescription& document);
// Writes page `writer.pageCount`'s page object and content stream and opens
// its image stream: the caller writes the G4 stream of all the page's rows
// (one strip) next. VELDRAX_NO_MEMORY when the offset table cannot grow,
// VELDRAX_TOO_LARGE past kPdfPageLimit pages, for a side of more than
// kPdfLargestReal points or when the objects would pass the size limit,
// VELDRAX_EMPTY_PAGE for a page without pixels; nothing is written then.
[[nodiscard]] veldrax_status beginPdfPage(PdfWriter& writer, ByteStream& out, const PdfPageDescription& page);
// Closes the image stream, writes its length back and counts the page.
void finishPdfPage(PdfWriter& writer, ByteStream& out);
// Abandons the page begun last, open or finished: it leaves the page tree and
// the cross-reference table, and the next page takes its object numbers. Its
// bytes stay, unreferenced.
void unlinkPdfPage(PdfWriter& writer);
// Writes the page tree, the cross-reference table and the trailer after the
// complete pages (an open page is abandoned first). VELDRAX_NO_PAGE, with
// nothing written, when there is no complete page. The ending may pass the
// size limit (after a page abandoned for passing it); only past ten digits of
// offset does it fail, with VELDRAX_TOO_LARGE and nothing written.
[[nodiscard]] veldrax_status finishPdfDocument(PdfWriter& writer, ByteStream& out);
// Frees the offset table's storage (the document is over).
void releasePdfTables(PdfWriter& writer);

// VELDRAX_OK while the output is within the limit, else VELDRAX_TOO_LARGE.
[[nodiscard]] veldrax_status checkPdfSize(const PdfWriter& writer, const ByteStream& out);

// Copies `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes
// U+FFFD, as the Unicode standard recommends. `out` holds 3 * size bytes;
// returns the bytes written.
size_t repairUtf8(const uint8_t* bytes, size_t size, uint8_t* out);
// Decodes the code point at bytes[*at], an ill-formed subsequence as U+FFFD,
// and moves *at past it.
uint32_t nextCodePoint(const uint8_t* bytes, size_t size, size_t* at);

// A side of the page in points, pixels * 72 / dpi, as a PDF number: exact
// when its decimals end within kPdfPointDecimals, else rounded (half up) to
// that many. Writes at most 32 characters and no NUL; returns their count.
int formatPoints(int64_t pixels, int32_t dpi, char* text);
// Seconds since the epoch (UTC) as a PDF date, "D:YYYYMMDDHHmmSS+00'00'"
// (24 characters), and as an XMP date, "YYYY-MM-DDTHH:mm:SS+00:00" (25);
// times outside the years 1970 to 9999 are taken as the nearest within them.
// Both write a NUL after the characters.
void formatPdfDate(int64_t seconds, char* text);
void formatXmpDate(int64_t seconds, char* text);
