// Group 4 (ITU-T T.6) encoder: decoded 1-bit lines -> changing elements ->
// pass/vertical/horizontal code words -> bytes of the output stream, one
// strip at a time, each strip from an all-white reference line to EOFB.
#pragma once

#include <array>
#include <cstdint>

#include "io/byte_stream.h"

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

// Appends a code (1 to 24 bits); writes every completed byte but the last.
// Returns the bytes written.
int32_t putCode(const CodeEntry& entry, ByteStream& out);
// Writes the pending bits as one byte padded with 0 bits; returns the bytes written.
int32_t flushCode(ByteStream& out);
const BitPacker& bitPacker();

// Three byte tables that measure a run of 1 bits from a byte's first pixel (bit 7).
struct RunTables {
    uint8_t firstRunCleared[256];  // the byte with its first run of 1 bits cleared
    uint8_t leadingZeros[256];     // 0 bits above the first 1 bit; 8 for 0
    uint8_t firstRunEnd[256];      // position of the last bit of that run (bit 7 = 0); 8 for 0
};
void buildRunTables();
const RunTables& runTables();

// Positions (0..W) at which the runs of a line end, element -1 a 0 in front.
using ChangeList = int32_t*;

struct LineSlot {
    LineSlot* partner;
    int32_t* positions;  // element 0 of the slot's ChangeList
    int32_t* block;      // the heap block, one element in front of `positions`
};

// `compression` is the page's code; 4 (T.6) is the only one there is, and the
// coder always codes T.6.
//
// Starts a strip: empties the packer, takes the two lists, white reference.
// On allocation failure prints "Insufficient memory to do conversion.\n";
// encodeLine and endStrip then return -1.
void beginStrip(int32_t outBytesPerLine, int32_t compression);
// Codes one line; returns the bytes written, negative after a failed beginStrip.
int32_t encodeLine(ByteStream& out, const uint8_t* line, int32_t outBytesPerLine, int32_t compression);
// Adds a run to the coding line's list; always 0.
int32_t appendChange(int32_t run);
// Codes the coding list against the reference list, then swaps their roles.
int32_t codeLine2D(ByteStream& out, int32_t outBytesPerLine);
// Horizontal-mode run length code for colour 0 (white) or 1 (black).
int32_t putRunCode(int colour, int32_t run, ByteStream& out);
// EOFB, final byte, lists released. Returns the bytes written (4), or -1
// after a failed beginStrip.
int32_t endStrip(ByteStream& out, int32_t compression);
// Releases the strip's lists without writing anything: a page abandoned mid-strip.
void releaseStrip();

// Test access to the coding state: the list of the line last coded (now the
// reference line) and the number of its elements up to and including the
// first W.
const int32_t* referenceList();

// Code tables of ITU-T T.6 and T.4.
enum ModeIndex { kModePass = 0, kModeHorizontal = 1, kModeV0 = 5 };
extern const CodeEntry ModeCodes[9];  // P, H, VL3, VL2, VL1, V0, VR1, VR2, VR3
extern const CodeEntry EofbCode;
using MakeupTable = std::array<std::array<CodeEntry, 41>, 2>;       // [colour][run / 64]
using TerminatingTable = std::array<std::array<CodeEntry, 64>, 2>;  // [colour][run]
extern const MakeupTable MakeupCodes;
extern const TerminatingTable TerminatingCodes;
