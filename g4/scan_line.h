// The line scanner: a decoded 1-bit line -> its changing elements, which
// codeLine2D then codes. Two forms: change by change, and a nibble at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "g4/g4.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scanning {

inline uint64_t loadWord(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight line bytes, as loaded, arranged so that pixel x of them is bit x: a
// line holds its first pixel in the lowest bit of its first byte, so only a
// big-endian machine has anything to do.
inline uint64_t pixelsInLineOrder(uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The set bits of each nibble as up to four positions, unused ones 0, and
// how many there are: a word of many changes is written four positions a
// step, 16 steps in all, with no chain from one change to the next.
struct NibbleChanges {
    alignas(16) int32_t at[16][4];
    uint8_t count[16];
};
constexpr NibbleChanges kNibbleChanges = [] {
    NibbleChanges t{};
    for (int n = 0; n < 16; ++n) {
        int k = 0;
        for (int bit = 0; bit < 4; ++bit) {
            if (n >> bit & 1) t.at[n][k++] = bit;
        }
        t.count[n] = static_cast<uint8_t>(k);
    }
    return t;
}();

// Writes the positions (base + bit) of the set bits of `marks` and returns
// the list's new end; may write three positions past it, which the lists
// have room for. Four positions a nibble, on any machine.
inline int32_t* putDenseMarksPortable(int32_t* cursor, uint64_t marks, int32_t base) {
    for (int i = 0; i < 16; ++i) {
        const unsigned n = static_cast<unsigned>(marks >> (4 * i)) & 15u;
        for (int k = 0; k < 4; ++k) cursor[k] = base + 4 * i + kNibbleChanges.at[n][k];
        cursor += kNibbleChanges.count[n];
    }
    return cursor;
}

// The same, each nibble's four positions one SSE2 add and store.
inline int32_t* putDenseMarks(int32_t* cursor, uint64_t marks, int32_t base) {
#if defined(__SSE2__)
    __m128i at = _mm_set1_epi32(base);
    const __m128i four = _mm_set1_epi32(4);
    for (int i = 0; i < 16; ++i) {
        const unsigned n = static_cast<unsigned>(marks >> (4 * i)) & 15u;
        const __m128i offsets = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbleChanges.at[n]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cursor), _mm_add_epi32(offsets, at));
        cursor += kNibbleChanges.count[n];
        at = _mm_add_epi32(at, four);
    }
    return cursor;
#else
    return putDenseMarksPortable(cursor, marks, base);
#endif
}

// Lists the changing elements of a line and codes it. kDense writes every
// word that has a change through the nibble table, the other the changes
// one at a time. With kChanges the line already holds its changes (bit x
// set where pixel x differs from the one before), and they are only listed.
template <bool kDense, bool kChanges = false>
int32_t scanLine(G4Encoder& encoder, ByteStream& out, const uint8_t* line, int32_t outBytesPerLine) {
    // A changing element is a pixel whose colour differs from the one before it
    // (white before the line). With the pixels of a word in line order from
    // bit 0, XOR-ing it with itself shifted by one pixel marks each of them
    // with a 1 bit; counting trailing zeros finds them in order.
    int32_t* cursor = encoder.appendCursor;
    const uint8_t* p = line;
    const uint8_t* const wordsEnd = line + (static_cast<size_t>(outBytesPerLine) & ~size_t{7});
    uint64_t previous = 0;  // last pixel of the previous word
    int32_t base = 0;
    while (p < wordsEnd) {
        if (kChanges || previous == 0) {
            // White stretches (margins, blank lines) four words at a time.
            while (wordsEnd - p >= 32 && (loadWord(p) | loadWord(p + 8) | loadWord(p + 16) | loadWord(p + 24)) == 0) {
                p += 32;
                base += 256;
            }
            // Then the rest of the stretch a word at a time.
            while (p < wordsEnd && loadWord(p) == 0) {
                p += 8;
                base += 64;
            }
            if (p == wordsEnd) break;
        }
        const uint64_t word = pixelsInLineOrder(loadWord(p));
        uint64_t marks = word;
        if constexpr (!kChanges) {
            marks ^= (word << 1) | previous;
            previous = word >> 63;
        }
        if constexpr (kDense) {
            cursor = putDenseMarks(cursor, marks, base);
        } else {
            while (marks) {
                *cursor++ = base + std::countr_zero(marks);
                marks &= marks - 1;
            }
        }
        p += 8;
        base += 64;
    }
    if (const size_t left = static_cast<size_t>(outBytesPerLine) & 7) {
        // The last partial word is padded with its own last pixel: no change there.
        uint64_t bytes = 0;
        std::memcpy(&bytes, p, left);
        uint64_t word = pixelsInLineOrder(bytes);
        const int bits = static_cast<int>(8 * left);
        if (!kChanges && ((word >> (bits - 1)) & 1)) word |= ~0ull << bits;
        uint64_t marks = kChanges ? word : word ^ ((word << 1) | previous);
        while (marks) {
            *cursor++ = base + std::countr_zero(marks);
            marks &= marks - 1;
        }
    }
    *cursor++ = outBytesPerLine * 8;
    encoder.appendCursor = cursor;
    return codeLine2D(encoder, out, outBytesPerLine);
}

// A line under a line of many changes (noise, dithering, halftones): kept
// apart, so that the common scanner's code stays as it was.
int32_t scanDenseLine(G4Encoder& encoder, ByteStream& out, const uint8_t* line, int32_t outBytesPerLine);
int32_t scanDenseChanges(G4Encoder& encoder, ByteStream& out, const uint8_t* changes, int32_t outBytesPerLine);

}  // namespace scanning
