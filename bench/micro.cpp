// Microbenchmarks of the hot loops, each on typical lines: the PCX line
// decoder (readPcxLine), the whole line coder (encodeLine: run scanner, then
// codeLine2D) and the mode coder alone (codeLine2D over ready-made runs).
// Lines are blank, text-like or noise, at fax width and at 600 dpi Letter
// width. With VELDRAX_MICRO_PAGE=file.pcx the real lines of that page are
// measured as well.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "g4/g4.h"
#include "io/byte_stream.h"
#include "pcx/pcx.h"
#include "tiff/tiff.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kRowsPerSet = 64;  // rows cycled through, so the coder sees changing references

enum Kind { kBlank = 0, kText = 1, kNoise = 2, kPage = 3 };
const char* const kKindNames[] = {"blank", "text", "noise", "page"};

// Decoded lines: set bit = black, leftmost pixel in bit 7.
struct LineSet {
    int32_t bytesPerLine = 0;
    std::vector<Bytes> rows;
};

void setPixel(Bytes& row, int32_t x) { row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8)); }

// Rows through a band of 10-point text at 200 dpi: words of glyph-sized
// strokes (stems, bars, diagonals), so runs are short and change gently
// from row to row, as in scanned letters.
LineSet textRows(int32_t width) {
    LineSet set{width / 8, {}};
    std::mt19937 rng(7);
    std::vector<Bytes> band(kRowsPerSet, Bytes(static_cast<size_t>(set.bytesPerLine), 0));
    const int32_t scale = width / 1728 > 0 ? width / 1728 : 1;
    const int32_t glyph = 10 * scale;
    const int32_t height = 24 * scale;
    const int32_t top = (kRowsPerSet - height) / 2;
    int32_t x = 30 * scale;
    while (x < width - 40 * scale) {
        const int32_t word = (20 + static_cast<int32_t>(rng() % 120)) * scale;
        for (int32_t gx = x; gx < x + word && gx + glyph < width - 30 * scale; gx += glyph) {
            const uint32_t shape = rng();
            for (int32_t y = 0; y < height; ++y)
                for (int32_t k = 0; k < 8 * scale; ++k) {
                    const int32_t ks = k / scale, ys = y / scale;
                    const bool stroke = (ks < 2 && (shape & 1)) || (ks > 5 && (shape & 2)) ||
                                        (ys < 3 && (shape & 4)) || (ys > 20 && (shape & 8)) ||
                                        (std::abs(ys / 3 - ks) < 1 && (shape & 16));
                    if (stroke) setPixel(band[static_cast<size_t>(top + y)], gx + k);
                }
        }
        x += word + 15 * scale;
    }
    set.rows = band;
    return set;
}

LineSet noiseRows(int32_t width) {
    LineSet set{width / 8, {}};
    std::mt19937 rng(11);
    for (int r = 0; r < kRowsPerSet; ++r) {
        Bytes row(static_cast<size_t>(set.bytesPerLine));
        for (uint8_t& b : row) b = static_cast<uint8_t>(rng());
        set.rows.push_back(row);
    }
    return set;
}

LineSet blankRows(int32_t width) {
    LineSet set{width / 8, {}};
    set.rows.assign(kRowsPerSet, Bytes(static_cast<size_t>(width / 8), 0));
    return set;
}

// Every line of a 1-bit PCX page, decoded with the converter's own reader.
LineSet pageRows(const char* path) {
    LineSet set;
    ByteStream in;
    if (!openFileReader(in, path)) return set;
    PcxPageHeader page{};
    PcxReader reader;
    if (readPcxHeader(in, page) == VELDRAX_OK && page.bitsPerPixel == 1) {
        resetLineDecoder(reader, page);
        set.bytesPerLine = page.outBytesPerLine;
        int64_t left = -1;
        Bytes row(static_cast<size_t>(set.bytesPerLine));
        for (int32_t y = 0; y < page.height; ++y) {
            if (readPcxLine(reader, in, row.data(), set.bytesPerLine, 1, left) != VELDRAX_OK) break;
            set.rows.push_back(row);
        }
    }
    closeStream(in);
    return set;
}

LineSet rowsOf(int kind, int32_t width) {
    switch (kind) {
        case kBlank: return blankRows(width);
        case kText: return textRows(width);
        case kNoise: return noiseRows(width);
        default: {
            const char* path = std::getenv("VELDRAX_MICRO_PAGE");
            return path ? pageRows(path) : LineSet{};
        }
    }
}

// PCX run-length coding of a decoded line as common writers do it: inverted
// (PCX 1 = white), runs of up to 63 within the line, values of 0xC0 and up
// always as a run of one.
void pcxEncode(const Bytes& decoded, Bytes& out) {
    size_t i = 0;
    while (i < decoded.size()) {
        const uint8_t v = static_cast<uint8_t>(~decoded[i]);
        size_t n = 1;
        while (i + n < decoded.size() && n < 63 && static_cast<uint8_t>(~decoded[i + n]) == v) ++n;
        if (n > 1 || v >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | n));
        out.push_back(v);
        i += n;
    }
}

