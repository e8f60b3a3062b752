// libFuzzer target: arbitrary bytes as the input document of convertDocument
// over memory streams. Aborts when a conversion reports success with a TIFF
// that is not well formed, or prints a message outside the converter's set,
// or when the line decoder's fast paths and its byte path disagree, or its
// 8-bit lines and a value-by-value decoding, or the 8-bit lines coded from
// their changes and the same lines coded from their pixels.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/dcx.h"
#include "core/driver.h"
#include "io/byte_stream.h"
#include "pcx/pcx.h"
#include "fuzz/tiff_check.h"
#include "tiff/tiff.h"

namespace {

// Output beyond this fails the document; keeps the fuzzer's memory bounded.
constexpr int64_t kFuzzOutputLimit = 16 << 20;
static_assert(kFuzzOutputLimit < kTiffSizeLimit);

void require(bool ok, const char* what, uint64_t a = 0, uint64_t b = 0) {
    if (ok) return;
    std::fprintf(stdout, "check failed: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(b));
    std::fflush(stdout);
    std::abort();
}

const std::set<std::string> kMessages = {
    "Input file is not in PCX or DCX format.\n", "Input file is in color.\n",
    "Input file has an empty page.\n",           "Premature end of file.\n",
    "Decoding error at end of file.\n",          "Insufficient memory to do conversion.\n",
    "Output file exceeds the TIFF size limit.\n", "Input file has no pages.\n",
};

// Rows times line length of every page the document names, as the converter
// will see them (a missing byte reads as -1, as in the converter).
struct WorkEstimate {
    const uint8_t* data;
    size_t size;
    int at(uint64_t i) const { return i < size ? data[i] : -1; }
    uint32_t word(uint64_t i) const { return static_cast<uint16_t>(at(i) + 256 * at(i + 1)); }
    int32_t entry(uint64_t i) const {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v += static_cast<uint32_t>(at(i + k)) << (8 * k);
        return static_cast<int32_t>(v);
    }
    // 0 when the page is refused before its rows are read.
    uint64_t page(uint64_t p) const {
        if (at(p) != 10) return 0;
        const int depth = at(p + 3);
        if (at(p + 65) > 1 || (depth != 1 && depth != 2 && depth != 4 && depth != 8)) return 0;
        const uint64_t rows = static_cast<uint16_t>(word(p + 10) - word(p + 6) + 1);
        return rows * (word(p + 66) + 16ull);
    }
    uint64_t document() const {
        if (at(0) != 0xB1 || at(1) != 0x68) return page(0);
        uint64_t total = 0;
        for (uint64_t k = 0; 4 + 4 * k < size; ++k) {
            const int32_t offset = entry(4 + 4 * k);
            if (offset <= 0) break;
            const uint64_t cost = page(static_cast<uint64_t>(offset));
            if (cost == 0) break;
            total += cost;
        }
        return total;
    }
};

// Pages beyond this many line bytes in total only repeat the white-fill path
// of smaller ones at a thousand times the cost; the hostile-input tests run
// such documents. Large widths and heights stay reachable one at a time.
constexpr uint64_t kFuzzWorkLimit = 4u << 20;

struct Run {
    int result;
    int32_t pages = 0;
    std::vector<uint8_t> output;
    std::string printed;
};

// `window` > 0 replaces the writer's 64 KiB window by one of that many bytes,
// allocated to size, so that the coder's spills into the stream happen at
// every position of small outputs too, and a write past the window is caught.
Run convert(const uint8_t* data, size_t size, size_t window, int64_t sizeLimit, bool greyAsChanges = true,
            bool pdf = false) {
    Run run;
    ByteStream in;
    ByteStream out;
    openMemoryReader(in, data, size);
    openMemoryWriter(out, run.output);
    std::vector<uint8_t> smallWindow(window);
    if (window > 0) {
        out.window = smallWindow.data();
        out.windowSize = window;
    }
    ConversionContext ctx;
    ctx.writer.sizeLimit = sizeLimit;
    ctx.reader.greyAsChanges = greyAsChanges;
    static const uint8_t kTitle[] = "fuzz";
    if (pdf) {
        ctx.container = Container::Pdf;
        ctx.pdf.sizeLimit = sizeLimit;
        ctx.pdfDocument.title = kTitle;
        ctx.pdfDocument.titleSize = 4;
        ctx.pdfDocument.version = "0";
    }
    const veldrax_status status = convertDocument(ctx, in, out);
    run.pages = ctx.driver.pagesCompleted;
    run.result = status == VELDRAX_OK ? 1 : 0;
    if (!run.result) run.printed = veldrax_status_message(status);
    require(closeStream(out) == 1, "memory stream failed");
    closeStream(in);
    return run;
}

// The values of a page's data one at a time, as the format defines them:
// the reference for 8-bit lines, which the decoder counts in blocks of codes.
struct ValueByValue {
    const uint8_t* data;
    size_t size;
    size_t at;
    int64_t budget;   // data bytes of the page left; at 0 the rest is white
    bool runCodes;
    uint32_t runLeft = 0;
    uint8_t value = 0;

    // The next value as the file holds it, or the status that ends the page.
    int next(veldrax_status& status) {
        if (runLeft > 0) {
            --runLeft;
            return value;
        }
        for (;;) {
            if (budget == 0) return 0xFF;
            if (at >= size) {
                status = VELDRAX_PREMATURE_END;
                return -1;
            }
            const uint8_t code = data[at++];
            --budget;
            if (code < 0xC0 || !runCodes) return code;
            if (budget == 0 || at >= size) {
                status = VELDRAX_DECODING_ERROR;
                return -1;
            }
            value = data[at++];
            --budget;
            runLeft = code & 0x3Fu;
            if (runLeft > 0) {
                --runLeft;
                return value;
            }
        }
    }
    // One line of `uses` values thresholded into `line` (pixel x in bit x % 8
    // of byte x / 8, black below 0x80).
    int line8(uint8_t* line, size_t bytes, uint32_t uses, veldrax_status& status) {
        std::memset(line, 0, bytes);
        for (uint32_t x = 0; x < uses; ++x) {
            const int v = next(status);
            if (v < 0) return 0;
            if (v < 0x80) line[x / 8] |= static_cast<uint8_t>(1u << (x % 8));
        }
        return 1;
    }
};

// Decodes every page twice: into lines with the slack past them that the
// driver gives (the fast paths run to the line's end, 1-bit data parsed in
// blocks) and into lines without it (the byte path near the end). Every
// line, result, status, budget and position must be the same, and 8-bit
// lines those of a value-by-value decoding.
void compareLinePaths(const uint8_t* data, size_t size) {
    ByteStream in[2];
    PcxReader reader[2];
    for (int k = 0; k < 2; ++k) {
        openMemoryReader(in[k], data, size);
        reader[k].lineSlack = k == 0 ? kLineSlack : 0;
        reader[k].greyAsChanges = false;  // pixels, to compare with the reference
    }
    const bool dcx = hasDcxSignature(in[0]) != 0;
    const int64_t fileSize = static_cast<int64_t>(size);
    std::vector<uint8_t> line[2];
    for (int64_t pageIndex = 0; pageIndex < 64; ++pageIndex) {
        int64_t extent = fileSize;
        for (int k = 0; k < 2; ++k) {
            seekStream(in[k], 0, SeekFrom::Start);
            if (dcx) {
                int64_t offset = 0;
                if (findDcxPage(in[k], pageIndex, fileSize, offset, extent) != DcxLookup::Page) return;
            }
        }
        PcxPageHeader page[2]{};
        for (int k = 0; k < 2; ++k) {
            if (readPcxHeader(in[k], page[k]) != VELDRAX_OK) return;
            resetLineDecoder(reader[k], page[k]);
        }
        const int32_t obpl = page[0].outBytesPerLine;
        int64_t left[2] = {extent - 128, extent - 128};
        for (int k = 0; k < 2; ++k) line[k].assign(static_cast<size_t>(obpl) + kLineSlack, 0);
        const bool deep8 = page[0].bitsPerPixel == 8 && obpl > 0;
        ValueByValue reference{data, size, static_cast<size_t>(tellStream(in[0])), left[0], page[0].encoding != 0};
        // A line takes its own PCX line's values, at most the output line's pixels.
        const uint32_t pcxLine = static_cast<uint32_t>(std::max<int32_t>(page[0].bytesPerLine, 0));
        uint32_t uses = static_cast<uint32_t>(obpl) * 8;
        if (pcxLine > 0 && pcxLine < uses) uses = pcxLine;
        std::vector<uint8_t> expected(static_cast<size_t>(obpl));
        for (int32_t row = 0; row < page[0].height; ++row) {
            veldrax_status result[2];
            for (int k = 0; k < 2; ++k)
                result[k] = readPcxLine(reader[k], in[k], line[k].data(), obpl, page[k].bitsPerPixel, left[k]);
            require(result[0] == result[1], "line paths differ in status", static_cast<uint64_t>(row));
            require(left[0] == left[1], "line paths differ in budget", static_cast<uint64_t>(row));
            require(tellStream(in[0]) == tellStream(in[1]), "line paths differ in position",
                    static_cast<uint64_t>(row));
            if (deep8) {
                veldrax_status status = VELDRAX_OK;
                const int ok = reference.line8(expected.data(), expected.size(), uses, status);
                require(ok == (result[0] == VELDRAX_OK), "8-bit line differs from value by value in result",
                        static_cast<uint64_t>(row));
                if (!ok) require(status == result[0], "8-bit line differs from value by value in status");
                if (ok)
                    require(std::equal(expected.begin(), expected.end(), line[0].begin()),
                            "8-bit line differs from value by value in pixels", static_cast<uint64_t>(row));
            }
            if (result[0] != VELDRAX_OK) break;
            require(std::equal(line[0].begin(), line[0].begin() + obpl, line[1].begin()),
                    "line paths differ in pixels", static_cast<uint64_t>(row));
        }
        if (!dcx) return;
    }
}

// FNV-1a: a fixed choice per input of the window and the size limit.
uint32_t hashOf(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (WorkEstimate{data, size}.document() > kFuzzWorkLimit) return -1;
    const uint32_t h = hashOf(data, size);
    // One input in four meets a size limit somewhere in its output.
    const int64_t sizeLimit = h % 4 == 0 ? 8 + (h >> 8) % 4096 : kFuzzOutputLimit;
    const Run run = convert(data, size, 8 + (h >> 2) % 249, sizeLimit);
    require(run.result == 0 || run.result == 1, "result neither 0 nor 1", static_cast<uint64_t>(run.result));
    if (run.result == 1) {
        require(run.printed.empty(), "message on success", run.printed.size());
        const std::string problem = tiffProblems(run.output);
        require(problem.empty(), problem.c_str());
    } else if (run.printed.empty()) {
        // Only a DCX directory without a page fails silently, and then nothing is written.
        require(run.output.empty(), "silent failure with output", run.output.size());
    } else {
        require(kMessages.count(run.printed) == 1, "unknown or repeated message", run.printed.size());
    }
    // The same input again, with the usual window, right after itself: the
    // same bytes and messages, so neither the window nor anything left over
    // from the previous document changes the output.
    const Run again = convert(data, size, 0, sizeLimit);
    require(again.result == run.result && again.printed == run.printed, "second run differs in result");
    require(again.output == run.output, "second run differs in output", again.output.size(), run.output.size());
    // 8-bit lines coded from their changes against the same lines through
    // their pixels and the scanner.
    const Run pixels = convert(data, size, 0, sizeLimit, false);
    require(pixels.result == run.result && pixels.printed == run.printed, "pixel path differs in result");
    require(pixels.output == run.output, "pixel path differs in output", pixels.output.size(), run.output.size());
    compareLinePaths(data, size);
    // One input in four as a PDF: a document, or its complete pages, ends
    // with the trailer, and its messages are the program's.
    if ((h >> 12) % 4 == 0) {
        const Run pdf = convert(data, size, 8 + (h >> 14) % 249, sizeLimit, true, true);
        if (pdf.result == 1 || pdf.pages > 0) {
            static const char kEnd[] = "%%EOF\n";
            require(pdf.output.size() > 16 && std::memcmp(pdf.output.data(), "%PDF-1.4\n", 9) == 0 &&
                        std::memcmp(pdf.output.data() + pdf.output.size() - 6, kEnd, 6) == 0,
                    "a PDF without its header or trailer", pdf.output.size());
        }
        if (pdf.result == 0 && !pdf.printed.empty())
            require(kMessages.count(pdf.printed) == 1, "unknown PDF message", pdf.printed.size());
    }
    return 0;
}
