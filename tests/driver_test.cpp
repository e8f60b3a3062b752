// Conversion of whole documents over memory streams: strips, DCX directories,
// budgets, resolutions, padding, empty pages and the size limit, with the
// pages read back by libtiff.
#include <gtest/gtest.h>

#include <random>

#include "core/driver.h"
#include "test_support.h"
#include "tiff/tiff.h"

namespace {

// The text is compared whole, final newline included, for input with a wrong signature, for a DCX
// entry that leads to no page and for empty input.
const std::string kNotPcx = "Input file is not in PCX or DCX format.\n";

// Pages of a converted document as libtiff decodes them.
std::vector<Bitmap> libtiffPages(const Bytes& tiff, std::string* diagnostics = nullptr) {
    TempDir dir;
    writeFile(dir.file("out.tif"), tiff);
    return decodeWithLibtiff(dir.file("out.tif"), diagnostics);
}

// A PCX page of literal-only data: row r holds `rowBytes` bytes r*rowBytes+i (mod 0xC0).
Bytes literalPage(int32_t rowBytes, int32_t rows, int32_t dataBytes) {
    // Values stop at 0xBF because a run-length coded PCX byte with its top two bits set is a run
    // count. Each data byte thus stands for itself, and dataBytes counts file bytes and decoded
    // bytes alike. It may be less than rowBytes * rows, for a page cut short, or more, for data
    // beyond the last row.
    PcxHeader h;
    h.xMax = rowBytes * 8 - 1;
    h.yMax = rows - 1;
    h.bytesPerLine = rowBytes;
    Bytes page = pcxHeaderBytes(h);
    for (int32_t i = 0; i < dataBytes; ++i) page.push_back(static_cast<uint8_t>(i % 0xC0));
    return page;
}

// What libtiff should show for a literal page whose data stops after `dataBytes`.
Bitmap literalExpected(int32_t rowBytes, int32_t rows, int32_t dataBytes) {
    // PCX writes white as 1 and a Bitmap marks black, hence the complement. Bytes past the data
    // keep the white the bitmap starts with. With 10 bytes a row, 50 rows and 356 data bytes, the
    // last one set is i = 355, row 35 byte 5; the other four bytes of that row and rows 36 to 49
    // stay white.
    Bitmap b(rowBytes * 8, rows);
    for (int32_t i = 0; i < std::min(dataBytes, rowBytes * rows); ++i)
        b.rows[i / rowBytes][i % rowBytes] = static_cast<uint8_t>(~(i % 0xC0));
    return b;
}

TEST(Driver, StripsOfPagesOfManyHeights) {
    // The heights lie on both sides of the 512-row strip: 1, 511 and 512 rows make one strip, 513
    // and 1024 make two, and 1100 makes three.
    const int32_t heights[] = {1, 511, 512, 513, 1024, 1100};
    for (int32_t h : heights) {
        const Bitmap b = textLikeBitmap(1728, h, static_cast<uint32_t>(h));
        Conversion c = convertBytes(pcxFromBitmap(b));
        ASSERT_EQ(c.result, 1) << h;
        EXPECT_EQ(c.messages, "");
        const auto pages = parseTiff(c.output);
        ASSERT_EQ(pages.size(), 1u);
        const size_t strips = static_cast<size_t>((h + 511) / 512);
        EXPECT_EQ(pages[0].stripOffsets.size(), strips) << h;
        // Strips follow the directory block and each other without a gap.
        uint32_t at = strips == 1 ? 198 : static_cast<uint32_t>(198 + 8 * strips);
        // One strip starts at 198 because TIFF keeps a single 4-byte value inside its directory
        // entry. More strips need a table of offsets and one of byte counts, 8 bytes a strip in
        // all: 1100 rows have three strips, so the first starts at 198 + 24 = 222.
        for (size_t s = 0; s < strips; ++s) {
            EXPECT_EQ(pages[0].stripOffsets[s], at) << h << " strip " << s;
            at += pages[0].stripByteCounts[s];
        }
        // After the loop `at` is the end of the last strip, so equality shows that nothing trails
        // it.
        EXPECT_EQ(at, c.output.size());
        // libtiff can decode a page and still complain about its tags, so the test wants no
        // diagnostics as well as equal pixels.
        std::string diagnostics;
        const auto decoded = libtiffPages(c.output, &diagnostics);
        ASSERT_EQ(decoded.size(), 1u) << diagnostics;
        EXPECT_EQ(decoded[0], b) << h;
        EXPECT_EQ(diagnostics, "");
    }
}

TEST(Driver, DcxExtentsBoundEachPagesData) {
    // Entries 16, E, 0: page 0 spans E - 16 bytes and has fewer data bytes
    // than its rows need; page 1 follows it. Lines of 64 bytes and more take
    // the decoder's fast path, which must stop at the budget just the same.
    struct Case {
        const char* name;
        int32_t rowBytes0, rows0, dataInExtent;
        int32_t rowBytes1, rows1;
    };
    const Case cases[] = {
        {"short lines", 10, 50, 356, 8, 34},
        {"long lines, the budget ends mid-line", 128, 50, 128 * 20 + 37, 96, 10},
        {"long lines, the budget ends on a line", 200, 30, 200 * 7, 64, 12},
    };
    for (const Case& c : cases) {
        // The signature and three entries take 16 bytes and the page header 128. The first case
        // puts page 1 at 16 + 128 + 356 = 500, which the loop below writes low byte first as F4 01
        // 00 00.
        const uint32_t next = 16 + 128 + static_cast<uint32_t>(c.dataInExtent);
        Bytes file = {0xB1, 0x68, 0xDE, 0x3A, 16, 0, 0, 0};
        for (int k = 0; k < 4; ++k) file.push_back(static_cast<uint8_t>(next >> (8 * k)));
        // The zero entry ends the directory.
        file.insert(file.end(), 4, 0);
        const Bytes page0 = literalPage(c.rowBytes0, c.rows0, c.dataInExtent + 500);  // data beyond its extent
        const Bytes page1 = literalPage(c.rowBytes1, c.rows1, c.rowBytes1 * c.rows1);
        // The copy stops at the extent, so the header of page 1 comes right behind the last data
        // byte of page 0. A decoder that ignored the budget would take that header for pixels and
        // the first comparison below would fail.
        file.insert(file.end(), page0.begin(), page0.begin() + 128 + c.dataInExtent);
        file.insert(file.end(), page1.begin(), page1.end());
        Conversion r = convertBytes(file);
        ASSERT_EQ(r.result, 1) << c.name << ": " << r.messages;
        EXPECT_EQ(r.messages, "") << c.name;
        const auto pages = libtiffPages(r.output);
        ASSERT_EQ(pages.size(), 2u) << c.name;
        // The second case has 128 * 20 + 37 bytes: rows 0 to 19 are full, row 20 has 37 bytes of
        // data and 91 white ones, and the rows below are white.
        EXPECT_EQ(pages[0], literalExpected(c.rowBytes0, c.rows0, c.dataInExtent)) << c.name;
        EXPECT_EQ(pages[1], literalExpected(c.rowBytes1, c.rows1, c.rowBytes1 * c.rows1)) << c.name;
    }
}

TEST(Driver, DcxDirectories) {
    const Bitmap a = noiseBitmap(64, 40, 300, 1), b = textLikeBitmap(128, 70, 2);
    const Bytes pa = pcxFromBitmap(a), pb = pcxFromBitmap(b);
    auto entry = [](Bytes& f, uint32_t v) {
        for (int k = 0; k < 4; ++k) f.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    // The entries are written just as given, with no end mark added and no check against the
    // pages, so a case can describe a broken directory. Offsets into the appended pages must count
    // the directory itself, which is what dir3 and dir4 are for.
    auto dcxWith = [&](std::vector<uint32_t> entries, bool appendPages) {
        Bytes f = {0xB1, 0x68, 0xDE, 0x3A};
        for (uint32_t e : entries) entry(f, e);
        if (appendPages) {
            f.insert(f.end(), pa.begin(), pa.end());
            f.insert(f.end(), pb.begin(), pb.end());
        }
        return f;
    };
    const uint32_t dir3 = 4 + 4 * 3, dir4 = 4 + 4 * 4;
    struct Case {
        const char* name;
        Bytes file;
        int result;
        std::string messages;
        std::vector<Bitmap> pages;
    };
    // In the reversed and repeated directories the distance to the next entry is negative or 0,
    // yet the page must come out whole, so such a distance cannot serve as a byte budget. The
    // entry 100000 gives page 0 an extent past the end of the file; that page still succeeds
    // because its rows are filled before the data runs out. In "no page" the leading 0 ends the
    // list, and the 16 behind it does not count.
    const std::vector<Case> cases = {
        {"two pages", dcxWith({dir3, dir3 + uint32_t(pa.size()), 0}, true), 1, "", {a, b}},
        {"reverse order", dcxWith({dir3 + uint32_t(pa.size()), dir3, 0}, true), 1, "", {b, a}},
        {"the same offset twice", dcxWith({dir4, dir4, dir4 + uint32_t(pa.size()), 0}, true), 1, "", {a, a, b}},
        {"no page", dcxWith({0, 16}, false), 0, "Input file has no pages.\n", {}},
        {"signature only", Bytes{0xB1, 0x68}, 0, kNotPcx, {}},
        {"a page beyond the end", dcxWith({dir3, 100000, 0}, true), 0, kNotPcx, {a}},
        {"a complete entry with its top bit set", dcxWith({dir4, 0x80000000u, dir4, 0}, true), 0, kNotPcx, {a}},
        // The same with a page right behind the entries, where the stream
        // stands after reading them: it must not be taken for page 1.
        {"a top-bit entry in front of a page", [&] {
             Bytes f = {0xB1, 0x68, 0xDE, 0x3A};
             // These three entries have no closing 0. The page starts at dir3 = 16, directly
             // behind the third entry, and both the first and the third point to it.
             for (uint32_t e : {dir3, 0x80000000u, dir3}) entry(f, e);
             f.insert(f.end(), pa.begin(), pa.end());
             return f;
         }(), 0, kNotPcx, {a}},
        {"an entry cut by the end of the file", Bytes{0xB1, 0x68, 0, 0, 8, 0, 0}, 0, kNotPcx, {}},
        {"0xB1 0x69 is no DCX", Bytes{0xB1, 0x69, 0, 0}, 0, kNotPcx, {}},
    };
    for (const Case& c : cases) {
        Conversion r = convertBytes(c.file);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.messages, c.messages) << c.name;
        // A document that fails before its first page must write nothing, not even a TIFF header,
        // so there is no file for libtiff to open.
        if (c.pages.empty()) {
            EXPECT_TRUE(r.output.empty()) << c.name;
        } else {
            EXPECT_EQ(libtiffPages(r.output), c.pages) << c.name;
        }
    }
}

TEST(Driver, RejectedPagesLeaveEarlierPagesComplete) {
    // With 600 rows the good page has two strips and so strip tables outside its directory
    // entries, which must also survive the failure of the page after it.
    const Bitmap a = textLikeBitmap(256, 600, 3);
    PcxHeader colour;
    colour.planes = 3;
    colour.xMax = 63;
    colour.yMax = 9;
    colour.bytesPerLine = 8;
    PcxHeader empty;
    empty.xMax = 63;
    empty.yMin = 1;
    // The height is yMax - yMin + 1, here 0 - 1 + 1 = 0.
    empty.yMax = 0;  // 0 rows
    empty.bytesPerLine = 8;
    PcxHeader narrow;
    narrow.bitsPerPixel = 2;
    narrow.xMax = 63;
    narrow.yMax = 9;
    narrow.bytesPerLine = 0;
    struct Case {
        const char* name;
        Bytes second;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"colour", pcxHeaderBytes(colour), "Input file is in color.\n"},
        {"0 rows", pcxHeaderBytes(empty), "Input file has an empty page.\n"},
        {"0 bytes a line", pcxHeaderBytes(narrow), "Input file has an empty page.\n"},
        {"not PCX", Bytes(200, 0x55), kNotPcx},
        {"data ends inside a run", [] {
             Bytes p = pcxFromBitmap(noiseBitmap(64, 10, 500, 9));
             // This keeps the 128-byte header and 12 bytes of data. The 0xC4 added next announces
             // a run of 4 whose value never comes. That holds as long as the twelfth byte is not
             // itself a run code, for then 0xC4 would be its value; check this when changing the
             // noise seed or the size.
             p.resize(140);
             p.push_back(0xC4);
             return p;
         }(), "Decoding error at end of file.\n"},
    };
    for (const Case& c : cases) {
        // The good page comes first, so the result 0 below stands for the whole document even
        // though page 0 was converted and stays readable.
        Conversion r = convertBytes(dcxFromPages({pcxFromBitmap(a), c.second}));
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.messages, c.message) << c.name;
        // A page refused by its header leaves nothing of itself; one that
        // fails in its data is unlinked: the file holds page 0 alone.
        const auto directories = parseTiff(r.output);
        ASSERT_EQ(directories.size(), 1u) << c.name;
        EXPECT_EQ(libtiffPages(r.output), std::vector<Bitmap>{a}) << c.name;
    }
    // A single empty page leaves the output empty.
    Conversion single = convertBytes(pcxHeaderBytes(empty));
    EXPECT_EQ(single.result, 0);
    EXPECT_EQ(single.messages, "Input file has an empty page.\n");
    EXPECT_TRUE(single.output.empty());
}

