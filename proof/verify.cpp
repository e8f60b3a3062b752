// libtiff reads the output back through its client interface, from the
// file's descriptor or the memory buffer as written, with its messages
// caught per handle (nothing printed, nothing global touched).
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
        while (got < static_cast<size_t>(size)) {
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

namespace {

int complaint(TIFF*, void* user, const char*, const char* format, va_list args) {
    std::string& message = *static_cast<std::string*>(user);
    if (message.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        message = text;
    }
    return 1;  // handled: libtiff prints nothing
}

}  // namespace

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
        TIFFOpenOptionsSetErrorHandlerExtR(options, complaint, &message);
        TIFFOpenOptionsSetWarningHandlerExtR(options, complaint, &message);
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

}  // namespace

void resetVerifier(TiffVerifier& verifier) {
    verifier.failedPage = verifier.failedRow = 0;
    verifier.failure.clear();
    verifier.directoryOffsets.clear();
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
    if (!reader.tif || !TIFFSetSubDirectory(reader.tif, static_cast<uint64_t>(c.directoryOffset)))
        return fail(0, "libtiff cannot read page " + k + because(reader.message));
    PageReport described;
    described.width = c.width;
    described.height = c.height;
    described.xResolution = c.xResolution;
    described.yResolution = c.yResolution;
    std::string why;
    if (!describesPage(reader.tif, described, why)) return fail(0, "page " + k + ": " + why);
    const tmsize_t rowBytes = TIFFScanlineSize(reader.tif);
    const bool compare = !c.fingerprints.empty();
    if (rowBytes <= 0 || (compare && c.fingerprints.size() != static_cast<size_t>(c.height)))
        return fail(0, "libtiff cannot read page " + k + because(reader.message));
    const size_t n = static_cast<size_t>(rowBytes);
    // Rows are decoded into a run of them, hashed a run at a time.
    const size_t runRows = std::max<size_t>(1, (64 * 1024) / n);
    std::vector<uint8_t> rows(runRows * n + 8), native(n + 8);
    size_t inRun = 0;
    PixelDigest digest;
    if (c.digest && !beginPixelDigest(digest)) return fail(0, "no memory to read page " + k + " back");
    for (uint32_t y = 0; y < static_cast<uint32_t>(c.height); ++y) {
        reader.message.clear();
        const int32_t r = static_cast<int32_t>(y + 1);
        uint8_t* row = rows.data() + inRun * n;
        if (TIFFReadScanline(reader.tif, row, y, 0) < 0)
            return fail(r, "libtiff cannot decode page " + k + ", row " + std::to_string(r) + because(reader.message));
        if (compare) {
            std::memcpy(native.data(), row, n);
            reverseLineBits(native.data(), n);
            if (rowFingerprint(native.data(), n) != c.fingerprints[y])
                return fail(r, "page " + k + ", row " + std::to_string(r) + " differs");
        }
        if (++inRun == runRows) {
            if (c.digest) addPixelRows(digest, rows.data(), inRun * n);
            inRun = 0;
        }
    }
    if (c.digest) {
        addPixelRows(digest, rows.data(), inRun * n);
        finishPixelDigest(digest, c.pixelsSha256);
    }
    if (!compare) return VELDRAX_OK;
    // Rows can decode alike from a strip that lost its last bytes: each strip
    // must also end where its code does, with EOFB and at most 7 zero bits.
    const uint32_t strips = TIFFNumberOfStrips(reader.tif);
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(reader.tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    for (uint32_t s = 0; s < strips; ++s) {
        uint8_t tail[4] = {};
        const uint64_t size = TIFFGetStrileByteCount(reader.tif, s);
        const uint64_t offset = TIFFGetStrileOffset(reader.tif, s);
        reader.source.position = offset + (size >= 4 ? size - 4 : 0);
        const bool read = size >= 4 && readProc(&reader.source, tail, 4) == 4;
        const uint32_t last = static_cast<uint32_t>(tail[0]) << 24 | tail[1] << 16 | tail[2] << 8 | tail[3];
        bool ends = false;
        for (int pad = 0; pad < 8 && read && !ends; ++pad)
            ends = (last & ((1u << pad) - 1)) == 0 && ((last >> pad) & 0xFFFFFFu) == 0x001001u;
        if (!ends) {
            const uint64_t first = static_cast<uint64_t>(s) * rowsPerStrip + 1;
            const uint64_t end = std::min<uint64_t>(first + rowsPerStrip - 1, static_cast<uint64_t>(c.height));
            return fail(static_cast<int32_t>(first), "page " + k + ", rows " + std::to_string(first) + " to " +
                                                         std::to_string(end) +
                                                         ": the strip does not end with its end-of-block code");
        }
    }
    return VELDRAX_OK;
}

veldrax_status verifyDocument(TiffVerifier& v, ByteStream& out, size_t pages) {
    flushStream(out);
    if (v.plantFault) v.plantFault(v.plantUser, out, 0);
    Reader reader(sourceOf(out), "rm");
    if (!reader.tif) return failWith(v, 1, 0, "libtiff cannot open the file" + because(reader.message));
    // Each page's directory was checked with the page; what may change
    // after that is the chain that links them.
    size_t count = 0;
    do {
        if (count < v.directoryOffsets.size() &&
            TIFFCurrentDirOffset(reader.tif) != static_cast<uint64_t>(v.directoryOffsets[count]))
            break;
        ++count;
    } while (count <= pages && TIFFReadDirectory(reader.tif));
    if (count != pages || count != v.directoryOffsets.size()) {
        const int32_t k = static_cast<int32_t>(std::min(count, pages) + 1);
        char text[160];
        if (count < pages)
            std::snprintf(text, sizeof text, "page %d is missing: libtiff reads %zu pages, %zu were written", k,
                          count, pages);
        else
            std::snprintf(text, sizeof text, "libtiff reads %zu pages, %zu were written", count, pages);
        return failWith(v, k, 0, text + because(reader.message));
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