void countLines(benchmark::State& state, const LineSet& set) {
    state.SetLabel(kKindNames[state.range(0)]);
    const int64_t lines = state.iterations();
    state.SetItemsProcessed(lines);
    state.SetBytesProcessed(lines * set.bytesPerLine);
    state.counters["px/s"] = benchmark::Counter(static_cast<double>(lines) * set.bytesPerLine * 8,
                                                 benchmark::Counter::kIsRate);
}

bool usable(benchmark::State& state, const LineSet& set) {
    if (set.rows.empty()) {
        state.SkipWithError("no lines (VELDRAX_MICRO_PAGE unset or unreadable)");
        return false;
    }
    return true;
}

// One decoded line per iteration; the memory stream restarts after the last row.
void BM_readPcxLine(benchmark::State& state) {
    const LineSet set = rowsOf(static_cast<int>(state.range(0)), static_cast<int32_t>(state.range(1)));
    if (!usable(state, set)) return;
    Bytes data;
    for (const Bytes& row : set.rows) pcxEncode(row, data);
    PcxPageHeader format;
    format.encoding = 1;
    format.bytesPerLine = set.bytesPerLine;
    Bytes line(static_cast<size_t>(set.bytesPerLine));
    ByteStream in;
    size_t row = 0;
    int64_t left = -1;
    PcxReader reader;
    openMemoryReader(in, data.data(), data.size());
    resetLineDecoder(reader, format);
    for (auto _ : state) {
        if (row == set.rows.size()) {
            openMemoryReader(in, data.data(), data.size());
            resetLineDecoder(reader, format);
            row = 0;
        }
        benchmark::DoNotOptimize(readPcxLine(reader, in, line.data(), set.bytesPerLine, 1, left));
        benchmark::DoNotOptimize(line.data());
        ++row;
    }
    countLines(state, set);
}

// Codes into /dev/null through a file stream, ending a strip every 512 lines
// as the converter does.
struct NullSink {
    ByteStream out;
    NullSink() { openFileWriter(out, "/dev/null"); }
    ~NullSink() { closeStream(out); }
};

void BM_encodeLine(benchmark::State& state) {
    const LineSet set = rowsOf(static_cast<int>(state.range(0)), static_cast<int32_t>(state.range(1)));
    if (!usable(state, set)) return;
    NullSink sink;
    G4Encoder encoder;
    (void)beginStrip(encoder, set.bytesPerLine);
    size_t row = 0;
    int32_t stripRows = 0;
    int64_t written = 0;
    for (auto _ : state) {
        written += encodeLine(encoder, sink.out, set.rows[row].data(), set.bytesPerLine);
        if (++row == set.rows.size()) row = 0;
        if (++stripRows == kRowsPerStrip) {
            written += endStrip(encoder, sink.out);
            (void)beginStrip(encoder, set.bytesPerLine);
            stripRows = 0;
        }
    }
    endStrip(encoder, sink.out);
    countLines(state, set);
    state.counters["code bytes/line"] = static_cast<double>(written) / static_cast<double>(state.iterations());
}

// Changing elements of a decoded line, W last, as the scanner hands them over.
std::vector<int32_t> changesOf(const Bytes& row) {
    std::vector<int32_t> changes;
    const int32_t w = static_cast<int32_t>(row.size()) * 8;
    bool colour = false;  // white
    for (int32_t x = 0; x < w; ++x) {
        const bool black = row[static_cast<size_t>(x / 8)] & (0x80 >> (x % 8));
        if (black != colour) {
            changes.push_back(x);
            colour = black;
        }
    }
    changes.push_back(w);
    return changes;
}

void BM_codeLine2D(benchmark::State& state) {
    const LineSet set = rowsOf(static_cast<int>(state.range(0)), static_cast<int32_t>(state.range(1)));
    if (!usable(state, set)) return;
    std::vector<std::vector<int32_t>> changes;
    for (const Bytes& row : set.rows) changes.push_back(changesOf(row));
    NullSink sink;
    G4Encoder encoder;
    (void)beginStrip(encoder, set.bytesPerLine);
    size_t row = 0;
    int32_t stripRows = 0;
    for (auto _ : state) {
        for (int32_t x : changes[row]) *encoder.appendCursor++ = x;
        codeLine2D(encoder, sink.out, set.bytesPerLine);
        if (++row == changes.size()) row = 0;
        if (++stripRows == kRowsPerStrip) {
            endStrip(encoder, sink.out);
            (void)beginStrip(encoder, set.bytesPerLine);
            stripRows = 0;
        }
    }
    endStrip(encoder, sink.out);
    countLines(state, set);
}

void lineArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kind", "width"});
    for (int kind : {kBlank, kText, kNoise})
        for (int width : {1728, 5104}) b->Args({kind, width});
    if (std::getenv("VELDRAX_MICRO_PAGE")) b->Args({kPage, 0});
}

BENCHMARK(BM_readPcxLine)->Apply(lineArgs);
BENCHMARK(BM_encodeLine)->Apply(lineArgs);
BENCHMARK(BM_codeLine2D)->Apply(lineArgs);

}  // namespace

BENCHMARK_MAIN();