TEST(Driver, AFailureInTheFirstPageLeavesItsDirectoryAsBegun) {
    // Nothing comes before page 0 to unlink it from: the header and the
    // directory stand as the complete page's would, but for its strip tables.
    const Bytes whole = literalPage(16, 2000, 16 * 2000);  // four strips
    // The data fills rows 0 to 999 and ends between codes, which alone would give a page completed
    // in white, as DataEndingEarlyCompletesThePageWhite shows. The run code added below turns the
    // ending into an error.
    Bytes cut = literalPage(16, 2000, 16 * 1000);
    cut.push_back(0xC4);  // a run code with no value, in the second strip
    const Conversion complete = convertBytes(whole);
    const Conversion failed = convertBytes(cut);
    ASSERT_EQ(complete.result, 1);
    EXPECT_EQ(failed.result, 0);
    EXPECT_EQ(failed.messages, "Decoding error at end of file.\n");
    // The 8-byte TIFF header and the 190-byte directory block end at 198, where the tables of a
    // page with several strips begin. The tables differ between the two files, so the comparison
    // stops in front of them.
    const size_t beforeStripTables = 8 + 190;
    // This must be an ASSERT: the iterators below would run past the end of a shorter output.
    ASSERT_GE(failed.output.size(), beforeStripTables);
    EXPECT_EQ(Bytes(failed.output.begin(), failed.output.begin() + beforeStripTables),
              Bytes(complete.output.begin(), complete.output.begin() + beforeStripTables));
}

