// Hostile documents over memory streams: every cut of a valid PCX and DCX,
// absurd header fields, hostile DCX directories, and the TIFF size limit.
// Each ends with its expected result and message; every success is checked
// by libtiff, and pages completed with white are checked strip by strip.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "test_support.h"
#include "tiff/tiff.h"

namespace {

// ---------------------------------------------------------------------------
// Cutting valid documents at every byte offset.

// The outcome of the header reader on a header of which only `available`
// bytes exist; a missing byte reads as -1 and enters the 16-bit sums as such.
struct HeaderOutcome {
    std::string message;  // empty when the header is accepted
    bool accepted() const { return message.empty(); }
};

HeaderOutcome headerOfPrefix(const Bytes& page, size_t available) {
    auto byte = [&](size_t i) { return i < available && i < page.size() ? int(page[i]) : -1; };
    auto word = [&](size_t i) { return static_cast<uint16_t>(byte(i) + 256 * byte(i + 1)); };
    if (byte(0) != 10) return {kNotPcx};
    if (byte(65) > 1) return {kColor};
    const int depth = byte(3);
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8) return {kNotPcx};
    const uint16_t height = static_cast<uint16_t>(word(10) - word(6) + 1);
    if (height == 0 || word(66) / depth == 0) return {kEmptyPage};
    return {};
}

// Rows decodable from the first `dataBytes` of a page's data: complete lines
// exactly, the line that is cut at most the pixels it had, the rest white.
void expectCutPage(const Bitmap& got, const EncodedPage& page, size_t dataBytes) {
    const Bitmap full = page.expected();
    ASSERT_EQ(got.width, full.width);
    ASSERT_EQ(got.height, full.height);
    for (int32_t y = 0; y < full.height; ++y) {
        if (page.lineEnd[y] <= dataBytes) {
            ASSERT_EQ(got.rows[y], full.rows[y]) << "complete row " << y;
        } else if (page.lineStart[y] >= dataBytes) {
            ASSERT_EQ(got.rows[y], Bytes(full.rows[y].size(), 0)) << "row " << y << " after the cut";
        } else {
            for (size_t i = 0; i < full.rows[y].size(); ++i)
                ASSERT_EQ(got.rows[y][i] & ~full.rows[y][i], 0) << "cut row " << y << " has pixels of its own";
        }
    }
}

struct CutExpectation {
    int result = 0;
    std::string message;
};

// The message when the data of a page ends before its rows do.
std::string endOfData(const EncodedPage& page, size_t dataBytes) {
    return page.isRunCode(dataBytes - 1) ? kDecodingError : kPremature;
}

TEST(hostileCuts, PcxCutAtEveryOffset) {
    const EncodedPage page(noiseBitmap(20, 6, 350, 11));
    const Bytes& whole = page.file;
    ASSERT_GT(whole.size(), 150u);
    LibtiffBatch libtiff;
    for (size_t k = 0; k <= whole.size(); ++k) {
        SCOPED_TRACE("cut at " + std::to_string(k) + " of " + std::to_string(whole.size()));
        const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(k));
        CutExpectation want;
        const HeaderOutcome header = headerOfPrefix(whole, k);
        if (!header.accepted()) {
            want.message = header.message;
        } else if (k < 128) {
            want.message = kPremature;  // the budget is negative: read until the file ends
        } else if (k > 128 && k < whole.size()) {
            want.message = page.isRunCode(k - 128 - 1) ? kDecodingError : "";
        }
        want.result = want.message.empty() ? 1 : 0;
        const Conversion c = convertBytes(cut);
        ASSERT_EQ(c.result, want.result);
        ASSERT_EQ(c.messages, want.message);
        if (!header.accepted()) {
            EXPECT_TRUE(c.output.empty()) << "nothing of a refused page is written";
        }
        if (c.result == 1) {
            const size_t dataBytes = k - 128;
            libtiff.add(c.output, [&page, dataBytes](const std::vector<Bitmap>& pages) {
                ASSERT_EQ(pages.size(), 1u);
                expectCutPage(pages[0], page, dataBytes);
            }, "cut at " + std::to_string(k));
        }
    }
    // Every cut in the data that does not fall behind a run code converts.
    EXPECT_GT(libtiff.run(), page.file.size() - 128 - 20);
}

