// Group 4 coder: packed bytes of known code sequences, the run tables, the
// changing elements of lines, and whole strips against hand-coded bit strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "g4/g4.h"
#include "test_support.h"

namespace {

// Bit strings of ITU-T T.4/T.6 code words, as the standard writes them.
const std::string P = "0001", H = "001", V0 = "1", VR1 = "011", VR2 = "000011", VR3 = "0000011";
const std::string VL1 = "010", VL2 = "000010", VL3 = "0000010";
const std::string EOFB = "000000000001000000000001";

std::string bitsOf(const Bytes& bytes) {
    std::string s;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i) s += (b >> i) & 1 ? '1' : '0';
    return s;
}

// The bytes of a strip whose code bits are `bits`, padded with 0 bits.
std::string padded(std::string bits) {
    while (bits.size() % 8) bits += '0';
    return bits;
}

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

struct Strip {
    Bytes bytes;
    std::vector<int32_t> lineCounts;
    int32_t endCount = 0;
};

// Codes the lines (each `outBytesPerLine` bytes) as one strip.
Strip encodeStrip(const std::vector<Bytes>& lines) {
    Strip s;
    ByteStream out;
    openMemoryWriter(out, s.bytes);
    const int32_t obpl = static_cast<int32_t>(lines.at(0).size());
    buildRunTables();
    beginStrip(obpl, 4);
    for (const Bytes& line : lines) {
        Bytes exact(line);  // exactly sized, so a read past the line shows under ASan
        s.lineCounts.push_back(encodeLine(out, exact.data(), obpl, 4));
    }
    s.endCount = endStrip(out, 4);
    closeStream(out);
    return s;
}

// Changing elements of one line, up to and including the first W.
std::vector<int32_t> changesOf(const Bytes& line) {
    Bytes sink;
    ByteStream out;
    openMemoryWriter(out, sink);
    const int32_t obpl = static_cast<int32_t>(line.size());
    buildRunTables();
    beginStrip(obpl, 4);
    Bytes exact(line);
    encodeLine(out, exact.data(), obpl, 4);
    std::vector<int32_t> list;
    const int32_t* r = referenceList();
    for (int i = 0;; ++i) {
        list.push_back(r[i]);
        if (r[i] == obpl * 8) break;
    }
    EXPECT_EQ(r[-1], 0);
    EXPECT_EQ(r[list.size()], obpl * 8);
    EXPECT_EQ(r[list.size() + 1], obpl * 8);
    releaseStrip();
    closeStream(out);
    return list;
}

// A line of `bytes` bytes with the pixels [from, to) of each pair black.
Bytes lineWithBlack(int32_t bytes, std::initializer_list<std::pair<int, int>> spans) {
    Bytes line(bytes, 0);
    for (auto [from, to] : spans)
        for (int x = from; x < to; ++x) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return line;
}

TEST(BitPacker, WorkedExamplesGiveTheirBytesAndCounts) {
    struct Case {
        const char* name;
        std::vector<CodeEntry> codes;
        std::vector<int32_t> counts;  // of each putCode, then of flushCode
        Bytes bytes;
    };
    const CodeEntry h = ModeCodes[kModeHorizontal], v0 = ModeCodes[kModeV0];
    const CodeEntry white0 = TerminatingCodes[0][0], black1 = TerminatingCodes[1][1];
    const std::vector<Case> cases = {
        {"H W0 B1 V0 EOFB", {h, white0, black1, v0, EofbCode}, {0, 1, 0, 0, 3, 1}, hex({0x26, 0xAA, 0x00, 0x20, 0x02})},
        {"8 x V0 then EOFB", {v0, v0, v0, v0, v0, v0, v0, v0, EofbCode}, {0, 0, 0, 0, 0, 0, 0, 0, 3, 1},
         hex({0xFF, 0x00, 0x10, 0x01})},
        {"9 x V0", {v0, v0, v0, v0, v0, v0, v0, v0, v0}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, hex({0xFF, 0x80})},
        {"one V0", {v0}, {0, 1}, hex({0x80})},
        {"pending to exactly 8, then to 9", {CodeEntry{0x5, 3}, CodeEntry{0x1F, 5}, v0}, {0, 0, 1, 1},
         hex({0xBF, 0x80})},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        ByteStream out;
        openMemoryWriter(out, bytes);
        beginStrip(1, 4);  // resets the packer
        std::vector<int32_t> counts;
        for (const CodeEntry& e : c.codes) counts.push_back(putCode(e, out));
        counts.push_back(flushCode(out));
        EXPECT_EQ(bitPacker().pending, 0) << c.name;
        releaseStrip();
        closeStream(out);
        EXPECT_EQ(counts, c.counts) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
    }
}

