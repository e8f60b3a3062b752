// TIFF writer: the header, the 14 entries, rationals and strip tables of one
// and more strips, the chain of directories and odd offsets, wide pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "tiff/tiff.h"

namespace {

TiffPageDescription pageOf(int32_t width, int32_t height, int32_t xDpi = 204, int32_t yDpi = 196) {
    TiffPageDescription p;
    p.width = width;
    p.height = height;
    p.xResolution = xDpi;
    p.yResolution = yDpi;
    return p;
}

// Writes pages whose strips are filler bytes of the given lengths.
Bytes writePages(const std::vector<std::pair<TiffPageDescription, std::vector<int32_t>>>& pages) {
    Bytes file;
    ByteStream out;
    openMemoryWriter(out, file);
    TiffWriter writer;
    int32_t index = 0;
    for (const auto& [page, strips] : pages) {
        EXPECT_EQ(beginTiffPage(writer, out, page, index++), VELDRAX_OK);
        for (size_t s = 0; s < strips.size(); ++s) {
            for (int32_t i = 0; i < strips[s]; ++i) writeByte(out, static_cast<uint8_t>(0xA0 + s));
            recordStrip(writer, out, static_cast<int32_t>(s), strips[s]);
        }
        finishTiffPage(writer, out);
    }
    closeStream(out);
    return file;
}

struct Expected {
    uint16_t tag, type;
    uint32_t count, value;
};

TEST(TiffWriter, OneStripPageLayout) {
    const Bytes f = writePages({{pageOf(1728, 400), {37}}});
    ASSERT_EQ(f.size(), 198u + 37);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), (Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}));
    EXPECT_EQ(readLE16(f, 8), 14);
    const Expected entries[14] = {
        {255, 3, 1, 1}, {256, 3, 1, 1728}, {257, 3, 1, 400}, {258, 3, 1, 1}, {259, 3, 1, 4},
        {262, 3, 1, 0}, {273, 4, 1, 198},  {274, 3, 1, 1},   {277, 3, 1, 1}, {278, 4, 1, 512},
        {279, 4, 1, 37}, {282, 5, 1, 182}, {283, 5, 1, 190}, {296, 3, 1, 2},
    };
    for (int i = 0; i < 14; ++i) {
        const size_t at = 10 + 12 * i;
        EXPECT_EQ(readLE16(f, at), entries[i].tag) << i;
        EXPECT_EQ(readLE16(f, at + 2), entries[i].type) << i;
        EXPECT_EQ(readLE32(f, at + 4), entries[i].count) << i;
        EXPECT_EQ(readLE32(f, at + 8), entries[i].value) << i;
    }
    EXPECT_EQ(readLE32(f, 178), 0u);  // no next directory
    EXPECT_EQ(readLE32(f, 182), 204u);
    EXPECT_EQ(readLE32(f, 186), 1u);
    EXPECT_EQ(readLE32(f, 190), 196u);
    EXPECT_EQ(readLE32(f, 194), 1u);
    EXPECT_EQ(f[198], 0xA0);
}

TEST(TiffWriter, StripTablesOfSeveralStrips) {
    struct Case {
        int32_t rows;
        std::vector<int32_t> strips;
    };
    const Case cases[] = {{513, {10, 11}}, {1024, {5, 6}}, {1025, {5, 6, 7}}, {1200, {9, 3, 4}}};
    for (const Case& c : cases) {
        const Bytes f = writePages({{pageOf(64, c.rows), c.strips}});
        const uint32_t n = static_cast<uint32_t>(c.strips.size());
        EXPECT_EQ(readLE32(f, 10 + 12 * 6 + 4), n) << c.rows;
        EXPECT_EQ(readLE32(f, 90), 198u) << c.rows;
        EXPECT_EQ(readLE32(f, 10 + 12 * 10 + 4), n) << c.rows;
        EXPECT_EQ(readLE32(f, 138), 198u + 4 * n) << c.rows;
        uint32_t offset = 198 + 8 * n;
        for (uint32_t s = 0; s < n; ++s) {
            EXPECT_EQ(readLE32(f, 198 + 4 * s), offset) << c.rows << " strip " << s;
            EXPECT_EQ(readLE32(f, 198 + 4 * n + 4 * s), static_cast<uint32_t>(c.strips[s])) << c.rows;
            EXPECT_EQ(f.at(offset), 0xA0 + s);
            offset += static_cast<uint32_t>(c.strips[s]);
        }
        EXPECT_EQ(f.size(), offset);
    }
}