TEST(hostileCuts, TwoPageDcxCutAtEveryOffset) {
    const EncodedPage first(noiseBitmap(20, 6, 300, 21));
    const EncodedPage second(textLikeBitmap(27, 5, 22));
    const Bytes whole = dcxFromPages({first.file, second.file});
    const size_t off0 = 16;
    const size_t off1 = off0 + first.file.size();
    ASSERT_EQ(whole.size(), off1 + second.file.size());
    // What page 0 alone produces: the output of every cut after page 0 begins with it.
    const Conversion alone = convertBytes(dcxFromPages({first.file}));
    ASSERT_EQ(alone.result, 1);
    LibtiffBatch libtiff;

    for (size_t k = 0; k <= whole.size(); ++k) {
        SCOPED_TRACE("cut at " + std::to_string(k) + " of " + std::to_string(whole.size()));
        const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(k));
        CutExpectation want;
        bool firstPageComplete = false;
        if (k < 2) {
            want.message = kNotPcx;  // not even the signature: a PCX that is refused
        } else if (k < 8) {
            want.message = kNotPcx;  // entry 0 cut off: negative, names no page
        } else if (k <= off0) {
            want.message = kNotPcx;  // page 0 lies past the end
        } else if (k < off1) {
            const size_t have = k - off0;
            const HeaderOutcome header = headerOfPrefix(first.file, have);
            if (!header.accepted()) {
                want.message = header.message;
            } else if (have < 128) {
                want.message = kPremature;
            } else {
                want.message = endOfData(first, have - 128);  // its budget runs to entry 1
            }
        } else {
            firstPageComplete = true;
            const size_t have = k - off1;  // the last page's budget is what the file holds
            const HeaderOutcome header = headerOfPrefix(second.file, have);
            if (k == off1) {
                want.message = kNotPcx;
            } else if (!header.accepted()) {
                want.message = header.message;
            } else if (have < 128) {
                want.message = kPremature;
            } else if (have > 128 && k < whole.size() && second.isRunCode(have - 128 - 1)) {
                want.message = kDecodingError;
            }
        }
        want.result = want.message.empty() ? 1 : 0;
        const Conversion c = convertBytes(cut);
        ASSERT_EQ(c.result, want.result);
        ASSERT_EQ(c.messages, want.message);
        if (firstPageComplete) {
            // Page 0 stays complete: the same bytes as page 0 alone, but for the
            // link to page 1's directory.
            ASSERT_GE(c.output.size(), alone.output.size());
            Bytes head(c.output.begin(), c.output.begin() + static_cast<long>(alone.output.size()));
            for (int64_t i = 8 + kNextIfdField; i < 8 + kNextIfdField + 4; ++i) head[i] = alone.output[i];
            ASSERT_EQ(head, alone.output) << "page 0 changed";
        } else if (k <= off0 || !headerOfPrefix(first.file, k - off0).accepted()) {
            EXPECT_TRUE(c.output.empty()) << "nothing of a refused page is written";
        }
        if (c.result == 1) {
            const size_t dataBytes = k - off1 - 128;
            libtiff.add(c.output, [&, dataBytes](const std::vector<Bitmap>& pages) {
                ASSERT_EQ(pages.size(), 2u);
                ASSERT_EQ(pages[0], first.expected());
                expectCutPage(pages[1], second, dataBytes);
            }, "cut at " + std::to_string(k));
        }
    }
    EXPECT_GT(libtiff.run(), second.file.size() - 128 - 20);
}

// ---------------------------------------------------------------------------
// The table of hostile documents.

struct HostileCase {
    const char* name;
    std::function<Bytes()> input;
    int result;
    std::string message;
    // Further checks of a conversion; libtiff reads every success in any case.
    std::function<void(const Bytes& input, const Conversion&)> check = nullptr;
    // Set while the program is known to fail the case: the reason, for the report.
    const char* knownFault = nullptr;
};

Bytes page(const PcxHeader& h, const Bytes& data = {}) {
    Bytes b = pcxHeaderBytes(h);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

PcxHeader header(int width, int height, int bytesPerLine, int depth = 1) {
    PcxHeader h;
    h.xMax = width - 1;
    h.yMax = height - 1;
    h.bytesPerLine = bytesPerLine;
    h.bitsPerPixel = depth;
    return h;
}

// Entries given as they stand in the directory, then the pages' bytes.
Bytes dcxWithEntries(const std::vector<uint32_t>& entries, const std::vector<Bytes>& pages) {
    Bytes f = {0xB1, 0x68, 0xDE, 0x3A};
    for (uint32_t e : entries)
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(e >> (8 * i)));
    for (const Bytes& p : pages) f.insert(f.end(), p.begin(), p.end());
    return f;
}

