// PCX header reader and scan-line decoder: fields, refusals, and decoded
// lines for runs, literals, depths, budgets and the end of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pcx/code_starts.h"
#include "pcx/pcx.h"
#include "test_support.h"

namespace {

struct HeaderRead {
    int result;
    PcxPageHeader page;
    std::string messages;
    int64_t consumed;
};

HeaderRead readHeader(const Bytes& file) {
    HeaderRead r{};
    ByteStream in;
    openMemoryReader(in, file.data(), file.size());
    const veldrax_status status = readPcxHeader(in, r.page);
    r.result = status == VELDRAX_OK ? 1 : 0;
    r.messages = veldrax_status_message(status);
    r.consumed = tellStream(in);
    return r;
}

TEST(PcxHeader, FieldsOfAnAcceptedHeader) {
    PcxHeader h;
    h.version = 77;  // version and encoding are not judged
    h.encoding = 9;
    h.xMin = 0, h.yMin = 0, h.xMax = 799, h.yMax = 599;
    h.xDpi = 204, h.yDpi = 196;
    h.bytesPerLine = 100;
    Bytes file = pcxHeaderBytes(h);
    file.push_back(0x42);
    HeaderRead r = readHeader(file);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.messages, "");
    EXPECT_EQ(r.consumed, 128);
    EXPECT_EQ(r.page.width, 800);
    EXPECT_EQ(r.page.height, 600);
    EXPECT_EQ(r.page.outBytesPerLine, 100);
    EXPECT_EQ(r.page.xResolution, 204);
    EXPECT_EQ(r.page.yResolution, 196);
    EXPECT_EQ(r.page.xMax, 799);
    EXPECT_EQ(r.page.yMax, 599);
    EXPECT_EQ(r.page.bitsPerPixel, 1);
    EXPECT_EQ(r.page.version, 77);
    EXPECT_EQ(r.page.encoding, 9);
    EXPECT_EQ(r.page.bytesPerLine, 100);
}

TEST(PcxHeader, DerivedSizes) {
    struct Case {
        int depth, bytesPerLine, xMin, xMax, yMin, yMax;
        int32_t outBytesPerLine, width, height;
    };
    const Case cases[] = {
        {1, 216, 0, 1727, 0, 2289, 216, 1728, 2290},
        {8, 1728, 0, 1727, 0, 0, 216, 1728, 1},
        {4, 10, 0, 19, 0, 9, 3, 20, 10},  // 20 pixels: 3 bytes, the last half white
        {2, 7, 0, 27, 0, 9, 4, 28, 10},    // 28 pixels
        {8, 371, 0, 370, 0, 0, 47, 371, 1},
        {1, 2, 10, 5, 0, 0, 2, 65532, 1},     // a reversed window wraps modulo 65536
        {1, 2, 0, 65535, 1, 0, 2, 0, 0},       // a window of 65536 columns and 0 rows
        {1, 65535, 0, 0, 0, 65534, 65535, 1, 65535},
    };
    for (const Case& c : cases) {
        PcxHeader h;
        h.bitsPerPixel = c.depth;
        h.bytesPerLine = c.bytesPerLine;
        h.xMin = c.xMin, h.xMax = c.xMax, h.yMin = c.yMin, h.yMax = c.yMax;
        HeaderRead r = readHeader(pcxHeaderBytes(h));
        ASSERT_EQ(r.result, 1) << c.depth << " " << c.bytesPerLine;
        EXPECT_EQ(r.page.outBytesPerLine, c.outBytesPerLine);
        EXPECT_EQ(r.page.width, c.width);
        EXPECT_EQ(r.page.height, c.height);
        EXPECT_EQ(r.page.bitsPerPixel, c.depth);
    }
}

