// Group 4 coder: packed bytes of known code sequences, the changing elements
// of lines, and whole strips against hand-coded bit strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "g4/g4.h"
#include "g4/scan_line.h"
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
    G4Encoder encoder;
    EXPECT_EQ(beginStrip(encoder, obpl), VELDRAX_OK);
    for (const Bytes& line : lines) {
        // Exactly sized, so a read past the line shows under ASan; the cases
        // write pixels first in the top bit, the coder's lines in the lowest.
        Bytes exact(reversedBits(line));
        s.lineCounts.push_back(encodeLine(encoder, out, exact.data(), obpl));
    }
    s.endCount = endStrip(encoder, out);
    closeStream(out);
    return s;
}

// The list of the line last coded (now the reference line), or null outside a strip.
const int32_t* referenceList(const G4Encoder& encoder) {
    return encoder.referenceSlot ? encoder.referenceSlot->positions : nullptr;
}

// Changing elements of one line, up to and including the first W. Under a
// line of alternating pixels the scanner takes the line's words a nibble at
// a time, as it does for noise and halftones; otherwise change by change.
std::vector<int32_t> changesOf(const Bytes& line, bool underDenseLine = false) {
    Bytes sink;
    ByteStream out;
    openMemoryWriter(out, sink);
    const int32_t obpl = static_cast<int32_t>(line.size());
    G4Encoder encoder;
    EXPECT_EQ(beginStrip(encoder, obpl), VELDRAX_OK);
    if (underDenseLine) {
        const Bytes alternating(line.size(), 0x55);
        encodeLine(encoder, out, alternating.data(), obpl);
    }
    Bytes exact(reversedBits(line));
    encodeLine(encoder, out, exact.data(), obpl);
    std::vector<int32_t> list;
    const int32_t* r = referenceList(encoder);
    for (int i = 0;; ++i) {
        list.push_back(r[i]);
        if (r[i] == obpl * 8) break;
    }
    EXPECT_EQ(r[-1], 0);
    EXPECT_EQ(r[list.size()], obpl * 8);
    EXPECT_EQ(r[list.size() + 1], obpl * 8);
    releaseStrip(encoder);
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
        std::vector<int32_t> counts;  // of each putBits, then of flushCode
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
        G4Encoder encoder;
        EXPECT_EQ(beginStrip(encoder, 1), VELDRAX_OK);  // resets the packer
        std::vector<int32_t> counts;
        for (const CodeEntry& e : c.codes) counts.push_back(putBits(encoder.packer, e, out));
        counts.push_back(flushCode(encoder, out));
        EXPECT_EQ(encoder.packer.pending, 0) << c.name;
        releaseStrip(encoder);
        closeStream(out);
        EXPECT_EQ(counts, c.counts) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
    }
}

TEST(BitPacker, AfterAFlushTheNextCodeStartsAFreshByte) {
    Bytes bytes;
    ByteStream out;
    openMemoryWriter(out, bytes);
    G4Encoder encoder;
    EXPECT_EQ(beginStrip(encoder, 1), VELDRAX_OK);
    putBits(encoder.packer, ModeCodes[kModeHorizontal], out);
    flushCode(encoder, out);
    putBits(encoder.packer, ModeCodes[kModeV0], out);
    flushCode(encoder, out);
    releaseStrip(encoder);
    closeStream(out);
    EXPECT_EQ(bytes, hex({0x20, 0x80}));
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

// The changing elements as a plain scan finds them: every pixel whose colour
// differs from the one before it (white before the line), then W.
std::vector<int32_t> changesByPixels(const Bytes& line) {
    std::vector<int32_t> changes;
    const int32_t w = static_cast<int32_t>(line.size()) * 8;
    bool colour = false;
    for (int32_t x = 0; x < w; ++x) {
        const bool black = line[static_cast<size_t>(x / 8)] & (0x80 >> (x % 8));
        if (black != colour) changes.push_back(x);
        colour = black;
    }
    changes.push_back(w);
    return changes;
}

TEST(LineScanner, WordScannerAgreesWithAPixelScan) {
    // Widths around the scanner's 8-byte words and 32-byte white skips, with
    // words taken change by change and a nibble at a time.
    for (bool dense : {false, true}) {
        for (int32_t bytes : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 216, 319}) {
            for (unsigned density : {0u, 20u, 300u, 500u, 900u, 1000u}) {
                const Bitmap b = noiseBitmap(bytes * 8, 6, density, static_cast<uint32_t>(bytes * 1000 + density));
                for (const Bytes& row : b.rows)
                    ASSERT_EQ(changesOf(row, dense), changesByPixels(row))
                        << bytes << " bytes, density " << density << (dense ? ", nibbles" : "");
            }
        }
    }
}