Bytes smallPage(uint32_t seed) { return pcxFromBitmap(noiseBitmap(24, 5, 300, seed)); }
Bitmap smallBitmap(uint32_t seed) { return expectedOf(noiseBitmap(24, 5, 300, seed), 4); }
// 16 x 2 pixels of which the data gives the first 24, black; the rest is white.
Bitmap cutPage() {
    Bitmap b(16, 2);
    b.rows[0] = {0xFF, 0xFF};
    b.rows[1] = {0xFF, 0x00};
    return b;
}

void expectPages(const Conversion& c, const std::vector<Bitmap>& want) {
    TempDir dir;
    writeFile(dir.file("out.tif"), c.output);
    std::string diagnostics;
    EXPECT_EQ(decodeWithLibtiff(dir.file("out.tif"), &diagnostics), want) << diagnostics;
}

// A page of `rows` rows, 8 x bytesPerLine wide, whose rows from `firstWhiteRow`
// on are white: every strip that holds only such rows is exactly V0 per row.
void expectWhiteFrom(const Conversion& c, uint32_t width, uint32_t rows, uint32_t firstWhiteRow, size_t pageIndex = 0) {
    const std::vector<TiffPage> pages = parseTiff(c.output);
    ASSERT_GT(pages.size(), pageIndex);
    const TiffPage& p = pages[pageIndex];
    EXPECT_EQ(p.entries.at(256).value, width);
    EXPECT_EQ(p.entries.at(256).type, width > 0xFFFF ? 4 : 3);
    EXPECT_EQ(p.entries.at(257).value & 0xFFFF, rows);
    const uint32_t strips = (rows + 511) / 512;
    ASSERT_EQ(p.stripOffsets.size(), strips);
    for (uint32_t s = (firstWhiteRow + 511) / 512; s < strips; ++s) {
        const uint32_t stripRows = std::min<uint32_t>(512, rows - s * 512);
        ASSERT_EQ(stripData(c.output, p, s), whiteStrip(stripRows)) << "strip " << s;
    }
}

// tiffinfo -D decodes every strip; it prints nothing on stderr for a sound file.
void expectLibtiffReads(const Conversion& c) {
    TempDir dir;
    writeFile(dir.file("out.tif"), c.output);
    const CommandResult r = runCommand("tiffinfo -D " + shellQuote(dir.file("out.tif")) + " >/dev/null");
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
}

// N directory entries naming the same page, the last one followed by 0.
Bytes samePageMany(uint32_t n) {
    const Bytes p = smallPage(40);
    std::vector<uint32_t> entries(n, 4 + 4 * (n + 1));
    entries.push_back(0);
    return dcxWithEntries(entries, {p});
}

