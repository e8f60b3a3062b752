// TIFF writer: the header once per document, then per page a directory block
// at the end of the file, linked from the previous page's; the strips follow
// it, and their offsets and byte counts are written back when the page ends.
#pragma once

#include <cstdint>

#include "io/buffer.h"
#include "io/byte_stream.h"
#include "veldrax.h"

// Rows of a strip: each strip is coded from a white reference line, so a
// reader can start at any of them.
constexpr int32_t kRowsPerStrip = 512;
// The Compression field's value for CCITT T.6, the only coding written.
constexpr uint16_t kCompressionG4 = 4;

// A page as its directory describes it: 1 bit a pixel, 0 white, T.6 coded.
struct TiffPageDescription {
    int32_t width = 0;
    int32_t height = 0;
    int32_t xResolution = 0;  // dots per inch
    int32_t yResolution = 0;
    int32_t rowsPerStrip = kRowsPerStrip;
};

// Offsets and byte counts of the strips of the page being written; null
// outside a page.
struct StripTable {
    uint32_t* offsets;
    uint32_t* byteCounts;
};

// Classic TIFF holds 32-bit offsets: the file may not grow past this size.
constexpr int64_t kTiffSizeLimit = 0xFFFFFFFFLL;
constexpr int kIfdEntryCount = 14;

struct IfdEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
};

// The writer's whole working state, owned by the caller.
struct TiffWriter {
    int64_t directoryOffset = 0;          // of the page being written
    int64_t previousDirectoryOffset = -1; // of the last complete page; -1 before one
    int32_t stripCount = 0;
    IfdEntry entries[kIfdEntryCount]{};
    StripTable strips{nullptr, nullptr};
    // Both arrays, taken by the first page and kept for the pages after it
    // (grown for a page of more strips) until releaseTiffTables.
    GrowingBuffer<uint32_t> stripStorage;
    int64_t sizeLimit = kTiffSizeLimit;   // tests lower it
};

// The directory entries of a page whose block starts at `directoryOffset`,
// as the writer writes them; a single strip's offset and byte count, which
// stand in the entries themselves, are 0 here.
void tiffDirectoryEntries(const TiffPageDescription& page, int64_t directoryOffset, IfdEntry (&entries)[kIfdEntryCount]);

// Writes the header (page 0) and the page's directory block, linking it from
// the previous page's, and leaves the stream where the first strip begins.
// Returns VELDRAX_OK, VELDRAX_NO_MEMORY when the strip table cannot be
// taken, or VELDRAX_TOO_LARGE (nothing written) when the block would end past
// the limit.
[[nodiscard]] veldrax_status beginTiffPage(TiffWriter& writer, ByteStream& out, const TiffPageDescription& page, int32_t pageIndex);
// Stores strip `stripIndex`'s byte count and the next strip's offset.
void recordStrip(TiffWriter& writer, ByteStream& out, int32_t stripIndex, int32_t byteCount);
// Writes the strip table into the page's directory and returns to the end.
void finishTiffPage(TiffWriter& writer, ByteStream& out);
// Drops the strip table of a page that was abandoned before finishTiffPage.
void releaseTiffPage(TiffWriter& writer);
// Frees the strip tables' storage (the document is over).
void releaseTiffTables(TiffWriter& writer);
// Abandons the page begun last: drops its strip table and, after page 0,
// writes 0 into the previous page's next-directory field, so the file is a
// valid TIFF of the complete pages. The page's bytes stay, unreferenced.
void unlinkTiffPage(TiffWriter& writer, ByteStream& out);

// VELDRAX_OK while the output is within the limit, else VELDRAX_TOO_LARGE.
[[nodiscard]] veldrax_status checkTiffSize(const TiffWriter& writer, const ByteStream& out);

// Layout of a directory block, relative to its start D.
constexpr int64_t kNextIfdField = 170;
constexpr int64_t kXResolutionAt = 174;
constexpr int64_t kYResolutionAt = 182;
constexpr int64_t kStripArraysAt = 190;
constexpr int64_t kStripOffsetsValueAt = 82;
constexpr int64_t kStripByteCountsValueAt = 130;