TEST(Driver, DataEndingEarlyCompletesThePageWhite) {
    // The data ends between two codes after 50 of 100 rows. For a plain PCX file that is no error,
    // so the result is 1 and there is no message.
    const Bytes page = literalPage(16, 100, 16 * 50);
    Conversion c = convertBytes(page);
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(c.messages, "");
    EXPECT_EQ(libtiffPages(c.output).at(0), literalExpected(16, 100, 16 * 50));
}

TEST(Driver, ADcxPageWhoseExtentOutrunsTheFileFails) {
    Bytes file = literalPage(16, 100, 16 * 50);
    // The page starts at 12, right behind two entries. It has the same short data as the test
    // above, but its extent promises bytes up to 1,000,000 while the file ends at 12 + 128 + 800 =
    // 940, so here the missing data is an error.
    const Bytes directory = {0xB1, 0x68, 0xDE, 0x3A, 12, 0, 0, 0, 0x40, 0x42, 0x0F, 0};  // next page at 1,000,000
    file.insert(file.begin(), directory.begin(), directory.end());
    Conversion c = convertBytes(file);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.messages, "Premature end of file.\n");
}

TEST(Driver, EmptyInputIsNoPcx) {
    Conversion c = convertBytes({});
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.messages, kNotPcx);
    EXPECT_TRUE(c.output.empty());
}