const std::vector<HostileCase>& hostileCases() {
    static const std::vector<HostileCase> cases = {
        // Windows of 65535 x 65535 pixels with three bytes of data.
        {"HugeWindowFewBytes", [] { return page(header(65535, 65535, 8192), {0xC5, 0x00, 0x0F}); }, 1, "",
         [](const Bytes&, const Conversion& c) {
             expectWhiteFrom(c, 65536, 65535, 1);
             expectLibtiffReads(c);
         }},
        {"HugeWindowFromBottomRowUp",  // yMin 2, yMax 0: the height wraps to 65535
         [] {
             PcxHeader h = header(65535, 1, 8192);
             h.yMin = 2;
             h.yMax = 0;
             return page(h, {0x00});
         },
         1, "", [](const Bytes&, const Conversion& c) { expectWhiteFrom(c, 65536, 65535, 1); }},
        {"WindowOneRowTooShortIsEmpty",  // yMin 1, yMax 0: the height wraps to 0
         [] {
             PcxHeader h = header(16, 1, 2);
             h.yMin = 1;
             h.yMax = 0;
             return page(h, {0x00});
         },
         0, kEmptyPage},
        // Depths outside 1, 2, 4 and 8 have no pixel layout.
        {"Depth0", [] { return page(header(16, 4, 2, 0), {0x00}); }, 0, kNotPcx},
        {"Depth3", [] { return page(header(16, 4, 6, 3), {0x00}); }, 0, kNotPcx},
        {"Depth16", [] { return page(header(16, 4, 32, 16), {0x00}); }, 0, kNotPcx},
        {"Depth255", [] { return page(header(16, 4, 2, 255), {0x00}); }, 0, kNotPcx},
        // Plane counts.
        {"Planes0",
         [] {
             PcxHeader h = header(24, 5, 4);
             h.planes = 0;
             Bytes p = smallPage(50);
             Bytes hb = pcxHeaderBytes(h);
             std::copy(hb.begin(), hb.end(), p.begin());
             return p;
         },
         1, "", [](const Bytes&, const Conversion& c) { expectPages(c, {smallBitmap(50)}); }},
        {"Planes255",
         [] {
             PcxHeader h = header(16, 4, 2);
             h.planes = 255;
             return page(h, {0x00});
         },
         0, kColor},
        // Bytes per line.
        {"BytesPerLine0", [] { return page(header(16, 4, 0), {0x00}); }, 0, kEmptyPage},
        // 7 pixels of 8 bits: one output byte, its last bit white.
        {"BytesPerLineBelowTheDepth", [] { return page(header(16, 2, 7, 8), {0x00, 0xC6, 0x00, 0xC7, 0xFF}); }, 1, "",
         [](const Bytes&, const Conversion& c) {
             Bitmap b(8, 2);
             for (int x = 0; x < 7; ++x) b.set(x, 0);
             expectPages(c, {b});
         }},
        {"BytesPerLine1",
         [] { return page(header(8, 3, 1), {0x0F, 0xC2, 0xF0}); }, 1, "",
         [](const Bytes&, const Conversion& c) {
             Bitmap b(8, 3);
             for (int x = 0; x < 4; ++x) b.set(x, 0);
             for (int x = 4; x < 8; ++x) {
                 b.set(x, 1);
                 b.set(x, 2);
             }
             expectPages(c, {b});
         }},
        {"BytesPerLine65535",  // 524280 pixels wide; the window keeps the first 40
         [] { return page(header(40, 3, 65535), {0xC5, 0x00, 0xC5, 0x0F}); }, 1, "",
         [](const Bytes&, const Conversion& c) {
             expectWhiteFrom(c, 524280, 3, 3);
             Bitmap b(524280, 3);
             for (int x = 0; x < 40; ++x) b.set(x, 0);
             expectPages(c, {b});
         }},
        {"ReversedWindowClearsNothing",
         [] {
             PcxHeader h = header(16, 2, 2);
             h.xMin = 10;
             h.xMax = 5;
             return page(h, {0xC4, 0x00});
         },
         1, "", [](const Bytes&, const Conversion& c) { expectPages(c, {filledBitmap(16, 2, true)}); }},
        // DCX directories.
        {"Directory100000EntriesNamingOnePage", [] { return samePageMany(100000); }, 1, "",
         [](const Bytes&, const Conversion& c) {
             // Page by page: every page adds the same number of bytes.
             const Conversion one = convertBytes(samePageMany(1));
             ASSERT_EQ(one.result, 1);
             const size_t perPage = one.output.size() - 8;
             EXPECT_EQ(c.output.size(), 8 + 100000 * perPage);
             const std::vector<TiffPage> pages = parseTiff(c.output);
             ASSERT_EQ(pages.size(), 100000u);
             for (size_t i : {size_t{0}, size_t{1}, size_t{50000}, size_t{99999}})
                 EXPECT_EQ(stripData(c.output, pages[i], 0), stripData(one.output, parseTiff(one.output)[0], 0));
         }},
        {"Directory1000EntriesReadByLibtiff", [] { return samePageMany(1000); }, 1, "",
         [](const Bytes&, const Conversion& c) { expectPages(c, std::vector<Bitmap>(1000, smallBitmap(40))); }},
        {"EntryPointsIntoTheDirectory", [] { return dcxWithEntries({4, 0}, {smallPage(1)}); }, 0, kNotPcx},
        {"EntryPointsAtItsOwnSignature", [] { return dcxWithEntries({1, 0}, {}); }, 0, kNotPcx},
        {"EntryPastTheEnd", [] { return dcxWithEntries({1000000, 0}, {smallPage(1)}); }, 0, kNotPcx},
        {"EntryNegative", [] { return dcxWithEntries({0x80000000u, 0}, {smallPage(1)}); }, 0, kNotPcx},
        {"EntryAllBitsSet", [] { return dcxWithEntries({0xFFFFFFFFu, 0}, {smallPage(1)}); }, 0, kNotPcx},
        {"SecondEntryPastTheEnd",  // page 0's budget exceeds its data; its rows end first
         [] { return dcxWithEntries({16, 1000000, 0}, {smallPage(2)}); }, 0, kNotPcx,
         [](const Bytes&, const Conversion& c) { EXPECT_EQ(parseTiff(c.output).size(), 1u); }},
        {"SecondEntryNegative",  // page 0's extent is negative: no budget limit
         [] { return dcxWithEntries({16, 0x80000010u, 0}, {smallPage(2)}); }, 0, kNotPcx,
         [](const Bytes&, const Conversion& c) { EXPECT_EQ(parseTiff(c.output).size(), 1u); }},
        {"EntriesInReverseOrder",
         [] {
             const Bytes a = smallPage(3), b = smallPage(4);
             const uint32_t atA = 16, atB = static_cast<uint32_t>(16 + a.size());
             return dcxWithEntries({atB, atA, 0}, {a, b});
         },
         1, "", [](const Bytes&, const Conversion& c) { expectPages(c, {smallBitmap(4), smallBitmap(3)}); }},
        {"SameOffsetTwice", [] { return dcxWithEntries({16, 16, 0}, {smallPage(5)}); }, 1, "",
         [](const Bytes&, const Conversion& c) { expectPages(c, {smallBitmap(5), smallBitmap(5)}); }},
        {"DirectoryWithoutPage", [] { return dcxWithEntries({0}, {}); }, 0, "Input file has no pages.\n",
         [](const Bytes&, const Conversion& c) { EXPECT_TRUE(c.output.empty()); }},
        {"DirectoryCutOff", [] { return Bytes{0xB1, 0x68, 0xDE, 0x3A, 0x10, 0x00}; }, 0, kNotPcx},
        // Run codes at the very end.
        {"RunCodeAsTheLastByte", [] { return page(header(16, 4, 2), {0xC3, 0x00, 0xC9}); }, 0, kDecodingError},
        // The byte after it is the next page's, not its value: the page's
        // data ends at the run code, the rest of it is white, and the next
        // page converts from its own offset.
        {"RunCodeAsTheLastByteOfAPage",
         [] {
             const Bytes a = page(header(16, 2, 2), {0xC3, 0x00, 0xC1});
             const Bytes b = smallPage(6);
             return dcxWithEntries({16, static_cast<uint32_t>(16 + a.size()), 0}, {a, b});
         },
         1, "", [](const Bytes&, const Conversion& c) { expectPages(c, {cutPage(), smallBitmap(6)}); }},
        {"RunCodeAsTheLastByteOfALaterPage",
         [] {
             const Bytes a = smallPage(7);
             const Bytes b = page(header(16, 2, 2), {0xC3, 0x00, 0xC1});
             const Bytes c = smallPage(8);
             const auto at = [](size_t n) { return static_cast<uint32_t>(n); };
             return dcxWithEntries({20, at(20 + a.size()), at(20 + a.size() + b.size()), 0}, {a, b, c});
         },
         1, "",
         [](const Bytes&, const Conversion& c) { expectPages(c, {smallBitmap(7), cutPage(), smallBitmap(8)}); }},
        // Only the 128-byte header: a page of white rows.
        {"OnlyTheHeader", [] { return page(header(1728, 1100, 216)); }, 1, "",
         [](const Bytes&, const Conversion& c) {
             expectWhiteFrom(c, 1728, 1100, 0);
             expectPages(c, {Bitmap(1728, 1100)});
         }},
        {"OnlyTheHeaderOfADcxPage", [] { return dcxWithEntries({12, 0}, {page(header(64, 600, 8))}); }, 1, "",
         [](const Bytes&, const Conversion& c) { expectWhiteFrom(c, 64, 600, 0); }},
        {"Empty", [] { return Bytes{}; }, 0, kNotPcx},
        {"OneByte", [] { return Bytes{10}; }, 0, kNotPcx},
    };
    return cases;
}

