// libtiff's Group 4 decoder over a stream in memory: the TIFF around it is
// built here, its strip is the caller's bytes, read in place.
#include "proof/g4_stream.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Lets libtiff decode a bare Group 4 stream by posing as a file: a header and directory built in
// the reader, followed by the caller's bytes. Opening builds that head and hands libtiff
// callbacks, which serve reads and seeks across both parts through one shared position. Rows are
// then decoded from the open handle. Any message libtiff leaves in the reader makes opening or
// reading fail. The check for the end code looks at the raw bytes and needs no open reader.
G4StreamReader& of(thandle_t h) { return *static_cast<G4StreamReader*>(h); }

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
    G4StreamReader& r = of(h);
    if (size <= 0) return 0;
    uint8_t* to = static_cast<uint8_t*>(buffer);
    size_t want = static_cast<size_t>(size), got = 0;
    // A read may straddle both parts: with a 110-byte head, 20 bytes from position 100 take 10
    // from the head and 10 from the stream.
    if (r.position < r.headSize) {
        const size_t n = std::min(want, static_cast<size_t>(r.headSize - r.position));
        std::memcpy(to, r.head + r.position, n);
        got += n;
    }
    const uint64_t at = r.position + got;
    // At or past the end nothing is copied, and the read returns 0 or just the head's bytes.
    if (got < want && at >= r.headSize && at - r.headSize < r.size) {
        const size_t n = std::min<size_t>(want - got, r.size - static_cast<size_t>(at - r.headSize));
        std::memcpy(to + got, r.data + (at - r.headSize), n);
        got += n;
    }
    r.position += got;
    return static_cast<tmsize_t>(got);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    G4StreamReader& r = of(h);
    // toff_t is unsigned, so a negative offset wraps and the addition still lands right. A
    // position past the end is accepted here; readProc then returns nothing.
    if (whence == SEEK_SET) r.position = offset;
    else if (whence == SEEK_CUR) r.position += offset;
    else r.position = r.headSize + r.size + offset;
    return r.position;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return of(h).headSize + of(h).size; }
// Zero declines a mapping, which leaves libtiff to fetch its bytes through readProc.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}


void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

}  // namespace

G4StreamReader::~G4StreamReader() {
    if (tif) TIFFClose(tif);
}

bool openG4Stream(G4StreamReader& r, const uint8_t* data, size_t size, uint32_t width, uint32_t height) {
    // A reader can be opened again; the old handle goes first, since its callbacks use the fields
    // replaced below.
    if (r.tif) TIFFClose(r.tif);
    r.tif = nullptr;
    r.message.clear();
    r.data = data;
    r.size = size;
    r.position = 0;
    // Classic TIFF has 32-bit offsets and counts. This bound keeps head and stream within them and
    // makes the cast of size below lossless; the message stays empty on this refusal.
    if (size > UINT32_MAX - sizeof r.head) return false;
    // Little-endian classic TIFF, its one directory at 8: the image's size,
    // 1 bit a pixel, Group 4, white is zero, one strip of every row.
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    constexpr uint16_t kShort = 3, kLong = 4;
    constexpr uint32_t kEntries = 8;
    // Header, entry count, eight entries of 12 bytes and the next-directory offset: 8 + 2 + 96 + 4
    // = 110, which must fit in head. The strip starts right there.
    r.headSize = 8 + 2 + 12 * kEntries + 4;
    // Entries stand in ascending tag order, as TIFF requires.
    const Entry entries[kEntries] = {
        {256, kLong, width},  {257, kLong, height}, {258, kShort, 1},
        {259, kShort, 4},     {262, kShort, 0},     {273, kLong, static_cast<uint32_t>(r.headSize)},
        {278, kLong, height}, {279, kLong, static_cast<uint32_t>(size)},
    };
    // The zeros also serve as the next-directory offset, marking this directory as the last.
    std::memset(r.head, 0, sizeof r.head);
    r.head[0] = r.head[1] = 'I';
    put16(r.head + 2, 42);
    put32(r.head + 4, 8);
    put16(r.head + 8, kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) {
        uint8_t* e = r.head + 10 + 12 * i;
        put16(e, entries[i].tag);
        put16(e + 2, entries[i].type);
        put32(e + 4, 1);
        if (entries[i].type == kShort) put16(e + 8, entries[i].value);
        else put32(e + 8, entries[i].value);
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepFirstTiffMessage, &r.message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, keepFirstTiffMessage, &r.message);
    // libtiff keeps the reader's address, so the reader must stay in place while the handle is
    // open.
    r.tif = TIFFClientOpenExt("image", "rm", &r, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                              unmapProc, options);
    TIFFOpenOptionsFree(options);
    // Even a warning fails the open. The handle then stays in the reader until the next open or
    // the destructor closes it.
    return r.tif && r.message.empty();
}

bool readG4Row(G4StreamReader& r, uint32_t y, uint8_t* row) {
    // The message is cleared only by opening, so after one complaint every later row fails too.
    return r.tif && TIFFReadScanline(r.tif, row, y, 0) >= 0 && r.message.empty();
}

bool endsWithEofb(const uint8_t* data, size_t size) {
    if (size < 4) return false;
    const uint8_t* tail = data + size - 4;
    // EOFB's 24 bits and up to 7 bits of padding fit in four bytes. A tail of 00 01 00 10 matches
    // at pad 4: its low four bits are zero, and shifting them out leaves 0x001001.
    const uint32_t last = static_cast<uint32_t>(tail[0]) << 24 | tail[1] << 16 | tail[2] << 8 | tail[3];
    for (int pad = 0; pad < 8; ++pad)
        if ((last & ((1u << pad) - 1)) == 0 && ((last >> pad) & 0xFFFFFFu) == 0x001001u) return true;
    return false;
}

int keepFirstTiffMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
    std::string& message = *static_cast<std::string*>(user);
    // Later messages are dropped. The text is cut at 255 characters, the module's name not
    // counted.
    if (message.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        message = module && *module ? std::string(module) + ": " + text : std::string(text);
    }
    return 1;  // handled: libtiff prints nothing
}