// One writer keeps its strip tables from page to page: a page of fewer
// strips after one of more, then one of more than any before, each with
// its own offsets and counts.
TEST(TiffWriter, StripTablesOfPagesOneAfterAnother) {
    const std::vector<std::vector<int32_t>> strips = {{9, 3, 4}, {6}, {5, 6, 7, 8, 2}};
    const int32_t rows[] = {1200, 10, 2100};
    std::vector<std::pair<TiffPageDescription, std::vector<int32_t>>> pages;
    for (size_t i = 0; i < strips.size(); ++i) pages.push_back({pageOf(64, rows[i]), strips[i]});
    const Bytes f = writePages(pages);
    const std::vector<TiffPage> parsed = parseTiff(f);
    ASSERT_EQ(parsed.size(), strips.size());
    for (size_t i = 0; i < strips.size(); ++i) {
        ASSERT_EQ(parsed[i].stripByteCounts.size(), strips[i].size()) << "page " << i;
        for (size_t s = 0; s < strips[i].size(); ++s) {
            EXPECT_EQ(parsed[i].stripByteCounts[s], static_cast<uint32_t>(strips[i][s])) << "page " << i;
            EXPECT_EQ(f.at(parsed[i].stripOffsets[s]), 0xA0 + s) << "page " << i << " strip " << s;
        }
    }
}

TEST(TiffWriter, ADirectoryAfterAnOddEndStartsOnAWord) {
    const Bytes f = writePages({{pageOf(1728, 100, 300, 300), {41}}, {pageOf(800, 600, 204, 98), {7, 8}}});
    const uint32_t d = 198 + 41 + 1;  // one zero byte after the odd end
    EXPECT_EQ(f.at(d - 1), 0);
    EXPECT_EQ(readLE32(f, 178), d);
    EXPECT_EQ(readLE32(f, 90), 198u);  // the first page keeps its values
    EXPECT_EQ(readLE32(f, 138), 41u);
    EXPECT_EQ(readLE16(f, d), 14);
    EXPECT_EQ(readLE16(f, d + 2 + 12), 256);
    EXPECT_EQ(readLE32(f, d + 10 + 12), 800u);
    EXPECT_EQ(readLE32(f, d + 170), 0u);
    EXPECT_EQ(readLE32(f, d + 10 + 12 * 11), d + 174);
    EXPECT_EQ(readLE32(f, d + 174), 204u);
    EXPECT_EQ(readLE32(f, d + 182), 98u);
    EXPECT_EQ(readLE32(f, d + 82), d + 190);
    EXPECT_EQ(readLE32(f, d + 190), d + 206);
    EXPECT_EQ(readLE32(f, d + 194), d + 206 + 7);
    EXPECT_EQ(readLE32(f, d + 198), 7u);
    EXPECT_EQ(readLE32(f, d + 202), 8u);
    EXPECT_EQ(f.size(), d + 206 + 15);
}

TEST(TiffWriter, NewDocumentStartsAfresh) {
    writePages({{pageOf(64, 10), {3}}, {pageOf(64, 10), {3}}});
    const Bytes f = writePages({{pageOf(64, 10), {5}}});
    EXPECT_EQ(readLE32(f, 4), 8u);
    EXPECT_EQ(readLE32(f, 90), 198u);
    EXPECT_EQ(readLE32(f, 178), 0u);
}