TEST(PcxHeader, Refusals) {
    const std::string notPcx = "Input file is not in PCX or DCX format.\n";
    const std::string colour = "Input file is in color.\n";
    auto header = [](int manufacturer, int depth, int planes) {
        PcxHeader h;
        h.manufacturer = manufacturer;
        h.bitsPerPixel = depth;
        h.planes = planes;
        h.bytesPerLine = 8;
        return pcxHeaderBytes(h);
    };
    struct Case {
        const char* name;
        Bytes file;
        int result;
        std::string messages;
        int64_t consumed;
    };
    const std::vector<Case> cases = {
        {"empty file", {}, 0, notPcx, 0},
        {"first byte 0xB1", header(0xB1, 1, 1), 0, notPcx, 1},
        {"first byte 11", header(11, 1, 1), 0, notPcx, 1},
        {"two planes at one bit", header(10, 1, 2), 0, colour, 66},
        {"three planes, depth 8", header(10, 8, 3), 0, colour, 66},
        {"255 planes", header(10, 1, 255), 0, colour, 66},
        {"depth 0", header(10, 0, 1), 0, notPcx, 68},
        {"depth 3", header(10, 3, 1), 0, notPcx, 68},
        {"depth 16", header(10, 16, 1), 0, notPcx, 68},
        {"depth 255", header(10, 255, 1), 0, notPcx, 68},
        {"plane count 0", header(10, 1, 0), 1, "", 128},
        {"one 8-bit plane", header(10, 8, 1), 1, "", 128},
        {"header cut before the depth", Bytes{10, 5, 1}, 0, notPcx, 3},
    };
    for (const Case& c : cases) {
        HeaderRead r = readHeader(c.file);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.messages, c.messages) << c.name;
        EXPECT_EQ(r.consumed, c.consumed) << c.name;
    }
}

TEST(PcxHeader, HeaderCutAfterThePlanesReadsMissingBytesAsAllOnes) {
    PcxHeader h;
    h.bytesPerLine = 8;
    Bytes file = pcxHeaderBytes(h);
    file.resize(66);  // ends right after the plane count
    HeaderRead r = readHeader(file);
    EXPECT_EQ(r.result, 1);
    // Bytes per line from two missing bytes: -1 + 256 * -1 in 16 bits.
    EXPECT_EQ(r.page.outBytesPerLine, 65279);
}

TEST(PcxHeader, WordAndSkipHelpers) {
    const Bytes data = {0x34, 0x12, 1, 2, 3, 0xFF};
    ByteStream in;
    openMemoryReader(in, data.data(), data.size());
    EXPECT_EQ(readWordLE(in), 0x1234);
    skipBytes(in, 3);
    EXPECT_EQ(tellStream(in), 5);
    EXPECT_EQ(readWordLE(in), static_cast<uint16_t>(0xFF + 256 * -1));
}

// --- scan-line decoder ------------------------------------------------------

Bytes withWhiteEnd(Bytes b) {
    b.push_back(0x00);
    return b;
}

struct DecodeRun {
    std::vector<Bytes> lines;
    std::vector<int> results;
    std::string messages;
    int64_t bytesLeft;
    int64_t position;
};

// A header as far as the decoder reads it: the data's encoding and line length.
PcxPageHeader dataOf(int32_t encoding, int32_t bytesPerLine) {
    PcxPageHeader h;
    h.encoding = encoding;
    h.bytesPerLine = bytesPerLine;
    return h;
}

// `slack` bytes past each line are the decoder's to overwrite, as the
// driver's line buffer has them; without them it must stay inside the line.
DecodeRun decode(const Bytes& data, int32_t obpl, int32_t depth, int64_t budget, int lines,
                 const PcxPageHeader& format = PcxPageHeader{}, uint32_t slack = 0) {
    DecodeRun run;
    ByteStream in;
    openMemoryReader(in, data.data(), data.size());
    PcxReader reader;
    reader.lineSlack = slack;
    reader.greyAsChanges = false;  // the cases give pixels
    resetLineDecoder(reader, format);
    for (int i = 0; i < lines; ++i) {
        Bytes line(static_cast<size_t>(obpl) + slack, 0xEE);
        const veldrax_status status = readPcxLine(reader, in, line.data(), obpl, depth, budget);
        run.results.push_back(status == VELDRAX_OK ? 1 : 0);
        run.messages += veldrax_status_message(status);
        line.resize(static_cast<size_t>(obpl));
        run.lines.push_back(reversedBits(line));  // the cases write pixels as PCX bytes hold them
    }
    run.bytesLeft = budget;
    run.position = tellStream(in);
    return run;
}

