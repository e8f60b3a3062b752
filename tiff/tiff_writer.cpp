// TIFF writer in Intel byte order: one 14-entry directory per page, strips of
// CCITT T.6 data behind it, strip tables patched in by seeking back.
#include <algorithm>
#include <cstring>

#include "tiff/tiff.h"

namespace {

enum FieldType : uint16_t { kShort = 3, kLong = 4, kRational = 5 };

// The directory every page starts from; tags ascending as TIFF requires.
constexpr IfdEntry IfdTemplate[kIfdEntryCount] = {
    {255, kShort, 1, 1},     // SubfileType: full-resolution image
    {256, kShort, 1, 0},     // ImageWidth
    {257, kShort, 1, 0},     // ImageLength
    {258, kShort, 1, 1},     // BitsPerSample
    {259, kShort, 1, kCompressionG4},  // Compression
    {262, kShort, 1, 0},     // PhotometricInterpretation: white is zero
    {273, kLong, 1, 0},      // StripOffsets
    {274, kShort, 1, 1},     // Orientation: top left
    {277, kShort, 1, 1},     // SamplesPerPixel
    {278, kLong, 1, 0},      // RowsPerStrip
    {279, kLong, 1, 0},      // StripByteCounts
    {282, kRational, 1, 0},  // XResolution
    {283, kRational, 1, 0},  // YResolution
    {296, kShort, 1, 2},     // ResolutionUnit: inch
};

enum EntryIndex {
    kEntryImageWidth = 1, kEntryImageLength, kEntryBitsPerSample, kEntryCompression, kEntryPhotometric,
    kEntryStripOffsets, kEntryRowsPerStrip = 9, kEntryStripByteCounts, kEntryXResolution, kEntryYResolution,
};

void writeEntry(ByteStream& out, const IfdEntry& e) {
    writeWordLE(out, e.tag);
    writeWordLE(out, e.type);
    writeLongLE(out, e.count);
    writeLongLE(out, e.value);  // a SHORT sits in the low two bytes, the rest 0
}

void writeArray(ByteStream& out, const uint32_t* values, int32_t n) {
    for (int32_t i = 0; i < n; ++i) writeLongLE(out, values[i]);
}

}  // namespace

void tiffDirectoryEntries(const TiffPageDescription& page, int64_t d, IfdEntry (&entries)[kIfdEntryCount]) {
    const int32_t n = (page.height + page.rowsPerStrip - 1) / page.rowsPerStrip;
    std::memcpy(entries, IfdTemplate, sizeof IfdTemplate);
    IfdEntry* e = entries;
    // ImageWidth is a SHORT unless the page is too wide for one.
    if (page.width > 0xFFFF) {
        e[kEntryImageWidth].type = kLong;
        e[kEntryImageWidth].value = static_cast<uint32_t>(page.width);
    } else {
        e[kEntryImageWidth].value = static_cast<uint16_t>(page.width);
    }
    e[kEntryImageLength].value = static_cast<uint16_t>(page.height);
    e[kEntryRowsPerStrip].value = static_cast<uint32_t>(page.rowsPerStrip);
    e[kEntryStripOffsets].count = static_cast<uint32_t>(n);
    e[kEntryStripByteCounts].count = static_cast<uint32_t>(n);
    e[kEntryXResolution].value = static_cast<uint32_t>(d + kXResolutionAt);
    e[kEntryYResolution].value = static_cast<uint32_t>(d + kYResolutionAt);
    if (n > 1) {
        e[kEntryStripOffsets].value = static_cast<uint32_t>(d + kStripArraysAt);
        e[kEntryStripByteCounts].value = static_cast<uint32_t>(d + kStripArraysAt + 4 * n);
    }
}

void releaseTiffPage(TiffWriter& writer) { writer.strips = StripTable{nullptr, nullptr}; }

void releaseTiffTables(TiffWriter& writer) {
    releaseTiffPage(writer);
    writer.stripStorage.release();
}

