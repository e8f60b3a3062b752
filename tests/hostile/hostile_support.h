// Helpers of the hostile suites: the converter's messages, PCX pages that
// know where their lines and run codes lie, libtiff decoding in batches, the
// exact strip of white rows, and the structural check of a TIFF file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

inline const std::string kNotPcx = "Input file is not in PCX or DCX format.\n";
inline const std::string kColor = "Input file is in color.\n";
inline const std::string kEmptyPage = "Input file has an empty page.\n";
inline const std::string kPremature = "Premature end of file.\n";
inline const std::string kDecodingError = "Decoding error at end of file.\n";
inline const std::string kSizeLimit = "Output file exceeds the TIFF size limit.\n";
inline const std::string kWriteError = "Error writing output file.\n";
inline const std::string kDone = "Conversion done.\n";
inline const std::string kFailed = "Conversion failed!\n";

// The bitmap as the converter writes it: 8 x bytesPerLine wide, white beyond
// the bitmap's own width.
Bitmap expectedOf(const Bitmap& b, int32_t bytesPerLine);

// A 1-bit PCX of a bitmap (the bytes of pcxFromBitmap) with the position of
// every line and every run code in its data (offsets from the data's start).
struct EncodedPage {
    Bitmap bitmap;
    int32_t bytesPerLine = 0;
    Bytes file;
    std::vector<size_t> lineStart, lineEnd;
    std::vector<bool> runCodes;

    explicit EncodedPage(const Bitmap& b);
    bool isRunCode(size_t dataOffset) const { return dataOffset < runCodes.size() && runCodes[dataOffset]; }
    Bitmap expected() const { return expectedOf(bitmap, bytesPerLine); }
};

// convertBytes with the output written through a window of `window` bytes,
// allocated to size, instead of the stream's own: spills into the stream at
// every few bytes, and a write past the window is caught by the sanitizers.
Conversion convertThroughWindow(const Bytes& input, size_t window);

// All-white rows against a white reference: one V0 bit per row, EOFB, padding.
Bytes whiteStrip(uint32_t rows);

// Empty when the TIFF is sound (see fuzz/tiff_check.h), else the problem.
std::string tiffStructureProblems(const Bytes& tiff);
#define EXPECT_SOUND_TIFF(bytes) EXPECT_EQ(tiffStructureProblems(bytes), "")

// Many TIFF files decoded by libtiff with one shell: add, then run, which
// calls each file's check with its decoded pages.
class LibtiffBatch {
public:
    using Check = std::function<void(const std::vector<Bitmap>&)>;
    void add(const Bytes& tiff, Check check, std::string label);
    size_t run();  // returns the number of files decoded

private:
    TempDir dir_;
    struct Item {
        std::string label;
        Check check;
    };
    std::vector<Item> items_;
};