TEST(TiffWriter, PagesWiderThanAShortUseALongWidth) {
    const Bytes wide = writePages({{pageOf(65536, 1), {4}}});
    // Entry 1, ImageWidth: type at offset 24, value at 30.
    EXPECT_EQ(readLE16(wide, 24), 4);
    EXPECT_EQ(readLE32(wide, 30), 65536u);
    const Bytes widestShort = writePages({{pageOf(65528, 1), {4}}});
    EXPECT_EQ(readLE16(widestShort, 24), 3);
    EXPECT_EQ(readLE32(widestShort, 30), 65528u);
}

TEST(TiffWriter, SizeLimitIsReported) {
    Bytes file;
    ByteStream out;
    openMemoryWriter(out, file);
    writeBlock(out, Bytes(100, 0).data(), 100);
    TiffWriter writer;
    writer.sizeLimit = 100;
    EXPECT_EQ(checkTiffSize(writer, out), VELDRAX_OK);
    writeByte(out, 0);
    EXPECT_EQ(checkTiffSize(writer, out), VELDRAX_TOO_LARGE);
    closeStream(out);
}

// The limit is the largest size allowed: a directory block that ends exactly
// at it is written, one that ends a byte past it is not (nor the link to it).
TEST(TiffWriter, ADirectoryBlockPastTheLimitIsNotWritten) {
    struct Case {
        const char* name;
        int64_t limit;
        int32_t pageIndex;
        veldrax_status status;
        size_t bytesAfter;  // of the file after the page's beginTiffPage
    };
    // A page of 1100 rows needs 190 + 24 bytes of block; the first page of
    // the second case ends at 198 + 5, so the block starts at 204.
    const Case cases[] = {
        {"first page, ending at the limit", 8 + 214, 0, VELDRAX_OK, 8 + 214},
        {"first page, a byte past it", 8 + 213, 0, VELDRAX_TOO_LARGE, 0},
        {"second page, ending at the limit", 204 + 214, 1, VELDRAX_OK, 204 + 214},
        {"second page, a byte past it", 204 + 213, 1, VELDRAX_TOO_LARGE, 203},
    };
    for (const Case& c : cases) {
        Bytes file;
        ByteStream out;
        openMemoryWriter(out, file);
        TiffWriter writer;
        writer.sizeLimit = c.limit;
        if (c.pageIndex == 1) {
            ASSERT_EQ(beginTiffPage(writer, out, pageOf(64, 10), 0), VELDRAX_OK);
            writeBlock(out, "stripx", 5);
            recordStrip(writer, out, 0, 5);
            finishTiffPage(writer, out);
        }
        EXPECT_EQ(beginTiffPage(writer, out, pageOf(64, 1100), c.pageIndex), c.status) << c.name;
        closeStream(out);
        EXPECT_EQ(file.size(), c.bytesAfter) << c.name;
        if (c.pageIndex == 1) {
            EXPECT_EQ(readLE32(file, 178), c.status == VELDRAX_OK ? 204u : 0u) << c.name << ": the link";
        }
    }
}

// The same through a whole conversion: an output of exactly the limit is
// converted, and one byte of limit less refuses it.
TEST(TiffWriter, AConversionOfExactlyTheLimitIsAllowed) {
    const Bytes input = dcxFromPages({pcxFromBitmap(textLikeBitmap(1728, 1100, 4)), pcxFromBitmap(noiseBitmap(800, 60, 300, 2))});
    const Conversion whole = convertBytes(input);
    ASSERT_EQ(whole.result, 1);
    const int64_t size = static_cast<int64_t>(whole.output.size());
    const Conversion atLimit = convertBytes(input, size);
    EXPECT_EQ(atLimit.result, 1) << atLimit.messages;
    EXPECT_EQ(atLimit.output, whole.output);
    const Conversion pastLimit = convertBytes(input, size - 1);
    EXPECT_EQ(pastLimit.result, 0);
    EXPECT_EQ(pastLimit.messages, "Output file exceeds the TIFF size limit.\n");
}

}  // namespace