TEST(PcxDecoder, LinesOfOneBitData) {
    struct Case {
        const char* name;
        Bytes data;
        int32_t obpl;
        int64_t budget;
        std::vector<Bytes> lines;
        int64_t bytesLeft;
    };
    const std::vector<Case> cases = {
        {"a run carries over into the next line", {0xC3, 0x00, 0x01}, 2, 3, {{0xFF, 0xFF}, {0xFF, 0xFE}}, 0},
        {"literal 0xBF", {0xBF}, 1, 1, {{0x40}}, 0},
        {"a run of 0 yields nothing", {0xC0, 0x55, 0xBF}, 1, 3, {{0x40}}, 0},
        {"white 0xFF and black 0x00", {0xC1, 0xFF, 0x00}, 2, 3, {{0x00, 0xFF}}, 0},
        {"a run of 63 over lines", {0xFF, 0xAA}, 32, 2, {Bytes(32, 0x55), withWhiteEnd(Bytes(31, 0x55))}, 0},
        {"budget 0: white, nothing read", {0x00, 0x00}, 2, 0, {{0, 0}, {0, 0}}, 0},
        {"data ends mid-line: the rest of the page white", {0x00}, 3, 1, {{0xFF, 0, 0}, {0, 0, 0}}, 0},
        {"data beyond the budget is never read", {0x00, 0x00, 0x00}, 1, 1, {{0xFF}, {0x00}}, 0},
        {"negative budget: reads what is there", {0x00, 0x12}, 1, -5, {{0xFF}, {0xED}}, -7},
    };
    for (const Case& c : cases) {
        for (const uint32_t slack : {0u, kLineSlack}) {
            const int lines = static_cast<int>(c.lines.size());
            DecodeRun run = decode(c.data, c.obpl, 1, c.budget, lines, PcxPageHeader{}, slack);
            EXPECT_EQ(run.lines, c.lines) << c.name << ", slack " << slack;
            EXPECT_EQ(run.results, std::vector<int>(lines, 1)) << c.name << ", slack " << slack;
            EXPECT_EQ(run.messages, "") << c.name << ", slack " << slack;
            EXPECT_EQ(run.bytesLeft, c.bytesLeft) << c.name << ", slack " << slack;
        }
    }
}

TEST(PcxDecoder, EndOfFileMessages) {
    struct Case {
        const char* name;
        Bytes data;
        int64_t budget;
        std::string messages;
        int64_t bytesLeft;
    };
    const std::vector<Case> cases = {
        {"a code is due at the end", {0x00}, 10, "Premature end of file.\n", 8},
        {"a run code is the last byte", {0x00, 0xC5}, 10, "Decoding error at end of file.\n", 7},
        {"negative budget runs into the end", {}, -1, "Premature end of file.\n", -2},
        {"a run code as the very last byte of the budget", {0xC5}, 1, "Decoding error at end of file.\n", 0},
        {"a run code at the budget's end, more data after it", {0xC2, 0x0F, 0x33}, 1,
         "Decoding error at end of file.\n", 0},
    };
    for (const Case& c : cases) {
        DecodeRun run = decode(c.data, 2, 1, c.budget, 1);
        EXPECT_EQ(run.results, std::vector<int>{0}) << c.name;
        EXPECT_EQ(run.messages, c.messages) << c.name;
        EXPECT_EQ(run.bytesLeft, c.bytesLeft) << c.name;
    }
}

