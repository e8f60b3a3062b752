// libtiff reads the output back through its client interface, from the
// file's descriptor or the memory buffer as written, with its messages
// caught per handle (nothing printed, nothing global touched); any message
// fails. The directories are also read raw from the same source and
// compared with what the writer writes for each page.
#include "proof/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include <memory>

#include "pcx/pcx.h"
#include "proof/digest.h"
#include "proof/g4_stream.h"
#include "tiff/tiff.h"

namespace {

struct Source {
    int fd = -1;                                // a file's descriptor, or
    bool inMemory = false;                  // or a memory writer's bytes:
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    uint64_t position = 0;
    std::string* message = nullptr;             // libtiff's first complaint
};

uint64_t sourceSize(const Source& s) {
    if (s.inMemory) return s.size;
    struct stat st {};
    return ::fstat(s.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
    Source& s = *static_cast<Source*>(h);
    if (size <= 0) return 0;
    size_t got = 0;
    if (s.inMemory) {
        const uint64_t total = s.size;
        if (s.position < total) {
            got = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size), total - s.position));
            std::memcpy(buffer, s.bytes + s.position, got);
        }
    } else {
        got = preadFully(s.fd, s.position, static_cast<uint8_t*>(buffer), static_cast<size_t>(size));
    }
    s.position += got;
    return static_cast<tmsize_t>(got);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    Source& s = *static_cast<Source*>(h);
    if (whence == SEEK_SET) s.position = offset;
    else if (whence == SEEK_CUR) s.position += offset;
    else s.position = sourceSize(s) + offset;
    return s.position;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return sourceSize(*static_cast<Source*>(h)); }
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

}  // namespace


