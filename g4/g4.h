// Group 4 (ITU-T T.6) encoder: decoded 1-bit lines -> changing elements ->
// pass/vertical/horizontal code words -> bytes of the output stream, one
// strip at a time, each strip from an all-white reference line to EOFB.
#pragma once

#include <array>
#include <cstdint>

#include "io/buffer.h"
#include "io/byte_stream.h"
#include "veldrax.h"

// A code word, right-aligned: its last bit is bit 0.
struct CodeEntry {
    uint32_t code;
    uint32_t length;
};

// Code words waiting to be written, newest bit in bit 0 of `accumulator`.
struct BitPacker {
    uint32_t accumulator;
    int32_t pending;  // 1 to 8 between calls; 0 only after a reset or a flush
};

// A line's changing elements: the positions (0..W) at which its runs end,
// element -1 a 0 in front.
struct LineSlot {
    LineSlot* partner;
    int32_t* positions;  // element 0 of the slot's list, in the coder's storage
};

// The coder's whole working state, owned by the caller. A strip holds two
// lists of changing elements that swap roles after every line. The slots
// point at each other and into the coder's storage, so it is neither copied
// nor moved.
struct G4Encoder {
    G4Encoder() = default;
    G4Encoder(const G4Encoder&) = delete;
    G4Encoder& operator=(const G4Encoder&) = delete;

    BitPacker packer{};
    LineSlot slots[2]{};
    LineSlot* codingSlot = nullptr;  // null outside a strip
    LineSlot* referenceSlot = nullptr;
    int32_t* appendCursor = nullptr;  // next free element of the coding list
    int32_t referenceChanges = 0;     // changing elements of the reference line
    bool referenceWhite = false;      // the reference line has no black pixel
    // Both lists, taken by the first strip and kept for the strips after it
    // (grown for a wider page) until releaseStripLists.
    GrowingBuffer<int32_t> lists;
};

// Appends a code (1 to 24 bits); writes every completed byte but the last.
// Returns the bytes written.
inline int32_t putBits(BitPacker& bp, const CodeEntry& entry, ByteStream& out) {
    bp.accumulator = (bp.accumulator << entry.length) | entry.code;
    bp.pending += static_cast<int32_t>(entry.length);
    int32_t count = 0;
    while (bp.pending > 8) {
        bp.pending -= 8;
        writeByte(out, static_cast<uint8_t>(bp.accumulator >> bp.pending));
        ++count;
    }
    return count;
}
// Writes the pending bits as one byte padded with 0 bits; returns the bytes written.
int32_t flushCode(G4Encoder& encoder, ByteStream& out);

// Starts a strip: empties the packer, sets up the two lists (taking room for
// them when the lines are wider than any before), white reference. When the
// room cannot be taken it returns VELDRAX_NO_MEMORY, and encodeLine and
// endStrip return -1.
[[nodiscard]] veldrax_status beginStrip(G4Encoder& encoder, int32_t outBytesPerLine);
// Codes one line, pixel x in bit x % 8 of byte x / 8 (as readPcxLine gives
// it); returns the bytes written, negative after a failed beginStrip.
int32_t encodeLine(G4Encoder& encoder, ByteStream& out, const uint8_t* line, int32_t outBytesPerLine);
// Codes a line given as its changes, bit x of `changes` set where pixel x
// differs from pixel x - 1 (white before the line): the same code as
// encodeLine gives for the line's pixels.
int32_t encodeChanges(G4Encoder& encoder, ByteStream& out, const uint8_t* changes, int32_t outBytesPerLine);
// Codes a line known to be white throughout, as encodeLine would, without
// looking at it. Under a white line (margins, blank pages) it is one V0 code,
// coded here inline; otherwise codeWhiteLine codes it.
int32_t codeWhiteLine(G4Encoder& encoder, ByteStream& out, int32_t outBytesPerLine);
inline int32_t encodeWhiteLine(G4Encoder& encoder, ByteStream& out, int32_t outBytesPerLine) {
    if (!encoder.codingSlot) return -1;
    if (outBytesPerLine <= 0) return 0;
    if (!encoder.referenceWhite) return codeWhiteLine(encoder, out, outBytesPerLine);
    // V0 is the single bit 1; the lists keep their roles, the reference being white.
    BitPacker& bp = encoder.packer;
    bp.accumulator = bp.accumulator << 1 | 1;
    if (++bp.pending <= 8) return 0;
    bp.pending -= 8;
    writeByte(out, static_cast<uint8_t>(bp.accumulator >> bp.pending));
    return 1;
}
// Codes the coding list (filled up to appendCursor) against the reference
// list, then swaps their roles.
int32_t codeLine2D(G4Encoder& encoder, ByteStream& out, int32_t outBytesPerLine);
// EOFB and the final byte; the strip is over. Returns the bytes written (4),
// or -1 outside a strip (after a failed beginStrip).
int32_t endStrip(G4Encoder& encoder, ByteStream& out);
// Ends the strip without writing anything: a page abandoned mid-strip.
void releaseStrip(G4Encoder& encoder);
// Frees the lists' storage (the document is over); the next strip takes it again.
void releaseStripLists(G4Encoder& encoder);

// Code tables of ITU-T T.6 and T.4.
enum ModeIndex { kModePass = 0, kModeHorizontal = 1, kModeV0 = 5 };
extern const CodeEntry ModeCodes[9];  // P, H, VL3, VL2, VL1, V0, VR1, VR2, VR3
extern const CodeEntry EofbCode;
using MakeupTable = std::array<std::array<CodeEntry, 41>, 2>;       // [colour][run / 64]
using TerminatingTable = std::array<std::array<CodeEntry, 64>, 2>;  // [colour][run]
extern const MakeupTable MakeupCodes;
extern const TerminatingTable TerminatingCodes;