TEST(Driver, ResolutionRule) {
    struct Case { int32_t x, y, wantX, wantY; };
    // The cases fix the accepted range at 90 to 400, both ends included. A value outside it takes
    // the other axis's value, as 75 x 150 becomes 150 x 150, and when both are outside, as with
    // 401 x 89, both become 200.
    const Case cases[] = {
        {300, 300, 300, 300}, {400, 90, 400, 90}, {75, 150, 150, 150}, {300, 600, 300, 300},
        {401, 89, 200, 200},  {0, 0, 200, 200},   {-5, 204, 204, 204}, {204, 196, 204, 196},
    };
    for (const Case& c : cases) {
        TiffPageDescription p;
        p.xResolution = c.x;
        p.yResolution = c.y;
        applyResolutionRule(p);
        EXPECT_EQ(p.xResolution, c.wantX) << c.x << "," << c.y;
        EXPECT_EQ(p.yResolution, c.wantY) << c.x << "," << c.y;
    }
    // Every page of a document by itself, written into its rationals.
    const Bitmap b = filledBitmap(64, 2, false);
    Conversion c = convertBytes(dcxFromPages({pcxFromBitmap(b, 75, 150), pcxFromBitmap(b, 300, 600)}));
    ASSERT_EQ(c.result, 1);
    const auto pages = parseTiff(c.output);
    ASSERT_EQ(pages.size(), 2u);
    // The two rationals are the last 16 bytes of the 190-byte directory block, x at 174 and y at
    // 182. The four bytes read here are the numerator.
    EXPECT_EQ(readLE32(c.output, pages[0].offset + 174), 150u);
    EXPECT_EQ(readLE32(c.output, pages[0].offset + 182), 150u);
    EXPECT_EQ(readLE32(c.output, pages[1].offset + 174), 300u);
    EXPECT_EQ(readLE32(c.output, pages[1].offset + 182), 300u);
}