veldrax_status beginTiffPage(TiffWriter& writer, ByteStream& out, const TiffPageDescription& page, int32_t pageIndex) {
    const int32_t n = (page.height + page.rowsPerStrip - 1) / page.rowsPerStrip;
    // Nothing is written, not even the link to it, unless the whole block
    // lies within reach of 32-bit offsets.
    const int64_t blockBytes = kStripArraysAt + (n > 1 ? 8 * static_cast<int64_t>(n) : 0);
    int64_t start = 8;
    if (pageIndex != 0) {
        // A directory begins on a word boundary; the block's own size is even,
        // so every value offset in it is even too.
        seekStream(out, 0, SeekFrom::End);
        start = tellStream(out);
        start += start & 1;
    }
    if (start + blockBytes > writer.sizeLimit) return VELDRAX_TOO_LARGE;
    releaseTiffPage(writer);
    const size_t entries = static_cast<size_t>(n > 0 ? n : 1);
    if (!writer.stripStorage.reserve(2 * entries)) return VELDRAX_NO_MEMORY;
    uint32_t* const table = writer.stripStorage.data();
    std::fill_n(table, 2 * entries, 0u);  // the arrays' room is written before the strips
    writer.strips = StripTable{table, table + entries};
    if (pageIndex == 0) {
        writeByte(out, 'I');
        writeByte(out, 'I');
        writeWordLE(out, 42);
        writeLongLE(out, 8);
        writer.previousDirectoryOffset = -1;
        writer.directoryOffset = 8;
    } else {
        if (tellStream(out) != start) writeByte(out, 0);
        seekStream(out, writer.directoryOffset + kNextIfdField, SeekFrom::Start);
        writeLongLE(out, static_cast<uint32_t>(start));
        seekStream(out, 0, SeekFrom::End);
        writer.previousDirectoryOffset = writer.directoryOffset;
        writer.directoryOffset = start;
    }
    writer.stripCount = n;
    tiffDirectoryEntries(page, writer.directoryOffset, writer.entries);

    writeWordLE(out, kIfdEntryCount);
    for (const IfdEntry& entry : writer.entries) writeEntry(out, entry);
    writeLongLE(out, 0);  // next directory, patched by the next page
    writeLongLE(out, static_cast<uint32_t>(page.xResolution));
    writeLongLE(out, 1);
    writeLongLE(out, static_cast<uint32_t>(page.yResolution));
    writeLongLE(out, 1);
    if (n > 1) {  // room for the strip arrays, filled in by finishTiffPage
        writeArray(out, writer.strips.offsets, n);
        writeArray(out, writer.strips.byteCounts, n);
    }
    writer.strips.offsets[0] = static_cast<uint32_t>(tellStream(out));
    return VELDRAX_OK;
}

void unlinkTiffPage(TiffWriter& writer, ByteStream& out) {
    releaseTiffPage(writer);
    if (writer.previousDirectoryOffset < 0) return;
    seekStream(out, writer.previousDirectoryOffset + kNextIfdField, SeekFrom::Start);
    writeLongLE(out, 0);
    seekStream(out, 0, SeekFrom::End);
    writer.directoryOffset = writer.previousDirectoryOffset;
    writer.previousDirectoryOffset = -1;
}

void recordStrip(TiffWriter& writer, ByteStream& out, int32_t stripIndex, int32_t byteCount) {
    const uint32_t n = static_cast<uint32_t>(writer.stripCount);
    const uint32_t i = static_cast<uint32_t>(stripIndex);
    if (i >= n || !writer.strips.byteCounts) return;
    writer.strips.byteCounts[i] = static_cast<uint32_t>(byteCount);
    if (i + 1 == n) return;
    writer.strips.offsets[i + 1] = static_cast<uint32_t>(tellStream(out));
}

void finishTiffPage(TiffWriter& writer, ByteStream& out) {
    const int32_t n = writer.stripCount;
    const int64_t d = writer.directoryOffset;
    if (writer.strips.offsets) {
        if (n > 1) {
            seekStream(out, d + kStripArraysAt, SeekFrom::Start);
            writeArray(out, writer.strips.offsets, n);
            writeArray(out, writer.strips.byteCounts, n);
        } else {
            seekStream(out, d + kStripOffsetsValueAt, SeekFrom::Start);
            writeLongLE(out, writer.strips.offsets[0]);
            seekStream(out, d + kStripByteCountsValueAt, SeekFrom::Start);
            writeLongLE(out, writer.strips.byteCounts[0]);
        }
    }
    releaseTiffPage(writer);
    seekStream(out, 0, SeekFrom::End);
}

veldrax_status checkTiffSize(const TiffWriter& writer, const ByteStream& out) {
    return tellStream(out) <= writer.sizeLimit ? VELDRAX_OK : VELDRAX_TOO_LARGE;
}
