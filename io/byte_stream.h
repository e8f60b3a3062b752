// Buffered byte streams over a file or a memory buffer: the one I/O type of the
// converter, so tests and fuzzers run the real code without touching the disk.
//
// A stream is opened either for reading or for writing. Per-byte access is an
// inlined buffer access; only a refill or a flush of the window leaves the
// header. Positions are 64-bit. Errors of the backing file stick in `failed`;
// so does a file that ends before the size a reader found it to have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "io/buffer.h"

enum class StreamBackend : uint8_t { None, File, Memory };

// A stream owns its FILE: closeStream is where it ends and says whether every
// write arrived; a stream destroyed while still open is abandoned (its FILE
// closed, bytes still in its window dropped). Neither copied nor moved: the
// window may be a byte of the stream itself.
// What a memory writer fills when its bytes are to be handed to a C caller:
// one malloc'ed block, grown with realloc, released whole (free() it). A
// limit makes growth past it fail, as a full disk makes a write fail.
struct MemoryOutput {
    MemoryOutput() = default;
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;
    ~MemoryOutput() { std::free(bytes); }

    uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    size_t limit = SIZE_MAX;

    // Room for `count` bytes in all; false when it cannot be had.
    bool grow(size_t count);
    // The block, now the caller's; the output is empty after it.
    uint8_t* release();
    void clear() { size = 0; }
};

struct ByteStream {
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    ~ByteStream();

    uint8_t* window = nullptr;      // buffered bytes; for a memory reader, the data itself
    size_t windowSize = 0;          // capacity of the window
    size_t cursor = 0;              // next byte within the window
    size_t filled = 0;              // reader: valid bytes in the window; writer: the most written
                                    // into it before the cursor moved back (the rest is max with cursor)
    int64_t windowStart = 0;        // stream position of window[0]
    int64_t knownSize = -1;         // reader: size once asked for; writer: bytes in the file
    int64_t filePosition = 0;       // where the FILE stands, to spare redundant seeks
    bool writing = false;
    bool failed = false;            // a read or write of the backing store failed
    StreamBackend backend = StreamBackend::None;
    std::FILE* file = nullptr;
    std::vector<uint8_t>* memory = nullptr;  // memory writer's destination, or
    MemoryOutput* output = nullptr;          // the one to be handed over
    GrowingBuffer<uint8_t> ownWindow;
    uint8_t scrap = 0;  // the window of a writer that could not get one
};

// Size of the window of file streams: large enough that a fax page costs a
// handful of system calls, small enough to keep the process resident set tiny.
constexpr size_t kStreamWindowSize = 64 * 1024;

// Opening returns 1 on success, 0 on failure (nothing to close then).
int openFileReader(ByteStream& s, const char* path);
int openFileWriter(ByteStream& s, const char* path);  // created or emptied
// Takes over a descriptor open for writing; on failure it is closed.
int openFileWriterOnDescriptor(ByteStream& s, int fd);
void openMemoryReader(ByteStream& s, const uint8_t* data, size_t size);
void openMemoryWriter(ByteStream& s, std::vector<uint8_t>& destination);
void openMemoryWriter(ByteStream& s, MemoryOutput& destination);

// Flushes and closes; returns 1 when every write reached the backing store.
int closeStream(ByteStream& s);
// Writes the buffered bytes out; returns 1 when nothing has failed so far.
int flushStream(ByteStream& s);

int refillAndRead(ByteStream& s);
void flushWindow(ByteStream& s);
void writeBlock(ByteStream& s, const void* data, size_t size);

// Reads up to `size` bytes at `position` of a reader without moving it or
// its window; returns the bytes read (fewer at the end of the data).
size_t readAt(ByteStream& s, int64_t position, uint8_t* destination, size_t size);

enum class SeekFrom : uint8_t { Start, End };
// Returns 0, or -1 (stream unchanged) when the target position would be negative.
int seekStream(ByteStream& s, int64_t offset, SeekFrom from);

inline int64_t tellStream(const ByteStream& s) { return s.windowStart + static_cast<int64_t>(s.cursor); }

// The window seen directly, for the decoder and the coder, which take and
// put bytes in bulk with the pointers in registers. A reader's view runs from
// the stream's position to the end of the bytes it holds, a writer's to the
// end of its room. Work moves `next`; commit hands the position back to the
// stream, which every other call on it needs first, and a view is taken anew
// after such calls (a refill or a flush moves the window).
struct ReadWindow {
    const uint8_t* next;
    const uint8_t* end;
};
struct WriteWindow {
    uint8_t* next;
    uint8_t* end;
};

inline ReadWindow readWindow(const ByteStream& s) { return {s.window + s.cursor, s.window + s.filled}; }
inline void commitRead(ByteStream& s, const uint8_t* next) { s.cursor = static_cast<size_t>(next - s.window); }
// The stream position of a byte of the view.
inline int64_t positionInWindow(const ByteStream& s, const uint8_t* at) { return s.windowStart + (at - s.window); }

inline WriteWindow writeWindow(ByteStream& s) { return {s.window + s.cursor, s.window + s.windowSize}; }
inline void commitWrite(ByteStream& s, uint8_t* next) { s.cursor = static_cast<size_t>(next - s.window); }
// Commits, writes the window out and gives the empty window after it.
inline WriteWindow flushWrite(ByteStream& s, uint8_t* next) {
    commitWrite(s, next);
    flushWindow(s);
    return writeWindow(s);
}

// Next byte, or -1 at the end of the data.
inline int readByte(ByteStream& s) {
    if (s.cursor < s.filled) return s.window[s.cursor++];
    return refillAndRead(s);
}

inline void writeByte(ByteStream& s, uint8_t value) {
    if (s.cursor == s.windowSize) flushWindow(s);
    s.window[s.cursor++] = value;
}

inline void writeWordLE(ByteStream& s, uint32_t value) {
    writeByte(s, static_cast<uint8_t>(value));
    writeByte(s, static_cast<uint8_t>(value >> 8));
}

inline void writeLongLE(ByteStream& s, uint32_t value) {
    writeWordLE(s, value & 0xFFFF);
    writeWordLE(s, value >> 16);
}