TEST(Driver, PaddingRightOfTheWindowIsWhite) {
    struct Case {
        const char* name;
        int xMin, xMax, bytesPerLine;
        int32_t tiffWidth;
        int32_t firstWhiteColumn;  // from here the padding bits come out white
    };
    // A line of 214 bytes has 1712 columns. A window of 1700 leaves the last 12 as padding,
    // counted from the start of the line whatever xMin is. The window 10 to 5 has a width of -4
    // and the window 0 to 65535 is wider than the line; neither may clear a column.
    const Case cases[] = {
        {"window 1700 in 214 bytes", 0, 1699, 214, 1712, 1700},
        {"window offset by 100", 100, 1799, 214, 1712, 1700},
        {"window as wide as the line", 0, 1711, 214, 1712, 1712},
        {"reversed window clears nothing", 10, 5, 214, 1712, 1712},
        {"window 0 to 65535", 0, 65535, 214, 1712, 1712},
    };
    for (const Case& c : cases) {
        PcxHeader h;
        h.xMin = c.xMin;
        h.xMax = c.xMax;
        h.yMax = 2;
        h.bytesPerLine = c.bytesPerLine;
        Bytes file = pcxHeaderBytes(h);
        for (int row = 0; row < 3; ++row) {
            Bytes line(c.bytesPerLine, 0x00);  // all black, padding included
            pcxEncodeLine(line, file);
        }
        Conversion r = convertBytes(file);
        ASSERT_EQ(r.result, 1) << c.name;
        const auto pages = libtiffPages(r.output);
        ASSERT_EQ(pages.size(), 1u) << c.name;
        // The TIFF is as wide as the stored line, not as the window, so the padding stays in the
        // page as white columns.
        EXPECT_EQ(pages[0].width, c.tiffWidth) << c.name;
        Bitmap want(c.tiffWidth, 3);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < c.firstWhiteColumn; ++x) want.set(x, y);
        EXPECT_EQ(pages[0], want) << c.name;
    }
}

