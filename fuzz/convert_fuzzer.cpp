// libFuzzer target: arbitrary bytes as the input document of convertDocument
// over memory streams. Aborts when a conversion reports success with a TIFF
// that is not well formed, or prints a message outside the converter's set.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/driver.h"
#include "io/byte_stream.h"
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
    "Output file exceeds the TIFF size limit.\n",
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
    std::vector<uint8_t> output;
    std::string printed;
};

// `window` > 0 replaces the writer's 64 KiB window by one of that many bytes,
// allocated to size, so that the coder's spills into the stream happen at
// every position of small outputs too, and a write past the window is caught.
Run convert(const uint8_t* data, size_t size, size_t window, int64_t sizeLimit) {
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
    ctx.tiffSizeLimit = sizeLimit;
    run.result = convertDocument(ctx, in, out);
    if (!run.result) run.printed = veldrax_status_message(ctx.status);
    require(closeStream(out) == 1, "memory stream failed");
    closeStream(in);
    return run;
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
    return 0;
}
