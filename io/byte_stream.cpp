// The out-of-line half of the byte streams: opening, refilling, flushing,
// seeking and closing over a FILE or a memory buffer.
#include "io/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <unistd.h>

namespace {

// Back to a stream that was never opened; a FILE still held is closed.
void resetStream(ByteStream& s) {
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.window = nullptr;
    s.windowSize = 0;
    s.cursor = 0;
    s.filled = 0;
    s.windowStart = 0;
    s.knownSize = -1;
    s.filePosition = 0;
    s.writing = false;
    s.failed = false;
    s.backend = StreamBackend::None;
    s.memory = nullptr;
    s.output = nullptr;
    s.ownWindow.release();
    s.scrap = 0;
}

// Without a window of its own a stream cannot work: the caller fails the open.
bool takeWindow(ByteStream& s) {
    if (!s.ownWindow.reserve(kStreamWindowSize)) return false;
    s.window = s.ownWindow.data();
    s.windowSize = kStreamWindowSize;
    return true;
}

int moveFileTo(ByteStream& s, int64_t position) {
    if (s.filePosition == position) return 1;
    if (std::fseek(s.file, static_cast<long>(position), SEEK_SET) != 0) return 0;
    s.filePosition = position;
    return 1;
}

// Bytes of a writer's window that hold data: a seek back within it leaves
// the bytes after the cursor in place.
size_t windowData(const ByteStream& s) { return std::max(s.cursor, s.filled); }

int64_t writerEnd(const ByteStream& s) {
    return std::max(s.knownSize, s.windowStart + static_cast<int64_t>(windowData(s)));
}

// A short read of a file is a failure when the system says so, or when it
// ends before the size found for it (another process cut it meanwhile).
bool readFellShort(const ByteStream& s, int64_t position, size_t got) {
    return std::ferror(s.file) || position + static_cast<int64_t>(got) < s.knownSize;
}

int64_t readerSize(ByteStream& s) {
    if (s.knownSize >= 0) return s.knownSize;
    if (s.backend == StreamBackend::File) {
        if (std::fseek(s.file, 0, SEEK_END) == 0) {
            long end = std::ftell(s.file);
            s.knownSize = end < 0 ? 0 : end;
            s.filePosition = s.knownSize;
        } else {
            s.knownSize = 0;
        }
    }
    return s.knownSize;
}

}  // namespace

ByteStream::~ByteStream() { resetStream(*this); }

int openFileReader(ByteStream& s, const char* path) {
    resetStream(s);
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    std::setvbuf(f, nullptr, _IONBF, 0);  // the stream's own window buffers
    s.file = f;
    s.backend = StreamBackend::File;
    if (!takeWindow(s)) {
        resetStream(s);  // closes f
        return 0;
    }
    return 1;
}

namespace {

// A writer over an open FILE, which it owns from here on (closed on failure).
int adoptFileWriter(ByteStream& s, std::FILE* f) {
    resetStream(s);
    if (!f) return 0;
    std::setvbuf(f, nullptr, _IONBF, 0);
    s.file = f;
    s.backend = StreamBackend::File;
    s.writing = true;
    s.knownSize = 0;
    if (!takeWindow(s)) {
        resetStream(s);  // closes f
        return 0;
    }
    return 1;
}

}  // namespace

int openFileWriter(ByteStream& s, const char* path) { return adoptFileWriter(s, std::fopen(path, "wb")); }

int openFileWriterOnDescriptor(ByteStream& s, int fd) {
    std::FILE* f = fdopen(fd, "wb");
    if (!f) ::close(fd);
    return adoptFileWriter(s, f);
}

void openMemoryReader(ByteStream& s, const uint8_t* data, size_t size) {
    resetStream(s);
    s.backend = StreamBackend::Memory;
    s.window = const_cast<uint8_t*>(data);  // a reader never writes through it
    s.windowSize = size;
    s.filled = size;
    s.knownSize = static_cast<int64_t>(size);
}

bool MemoryOutput::grow(size_t count) {
    if (count <= capacity) return true;
    if (count > limit) return false;
    size_t larger = capacity ? capacity : 64 * 1024;
    while (larger < count) larger = larger > SIZE_MAX / 2 ? count : larger * 2;
    if (larger > limit) larger = limit;
    void* moved = std::realloc(bytes, larger);
    if (!moved) return false;
    bytes = static_cast<uint8_t*>(moved);
    capacity = larger;
    return true;
}

uint8_t* MemoryOutput::release() {
    uint8_t* block = bytes;
    bytes = nullptr;
    size = capacity = 0;
    return block;
}

namespace {

void openMemoryWriterOn(ByteStream& s, std::vector<uint8_t>* vector, MemoryOutput* output) {
    resetStream(s);
    if (vector) vector->clear();
    if (output) output->clear();
    s.backend = StreamBackend::Memory;
    s.memory = vector;
    s.output = output;
    s.writing = true;
    s.knownSize = 0;
    if (!takeWindow(s)) {
        // Writes then land in a scrap byte and the stream reports failure.
        s.failed = true;
        s.window = &s.scrap;
        s.windowSize = 1;
    }
}

}  // namespace

void openMemoryWriter(ByteStream& s, MemoryOutput& destination) { openMemoryWriterOn(s, nullptr, &destination); }

void openMemoryWriter(ByteStream& s, std::vector<uint8_t>& destination) {
    openMemoryWriterOn(s, &destination, nullptr);
}