TEST(Driver, DeeperPagesAreThresholdedIntoOneBitPages) {
    // A 4-bit page: values 0..15 across the line, so the left half is black.
    const Bytes file = deepPcxPage(4, 32, 4, 16, [](int) {
        Bytes line;
        // Both pixels of a byte get the value i, from 0x00 to 0xFF in steps of 0x11. Values 0 to 7
        // fill columns 0 to 15 and come out black; 8 and up come out white.
        for (int i = 0; i < 16; ++i) line.push_back(static_cast<uint8_t>(i << 4 | i));
        return line;
    });
    Conversion c = convertBytes(file);
    ASSERT_EQ(c.result, 1);
    const auto pages = parseTiff(c.output);
    // Tag 258 is BitsPerSample: the page is written with 1 bit whatever the depth of its input.
    EXPECT_EQ(pages.at(0).entries.at(258).value, 1u);
    Bitmap want(32, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) want.set(x, y);
    EXPECT_EQ(libtiffPages(c.output).at(0), want);
}

TEST(Driver, WideDeepLinesKeepInkBeforeAWhiteEnd) {
    // 8-bit lines of 1500 values are worked in pieces; ink in the first
    // pieces must survive a white last piece, and ink in the last alone too.
    struct Case {
        const char* name;
        int blackFrom, blackTo;
    };
    const Case cases[] = {{"ink at the start", 0, 300}, {"ink in the middle", 600, 700}, {"ink at the end", 1400, 1500}};
    for (const Case& c : cases) {
        const Bytes file = deepPcxPage(8, 1500, 3, 1500, [&](int) {
            Bytes line(1500, 0xFF);  // white as scanners write it: inverted, no bit set
            for (int x = c.blackFrom; x < c.blackTo; ++x) line[x] = 0x10;
            return line;
        });
        Conversion r = convertBytes(file);
        ASSERT_EQ(r.result, 1) << c.name;
        // The width 1500 is rounded up to whole bytes, 188 * 8 = 1504. The four added columns must
        // be white even when the ink runs to the last value, as in the third case.
        Bitmap want(1504, 3);
        for (int y = 0; y < 3; ++y)
            for (int x = c.blackFrom; x < c.blackTo; ++x) want.set(x, y);
        EXPECT_EQ(libtiffPages(r.output).at(0), want) << c.name;
    }
}

