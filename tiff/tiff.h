// TIFF writer: the header once per document, then per page a directory block
// at the end of the file, linked from the previous page's; the strips follow
// it, and their offsets and byte counts are written back when the page ends.
#pragma once

#include <cstdint>

#include "io/byte_stream.h"
#include "pcx/pcx.h"

// Offsets and byte counts of the strips of the page being written.
struct StripTable {
    uint32_t* offsets;
    uint32_t* byteCounts;
};

// Writes the header (page 0) and the page's directory block, linking it from
// the previous page's, and leaves the stream where the first strip begins.
// Returns 0 after "Insufficient memory to do conversion.\n" when the strip
// table cannot be taken, or after "Output file exceeds the TIFF size limit.\n"
// (nothing written) when the block would end past the limit.
int beginTiffPage(ByteStream& out, const PageInfo& page, int32_t pageIndex);
// Stores strip `stripIndex`'s byte count and the next strip's offset.
void recordStrip(ByteStream& out, int32_t stripIndex, int32_t byteCount);
// Writes the strip table into the page's directory and returns to the end.
void finishTiffPage(ByteStream& out);
// Drops the strip table of a page that was abandoned before finishTiffPage.
void releaseTiffPage();

// Classic TIFF holds 32-bit offsets: the file may not grow past this size.
constexpr int64_t kTiffSizeLimit = 0xFFFFFFFFLL;
void setTiffSizeLimit(int64_t bytes);  // tests lower it
// Returns 1 while the output is within the limit, else 0 after
// "Output file exceeds the TIFF size limit.\n".
int checkTiffSize(const ByteStream& out);

// Layout of a directory block, relative to its start D.
constexpr int kIfdEntryCount = 14;
constexpr int64_t kNextIfdField = 170;
constexpr int64_t kXResolutionAt = 174;
constexpr int64_t kYResolutionAt = 182;
constexpr int64_t kStripArraysAt = 190;
constexpr int64_t kStripOffsetsValueAt = 82;
constexpr int64_t kStripByteCountsValueAt = 130;