class HostileInputs : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputs, EndsWithItsResultAndMessage) {
    const HostileCase& hc = GetParam();
    const Bytes input = hc.input();
    const Conversion c = convertBytes(input);
    const bool asExpected = c.result == hc.result && c.messages == hc.message;
    if (hc.knownFault) {
        // Known fault of the program: kept so that the fix shows here.
        EXPECT_FALSE(asExpected) << hc.name << " passes now: remove its knownFault marker";
        return;
    }
    ASSERT_EQ(c.result, hc.result);
    ASSERT_EQ(c.messages, hc.message);
    if (c.result == 1) {
        EXPECT_SOUND_TIFF(c.output);
    }
    // The same bytes when the output goes through a window of a few bytes.
    const Conversion small = convertThroughWindow(input, 13);
    EXPECT_EQ(small.result, c.result);
    EXPECT_EQ(small.messages, c.messages);
    EXPECT_TRUE(small.output == c.output) << "the output depends on the stream's window";
    if (hc.check) hc.check(input, c);
}

// Test names and ctest's listing show a case by its name, never its bytes.
std::string caseName(const char* name) {
    std::string s = name;
    for (char& ch : s)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) ch = '_';
    return s;
}
void PrintTo(const HostileCase& c, std::ostream* os) { *os << caseName(c.name); }