TEST(PcxDecoder, ARunCutByTheBudgetNeverTakesTheBytesAfterIt) {
    // A DCX page whose data ends with a run code: the next page's bytes
    // follow. Wide lines take the fast loops, narrow ones the byte path.
    struct Case {
        const char* name;
        int32_t depth;
        int32_t obpl;
        int32_t pcxBytesPerLine;
    };
    const std::vector<Case> cases = {
        {"1 bit, narrow lines", 1, 2, 2},
        {"1 bit, lines of 200 bytes", 1, 200, 200},
        {"8 bits, lines of 2000 values", 8, 250, 2000},
        {"2 bits, lines of 600 values", 2, 300, 600},
    };
    Bytes data(40, 0x00);
    data.push_back(0xC5);                   // the budget's last byte
    data.insert(data.end(), 300, 0x0A);     // the next page
    for (const Case& c : cases) {
        for (const uint32_t slack : {0u, kLineSlack}) {
            const int lines = 40 / c.pcxBytesPerLine + 1;
            DecodeRun run = decode(data, c.obpl, c.depth, 41, lines, dataOf(1, c.pcxBytesPerLine), slack);
            std::vector<int> results(static_cast<size_t>(lines), 1);
            results.back() = 0;
            EXPECT_EQ(run.results, results) << c.name << ", slack " << slack;
            EXPECT_EQ(run.messages, "Decoding error at end of file.\n") << c.name << ", slack " << slack;
            EXPECT_EQ(run.position, 41) << c.name << ", slack " << slack;
            EXPECT_EQ(run.bytesLeft, 0) << c.name << ", slack " << slack;
        }
    }
}

