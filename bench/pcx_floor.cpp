// The floor of the benchmark: reads every page of PCX and DCX files and
// decodes their run-length data into one line buffer, with the converter's own
// stream, header and line reader, and writes nothing. `pcx_floor -v` prints a
// checksum of the decoded pixels per file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/dcx.h"
#include "io/byte_stream.h"
#include "pcx/pcx.h"

namespace {

// Returns the pages read, or -1 when the file cannot be read to its end.
int64_t decodeFile(const char* path, uint64_t& checksum) {
    ByteStream in;
    if (!openFileReader(in, path)) {
        std::fprintf(stderr, "%s: cannot open\n", path);
        return -1;
    }
    const bool dcx = hasDcxSignature(in) != 0;
    seekStream(in, 0, SeekFrom::End);
    const int64_t fileSize = tellStream(in);
    seekStream(in, 0, SeekFrom::Start);
    std::vector<uint8_t> line;
    int64_t pages = 0;
    PcxReader reader;
    reader.greyAsChanges = false;  // 8-bit lines filled to pixels, as the floor always measured them
    for (int64_t pageIndex = 0;; ++pageIndex) {
        int64_t extent = fileSize;
        if (dcx) {
            int64_t offset = 0;
            const DcxLookup found = findDcxPage(in, pageIndex, fileSize, offset, extent);
            if (found == DcxLookup::End) break;
            if (found == DcxLookup::BadEntry) return -1;
        }
        PcxPageHeader page{};
        if (readPcxHeader(in, page) != VELDRAX_OK) return -1;
        const int32_t bytesPerLine = page.outBytesPerLine;
        if (bytesPerLine <= 0 || page.height <= 0) return -1;
        line.resize(static_cast<size_t>(bytesPerLine) + kLineSlack);
        reader.lineSlack = kLineSlack;
        resetLineDecoder(reader, page);
        int64_t bytesLeft = extent - 128;
        for (int32_t row = 0; row < page.height; ++row) {
            if (readPcxLine(reader, in, line.data(), bytesPerLine, page.bitsPerPixel, bytesLeft) != VELDRAX_OK) return -1;
            uint64_t word = 0;
            std::memcpy(&word, line.data(), bytesPerLine < 8 ? bytesPerLine : 8);
            checksum = checksum * 31 + word;
        }
        ++pages;
        if (!dcx) break;
    }
    closeStream(in);
    return pages;
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        verbose = true;
        first = 2;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        uint64_t checksum = 0;
        const int64_t pages = decodeFile(argv[i], checksum);
        if (pages < 0) {
            status = 1;
            continue;
        }
        if (verbose) std::printf("%s: %lld pages, checksum %016llx\n", argv[i], static_cast<long long>(pages),
                                 static_cast<unsigned long long>(checksum));
    }
    return status;
}