INSTANTIATE_TEST_SUITE_P(hostile, HostileInputs, testing::ValuesIn(hostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------
// The TIFF size limit, lowered so that it is reached with a few kilobytes.

TEST(hostileLimits, TiffSizeLimitFailsTheDocumentBeforeAnyOffsetPassesIt) {
    // Three pages, the second of three strips, so the limit falls in every part.
    const Bytes input = dcxFromPages({pcxFromBitmap(noiseBitmap(200, 40, 300, 1)),
                                      pcxFromBitmap(textLikeBitmap(300, 1100, 2)),
                                      pcxFromBitmap(noiseBitmap(64, 20, 500, 3))});
    const Conversion full = convertBytes(input);
    ASSERT_EQ(full.result, 1);
    const int64_t size = static_cast<int64_t>(full.output.size());
    const std::vector<TiffPage> fullPages = parseTiff(full.output);
    std::set<size_t> pagesSeen;
    for (int64_t limit = 8; limit <= size + 1; limit += (limit < 400 || limit > size - 400) ? 1 : 37) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const Conversion c = convertBytes(input, limit);
        if (limit >= size) {
            ASSERT_EQ(c.result, 1);
            ASSERT_EQ(c.messages, "");
            ASSERT_EQ(c.output, full.output);
            continue;
        }
        ASSERT_EQ(c.result, 0);
        ASSERT_EQ(c.messages, kSizeLimit);
        if (c.output.size() < 8 + 190) continue;  // failed inside the first directory
        // Every offset and every strip end that the file records lies within
        // the limit: with the real limit, nothing wraps.
        // The pages that end within the limit are complete and stay linked;
        // the page that failed after them is unlinked. A failed first page
        // keeps its unfinished directory.
        size_t complete = 0;
        for (const TiffPage& p : fullPages)
            if (int64_t{p.stripOffsets.back()} + p.stripByteCounts.back() <= limit) ++complete;
        pagesSeen.insert(complete);
        const std::vector<TiffPage> pages = parseTiff(c.output);
        ASSERT_EQ(pages.size(), complete == 0 ? 1u : complete);
        for (const TiffPage& p : pages) {
            ASSERT_LE(p.offset, limit);
            for (size_t s = 0; s < p.stripOffsets.size(); ++s) {
                if (p.stripOffsets[s] == 0) continue;  // not recorded yet
                ASSERT_LE(int64_t{p.stripOffsets[s]} + p.stripByteCounts[s], limit) << "strip " << s;
            }
        }
    }
    EXPECT_EQ(pagesSeen, (std::set<size_t>{0, 1, 2})) << "the limit should fall in every page";
}

TEST(hostileLimits, OutputOfExactlyTheLimitIsAccepted) {
    const Bytes input = pcxFromBitmap(noiseBitmap(100, 30, 200, 9));
    const Conversion full = convertBytes(input);
    ASSERT_EQ(full.result, 1);
    EXPECT_EQ(convertBytes(input, static_cast<int64_t>(full.output.size())).result, 1);
    {
        const Conversion c = convertBytes(input, static_cast<int64_t>(full.output.size()) - 1);
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.messages, kSizeLimit);
    }
    // And the next document starts afresh.
    EXPECT_EQ(convertBytes(input).output, full.output);
}

}  // namespace