TEST(PcxDecoder, EmptyLineReadsNothing) {
    DecodeRun run = decode({0xC5, 0x00}, 0, 1, 2, 3);
    EXPECT_EQ(run.results, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(run.bytesLeft, 2);
    EXPECT_EQ(run.position, 0);
}

TEST(PcxDecoder, ThresholdsOfDeeperPixels) {
    struct Case {
        const char* name;
        int32_t depth;
        Bytes data;  // one line of obpl 1: 8 pixels
        Bytes line;
    };
    const std::vector<Case> cases = {
        // depth 8: one byte a pixel; below 128 is black.
        {"depth 8", 8, {127, 0xC1, 128, 0, 0xC1, 255, 0x7F, 0xC1, 0x80, 1, 0xC1, 0xFE}, {0xAA}},
        // depth 4: two pixels a byte; below 8 is black.
        {"depth 4", 4, {0x78, 0x0F, 0xC1, 0xF7, 0x87}, {0xA5}},
        // depth 2: four pixels a byte; 0 and 1 black, 2 and 3 white.
        {"depth 2", 2, {0x1B, 0xC1, 0xE4}, {0xC3}},
    };
    for (const Case& c : cases) {
        DecodeRun run = decode(c.data, 1, c.depth, static_cast<int64_t>(c.data.size()), 1);
        EXPECT_EQ(run.lines.at(0), c.line) << c.name;
        EXPECT_EQ(run.results.at(0), 1) << c.name;
        EXPECT_EQ(run.position, static_cast<int64_t>(c.data.size())) << c.name;
    }
}

TEST(PcxDecoder, DeeperRunsCarryOverAndFillWhite) {
    // Depth 4, 2 output bytes = 8 value bytes a line. A run of 12 black
    // values fills line 1 and half of line 2; a literal adds 2 black pixels,
    // then the budget is spent and the rest of the page is white.
    DecodeRun run = decode({0xCC, 0x00, 0x00}, 2, 4, 3, 3);
    EXPECT_EQ(run.lines[0], (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(run.lines[1], (Bytes{0xFF, 0xC0}));
    EXPECT_EQ(run.lines[2], (Bytes{0x00, 0x00}));
    EXPECT_EQ(run.results, (std::vector<int>{1, 1, 1}));
}

TEST(PcxDecoder, AnEightBitLineThatEndsWithABlockOfCodes) {
    // 56 values a line, 7 output bytes and nothing past them: 56 literals
    // and four black runs of length 0 fill 64 data bytes, so a block of codes
    // ends where the line does. The empty runs yield no pixel: the line ends
    // white, nothing is written past it, and line 2 is its own run.
    Bytes data;
    for (int i = 0; i < 56; ++i) data.push_back(i % 2 ? 0xA0 : 0x10);
    for (int i = 0; i < 4; ++i) data.insert(data.end(), {0xC0, 0x10});
    data.insert(data.end(), {0xF8, 0x10});
    DecodeRun run = decode(data, 7, 8, -1, 2, dataOf(1, 56));
    EXPECT_EQ(run.results, (std::vector<int>{1, 1}));
    EXPECT_EQ(run.lines[0], Bytes(7, 0xAA));
    EXPECT_EQ(run.lines[1], Bytes(7, 0xFF));
    EXPECT_EQ(run.position, static_cast<int64_t>(data.size()));
}

TEST(PcxDecoder, UncompressedDataIsAllLiterals) {
    // Encoding 0: 0xC3 is a value, not a run code.
    const PcxPageHeader raw = dataOf(0, 2);
    DecodeRun run = decode({0xC3, 0x00, 0xFF, 0xF0}, 2, 1, 4, 2, raw);
    EXPECT_EQ(run.lines[0], (Bytes{0x3C, 0xFF}));
    EXPECT_EQ(run.lines[1], (Bytes{0x00, 0x0F}));
    EXPECT_EQ(run.bytesLeft, 0);
    DecodeRun cut = decode({0xC3}, 2, 1, 4, 1, raw);
    EXPECT_EQ(cut.messages, "Premature end of file.\n");
}

// A pixel-by-pixel model of the decoder at every depth: the data is one stream of
// values (white without end once the budget is spent); line k holds the
// first pixels of PCX line k, thresholded at half the range, white after them.
// A run code that is the budget's last byte fails the line that needs its
// first value; `failLine` says which (or -1), and `lines` are the ones before.
struct DeepModel {
    std::vector<Bytes> lines;
    int failLine = -1;
};
DeepModel modelDeepLines(const Bytes& data, int encoding, int32_t pcxBytesPerLine, int32_t obpl, int32_t depth,
                         int64_t budget, int lines) {
    std::vector<uint8_t> values;  // inverted
    const size_t needed = static_cast<size_t>(lines) * static_cast<size_t>(pcxBytesPerLine);
    const int32_t uses = std::min(pcxBytesPerLine, obpl * depth);
    DeepModel model;
    size_t at = 0;
    while (values.size() < needed) {
        if (budget == 0 || at >= data.size()) {
            values.resize(needed, 0);
            break;
        }
        const uint8_t code = data[at++];
        --budget;
        if (code >= 0xC0 && encoding != 0 && budget == 0) {
            const int fail = static_cast<int>(values.size() / static_cast<size_t>(pcxBytesPerLine));
            if (fail < lines) model.failLine = fail;
            values.resize(needed, 0);
            break;
        }
        if (code >= 0xC0 && encoding != 0) {
            const uint8_t value = data.at(at++);
            --budget;
            values.insert(values.end(), code & 0x3F, static_cast<uint8_t>(~value));
        } else {
            values.push_back(static_cast<uint8_t>(~code));
        }
    }
    const int pixelsPerUse = 8 / depth;
    const unsigned mask = (1u << depth) - 1;
    std::vector<Bytes>& out = model.lines;
    const int complete = model.failLine >= 0 ? model.failLine : lines;
    for (int k = 0; k < complete; ++k) {
        Bytes line(static_cast<size_t>(obpl), 0);
        for (int32_t u = 0; u < uses; ++u) {
            const uint8_t v = values[static_cast<size_t>(k) * pcxBytesPerLine + u];
            for (int p = 0; p < pixelsPerUse; ++p) {
                const unsigned pixel = (v >> (8 - (p + 1) * depth)) & mask;
                const int x = u * pixelsPerUse + p;
                if (pixel > (mask >> 1)) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
        }
        out.push_back(line);
    }
    return model;
}

TEST(PcxDecoder, LinesOfEveryDepthMatchAPixelByPixelModel) {
    // Random pages of long and short runs and literals at every depth, some
    // lines shorter than the output line, some cut by the budget, some
    // uncompressed; two cases read from a file, so that codes and 1-bit data
    // blocks straddle the stream's window. Each page is decoded into lines with the slack past
    // them that lets 1-bit lines take the fast path to their end, and into
    // lines without it, which take the byte path there: both must give the model's lines.
    std::mt19937 rng(11);
    TempDir dir;
    int cutRuns = 0;  // trials whose budget ends right after a run code
    const int32_t kDepths[] = {1, 2, 4, 8, 1};
    for (int trial = 0; trial < 300; ++trial) {
        const int32_t depth = kDepths[trial % 5];
        const int32_t pcxBytesPerLine = 1 + static_cast<int32_t>(rng() % (trial % 7 == 0 ? 3000 : 400));
        const int32_t obpl = (pcxBytesPerLine + depth - 1) / depth;
        const int encoding = trial % 11 == 10 ? 0 : 1;
        const bool fromFile = trial == 7 || trial == 15;  // depth 4, and depth 1 cut by the budget
        const int lines = fromFile ? 600 : 1 + static_cast<int>(rng() % 12);
        const size_t valuesWanted = static_cast<size_t>(lines) * static_cast<size_t>(pcxBytesPerLine) + 64;
        Bytes data;
        size_t produced = 0;
        while (produced < valuesWanted) {
            const uint8_t value = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : (rng() & 1) * 0xFF);
            const unsigned pick = rng() % 8;
            const unsigned count = pick < 3 ? 1 : pick < 6 ? 1 + rng() % 20 : rng() % 64;
            if (encoding != 0 && (count != 1 || value >= 0xC0)) {
                data.push_back(static_cast<uint8_t>(0xC0 | count));
                data.push_back(value);
                produced += count;
            } else {
                data.push_back(value);
                produced += 1;
            }
        }
        const int64_t budget = trial % 4 == 3 ? static_cast<int64_t>(rng() % data.size()) : -1;
        const DeepModel model = modelDeepLines(data, encoding, pcxBytesPerLine, obpl, depth, budget, lines);
        const std::vector<Bytes>& expected = model.lines;
        if (model.failLine >= 0) ++cutRuns;
        const PcxPageHeader format = dataOf(encoding, pcxBytesPerLine);
        for (const uint32_t slack : {0u, kLineSlack}) {
            std::vector<Bytes> got;
            if (fromFile) {
                const std::string path = dir.path + "/deep.bin";
                writeFile(path, data);
                ByteStream in;
                ASSERT_TRUE(openFileReader(in, path.c_str()));
                PcxReader reader;
                reader.lineSlack = slack;
                reader.greyAsChanges = false;
                resetLineDecoder(reader, format);
                int64_t left = budget;
                for (int k = 0; k < lines && k != model.failLine; ++k) {
                    Bytes line(static_cast<size_t>(obpl) + slack, 0xEE);
                    ASSERT_EQ(readPcxLine(reader, in, line.data(), obpl, depth, left), VELDRAX_OK);
                    line.resize(static_cast<size_t>(obpl));
                    got.push_back(reversedBits(line));
                }
                closeStream(in);
            } else {
                DecodeRun run = decode(data, obpl, depth, budget, lines, format, slack);
                const int complete = model.failLine >= 0 ? model.failLine : lines;
                std::vector<int> results(static_cast<size_t>(complete), 1);
                if (model.failLine >= 0) results.push_back(0);
                run.results.resize(results.size());
                ASSERT_EQ(run.results, results) << "trial " << trial;
                // Lines after a failure are not looked at: the driver drops the page there.
                const std::string wanted = model.failLine >= 0 ? "Decoding error at end of file.\n" : "";
                ASSERT_EQ(model.failLine >= 0 ? run.messages.substr(0, wanted.size()) : run.messages, wanted)
                    << "trial " << trial;
                run.lines.resize(static_cast<size_t>(complete));
                got = run.lines;
            }
            ASSERT_EQ(got, expected) << "trial " << trial << ": depth " << depth << ", " << pcxBytesPerLine
                                     << " bytes a line, " << obpl << " out, budget " << budget << ", slack " << slack;
        }
    }
    EXPECT_GT(cutRuns, 0);
}

TEST(PcxDecoder, ABlockOfCodesNeverReachesPastTheBudget) {
    // A dense 1-bit line, then a line that meets the page's end after 60 to
    // 70 of its bytes, the last of them a literal or a run code: the bytes
    // after the budget (the next page, all black) must never be decoded,
    // however the 64-byte blocks of the fast path fall.
    for (int32_t remaining = 60; remaining <= 70; ++remaining) {
        for (const bool endsWithRunCode : {false, true}) {
            Bytes data(200, 0x11);
            for (int32_t k = 0; k < remaining; ++k) data.push_back(k % 3 == 0 ? 0xC2 : 0x22);
            if (remaining % 3 == 1) data.back() = 0x23;  // a run code's value, not a code
            if (endsWithRunCode) data.back() = 0xC4;
            data.insert(data.end(), 300, 0x00);
            const int64_t budget = 200 + remaining;
            const DeepModel model = modelDeepLines(data, 1, 200, 200, 1, budget, 3);
            for (const uint32_t slack : {0u, kLineSlack}) {
                DecodeRun run = decode(data, 200, 1, budget, 3, dataOf(1, 200), slack);
                const int complete = model.failLine >= 0 ? model.failLine : 3;
                run.lines.resize(static_cast<size_t>(complete));
                EXPECT_EQ(run.lines, std::vector<Bytes>(model.lines.begin(), model.lines.begin() + complete))
                    << remaining << " bytes left, run code last " << endsWithRunCode << ", slack " << slack;
                EXPECT_EQ(run.results[static_cast<size_t>(complete == 3 ? 2 : complete)], complete == 3 ? 1 : 0)
                    << remaining << " bytes left, run code last " << endsWithRunCode << ", slack " << slack;
            }
        }
    }
}

// Where codes begin, told one byte after another: the reference for the
// 64-byte block parse of the 1-bit fast path.
uint64_t runCodeStartsOneByOne(const uint8_t* p) {
    uint64_t runs = 0;
    for (int i = 0; i < 64;) {
        if (p[i] >= 0xC0) {
            runs |= uint64_t{1} << i;
            i += 2;
        } else {
            i += 1;
        }
    }
    return runs;
}

TEST(PcxCodeStarts, BlocksParseAsCodeByCode) {
    // Stretches of high bytes of every length and parity, at every offset:
    // mostly runs of 0xFF values and literals above 0xC0, as fax data is.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20000; ++trial) {
        uint8_t block[64];
        const unsigned highShare = rng() % 9;
        for (uint8_t& b : block) b = static_cast<uint8_t>(rng() % 8 < highShare ? 0xC0 | rng() : rng() % 0xC0);
        if (trial == 0) std::fill(std::begin(block), std::end(block), 0xFF);
        if (trial == 1) std::fill(std::begin(block), std::end(block), 0x00);
        const uint64_t high = highBytes(block);
        ASSERT_EQ(high, highBytesPortable(block)) << "trial " << trial;
        uint64_t expectedHigh = 0;
        for (int i = 0; i < 64; ++i) expectedHigh |= uint64_t{block[i] >= 0xC0} << i;
        ASSERT_EQ(high, expectedHigh) << "trial " << trial;
        ASSERT_EQ(runCodeStartsOf(high), runCodeStartsOneByOne(block)) << "trial " << trial;
    }
}

}  // namespace
