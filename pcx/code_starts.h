// Where the codes of a run-length coded PCX stretch begin, found for 64 data
// bytes at once: a byte of 0xC0 or more begins a run code unless it is the
// value of the run code before it, which only the parity of an unbroken
// stretch of such bytes tells. Used by the 1-bit fast path so that no code
// waits for the one before it to be told run or literal.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Bit i set where byte i of the 64 at p is 0xC0 or more: eight bytes a step,
// on any machine.
inline uint64_t highBytesPortable(const uint8_t* p) {
    uint64_t mask = 0;
    for (int k = 0; k < 8; ++k) {
        uint64_t w;
        std::memcpy(&w, p + 8 * k, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        // Bit 7 of each byte where its top two bits are set, then those eight
        // bits gathered into one byte by a multiply (no two products collide).
        const uint64_t t = (w & (w << 1) & 0x8080808080808080ull) >> 7;
        mask |= ((t * 0x0102040810204080ull) >> 56) << (8 * k);
    }
    return mask;
}

// The same, sixteen bytes a step where the machine has SSE2 (every x86-64).
inline uint64_t highBytes(const uint8_t* p) {
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i high = _mm_cmpeq_epi8(_mm_and_si128(v, top), top);
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(high))) << (16 * k);
    }
    return mask;
#else
    return highBytesPortable(p);
#endif
}

// Of the high bytes `high` of 64 bytes whose byte 0 begins a code, the ones
// that begin a run code: in each unbroken stretch of high bytes, every other
// byte from the stretch's first (the ones between are the runs' values).
// Adding a stretch's first bit to the mask clears the whole stretch, so the
// stretches that begin on even bytes fall out of one addition.
constexpr uint64_t runCodeStartsOf(uint64_t high) {
    constexpr uint64_t kEven = 0x5555555555555555ull;
    const uint64_t first = high & ~(high << 1);
    const uint64_t evenStretches = high & ~(high + (first & kEven));
    const uint64_t oddStretches = high & ~evenStretches;
    return (evenStretches & kEven) | (oddStretches & ~kEven);
}