TEST(Driver, EightBitLinesCodedFromTheirChangesMatchThePixelPath) {
    // 8-bit lines go from the decoder to the coder as their changes; the
    // path through pixels and the scanner is the reference, byte for byte.
    enum class Content { Blobs, Noise, BlackTail, Stripes };
    struct Case {
        const char* name;
        int bytesPerLine, xMin, xMax, rows;
        Content content;
        // 1 means run-length coded data, 0 plain bytes.
        int encoding = 1;
        int dataCut = 0;  // data bytes dropped from the end
    };
    const Case cases[] = {
        {"window as wide as the line", 1728, 0, 1727, 40, Content::Blobs},
        {"noise, a width that is no multiple of 8", 371, 0, 370, 30, Content::Noise},
        {"window ends mid-byte inside black", 1419, 0, 1400, 20, Content::BlackTail},
        {"window ends on a byte inside black", 64, 0, 39, 20, Content::BlackTail},
        {"window ends black with an even count of changes", 1419, 0, 1409, 20, Content::Stripes},
        {"window offset, noise past it", 1200, 100, 1099, 20, Content::Noise},
        {"reversed window clears nothing", 100, 10, 5, 20, Content::BlackTail},
        {"uncompressed data", 333, 0, 332, 20, Content::Blobs, 0},
        {"data cut mid-page", 500, 0, 499, 40, Content::Noise, 1, 5000},
        {"data cut in the last line", 1728, 0, 1727, 40, Content::Blobs, 1, 7},
        {"one pixel a line", 1, 0, 0, 30, Content::Noise},
        {"a change at the last pixel of a 5-byte line", 39, 0, 38, 20, Content::BlackTail},
    };
    auto pageOf = [](const Case& c, uint32_t seed) {
        // The standard fixes the sequence of mt19937, so a seed gives the same page on every
        // platform and a failing case can be repeated.
        std::mt19937 rng(seed);
        PcxHeader h;
        h.bitsPerPixel = 8;
        h.encoding = c.encoding;
        h.xMin = c.xMin;
        h.xMax = c.xMax;
        h.yMax = c.rows - 1;
        h.bytesPerLine = c.bytesPerLine;
        Bytes file = pcxHeaderBytes(h);
        for (int row = 0; row < c.rows; ++row) {
            Bytes line(static_cast<size_t>(c.bytesPerLine), 0xE0);  // light grey: white
            switch (c.content) {
            case Content::Blobs:
                // This break leaves the switch, so rows 3, 10, 17 and so on keep the white they
                // were filled with.
                if (row % 7 == 3) break;  // some lines stay white
                for (int k = 0; k < 6; ++k) {
                    const int from = static_cast<int>(rng() % static_cast<uint32_t>(c.bytesPerLine));
                    const int to = std::min(c.bytesPerLine, from + static_cast<int>(rng() % 90));
                    for (int x = from; x < to; ++x) line[x] = static_cast<uint8_t>(rng() % 0x80);
                }
                break;
            case Content::Noise:
                for (uint8_t& v : line) v = static_cast<uint8_t>(rng());
                break;
            case Content::BlackTail:
                // The start moves by one pixel a row over five rows, so the edge falls on
                // different bits of a byte. A line of 64 pixels is black from 34 in row 0 and from
                // 38 in row 4.
                for (int x = c.bytesPerLine - 30 + row % 5; x < c.bytesPerLine; ++x)
                    if (x >= 0) line[x] = 0x20;
                break;
            case Content::Stripes:
                for (int x = 0; x < c.bytesPerLine; ++x)
                    if ((x / 3) % 2 == 1 || x >= 1400) line[x] = 0x7F;
                break;
            }
            if (c.encoding == 0) {
                file.insert(file.end(), line.begin(), line.end());
            } else {
                pcxEncodeLine(line, file);
            }
        }
        // The cut counts bytes as stored, after run-length coding, so it need not fall on a line's
        // end or between two codes.
        file.resize(file.size() - static_cast<size_t>(c.dataCut));
        return file;
    };
    for (const Case& c : cases) {
        const Bytes file = pageOf(c, 7);
        const Conversion changes = convertBytes(file);
        // The false selects the path through pixels. The size limit has to be spelled out to reach
        // that argument; 0xFFFFFFFF is the largest offset a 32-bit TIFF field can hold.
        const Conversion pixels = convertBytes(file, 0xFFFFFFFFLL, false);
        EXPECT_EQ(changes.result, pixels.result) << c.name;
        EXPECT_EQ(changes.messages, pixels.messages) << c.name;
        // Output is compared for the failing cases too, so both paths must leave the same bytes
        // behind when the data is cut.
        EXPECT_EQ(changes.output, pixels.output) << c.name;
        // A cut 8-bit page must fail, unlike the 1-bit page in
        // DataEndingEarlyCompletesThePageWhite, which is completed in white.
        EXPECT_EQ(changes.result, c.dataCut == 0 ? 1 : 0) << c.name;
    }
    // Pages of every kind in one DCX, a 1-bit page between them.
    std::vector<Bytes> pages;
    // The first four cases serve as pages, so they must stay cases without a data cut: one failing
    // page would make the whole document fail. Their widths differ, so state left over from a
    // wider or narrower page would show in the output.
    for (uint32_t i = 0; i < 4; ++i) pages.push_back(pageOf(cases[i], i));
    Bitmap oneBit(64, 8);
    oneBit.set(5, 3);
    pages.insert(pages.begin() + 2, pcxFromBitmap(oneBit));
    const Bytes dcx = dcxFromPages(pages);
    const Conversion changes = convertBytes(dcx);
    ASSERT_EQ(changes.result, 1);
    EXPECT_EQ(changes.output, convertBytes(dcx, 0xFFFFFFFFLL, false).output);
    EXPECT_EQ(libtiffPages(changes.output).size(), 5u);
}