TEST(BitPacker, AfterAFlushTheNextCodeStartsAFreshByte) {
    Bytes bytes;
    ByteStream out;
    openMemoryWriter(out, bytes);
    beginStrip(1, 4);
    putCode(ModeCodes[kModeHorizontal], out);
    flushCode(out);
    putCode(ModeCodes[kModeV0], out);
    flushCode(out);
    releaseStrip();
    closeStream(out);
    EXPECT_EQ(bytes, hex({0x20, 0x80}));
}

TEST(RunTables, RowsOfTheTables) {
    buildRunTables();
    struct Row { int v, cleared, zeros, end; };
    const Row rows[] = {
        {0x00, 0x00, 8, 8}, {0x01, 0x00, 7, 7}, {0x70, 0x00, 1, 3}, {0x5A, 0x1A, 1, 1},
        {0xCC, 0x0C, 0, 1}, {0xFE, 0x00, 0, 6}, {0xFF, 0x00, 0, 7}, {0x80, 0x00, 0, 0},
    };
    const RunTables& t = runTables();
    for (const Row& r : rows) {
        EXPECT_EQ(t.firstRunCleared[r.v], r.cleared) << r.v;
        EXPECT_EQ(t.leadingZeros[r.v], r.zeros) << r.v;
        EXPECT_EQ(t.firstRunEnd[r.v], r.end) << r.v;
    }
    // Every non-zero byte: the first run is exactly what the three entries say.
    for (int v = 1; v < 256; ++v) {
        const int run = t.firstRunEnd[v] - t.leadingZeros[v] + 1;
        const int mask = ((0xFF >> t.leadingZeros[v]) & ~(0xFF >> (t.firstRunEnd[v] + 1))) & 0xFF;
        EXPECT_EQ(v & mask, mask) << v;
        EXPECT_EQ(t.firstRunCleared[v], v & ~mask) << v;
        EXPECT_GE(run, 1);
        if (t.firstRunEnd[v] < 7) {
            EXPECT_FALSE(v & (0x80 >> (t.firstRunEnd[v] + 1))) << v;
        }
    }
    const RunTables before = t;
    buildRunTables();
    EXPECT_EQ(0, std::memcmp(&before, &runTables(), sizeof before));
}

TEST(LineScanner, ChangingElementsOfLines) {
    struct Case {
        const char* name;
        Bytes line;
        std::vector<int32_t> changes;
    };
    std::vector<int32_t> alternating;
    for (int32_t i = 0; i <= 32; ++i) alternating.push_back(i);
    const std::vector<Case> cases = {
        {"all white", Bytes(4, 0x00), {32}},
        {"all black", Bytes(4, 0xFF), {0, 32}},
        {"0x5A alone", hex({0x5A}), {1, 2, 3, 5, 6, 7, 8}},
        {"alternating from black", Bytes(4, 0xAA), alternating},
        {"0x80 0x01", hex({0x80, 0x01}), {0, 1, 15, 16}},
        {"0x0F 0xF0", hex({0x0F, 0xF0}), {4, 12, 16}},
        {"black run over whole bytes to the end", hex({0x01, 0xFF, 0xFF}), {7, 24}},
        {"white after a black start", hex({0xC0, 0x00, 0x00}), {0, 2, 24}},
    };
    for (const Case& c : cases) EXPECT_EQ(changesOf(c.line), c.changes) << c.name;
}

