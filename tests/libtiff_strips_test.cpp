// Exactness against libtiff's own Group 4 encoder: T.6 coding is
// deterministic, so every strip must be byte-identical to what
// `tiffcp -c g4 -r 512` writes for the same rows, and decode back exactly.
#include <gtest/gtest.h>

#include <random>

#include "test_support.h"

namespace {

// The TIFF page a PCX of `b` becomes: as wide as the PCX line, padding white.
Bitmap asConverted(const Bitmap& b) {
    // PCX lines hold an even number of bytes, so an odd row grows by one: 40 pixels are 5 bytes,
    // which become 6, and the page is 48 pixels wide.
    const int32_t bytesPerLine = (b.rowBytes() + 1) / 2 * 2;
    Bitmap e(8 * bytesPerLine, b.height);
    // Only the original bytes are copied; the extra byte of a padded row keeps the value a new
    // Bitmap gives it, which has to be white.
    for (int32_t y = 0; y < b.height; ++y) std::copy(b.rows[y].begin(), b.rows[y].end(), e.rows[y].begin());
    return e;
}

// Vertical stripes are three white columns, then three black; horizontal ones are two white rows,
// then two black.
Bitmap stripes(int32_t w, int32_t h, bool vertical) {
    Bitmap b(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (vertical ? (x / 3) % 2 : (y / 2) % 2) b.set(x, y);
    return b;
}

// Runs are one pixel long and each row is the inverse of the one above, so no edge stays between
// equal colours from row to row.
Bitmap checkerboard(int32_t w, int32_t h) {
    Bitmap b(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if ((x + y) % 2) b.set(x, y);
    return b;
}

// Runs of random length up to `longest`, so makeup and 2560 codes repeat.
Bitmap longRuns(int32_t w, int32_t h, int32_t longest, uint32_t seed) {
    Bitmap b(w, h);
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < h; ++y) {
        bool black = rng() % 2;
        for (int32_t x = 0; x < w;) {
            // A run is 1 to `longest` pixels; the inner loop cuts the last one at the right
            // border.
            int32_t run = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(longest));
            for (int32_t k = 0; k < run && x < w; ++k, ++x)
                if (black) b.set(x, y);
            black = !black;
        }
    }
    return b;
}

// Small vertical shifts of edges from row to row: every vertical mode.
Bitmap driftingEdges(int32_t w, int32_t h, uint32_t seed) {
    Bitmap b(w, h);
    std::mt19937 rng(seed);
    std::vector<int32_t> edges;
    for (int32_t x = 5; x < w - 5; x += 6 + static_cast<int32_t>(rng() % 20)) edges.push_back(x);
    for (int32_t y = 0; y < h; ++y) {
        // The reference keeps the shift, so edges wander further with each row. Shifts are -4 to
        // 4: T.6 vertical mode reaches 3 pixels, so the largest ones need other modes.
        for (int32_t& e : edges) e = std::clamp<int32_t>(e + static_cast<int32_t>(rng() % 9) - 4, 0, w - 1);
        // Drifting edges can cross, and the scan below needs them in ascending order. Sorting a
        // copy lets each edge keep its own path.
        std::vector<int32_t> sorted = edges;
        std::sort(sorted.begin(), sorted.end());
        bool black = false;
        size_t next = 0;
        for (int32_t x = 0; x < w; ++x) {
            // Edges that meet in one column must all be consumed there, and two of them cancel
            // out. With a plain `if`, the second would stay behind x and block every later edge of
            // the row.
            while (next < sorted.size() && sorted[next] == x) {
                black = !black;
                ++next;
            }
            if (black) b.set(x, y);
        }
    }
    return b;
}

// The name only identifies the bitmap in failure messages.
struct Case {
    std::string name;
    Bitmap bitmap;
};

std::vector<Case> corpus() {
    std::vector<Case> cases;
    for (unsigned density : {5u, 100u, 300u, 500u, 700u, 950u})
        cases.push_back({"noise " + std::to_string(density), noiseBitmap(1728, 600, density, density)});
    cases.push_back({"text 1728x1100", textLikeBitmap(1728, 1100, 7)});
    cases.push_back({"text 2550x700", textLikeBitmap(2550, 700, 8)});
    // 520 rows cross the strip limit of 512, giving a full strip and one of 8 rows.
    cases.push_back({"all black", filledBitmap(1728, 520, true)});
    cases.push_back({"all white", filledBitmap(1728, 1, false)});
    cases.push_back({"checkerboard", checkerboard(1728, 64)});
    cases.push_back({"vertical stripes", stripes(1728, 40, true)});
    cases.push_back({"horizontal stripes", stripes(1728, 40, false)});
    // 513 rows leave a last strip of a single row.
    cases.push_back({"drifting edges", driftingEdges(1728, 513, 3)});
    // Widths such as 8, 24 and 2568 have an odd number of bytes per row and so take the padding
    // path of asConverted.
    for (int32_t w : {8, 16, 24, 40, 1700, 2560, 2568, 2624, 2688, 5104})
        cases.push_back({"noise width " + std::to_string(w), noiseBitmap(w, 30, 200, static_cast<uint32_t>(w))});
    cases.push_back({"long runs 12000 wide", longRuns(12000, 40, 6000, 1)});
    // 70000 columns do not fit in 16 bits, though the 8750 bytes of a line do.
    cases.push_back({"long runs 70000 wide", longRuns(70000, 6, 9000, 2)});
    cases.push_back({"short runs", longRuns(3000, 100, 4, 3)});
    return cases;
}

TEST(LibtiffExactness, StripsAreByteIdenticalToLibtiffsEncoder) {
    TempDir dir;
    for (const Case& c : corpus()) {
        SCOPED_TRACE(c.name);
        const Bitmap expected = asConverted(c.bitmap);
        Conversion ours = convertBytes(pcxFromBitmap(c.bitmap));
        ASSERT_EQ(ours.result, 1) << ours.messages;
        writeFile(dir.file("ours.tif"), ours.output);
        // The reference encoder gets the padded page; with the unpadded width its rows, and so its
        // codes, would differ from ours.
        writeFile(dir.file("plain.tif"), uncompressedTiff(expected));
        CommandResult r = runCommand("tiffcp -c g4 -r 512 " + shellQuote(dir.file("plain.tif")) + " " +
                                     shellQuote(dir.file("ref.tif")));
        ASSERT_EQ(r.status, 0) << r.errors;
        const Bytes ref = readFile(dir.file("ref.tif"));
        const auto refPages = parseTiff(ref);
        const auto ourPages = parseTiff(ours.output);
        ASSERT_EQ(refPages.size(), 1u);
        ASSERT_EQ(ourPages.size(), 1u);
        // The counts must agree before the loop uses one index for both files.
        ASSERT_EQ(ourPages[0].stripOffsets.size(), refPages[0].stripOffsets.size());
        for (size_t s = 0; s < refPages[0].stripOffsets.size(); ++s)
            EXPECT_EQ(stripData(ours.output, ourPages[0], s), stripData(ref, refPages[0], s)) << "strip " << s;

        std::string diagnostics;
        // A second check that does not depend on tiffcp: libtiff must read our file without a
        // single diagnostic and return the same pixels.
        const auto decoded = decodeWithLibtiff(dir.file("ours.tif"), &diagnostics);
        ASSERT_EQ(decoded.size(), 1u) << diagnostics;
        EXPECT_EQ(diagnostics, "");
        EXPECT_TRUE(decoded[0] == expected);
    }
}

}  // namespace