TEST(LineScanner, NibbleStoresAgreeWithOneChangeAtATime) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 20000; ++trial) {
        // Sparse, dense and all-ones words alike.
        uint64_t marks = rng();
        if (trial % 3 == 1) marks &= rng() & rng();
        if (trial % 97 == 0) marks = ~uint64_t{0};
        const int32_t base = 64 * static_cast<int32_t>(rng() % 1000);
        std::vector<int32_t> expected;
        for (uint64_t m = marks; m; m &= m - 1) expected.push_back(base + std::countr_zero(m));
        for (bool portable : {false, true}) {
            std::vector<int32_t> list(64 + 3, -1);
            int32_t* end = portable ? scanning::putDenseMarksPortable(list.data(), marks, base)
                                    : scanning::putDenseMarks(list.data(), marks, base);
            list.resize(static_cast<size_t>(end - list.data()));
            ASSERT_EQ(list, expected) << "trial " << trial << (portable ? ", portable" : ", SSE2");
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
        {"W=24: b2 equals a1, then a horizontal pair", lineWithBlack(3, {{10, 12}}), lineWithBlack(3, {{12, 20}}),
         H + "00111" + "11" + V0 + VR2 + H + "000101" + "1011"},
        // After VR1 onto b2, b1 steps three elements on, to W: a1 = 17 is then
        // 7 from b1, a horizontal pair. One element on would leave b1 at 16
        // and give VR1 again.
        {"W=24: b2 equals a1, threefold step", lineWithBlack(3, {{15, 16}}), lineWithBlack(3, {{16, 17}}),
         H + "110101" + "010" + V0 + VR1 + H + "010" + "1111"},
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
    // A first line of a white run, then a black run to the end: against the
    // white reference that is H, the two run codes, and nothing else. The
    // makeup and terminating codes are the coder's own choice.
    const std::string ext2560 = "000000011111";
    struct Case {
        int32_t white, black;
        std::string bits;  // of the two runs
    };
    const std::vector<Case> cases = {
        {0, 8, "00110101" + std::string("000101")},
        {63, 9, "00110100" + std::string("000100")},
        {64, 8, "11011" + std::string("00110101") + "000101"},
        {0, 1728, "00110101" + std::string("0000001100101") + "0000110111"},
        {2560, 8, ext2560 + "00110101" + "000101"},
        {2623, 9, ext2560 + "00110100" + "000100"},
        {3000, 8, ext2560 + "00110111" + "01011001" + "000101"},
        {5200, 8, ext2560 + ext2560 + "11011" + "101010" + "000101"},
        {0, 5200, "00110101" + ext2560 + ext2560 + "0000001111" + "0000010111"},
        {8, 2560, "10011" + ext2560 + "0000110111"},
        {2559, 9, "000000011110" + std::string("00110100") + "000100"},
        {1792, 8, "00000001000" + std::string("00110101") + "000101"},
        {0, 640, "00110101" + std::string("0000001001010") + "0000110111"},
    };
    for (const Case& c : cases) {
        const int32_t w = c.white + c.black;
        ASSERT_EQ(w % 8, 0);
        Bytes line = lineWithBlack(w / 8, {{c.white, w}});
        Strip s = encodeStrip({line});
        EXPECT_EQ(bitsOf(s.bytes), padded(H + c.bits + EOFB)) << c.white << " white, " << c.black << " black";
        EXPECT_EQ(s.lineCounts[0] + s.endCount, static_cast<int32_t>(s.bytes.size()));
    }
}

TEST(ModeCoder, EveryStripStartsFromWhite) {
    Bytes bytes;
    ByteStream out;
    openMemoryWriter(out, bytes);
    Bytes black(216, 0xFF), white(216, 0x00);
    G4Encoder encoder;
    EXPECT_EQ(beginStrip(encoder, 216), VELDRAX_OK);
    encodeLine(encoder, out, black.data(), 216);
    endStrip(encoder, out);
    const size_t firstStrip = tellStream(out);
    EXPECT_EQ(beginStrip(encoder, 216), VELDRAX_OK);
    encodeLine(encoder, out, white.data(), 216);
    endStrip(encoder, out);
    closeStream(out);
    EXPECT_EQ(Bytes(bytes.begin() + firstStrip, bytes.end()), hex({0x80, 0x08, 0x00, 0x80}));
}

TEST(ModeCoder, AWhiteLineCodesAlikeKnownOrScanned) {
    // Under white, black and busy reference lines, and twice in a row.
    for (int32_t bytes : {1, 9, 216}) {
        const Bitmap refs = noiseBitmap(bytes * 8, 3, 400, static_cast<uint32_t>(bytes));
        const std::vector<Bytes> references = {Bytes(bytes, 0), Bytes(bytes, 0xFF), refs.rows[0], refs.rows[1]};
        for (const Bytes& reference : references) {
            Bytes scanned, known;
            ByteStream a, b;
            openMemoryWriter(a, scanned);
            openMemoryWriter(b, known);
            G4Encoder ea, eb;
            EXPECT_EQ(beginStrip(ea, bytes), VELDRAX_OK);
            EXPECT_EQ(beginStrip(eb, bytes), VELDRAX_OK);
            const Bytes white(bytes, 0);
            encodeLine(ea, a, reference.data(), bytes);
            encodeLine(eb, b, reference.data(), bytes);
            int32_t countA = 0, countB = 0;
            for (int k = 0; k < 2; ++k) {
                countA += encodeLine(ea, a, white.data(), bytes);
                countB += encodeWhiteLine(eb, b, bytes);
            }
            encodeLine(ea, a, reference.data(), bytes);
            encodeLine(eb, b, reference.data(), bytes);
            endStrip(ea, a);
            endStrip(eb, b);
            closeStream(a);
            closeStream(b);
            EXPECT_EQ(known, scanned) << bytes;
            EXPECT_EQ(countB, countA) << bytes;
        }
    }
}

// One coder keeps its lists from strip to strip: strips of narrow, wide and
// narrow lines code as they do with a coder of their own (a list not grown
// for the wide lines is written past its end, which the sanitizer pass shows).
TEST(ModeCoder, ACoderKeepsItsListsFromStripToStrip) {
    const int32_t widths[] = {2, 600, 40, 601};
    std::mt19937 rng(3);
    G4Encoder keeping;
    for (const int32_t bytes : widths) {
        std::vector<Bytes> lines(4, Bytes(static_cast<size_t>(bytes)));
        for (Bytes& line : lines)
            for (uint8_t& b : line) b = static_cast<uint8_t>(rng());
        Bytes kept;
        ByteStream out;
        openMemoryWriter(out, kept);
        EXPECT_EQ(beginStrip(keeping, bytes), VELDRAX_OK);
        for (const Bytes& line : lines) encodeLine(keeping, out, line.data(), bytes);
        endStrip(keeping, out);
        closeStream(out);
        std::vector<Bytes> pcxOrder;  // as encodeStrip takes them
        for (const Bytes& line : lines) pcxOrder.push_back(reversedBits(line));
        EXPECT_EQ(kept, encodeStrip(pcxOrder).bytes) << bytes << " bytes a line";
    }
}

TEST(ModeCoder, ReleasedStripWritesNothing) {
    Bytes bytes;
    ByteStream out;
    openMemoryWriter(out, bytes);
    Bytes black(8, 0xFF);
    G4Encoder encoder;
    EXPECT_EQ(beginStrip(encoder, 8), VELDRAX_OK);
    encodeLine(encoder, out, black.data(), 8);
    const int64_t before = tellStream(out);
    releaseStrip(encoder);
    EXPECT_EQ(tellStream(out), before);
    EXPECT_EQ(referenceList(encoder), nullptr);
    closeStream(out);
}

// A textbook T.6 coder: one element at a time, a1, b1 and b2 searched afresh
// on the pixels of the two lines. The reference for the coder's registers
// and shortcuts.
std::string bitsOfEntry(const CodeEntry& e) {
    std::string bits;
    for (int i = static_cast<int>(e.length) - 1; i >= 0; --i) bits += (e.code >> i) & 1 ? '1' : '0';
    return bits;
}

std::string runBits(int colour, int32_t run) {
    std::string bits;
    for (; run >= 2560; run -= 2560) bits += bitsOfEntry(MakeupCodes[colour][40]);
    if (run >= 64) bits += bitsOfEntry(MakeupCodes[colour][run / 64]);
    return bits + bitsOfEntry(TerminatingCodes[colour][run % 64]);
}

std::string textbookStrip(const std::vector<Bytes>& lines) {
    const std::string vertical[7] = {VL3, VL2, VL1, V0, VR1, VR2, VR3};
    const int32_t w = static_cast<int32_t>(lines.at(0).size()) * 8;
    std::vector<int> ref(static_cast<size_t>(w), 0);
    std::string bits;
    for (const Bytes& line : lines) {
        std::vector<int> cur(static_cast<size_t>(w));
        for (int32_t x = 0; x < w; ++x) cur[static_cast<size_t>(x)] = (line[x / 8] >> (7 - x % 8)) & 1;
        // The first changing element of `l` at `from` or after it, of `colour` (any when -1).
        auto next = [w](const std::vector<int>& l, int32_t from, int colour) {
            for (int32_t x = std::max(from, 0); x < w; ++x) {
                const int before = x == 0 ? 0 : l[static_cast<size_t>(x - 1)];
                const int pixel = l[static_cast<size_t>(x)];
                if (pixel != before && (colour < 0 || pixel == colour)) return x;
            }
            return w;
        };
        int32_t a0 = -1;
        int colour = 0;
        while (a0 < w) {
            const int32_t a1 = next(cur, a0 + 1, -1);
            const int32_t b1 = next(ref, a0 + 1, colour ^ 1);
            const int32_t b2 = next(ref, b1 + 1, -1);
            if (b2 < a1) {
                bits += P;
                a0 = b2;
            } else if (std::abs(a1 - b1) <= 3) {
                bits += vertical[a1 - b1 + 3];
                a0 = a1;
                colour ^= 1;
            } else {
                const int32_t a2 = next(cur, a1 + 1, -1);
                bits += H + runBits(colour, a1 - std::max(a0, 0)) + runBits(colour ^ 1, a2 - a1);
                a0 = a2;
            }
        }
        ref = cur;
    }
    return padded(bits + EOFB);
}

TEST(ModeCoder, AgreesWithATextbookCoderOnRandomLines) {
    // Strips of a few lines, each line the one before with its edges moved
    // by a few pixels (vertical codes, b1 one back, one on and three on),
    // with edges added and dropped (pass and horizontal codes), or noise.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3000; ++trial) {
        const int32_t bytes = 1 + static_cast<int32_t>(rng() % (trial % 10 == 0 ? 400 : 12));
        const int32_t w = bytes * 8;
        std::vector<int32_t> edges;
        for (int32_t x = static_cast<int32_t>(rng() % 6); x < w; x += 1 + static_cast<int32_t>(rng() % 9))
            edges.push_back(x);
        std::vector<Bytes> lines;
        const int count = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < count; ++k) {
            if (k > 0) {
                for (int32_t& e : edges) e += static_cast<int32_t>(rng() % 7) - 3;
                if (rng() % 3 == 0) edges.push_back(static_cast<int32_t>(rng() % static_cast<uint32_t>(w)));
                if (rng() % 3 == 0 && !edges.empty()) edges.erase(edges.begin() + rng() % edges.size());
                std::sort(edges.begin(), edges.end());
            }
            Bytes line(static_cast<size_t>(bytes), 0);
            if (trial % 7 == 3) {
                for (uint8_t& b : line) b = static_cast<uint8_t>(rng());
            } else {
                int colour = 0;
                size_t e = 0;
                for (int32_t x = 0; x < w; ++x) {
                    while (e < edges.size() && edges[e] <= x) colour ^= 1, ++e;
                    if (colour) line[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
                }
            }
            lines.push_back(line);
        }
        ASSERT_EQ(bitsOf(encodeStrip(lines).bytes), textbookStrip(lines)) << "trial " << trial;
    }
}

}  // namespace