int refillAndRead(ByteStream& s) {
    if (s.writing || s.backend != StreamBackend::File || s.failed) return -1;
    int64_t next = s.windowStart + static_cast<int64_t>(s.cursor);
    if (!moveFileTo(s, next)) return -1;
    size_t got = std::fread(s.window, 1, s.windowSize, s.file);
    s.filePosition += static_cast<int64_t>(got);
    if (got < s.windowSize && readFellShort(s, next, got)) s.failed = true;
    s.windowStart = next;
    s.cursor = 0;
    s.filled = got;
    if (got == 0) return -1;
    return s.window[s.cursor++];
}

size_t readAt(ByteStream& s, int64_t position, uint8_t* destination, size_t size) {
    if (s.writing || position < 0 || size == 0) return 0;
    if (s.backend == StreamBackend::Memory) {
        // The window is the whole data.
        if (position >= static_cast<int64_t>(s.filled)) return 0;
        const size_t got = std::min(size, s.filled - static_cast<size_t>(position));
        std::memcpy(destination, s.window + position, got);
        return got;
    }
    if (s.backend != StreamBackend::File || s.failed) return 0;
    if (position >= s.windowStart && position + static_cast<int64_t>(size) <= s.windowStart + static_cast<int64_t>(s.filled)) {
        std::memcpy(destination, s.window + (position - s.windowStart), size);
        return size;
    }
    if (!moveFileTo(s, position)) return 0;
    const size_t got = std::fread(destination, 1, size, s.file);
    s.filePosition += static_cast<int64_t>(got);
    if (got < size && readFellShort(s, position, got)) s.failed = true;
    return got;
}

void flushWindow(ByteStream& s) {
    if (!s.writing) return;
    const size_t count = windowData(s);
    if (count > 0 && !s.failed) {
        if (s.backend == StreamBackend::File) {
            if (!moveFileTo(s, s.windowStart)) {
                s.failed = true;
            } else {
                size_t put = std::fwrite(s.window, 1, count, s.file);
                s.filePosition += static_cast<int64_t>(put);
                if (put != count) s.failed = true;
            }
        } else if (s.backend == StreamBackend::Memory && s.output) {
            MemoryOutput& m = *s.output;
            const size_t at = static_cast<size_t>(s.windowStart);
            // Running out of memory is a failed write, like a full disk.
            if (!m.grow(at + count)) {
                s.failed = true;
            } else {
                if (m.size < at) std::memset(m.bytes + m.size, 0, at - m.size);
                std::memcpy(m.bytes + at, s.window, count);
                if (m.size < at + count) m.size = at + count;
            }
        } else if (s.backend == StreamBackend::Memory) {
            std::vector<uint8_t>& m = *s.memory;
            size_t at = static_cast<size_t>(s.windowStart);
            try {
                if (m.size() < at + count) m.resize(at + count);
                std::memcpy(m.data() + at, s.window, count);
            } catch (const std::bad_alloc&) {
                s.failed = true;
            }
        }
    }
    s.knownSize = writerEnd(s);
    s.windowStart += static_cast<int64_t>(s.cursor);  // writing goes on where the cursor stood
    s.cursor = 0;
    s.filled = 0;
}

void writeBlock(ByteStream& s, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        if (s.cursor == s.windowSize) flushWindow(s);
        size_t room = std::min(size, s.windowSize - s.cursor);
        std::memcpy(s.window + s.cursor, bytes, room);
        s.cursor += room;
        bytes += room;
        size -= room;
    }
}

int seekStream(ByteStream& s, int64_t offset, SeekFrom from) {
    int64_t base = 0;
    if (from == SeekFrom::End) base = s.writing ? writerEnd(s) : readerSize(s);
    int64_t target = base + offset;
    if (target < 0) return -1;
    if (s.writing) {
        // Within the bytes the window holds, a seek only moves the cursor:
        // patching a directory behind the strips costs no system call.
        const size_t held = windowData(s);
        if (target >= s.windowStart && target <= s.windowStart + static_cast<int64_t>(held)) {
            s.filled = held;
            s.cursor = static_cast<size_t>(target - s.windowStart);
            return 0;
        }
        flushWindow(s);
        s.windowStart = target;
        return 0;
    }
    if (s.backend == StreamBackend::Memory) {
        // The window is the whole data; a position past its end reads -1.
        if (target <= static_cast<int64_t>(s.filled)) {
            s.windowStart = 0;
            s.cursor = static_cast<size_t>(target);
        } else {
            s.windowStart = target - static_cast<int64_t>(s.filled);
            s.cursor = s.filled;
        }
        return 0;
    }
    if (target >= s.windowStart && target <= s.windowStart + static_cast<int64_t>(s.filled)) {
        s.cursor = static_cast<size_t>(target - s.windowStart);
    } else {
        s.windowStart = target;
        s.cursor = 0;
        s.filled = 0;
    }
    return 0;
}

int flushStream(ByteStream& s) {
    if (s.writing) {
        flushWindow(s);
        if (s.backend == StreamBackend::File && !s.failed && std::fflush(s.file) != 0) s.failed = true;
    }
    return s.failed ? 0 : 1;
}

int closeStream(ByteStream& s) {
    int ok = 1;
    if (s.backend == StreamBackend::None) return 1;
    if (s.writing) ok = flushStream(s);
    if (s.backend == StreamBackend::File && s.file) {
        if (std::fclose(s.file) != 0 && s.writing) ok = 0;
        s.file = nullptr;
    }
    if (s.failed) ok = 0;
    resetStream(s);
    return ok;
}
