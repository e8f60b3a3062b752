// A bare CCITT Group 4 stream, as a PDF image holds it, decoded by libtiff:
// the stream is read as the one strip of a small TIFF held in memory.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct tiff;

// libtiff's error and warning handler for a handle whose `user` is a
// std::string: keeps the first message ("module: text") and prints nothing.
int keepFirstTiffMessage(tiff* tif, void* user, const char* module, const char* format, va_list args);

// The decoder's state, owned by the caller; the stream's bytes are the
// caller's and must outlive it.
struct G4StreamReader {
    // The TIFF's header and directory, then the stream after them.
    uint8_t head[128]{};
    size_t headSize = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t position = 0;
    std::string message;  // libtiff's first complaint; empty while it said nothing
    tiff* tif = nullptr;

    G4StreamReader() = default;
    G4StreamReader(const G4StreamReader&) = delete;
    G4StreamReader& operator=(const G4StreamReader&) = delete;
    ~G4StreamReader();
};

// Opens the stream as `height` rows of `width` pixels; false (the reason in
// reader.message when libtiff gave one) when libtiff will not.
bool openG4Stream(G4StreamReader& reader, const uint8_t* data, size_t size, uint32_t width, uint32_t height);
// Decodes row y (rows in order, from 0) into (width + 7) / 8 bytes, the
// first pixel in the top bit, 1 where the code says black. false when
// libtiff fails or says anything.
bool readG4Row(G4StreamReader& reader, uint32_t y, uint8_t* row);
// Whether the stream ends with EOFB and then only the zero bits that
// complete its byte.
bool endsWithEofb(const uint8_t* data, size_t size);