size_t preadFully(int fd, uint64_t at, uint8_t* to, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

OutputSource sourceOf(ByteStream& out) {
    OutputSource source;
    if (out.backend == StreamBackend::Memory) {
        // What the writer holds now: read at once, before it writes on.
        source.inMemory = true;
        if (out.output) {
            source.bytes = out.output->bytes;
            source.size = out.output->size;
        } else if (out.memory) {
            source.bytes = out.memory->data();
            source.size = out.memory->size();
        }
    }
    else if (out.file) source.fd = fileno(out.file);
    return source;
}

namespace {

// A libtiff handle over a written output. Errors and warnings land in
// `message`. mode "h": the first directory is not read.
struct Reader {
    Source source;
    std::string message;
    TIFF* tif = nullptr;
    int ownFd = -1;

    Reader(const OutputSource& output, const char* mode) {
        source.inMemory = output.inMemory;
        source.bytes = output.bytes;
        source.size = output.size;
        source.fd = output.fd;
        // A file open for writing only is read through a descriptor of its own.
        if (source.fd >= 0 && (::fcntl(source.fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
            const std::string self = "/proc/self/fd/" + std::to_string(source.fd);
            source.fd = ownFd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        }
        source.message = &message;
        if (!source.inMemory && source.fd < 0) return;
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) return;
        TIFFOpenOptionsSetErrorHandlerExtR(options, keepFirstTiffMessage, &message);
        TIFFOpenOptionsSetWarningHandlerExtR(options, keepFirstTiffMessage, &message);
        tif = TIFFClientOpenExt("output", mode, &source, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                                unmapProc, options);
        TIFFOpenOptionsFree(options);
    }
    ~Reader() {
        if (tif) TIFFClose(tif);
        if (ownFd >= 0) ::close(ownFd);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

veldrax_status failWith(TiffVerifier& v, int32_t page, int32_t row, std::string text) {
    if (v.failure.empty()) {
        v.failedPage = page;
        v.failedRow = row;
        v.failure = std::move(text);
    }
    return VELDRAX_VERIFY_FAILED;
}

std::string because(const std::string& message) { return message.empty() ? std::string() : ": " + message; }

// Width, height and resolution as libtiff reads them from the current directory.
bool describesPage(TIFF* tif, const PageReport& page, std::string& why) {
    uint32_t width = 0, height = 0;
    float xres = 0, yres = 0;
    uint16_t bits = 0, compression = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    char text[200];
    if (width != static_cast<uint32_t>(page.width) || height != static_cast<uint32_t>(page.height)) {
        std::snprintf(text, sizeof text, "libtiff reads %ux%u pixels, %dx%d were written", width, height, page.width,
                      page.height);
    } else if (xres != static_cast<float>(page.xResolution) || yres != static_cast<float>(page.yResolution)) {
        std::snprintf(text, sizeof text, "libtiff reads %gx%g dpi, %dx%d were written", static_cast<double>(xres),
                      static_cast<double>(yres), page.xResolution, page.yResolution);
    } else if (bits != 1 || compression != COMPRESSION_CCITTFAX4) {
        std::snprintf(text, sizeof text, "libtiff reads %u bits a pixel, compression %u", bits, compression);
    } else {
        return true;
    }
    why = text;
    return false;
}


// Any message of libtiff's fails verification: a reader that warns may show
// the page otherwise, or not at all.
std::string saying(const std::string& message) { return "libtiff says \"" + message + "\""; }

// Bytes of the source at `at`, the reader's position left as it was.
bool readRaw(Source& s, uint64_t at, void* to, size_t n) {
    const uint64_t was = s.position;
    s.position = at;
    const bool whole = readProc(&s, to, static_cast<tmsize_t>(n)) == static_cast<tmsize_t>(n);
    s.position = was;
    return whole;
}

uint16_t word(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
uint32_t longWord(const uint8_t* b) { return static_cast<uint32_t>(word(b)) | static_cast<uint32_t>(word(b + 2)) << 16; }

// "tag 262 (PhotometricInterpretation)", by libtiff's name for it.
std::string tagName(TIFF* tif, uint32_t tag) {
    const TIFFField* field = tif ? TIFFFindField(tif, tag, TIFF_ANY) : nullptr;
    const char* name = field && !TIFFFieldIsAnonymous(field) ? TIFFFieldName(field) : nullptr;
    return "tag " + std::to_string(tag) + " (" + (name ? name : "unknown") + ")";
}

std::string differs(TIFF* tif, uint32_t tag, const char* what, uint64_t found, uint64_t written) {
    return tagName(tif, tag) + " " + what + std::to_string(found) + ", " + std::to_string(written) + " was written";
}

// The header as written: little-endian classic TIFF, first directory at 8.
bool headerAsWritten(Source& s, std::string& why) {
    uint8_t h[8];
    if (!readRaw(s, 0, h, sizeof h)) {
        why = "the header cannot be read";
        return false;
    }
    if (h[0] != 'I' || h[1] != 'I' || word(h + 2) != 42) {
        why = "the header is not the one written";
        return false;
    }
    if (longWord(h + 4) != 8) {
        why = "the header leads to a first directory at " + std::to_string(longWord(h + 4)) + ", 8 was written";
        return false;
    }
    return true;
}

// The page's directory block read raw: exactly the entries the writer writes
// for a page of this size and resolution at this offset (each tag with its
// type, count and value), the resolutions, and strips laid one after another
// from the end of the block. The next-directory field is left out: the next
// page may be patching it. Gives the strips' offsets and byte counts.
bool directoryAsWritten(TIFF* tif, Source& s, const PageCheck& c, std::vector<uint32_t>& offsets,
                        std::vector<uint32_t>& byteCounts, std::string& why) {
    TiffPageDescription page;
    page.width = c.report.width;
    page.height = c.report.height;
    page.xResolution = c.report.xResolution;
    page.yResolution = c.report.yResolution;
    IfdEntry expected[kIfdEntryCount];
    tiffDirectoryEntries(page, c.report.directoryOffset, expected);
    const uint32_t n = static_cast<uint32_t>((page.height + page.rowsPerStrip - 1) / page.rowsPerStrip);
    const uint64_t d = static_cast<uint64_t>(c.report.directoryOffset);
    const size_t blockBytes = static_cast<size_t>(kStripArraysAt) + (n > 1 ? 8 * static_cast<size_t>(n) : 0);
    std::vector<uint8_t> block(blockBytes);
    if (!readRaw(s, d, block.data(), 2)) {
        why = "its directory at " + std::to_string(d) + " cannot be read";
        return false;
    }
    if (word(block.data()) != kIfdEntryCount) {
        why = "the directory holds " + std::to_string(word(block.data())) + " entries, " +
              std::to_string(kIfdEntryCount) + " were written";
        return false;
    }
    if (!readRaw(s, d, block.data(), blockBytes)) {
        why = "its directory at " + std::to_string(d) + " is cut short";
        return false;
    }
    offsets.assign(n, 0);
    byteCounts.assign(n, 0);
    const uint8_t* e = block.data() + 2;
    constexpr int kOffsets = 6, kByteCounts = 10;  // entry indices of StripOffsets and StripByteCounts
    if (n > 1) {
        for (uint32_t i = 0; i < n; ++i) {
            offsets[i] = longWord(block.data() + kStripArraysAt + 4 * i);
            byteCounts[i] = longWord(block.data() + kStripArraysAt + 4 * (n + i));
        }
    } else if (n == 1) {
        offsets[0] = longWord(e + 12 * kOffsets + 8);
        byteCounts[0] = longWord(e + 12 * kByteCounts + 8);
        expected[kOffsets].value = static_cast<uint32_t>(d + kStripArraysAt);
        expected[kByteCounts].value = byteCounts[0];  // its own check is the strip's end
    }
    for (int i = 0; i < kIfdEntryCount; ++i, e += 12) {
        const IfdEntry& w = expected[i];
        const uint16_t tag = word(e), type = word(e + 2);
        const uint32_t count = longWord(e + 4), value = longWord(e + 8);
        if (tag != w.tag) why = tagName(tif, tag) + " stands where " + tagName(tif, w.tag) + " was written";
        else if (type != w.type) why = differs(tif, tag, "has type ", type, w.type);
        else if (count != w.count) why = differs(tif, tag, "has count ", count, w.count);
        else if (value != w.value) why = differs(tif, tag, "is ", value, w.value);
        if (!why.empty()) return false;
    }
    const int32_t dpi[2] = {c.report.xResolution, c.report.yResolution};
    for (int i = 0; i < 2; ++i) {
        const uint8_t* r = block.data() + kXResolutionAt + 8 * i;
        if (longWord(r) != static_cast<uint32_t>(dpi[i]) || longWord(r + 4) != 1) {
            why = tagName(tif, expected[11 + i].tag) + " is " + std::to_string(longWord(r)) + "/" +
                  std::to_string(longWord(r + 4)) + ", " + std::to_string(dpi[i]) + "/1 was written";
            return false;
        }
    }
    return true;
}

// The strips as libtiff reads them: the ones in the directory's arrays.
bool stripsAsRead(TIFF* tif, const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& byteCounts,
                  std::string& why) {
    const uint32_t n = TIFFNumberOfStrips(tif);
    if (n != offsets.size()) {
        why = "libtiff reads " + std::to_string(n) + " strips, " + std::to_string(offsets.size()) + " were written";
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (TIFFGetStrileOffset(tif, i) != offsets[i] || TIFFGetStrileByteCount(tif, i) != byteCounts[i]) {
            why = "libtiff reads strip " + std::to_string(i + 1) + " at " + std::to_string(TIFFGetStrileOffset(tif, i)) +
                  " (" + std::to_string(TIFFGetStrileByteCount(tif, i)) + " bytes), the directory holds " +
                  std::to_string(offsets[i]) + " (" + std::to_string(byteCounts[i]) + " bytes)";
            return false;
        }
    }
    return true;
}

// A strip ends with its code: the byte count reaches exactly its EOFB and
// the zero bits that complete its byte.
bool stripEnds(Source& s, uint32_t offset, uint32_t byteCount) {
    uint8_t tail[4] = {};
    return byteCount >= 4 && readRaw(s, static_cast<uint64_t>(offset) + byteCount - 4, tail, 4) &&
           endsWithEofb(tail, 4);
}

// The strips lie one after another from the end of the directory block,
// each ending with its code. Where two do not meet, the first one's end
// tells which field is wrong: its byte count (the strip does not end with
// EOFB, `badStrip` set) or the next one's offset (`why` set).
bool stripsLaidOut(TIFF* tif, Source& s, uint64_t start, const std::vector<uint32_t>& offsets,
                   const std::vector<uint32_t>& byteCounts, std::string& why, int64_t& badStrip) {
    uint64_t next = start;
    for (size_t i = 0; i < offsets.size(); next = static_cast<uint64_t>(offsets[i]) + byteCounts[i], ++i) {
        if (offsets[i] == next) continue;
        if (i > 0 && !stripEnds(s, offsets[i - 1], byteCounts[i - 1])) {
            badStrip = static_cast<int64_t>(i - 1);
        } else {
            why = tagName(tif, TIFFTAG_STRIPOFFSETS) + " gives strip " + std::to_string(i + 1) + " at " +
                  std::to_string(offsets[i]) + ", " + std::to_string(next) + " was written";
        }
        return false;
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (!stripEnds(s, offsets[i], byteCounts[i])) {
            badStrip = static_cast<int64_t>(i);
            return false;
        }
    }
    return true;
}

}  // namespace

void resetVerifier(TiffVerifier& verifier) {
    verifier.failedPage = verifier.failedRow = 0;
    verifier.failure.clear();
    verifier.directoryOffsets.clear();
    verifier.pdfPages.clear();
    verifier.pdfShapes.clear();
}

void recordFailure(TiffVerifier& v, const PageCheck& check) {
    if (check.failure.empty()) return;
    if (v.failure.empty() || check.page < v.failedPage) {
        v.failedPage = check.page;
        v.failedRow = check.failedRow;
        v.failure = check.failure;
    }
}

veldrax_status checkPage(const OutputSource& output, PageCheck& c) {
    const std::string k = std::to_string(c.page);
    const auto fail = [&](int32_t row, std::string text) {
        c.failedRow = row;
        c.failure = std::move(text);
        return VELDRAX_VERIFY_FAILED;
    };
    Reader reader(output, "rmh");
    if (!reader.tif) return fail(0, "libtiff cannot read page " + k + because(reader.message));
    if (!reader.message.empty()) return fail(0, "page " + k + ": " + saying(reader.message));
    // The bytes first, as written: a reader may take any field libtiff passes over.
    std::string why;
    std::vector<uint32_t> offsets, byteCounts;
    TIFFCreateDirectory(reader.tif);  // libtiff's table of tag names, before any directory is read
    if ((c.page == 1 && !headerAsWritten(reader.source, why)) ||
        !directoryAsWritten(reader.tif, reader.source, c, offsets, byteCounts, why))
        return fail(0, "page " + k + ": " + why);
    // Rows can decode alike from a strip that lost its last bytes or gained
    // some: each must end where its code does, with EOFB and zero bits.
    const uint32_t stripCount = static_cast<uint32_t>(offsets.size());
    const uint64_t firstStrip =
        static_cast<uint64_t>(c.report.directoryOffset) + kStripArraysAt + (stripCount > 1 ? 8 * stripCount : 0);
    int64_t badStrip = -1;
    if (!stripsLaidOut(reader.tif, reader.source, firstStrip, offsets, byteCounts, why, badStrip)) {
        if (badStrip < 0) return fail(0, "page " + k + ": " + why);
        const uint64_t first = static_cast<uint64_t>(badStrip) * kRowsPerStrip + 1;
        const uint64_t end = std::min<uint64_t>(first + kRowsPerStrip - 1, static_cast<uint64_t>(c.report.height));
        return fail(static_cast<int32_t>(first), "page " + k + ", rows " + std::to_string(first) + " to " +
                                                     std::to_string(end) +
                                                     ": the strip does not end with its end-of-block code");
    }
    if (!TIFFSetSubDirectory(reader.tif, static_cast<uint64_t>(c.report.directoryOffset)))
        return fail(0, "libtiff cannot read page " + k + because(reader.message));
    if (!reader.message.empty()) return fail(0, "page " + k + ": " + saying(reader.message));
    if (!describesPage(reader.tif, c.report, why) || !stripsAsRead(reader.tif, offsets, byteCounts, why))
        return fail(0, "page " + k + ": " + why);
    const tmsize_t rowBytes = TIFFScanlineSize(reader.tif);
    if (rowBytes <= 0 || c.fingerprints.size() != static_cast<size_t>(c.report.height))
        return fail(0, "libtiff cannot read page " + k + because(reader.message));
    const int32_t r = compareRows(c, static_cast<size_t>(rowBytes), [&](uint32_t y, uint8_t* row, std::string& text) {
        const bool decoded = TIFFReadScanline(reader.tif, row, y, 0) >= 0;
        if (decoded && reader.message.empty()) return true;
        const std::string at = "page " + k + ", row " + std::to_string(y + 1);
        text = decoded ? at + ": " + saying(reader.message) : "libtiff cannot decode " + at + because(reader.message);
        return false;
    }, why);
    if (r == 0) return VELDRAX_OK;
    return fail(r, why.empty() ? "page " + k + ", row " + std::to_string(r) + " differs" : why);
}

veldrax_status verifyDocument(TiffVerifier& v, ByteStream& out, size_t written, bool abandoned) {
    flushStream(out);
    if (v.plantFault) v.plantFault(v.plantUser, out, 0);
    const OutputSource output = sourceOf(out);
    Reader reader(output, "rm");
    if (!reader.tif) return failWith(v, 1, 0, "libtiff cannot open the file" + because(reader.message));
    if (!reader.message.empty()) return failWith(v, 1, 0, "page 1: " + saying(reader.message));
    std::string why;
    if (!headerAsWritten(reader.source, why)) return failWith(v, 1, 0, why);
    if (v.directoryOffsets.size() != written) {
        char text[120];
        std::snprintf(text, sizeof text, "%zu pages were checked, %zu were written", v.directoryOffsets.size(), written);
        return failWith(v, static_cast<int32_t>(std::min(v.directoryOffsets.size(), written) + 1), 0, text);
    }
    const uint64_t fileSize = sourceSize(reader.source);
    // Each page's directory was read whole with its page. Here every link is
    // followed by libtiff from the page before it, on a handle of its own:
    // one handle walking the whole chain would remember every directory it
    // passed, and grow with the page count.
    for (size_t i = 0; i < written; ++i) {
        const int32_t page = static_cast<int32_t>(i + 1);
        const std::string k = std::to_string(page);
        // The link as written, before libtiff follows it.
        uint8_t field[4];
        const uint64_t d = static_cast<uint64_t>(v.directoryOffsets[i]);
        const uint64_t expected = i + 1 < written ? static_cast<uint64_t>(v.directoryOffsets[i + 1]) : 0;
        if (!readRaw(reader.source, d + kNextIfdField, field, 4)) return failWith(v, page, 0, "page " + k + " is cut short");
        const uint32_t next = longWord(field);
        if (next != expected) {
            char text[160];
            if (expected == 0)
                std::snprintf(text, sizeof text, "the directory chain does not end after page %d", page);
            else if (next == 0)
                std::snprintf(text, sizeof text, "page %d is missing: libtiff reads %d pages, %zu were written",
                              page + 1, page, written);
            else
                std::snprintf(text, sizeof text, "page %d: the next directory is at %u, %llu was written", page, next,
                              static_cast<unsigned long long>(expected));
            return failWith(v, expected != 0 && next == 0 ? page + 1 : page, 0, text);
        }
        Reader link(output, "rmh");
        if (!link.tif || !TIFFSetSubDirectory(link.tif, d) || !link.message.empty())
            return failWith(v, page, 0, "page " + k + ": " + saying(link.message));
        // Nothing between the page's last strip and the next directory (but
        // the byte that puts it on a word boundary), nothing after the last.
        const uint32_t strips = TIFFNumberOfStrips(link.tif);
        const uint64_t end = strips ? TIFFGetStrileOffset(link.tif, strips - 1) +
                                          TIFFGetStrileByteCount(link.tif, strips - 1)
                                    : 0;
        if (!link.message.empty()) return failWith(v, page, 0, "page " + k + ": " + saying(link.message));
        if (expected ? expected != end + (end & 1) : (abandoned ? end > fileSize : end != fileSize)) {
            char text[160];
            std::snprintf(text, sizeof text, "page %d ends at %llu, then %s at %llu", page,
                          static_cast<unsigned long long>(end), expected ? "the next directory" : "the file",
                          static_cast<unsigned long long>(expected ? expected : fileSize));
            return failWith(v, page, 0, text);
        }
        const bool more = TIFFReadDirectory(link.tif) != 0;
        if (expected == 0) {
            // With the last link 0, libtiff finds no further page, and says nothing.
            if (more || !link.message.empty())
                return failWith(v, page, 0, "the directory chain does not end after page " + k + because(link.message));
        } else if (!more || TIFFCurrentDirOffset(link.tif) != expected || !link.message.empty()) {
            char text[160];
            std::snprintf(text, sizeof text, "page %d is missing: libtiff reads %d pages, %zu were written", page + 1,
                          page, written);
            return failWith(v, page + 1, 0, text + because(link.message));
        }
    }
    return VELDRAX_OK;
}

uint64_t rowFingerprint(const uint8_t* pixels, size_t bytes) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, pixels + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, pixels + i, bytes - i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

std::string verificationMessage(const TiffVerifier& v) {
    if (v.failure.empty()) return std::string();
    return "Verification failed: " + v.failure + ".\n";
}