TEST(Driver, UncompressedPcxData) {
    const Bitmap b = noiseBitmap(80, 20, 400, 5);
    PcxHeader h;
    h.encoding = 0;
    h.xMax = 79;
    h.yMax = 19;
    h.bytesPerLine = 10;
    Bytes file = pcxHeaderBytes(h);
    // The rows are complemented because a set bit is black in a Bitmap and white in PCX. The bytes
    // go in uncoded: 0xC5 is eight pixels here, while with encoding 1 it would start a run.
    for (const Bytes& row : b.rows)
        for (uint8_t v : row) file.push_back(static_cast<uint8_t>(~v));
    Conversion c = convertBytes(file);
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(libtiffPages(c.output).at(0), b);
}

TEST(Driver, VeryTallPageEnds) {
    // 65535 rows with a few bytes of data: every row is coded, the rest white.
    PcxHeader h;
    h.xMax = 15;
    h.yMax = 65534;
    h.bytesPerLine = 2;
    Bytes file = pcxHeaderBytes(h);
    // One byte is half of the first line; the page would need 65535 * 2 = 131070.
    file.push_back(0x00);
    Conversion c = convertBytes(file);
    ASSERT_EQ(c.result, 1);
    const auto pages = parseTiff(c.output);
    // 65535 rows are one short of 128 * 512, so the last of the 128 strips has 511 rows. Tag 257
    // below is ImageLength.
    EXPECT_EQ(pages.at(0).stripOffsets.size(), 128u);
    EXPECT_EQ(pages.at(0).entries.at(257).value, 65535u);
}

TEST(Driver, OutputPastTheSizeLimitFailsTheDocument) {
    const Bitmap noisy = noiseBitmap(1728, 600, 500, 11);
    const Bytes small = pcxFromBitmap(filledBitmap(64, 4, false));
    const Bytes big = pcxFromBitmap(noisy);
    struct Case {
        const char* name;
        Bytes file;
        int64_t limit;
        size_t completePages;
    };
    // With the limit 220 the first page fits, as its strip starts at 198 and is a few bytes long.
    // A second directory block of 190 bytes cannot, since 198 + 190 = 388 is already past the
    // limit.
    const std::vector<Case> cases = {
        {"first page too big", big, 50000, 0},
        {"second page too big", dcxFromPages({small, big}), 50000, 1},
        {"directory of the second page past the limit", dcxFromPages({small, small}), 220, 1},
    };
    for (const Case& c : cases) {
        Conversion r = convertBytes(c.file, c.limit);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.messages, "Output file exceeds the TIFF size limit.\n") << c.name;
        // No offset in the file points past the limit; earlier pages stay whole.
        const auto pages = parseTiff(r.output);
        size_t complete = 0;
        for (const TiffPage& p : pages) {
            // The sum is taken in 64 bits, because offset and count as 32-bit values could wrap
            // round and seem to lie below the limit.
            for (size_t s = 0; s < p.stripOffsets.size(); ++s)
                EXPECT_LE(static_cast<int64_t>(p.stripOffsets[s]) + p.stripByteCounts[s], c.limit) << c.name;
            // A page given up midway can remain in the file with its directory as begun, its first
            // byte count still 0. Pages are therefore counted by that value, not by the number of
            // directories.
            if (p.stripByteCounts.at(0) != 0) ++complete;
        }
        EXPECT_EQ(complete, c.completePages) << c.name;
    }
}

}  // namespace
