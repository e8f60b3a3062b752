// Test helpers: bitmaps, PCX/DCX builders, memory conversions, a reader of
// TIFF directories, and running commands (the binary, libtiff's tools).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A 1-bit image, rows of packed bytes, leftmost pixel in bit 7, 1 = black.
struct Bitmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<Bytes> rows;

    Bitmap() = default;
    Bitmap(int32_t w, int32_t h) : width(w), height(h), rows(h, Bytes((w + 7) / 8, 0)) {}
    int32_t rowBytes() const { return (width + 7) / 8; }
    bool black(int32_t x, int32_t y) const { return rows[y][x / 8] & (0x80 >> (x % 8)); }
    void set(int32_t x, int32_t y, bool isBlack = true) {
        uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
        if (isBlack) rows[y][x / 8] |= bit; else rows[y][x / 8] &= static_cast<uint8_t>(~bit);
    }
    bool operator==(const Bitmap&) const = default;
};

// Deterministic contents used across the suites.
Bitmap noiseBitmap(int32_t w, int32_t h, unsigned blackPerMille, uint32_t seed);
Bitmap textLikeBitmap(int32_t w, int32_t h, uint32_t seed);
Bitmap filledBitmap(int32_t w, int32_t h, bool black);
// The bitmap widened to a multiple of 8 pixels with white columns.
Bitmap padToBytes(const Bitmap& b);
// The bits of every byte reversed: between the tests' bytes, written as a
// PCX or a TIFF byte is (first pixel in the top bit), and the converter's
// decoded lines (first pixel in the lowest bit).
Bytes reversedBits(const Bytes& bytes);

struct PcxHeader {
    int manufacturer = 10;
    int version = 5;
    int encoding = 1;
    int bitsPerPixel = 1;
    int xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    int xDpi = 200, yDpi = 200;
    int planes = 1;
    int bytesPerLine = 0;
};
Bytes pcxHeaderBytes(const PcxHeader& h);
// PCX run-length coding of one line's bytes (runs do not cross lines).
void pcxEncodeLine(const Bytes& line, Bytes& out);
// A 1-bit PCX of the bitmap: PCX bit 1 = white, lines padded to an even byte
// count with 0 bits as real writers do. Wider than 65536 pixels the window
// cannot tell the width, so such bitmaps should be a multiple of 16 wide.
Bytes pcxFromBitmap(const Bitmap& b, int xDpi = 204, int yDpi = 196);
// A one-plane PCX of `depth` bits per pixel, `width` x `height`, whose line
// `row` holds the `bytesPerLine` bytes that lineOf(row) gives.
Bytes deepPcxPage(int depth, int width, int height, int bytesPerLine, const std::function<Bytes(int row)>& lineOf);
// A DCX of the given PCX pages.
Bytes dcxFromPages(const std::vector<Bytes>& pages);

struct Conversion {
    int result = -1;
    Bytes output;
    std::string messages;
};
// convertDocument over memory streams; `messages` is what the command line
// would print for the outcome. `greyAsChanges` false takes 8-bit lines
// through their pixels, the reference for the path that codes their changes.
Conversion convertBytes(const Bytes& input, int64_t tiffSizeLimit = 0xFFFFFFFFLL, bool greyAsChanges = true);

struct TiffEntry {
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0;  // the value field as it stands in the file
};
struct TiffPage {
    uint32_t offset = 0;  // of the directory
    std::map<uint16_t, TiffEntry> entries;
    std::vector<uint16_t> tagOrder;
    std::vector<uint32_t> stripOffsets;
    std::vector<uint32_t> stripByteCounts;
    uint32_t next = 0;
};
uint32_t readLE32(const Bytes& b, size_t at);
uint16_t readLE16(const Bytes& b, size_t at);
// Follows the directory chain of a little-endian TIFF.
std::vector<TiffPage> parseTiff(const Bytes& file);
Bytes stripData(const Bytes& file, const TiffPage& page, size_t strip);
// Uncompressed 1-bit TIFF pages (min-is-white) read back from a TIFF file.
std::vector<Bitmap> uncompressedPages(const Bytes& file);
// A 1-bit uncompressed TIFF, min-is-white, 512 rows per strip.
Bytes uncompressedTiff(const Bitmap& b);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);

struct CommandResult {
    int status = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
};
CommandResult runCommand(const std::string& command);
std::string shellQuote(const std::string& s);

// A fresh directory under the system's temporary folder, removed at the end.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Every page of a TIFF file decoded by libtiff (tiffcp -c none).
std::vector<Bitmap> decodeWithLibtiff(const std::string& tiffPath, std::string* diagnostics = nullptr);
