// libtiff reads the output back through its client interface, from the
// file's descriptor or the memory buffer as written, with its messages
// caught per handle (nothing printed, nothing global touched).
#include "app/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "app/page_record.h"

namespace {

// The handle behind libtiff's client callbacks. Exactly one of fd and memory is meant to be in
// use, and memory wins when it is set. The position is kept here, not in the descriptor, because
// the descriptor may be the one the output is still being written through.
struct Source {
    int fd = -1;                                // a file's descriptor, or
    const std::vector<uint8_t>* memory = nullptr;  // a memory writer's bytes
    uint64_t position = 0;
    std::string* message = nullptr;             // libtiff's first complaint
};

// Asked afresh on every call, so a source that has grown reports its present size. A failed fstat
// counts as an empty file.
uint64_t sourceSize(const Source& s) {
    if (s.memory) return s.memory->size();
    struct stat st {};
    return ::fstat(s.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Returns fewer bytes than asked for at the end of the data or on a read error, and 0 once
// position lies at or past the end; libtiff sees the short count and reports it.
tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
    Source& s = *static_cast<Source*>(h);
    if (size <= 0) return 0;
    size_t got = 0;
    if (s.memory) {
        const uint64_t total = s.memory->size();
        if (s.position < total) {
            got = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size), total - s.position));
            std::memcpy(buffer, s.memory->data() + s.position, got);
        }
    } else {
        while (got < static_cast<size_t>(size)) {
            // pread leaves the descriptor's own offset alone, so the stream that shares it goes on
            // writing where it was. It may also deliver less than asked, hence the loop.
            const ssize_t n = ::pread(s.fd, static_cast<uint8_t*>(buffer) + got, static_cast<size_t>(size) - got,
                                      static_cast<off_t>(s.position + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    s.position += got;
    return static_cast<tmsize_t>(got);
}

// Accepts no bytes: the output cannot be altered through this handle.
tmsize_t writeProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    Source& s = *static_cast<Source*>(h);
    if (whence == SEEK_SET) s.position = offset;
    else if (whence == SEEK_CUR) s.position += offset;
    else s.position = sourceSize(s) + offset;
    return s.position;
}

// Closes nothing, because the descriptor belongs to the stream or to Reader, which closes its own.
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return sourceSize(*static_cast<Source*>(h)); }
// Declines to map the file, so that the bytes come through readProc.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

int complaint(TIFF*, void* user, const char*, const char* format, va_list args) {
    std::string& message = *static_cast<std::string*>(user);
    // The first message stays until the string is cleared, so a cause is not overwritten by the
    // errors that follow from it. Text beyond 255 characters is cut off.
    if (message.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        message = text;
    }
    return 1;  // handled: libtiff prints nothing
}

// A libtiff handle over `out`, which is flushed first. Errors and warnings
// land in `message`. mode "h": the first directory is not read.
struct Reader {
    Source source;
    std::string message;
    TIFF* tif = nullptr;
    int ownFd = -1;

    // Leaves tif null when the options cannot be allocated or libtiff refuses the data, so callers
    // must test it before use.
    Reader(ByteStream& out, const char* mode) {
        flushStream(out);
        if (out.backend == StreamBackend::Memory) {
            source.memory = out.memory;
        } else if (out.file) {
            source.fd = fileno(out.file);
            // A file open for writing only is read through a descriptor of its own.
            if ((::fcntl(source.fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
                // Opening the /proc entry makes a new open file description with read access; dup
                // would keep the write-only mode and pread would fail.
                const std::string self = "/proc/self/fd/" + std::to_string(source.fd);
                source.fd = ownFd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
            }
        }
        source.message = &message;
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) return;
        TIFFOpenOptionsSetErrorHandlerExtR(options, complaint, &message);
        TIFFOpenOptionsSetWarningHandlerExtR(options, complaint, &message);
        tif = TIFFClientOpenExt("output", mode, &source, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                                unmapProc, options);
        TIFFOpenOptionsFree(options);
    }
    ~Reader() {
        // TIFFClose comes first, while source, message and the descriptor that the handle refers
        // to still exist.
        if (tif) TIFFClose(tif);
        if (ownFd >= 0) ::close(ownFd);
    }
    // libtiff holds the addresses of source and message, so a copy would share a handle that
    // points into the original.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

// Records the first failure and ignores later ones, but returns VELDRAX_VERIFY_FAILED either way,
// so callers can return its result directly.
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
    // A tag missing from the directory leaves its zero in place, which then shows up as a mismatch
    // below.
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

}  // namespace

void resetVerifier(TiffVerifier& verifier) {
    verifier.failedPage = verifier.failedRow = 0;
    verifier.failure.clear();
    verifier.directoryOffsets.clear();
}

veldrax_status verifyPage(TiffVerifier& v, ByteStream& out, const PageSummary& summary,
                          const std::vector<uint64_t>& fingerprints) {
    const PageReport& page = summary.report;
    const int32_t k = page.pageIndex + 1;
    flushStream(out);
    // After the flush and before the reader opens, so that libtiff meets the planted fault.
    if (v.plantFault) v.plantFault(v.plantUser, out, k);
    Reader reader(out, "rmh");
    // Goes straight to the page by its offset; whether the pages are linked in order is left to
    // verifyDocument.
    if (!reader.tif || !TIFFSetSubDirectory(reader.tif, static_cast<uint64_t>(page.directoryOffset)))
        return failWith(v, k, 0, "libtiff cannot read page " + std::to_string(k) + because(reader.message));
    std::string why;
    if (!describesPage(reader.tif, page, why)) return failWith(v, k, 0, "page " + std::to_string(k) + ": " + why);
    const tmsize_t rowBytes = TIFFScanlineSize(reader.tif);
    // One fingerprint per row is a precondition of the loop below, which indexes them by row.
    if (rowBytes <= 0 || fingerprints.size() != static_cast<size_t>(page.height))
        return failWith(v, k, 0, "libtiff cannot read page " + std::to_string(k) + because(reader.message));
    v.strip.resize(static_cast<size_t>(rowBytes));
    for (uint32_t row = 0; row < static_cast<uint32_t>(page.height); ++row) {
        // Without this, a warning from an earlier row would be given as the reason for this one.
        reader.message.clear();
        if (TIFFReadScanline(reader.tif, v.strip.data(), row, 0) < 0)
            return failWith(v, k, static_cast<int32_t>(row + 1),
                            "libtiff cannot decode page " + std::to_string(k) + ", row " + std::to_string(row + 1) +
                                because(reader.message));
        if (rowFingerprint(v.strip.data(), static_cast<size_t>(rowBytes)) != fingerprints[row]) {
            const int32_t r = static_cast<int32_t>(row + 1);
            return failWith(v, k, r, "page " + std::to_string(k) + ", row " + std::to_string(r) + " differs");
        }
    }
    // Rows can decode alike from a strip that lost its last bytes: each strip
    // must also end where its code does, with EOFB and at most 7 zero bits.
    const uint32_t strips = TIFFNumberOfStrips(reader.tif);
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(reader.tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    for (uint32_t s = 0; s < strips; ++s) {
        uint8_t tail[4] = {};
        const uint64_t size = TIFFGetStrileByteCount(reader.tif, s);
        const uint64_t offset = TIFFGetStrileOffset(reader.tif, s);
        // Reads the raw tail through the position libtiff also uses, which is why it waits until
        // the rows are decoded. A strip under 4 bytes is not read and fails.
        reader.source.position = offset + (size >= 4 ? size - 4 : 0);
        const bool read = size >= 4 && readProc(&reader.source, tail, 4) == 4;
        const uint32_t last = static_cast<uint32_t>(tail[0]) << 24 | tail[1] << 16 | tail[2] << 8 | tail[3];
        bool ends = false;
        // Tries each possible padding. Tail bytes A0 01 00 10 pass at pad 4: the low four bits are
        // zero and the next 24 are 001001, while the leading A belongs to the row data and is
        // masked off.
        for (int pad = 0; pad < 8 && read && !ends; ++pad)
            ends = (last & ((1u << pad) - 1)) == 0 && ((last >> pad) & 0xFFFFFFu) == 0x001001u;
        if (!ends) {
            // Rows count from 1: with 100 rows a strip and 250 rows, strip 2 gives 201 to 250, the
            // end being capped at the page height.
            const uint64_t first = static_cast<uint64_t>(s) * rowsPerStrip + 1;
            const uint64_t end = std::min<uint64_t>(first + rowsPerStrip - 1, static_cast<uint64_t>(page.height));
            return failWith(v, k, static_cast<int32_t>(first),
                            "page " + std::to_string(k) + ", rows " + std::to_string(first) + " to " +
                                std::to_string(end) + ": the strip does not end with its end-of-block code");
        }
    }
    // Reached only when every check passed; verifyDocument compares the chain with this list.
    v.directoryOffsets.push_back(page.directoryOffset);
    return VELDRAX_OK;
}

veldrax_status verifyDocument(TiffVerifier& v, ByteStream& out, const std::vector<PageSummary>& pages) {
    flushStream(out);
    if (v.plantFault) v.plantFault(v.plantUser, out, 0);
    Reader reader(out, "rm");
    if (!reader.tif) return failWith(v, 1, 0, "libtiff cannot open the file" + because(reader.message));
    size_t count = 0;
    // Opening without "h" has already read the first directory, so the body runs before
    // TIFFReadDirectory moves on.
    do {
        if (count < v.directoryOffsets.size() &&
            TIFFCurrentDirOffset(reader.tif) != static_cast<uint64_t>(v.directoryOffsets[count]))
            break;
        std::string why;
        if (count < pages.size() && !describesPage(reader.tif, pages[count].report, why))
            return failWith(v, static_cast<int32_t>(count + 1), 0, "page " + std::to_string(count + 1) + ": " + why);
        ++count;
    } while (count <= pages.size() && TIFFReadDirectory(reader.tif));
    if (count != pages.size() || count != v.directoryOffsets.size()) {
        // The first page that disagrees: if the chain breaks after 2 of 3 pages, count is 2 and
        // page 3 is reported missing.
        const int32_t k = static_cast<int32_t>(std::min(count, pages.size()) + 1);
        char text[160];
        if (count < pages.size())
            std::snprintf(text, sizeof text, "page %d is missing: libtiff reads %zu pages, %zu were written", k,
                          count, pages.size());
        else
            std::snprintf(text, sizeof text, "libtiff reads %zu pages, %zu were written", count, pages.size());
        return failWith(v, k, 0, text + because(reader.message));
    }
    return VELDRAX_OK;
}

std::string verificationMessage(const TiffVerifier& v) {
    // An empty failure means that nothing disagreed, and gives an empty string with no newline.
    if (v.failure.empty()) return std::string();
    return "Verification failed: " + v.failure + ".\n";
}