// The scan as the byte tables do it: a run of the current colour is measured
// from the first pixel of a byte with one lookup in each table.
void appendChangesByTables(const Bytes& line) {
    const RunTables& t = runTables();
    const int32_t w = static_cast<int32_t>(line.size()) * 8;
    size_t i = 0;
    uint8_t flip = 0xFF;
    int32_t run = 0;
    int32_t remaining = w;
    uint8_t work = static_cast<uint8_t>(line[0] ^ flip);
    for (;;) {
        while (work == 0xFF) {
            run += 8;
            if (++i == line.size()) {
                appendChange(remaining);
                return;
            }
            work = static_cast<uint8_t>(line[i] ^ flip);
        }
        int32_t taken = 0;
        if (t.leadingZeros[work] == 0) {
            taken = t.firstRunEnd[work] + 1;
            run += taken;
            work = t.firstRunCleared[work];
        }
        appendChange(run);
        remaining -= run;
        flip = static_cast<uint8_t>(~flip);
        run = -taken;
        work = static_cast<uint8_t>(~work);
    }
}

TEST(LineScanner, WordScannerAgreesWithTheByteTables) {
    // Strips coded from encodeLine's own scan, and from the byte-table scan fed
    // through appendChange and codeLine2D, must be the same bytes.
    buildRunTables();
    for (int32_t bytes : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 216, 319}) {
        for (unsigned density : {0u, 20u, 300u, 500u, 900u, 1000u}) {
            const Bitmap b = noiseBitmap(bytes * 8, 12, density, static_cast<uint32_t>(bytes * 1000 + density));
            Bytes viaScanner, viaTables;
            ByteStream a, t;
            openMemoryWriter(a, viaScanner);
            openMemoryWriter(t, viaTables);
            beginStrip(bytes, 4);
            for (const Bytes& row : b.rows) encodeLine(a, row.data(), bytes, 4);
            endStrip(a, 4);
            beginStrip(bytes, 4);
            for (const Bytes& row : b.rows) {
                appendChangesByTables(row);
                codeLine2D(t, bytes);
            }
            endStrip(t, 4);
            closeStream(a);
            closeStream(t);
            EXPECT_EQ(viaScanner, viaTables) << bytes << " bytes, density " << density;
        }
    }
}

TEST(ModeCoder, StripsOfOneLine) {
    struct Case {
        const char* name;
        Bytes line;
        Bytes bytes;
        int32_t lineCount;
    };
    Bytes firstBlack(216, 0);
    firstBlack[0] = 0x80;
    const std::vector<Case> cases = {
        {"all white, W = 1728", Bytes(216, 0x00), hex({0x80, 0x08, 0x00, 0x80}), 0},
        {"all black, W = 1728", Bytes(216, 0xFF), hex({0x26, 0xA0, 0x65, 0x0D, 0xC0, 0x04, 0x00, 0x40}), 4},
        {"first pixel black, W = 1728", firstBlack, hex({0x26, 0xAA, 0x00, 0x20, 0x02}), 1},
    };
    for (const Case& c : cases) {
        Strip s = encodeStrip({c.line});
        EXPECT_EQ(s.bytes, c.bytes) << c.name;
        EXPECT_EQ(s.lineCounts.at(0), c.lineCount) << c.name;
        EXPECT_EQ(s.endCount, 4) << c.name;
        EXPECT_EQ(s.lineCounts.at(0) + s.endCount, static_cast<int32_t>(s.bytes.size())) << c.name;
    }
}

