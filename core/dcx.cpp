// DCX directory lookup. The directory is never held in memory: each page
// reads its own entry and the next, eight bytes beside the stream's window,
// so the window that ended the last page often holds the next one.
#include "core/dcx.h"

int hasDcxSignature(ByteStream& in) {
    if (readByte(in) != 0xB1) return 0;
    return readByte(in) == 0x68 ? 1 : 0;
}

void readLongLE(int32_t& destination, ByteStream& in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value += static_cast<uint32_t>(readByte(in)) << (8 * i);
    destination = static_cast<int32_t>(value);
}

DcxLookup findDcxPage(ByteStream& in, int64_t pageIndex, int64_t fileSize, int64_t& offset, int64_t& extent) {
    uint8_t entries[8];
    const size_t got = readAt(in, 4 + 4 * pageIndex, entries, sizeof entries);
    ByteStream directory;  // the bytes read, bytes missing at the end of the file read as -1
    openMemoryReader(directory, entries, got);
    int32_t pageOffset = 0;
    int32_t nextOffset = 0;
    readLongLE(pageOffset, directory);
    readLongLE(nextOffset, directory);
    if (pageOffset == 0) return DcxLookup::End;
    if (pageOffset < 0) return DcxLookup::BadEntry;
    offset = pageOffset;
    extent = (nextOffset != 0 ? static_cast<int64_t>(nextOffset) : fileSize) - offset;
    seekStream(in, offset, SeekFrom::Start);
    return DcxLookup::Page;
}
