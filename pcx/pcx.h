// PCX page reader: the 128-byte header into a PcxPageHeader, and the run-length
// data into 1-bit lines (set bit = black), deeper pixels thresholded.
#pragma once

#include <cstdint>

#include "io/byte_stream.h"
#include "veldrax.h"

// What a PCX header says about its page, and the sizes that follow from it.
struct PcxPageHeader {
    int32_t version = 0;       // 5 is the one that may carry a 256-colour palette
    int32_t encoding = 1;      // 0: every data byte is a literal; else run-length codes
    int32_t bitsPerPixel = 1;  // 1, 2, 4 or 8
    int32_t xMin = 0;          // the window, bounds included
    int32_t yMin = 0;
    int32_t xMax = 0;
    int32_t yMax = 0;
    int32_t xResolution = 0;   // dots per inch as stated, unchecked
    int32_t yResolution = 0;
    int32_t bytesPerLine = 0;  // of one PCX line (per plane); 0: as many as the decoded line holds
    // From the fields above:
    int32_t width = 0;            // of the window, modulo 65536
    int32_t height = 0;
    int32_t outBytesPerLine = 0;  // of a decoded 1-bit line: a pixel per value, rounded up to bytes
};

// The 256-colour palette block that may end an 8-bit page: the byte 12, then
// 256 RGB triples.
constexpr int64_t kPaletteBlockSize = 769;
constexpr int kPaletteMarker = 12;
constexpr int kPcxPaletteVersion = 5;

constexpr int kPcxManufacturer = 10;

// Reads two bytes, low first, in 16-bit arithmetic (a missing byte counts as -1).
uint16_t readWordLE(ByteStream& in);
void skipBytes(ByteStream& in, int32_t count);

// State of the scan-line decoder, carried from line to line within a page.
struct LineDecoderState {
    uint32_t repeatCount;   // uses of valueByte still to begin
    uint8_t valueByte;      // the value in hand, inverted; 0 during the end-of-data fill
    int32_t encoding;       // header encoding byte: 0 means uncompressed data
    int32_t pcxBytesPerLine;
    uint8_t lineInk;          // 0 when the line last decoded is white throughout (0xFF: not known)
    // Where codes begin in the rest of the data block a line ended in, for
    // the next line (1-bit run-coded lines with slack only).
    uint8_t blockCarry;     // the block's last byte begins a run code
    uint32_t blockSpan;     // bytes of the rest of the block
    uint64_t blockStarts;   // bit i: a code begins i bytes from blockAt
    int64_t blockAt;        // stream position of the rest; -1: nothing kept
    int64_t lineCodeBytes;  // data bytes the line last decoded took
    // More of the file follows the page's data (the next page, a palette), so
    // a run code as its last byte ends the data rather than reading its value there.
    bool dataFollows;
    bool dataEnded;         // the budget ran out: the rest of the page is white fill
    // 8-bit values through a palette: blackOf[v] is 1 where colour v is dark.
    // Off, a value is black below 128.
    bool paletteMapped;
    uint8_t blackOf[256];
};

// The reader's whole working state, owned by the caller.
struct PcxReader {
    LineDecoderState decoder{};
    // Bytes the caller's line buffer holds past the line, which readPcxLine
    // may overwrite. With kLineSlack of them, a 1-bit line is decoded to its
    // end by the fast path, not its last 64 bytes code by code.
    uint32_t lineSlack = 0;
    // 8-bit lines are left as their changes: bit x set where pixel x differs
    // from pixel x - 1 (white before the line), for encodeChanges. Other
    // depths are decoded to pixels as always. Tests turn it off to compare
    // with the pixel path.
    bool greyAsChanges = true;
};
inline constexpr uint32_t kLineSlack = 64;

// Reads the 128-byte header: VELDRAX_OK with `header` filled and the stream
// on the first data byte, or why the file is refused.
[[nodiscard]] veldrax_status readPcxHeader(ByteStream& in, PcxPageHeader& header);

// Clears the decoder for a new page; `header` describes its data (encoding
// and bytes per line). `dataFollows`: the file goes on past the page's data budget.
void resetLineDecoder(PcxReader& reader, const PcxPageHeader& header = PcxPageHeader{}, bool dataFollows = false);

// Reads 8-bit values through the palette block `block` (kPaletteBlockSize
// bytes, marker included): a value is black where its colour is dark,
// 299 R + 587 G + 114 B < 128000. A palette of one colour tells nothing, and
// one that agrees with the plain threshold (a grey ramp) keeps the fast path;
// both leave the threshold. Call after resetLineDecoder.
void usePalette(PcxReader& reader, const uint8_t* block);

// Decodes the next line of `outBytesPerLine` bytes into `line`: a set bit
// is black, and pixel x is bit x % 8 of byte x / 8 (a byte's first pixel in
// its lowest bit, the reverse of a PCX byte), at every depth (8-bit lines
// as their changes instead when reader.greyAsChanges is set). `depth` is the
// header's bits per pixel; `bytesLeft` the page's data budget (negative:
// unlimited). A line takes the values of one PCX line (the header's bytes
// per line, all of the output line when that is 0), so `outBytesPerLine`
// must hold them: PcxPageHeader::outBytesPerLine is rounded up to do so.
// Returns VELDRAX_OK, or why the page's data ends short of the line.
[[nodiscard]] veldrax_status readPcxLine(PcxReader& reader, ByteStream& in, uint8_t* line, int32_t outBytesPerLine,
                                         int32_t depth, int64_t& bytesLeft);
// A line of changes (as readPcxLine leaves 8-bit lines) turned into its
// pixels in place, in the same bit order.
void changesToPixels(uint8_t* line, size_t bytes);
// The bits of every byte reversed in place: between the decoder's bit order
// and TIFF's, which holds a byte's first pixel in its top bit.
void reverseLineBits(uint8_t* line, size_t bytes);
// True when readPcxLine leaves this depth's lines as their changes.
inline bool linesAsChanges(const PcxReader& reader, int32_t depth) { return depth == 8 && reader.greyAsChanges; }