TEST(ModeCoder, TwoLineSequences) {
    // Each case: a reference line coded against white, then the line under test.
    struct Case {
        const char* name;
        Bytes reference;
        Bytes coding;
        std::string bits;
    };
    const std::vector<Case> cases = {
        {"W=16: VR1 VR2 V0", lineWithBlack(2, {{3, 7}}), lineWithBlack(2, {{4, 9}}),
         H + "1000" + "011" + V0 + VR1 + VR2 + V0},
        {"W=16: b1 steps back, then pass", lineWithBlack(2, {{2, 5}, {6, 8}}), lineWithBlack(2, {{0, 2}, {4, 7}}),
         H + "0111" + "10" + H + "000111" + "11" + V0 + VL2 + VL3 + VL2 + P + VL1 + V0},
        {"W=16: white under black, P V0", lineWithBlack(2, {{10, 14}}), Bytes(2, 0), H + "00111" + "011" + V0 + P + V0},
        {"W=24: b2 equals a1, threefold step", lineWithBlack(3, {{10, 12}}), lineWithBlack(3, {{12, 20}}),
         H + "00111" + "11" + V0 + VR2 + H + "000101" + "1011"},
        {"identical lines: V0 per element", lineWithBlack(2, {{1, 3}, {9, 12}}), lineWithBlack(2, {{1, 3}, {9, 12}}),
         H + "000111" + "11" + H + "1110" + "10" + V0 + V0 + V0 + V0 + V0 + V0},
        {"VL3 and VR3", lineWithBlack(2, {{5, 8}}), lineWithBlack(2, {{2, 11}}),
         H + "1100" + "10" + V0 + VL3 + VR3 + V0},
    };
    for (const Case& c : cases) {
        Strip s = encodeStrip({c.reference, c.coding});
        EXPECT_EQ(bitsOf(s.bytes), padded(c.bits + EOFB)) << c.name;
        EXPECT_EQ(s.lineCounts[0] + s.lineCounts[1] + s.endCount, static_cast<int32_t>(s.bytes.size())) << c.name;
    }
}

TEST(ModeCoder, RunCodesOfLongRuns) {
    const std::string ext2560 = "000000011111";
    struct Case {
        int colour;
        int32_t run;
        std::string bits;
    };
    const std::vector<Case> cases = {
        {0, 0, "00110101"},
        {0, 63, "00110100"},
        {0, 64, "11011" + std::string("00110101")},
        {1, 1728, "0000001100101" + std::string("0000110111")},
        {0, 2560, ext2560 + "00110101"},
        {0, 2623, ext2560 + "00110100"},
        {0, 3000, ext2560 + "00110111" + "01011001"},
        {0, 5200, ext2560 + ext2560 + "11011" + "101010"},
        {1, 5200, ext2560 + ext2560 + "0000001111" + "0000010111"},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        ByteStream out;
        openMemoryWriter(out, bytes);
        beginStrip(1, 4);
        int32_t count = putRunCode(c.colour, c.run, out);
        count += flushCode(out);
        releaseStrip();
        closeStream(out);
        EXPECT_EQ(bitsOf(bytes), padded(c.bits)) << c.colour << " " << c.run;
        EXPECT_EQ(count, static_cast<int32_t>(bytes.size()));
    }
}

TEST(ModeCoder, EveryStripStartsFromWhite) {
    buildRunTables();
    Bytes bytes;
    ByteStream out;
    openMemoryWriter(out, bytes);
    Bytes black(216, 0xFF), white(216, 0x00);
    beginStrip(216, 4);
    encodeLine(out, black.data(), 216, 4);
    endStrip(out, 4);
    const size_t firstStrip = tellStream(out);
    beginStrip(216, 4);
    encodeLine(out, white.data(), 216, 4);
    endStrip(out, 4);
    closeStream(out);
    EXPECT_EQ(Bytes(bytes.begin() + firstStrip, bytes.end()), hex({0x80, 0x08, 0x00, 0x80}));
}

TEST(ModeCoder, ReleasedStripWritesNothing) {
    buildRunTables();
    Bytes bytes;
    ByteStream out;
    openMemoryWriter(out, bytes);
    Bytes black(8, 0xFF);
    beginStrip(8, 4);
    encodeLine(out, black.data(), 8, 4);
    const int64_t before = tellStream(out);
    releaseStrip();
    EXPECT_EQ(tellStream(out), before);
    EXPECT_EQ(referenceList(), nullptr);
    closeStream(out);
}

}  // namespace
