// PCX header reader and scan-line decoder. PCX values are inverted on the way
// (PCX 1 = white, decoded 1 = black), deeper pixels reduced by a threshold at
// half their range, and a line's bytes hold their first pixel in the lowest
// bit. The image data is one continuous pixel stream: a run that outlasts a
// line goes on at the start of the next one.
#include "pcx/pcx.h"

#include <array>
#include <bit>
#include <cstring>

#include "pcx/code_starts.h"

namespace {

// Output bits of one inverted value byte at depths 2 and 4: the pixels
// above half the range, first pixel in the highest of the 8/depth bits.
struct DepthTable {
    uint8_t bits[256];
};
using DepthTables = std::array<DepthTable, 2>;  // depth 2 at [0], 4 at [1]

constexpr int depthSlot(int32_t depth) { return depth == 2 ? 0 : 1; }

constexpr DepthTables makeDepthTables() {
    DepthTables tables{};
    const int depths[] = {2, 4};
    for (int depth : depths) {
        DepthTable& table = tables[depthSlot(depth)];
        const unsigned mask = (1u << depth) - 1;
        const unsigned threshold = mask >> 1;
        const int pixels = 8 / depth;
        for (unsigned v = 0; v < 256; ++v) {
            unsigned out = 0;
            for (int k = 0; k < pixels; ++k) {
                unsigned pixel = (v >> (8 - (k + 1) * depth)) & mask;
                out = (out << 1) | (pixel > threshold ? 1u : 0u);
            }
            table.bits[v] = static_cast<uint8_t>(out);
        }
    }
    return tables;
}

constexpr DepthTables kDepthTables = makeDepthTables();

// Kept out of line: once per 64 data bytes, and its vector registers stay
// out of the line loop's.
[[gnu::noinline]] uint64_t runCodeStarts(const uint8_t* p) { return runCodeStartsOf(highBytes(p)); }

// A 1-bit line holds pixel x in bit x % 8 of byte x / 8, the first pixel of
// a byte in its lowest bit: the order in which the scanner reads the line as
// words. A PCX byte has its first pixel in the top bit, so the decoder stores
// each value inverted and with its bits reversed, a table load either way.
constexpr uint8_t reverseBits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r << 1 | ((b >> i) & 1));
    return r;
}
struct ByteTable {
    uint8_t of[256];
};
constexpr ByteTable makeLineBytes() {
    ByteTable t{};
    for (unsigned v = 0; v < 256; ++v) t.of[v] = reverseBits(static_cast<uint8_t>(~v));
    return t;
}
constexpr ByteTable kLineByte = makeLineBytes();  // a data byte as the line stores it
constexpr ByteTable makeReversed() {
    ByteTable t{};
    for (unsigned v = 0; v < 256; ++v) t.of[v] = reverseBits(static_cast<uint8_t>(v));
    return t;
}
constexpr ByteTable kReversed = makeReversed();

// How many values each first byte of a code yields: its count for a run
// code, 1 for a literal.
constexpr ByteTable makeCodeCounts() {
    ByteTable t{};
    for (unsigned c = 0; c < 256; ++c) t.of[c] = static_cast<uint8_t>(c >= 0xC0 ? (c & 0x3F) : 1);
    return t;
}
constexpr ByteTable kCodeCounts = makeCodeCounts();

// Sixteen copies of each data byte as the line stores it: one load, not a
// multiply and a broadcast, before a code's stores.
struct alignas(16) FillPattern {
    uint8_t bytes[16];
};
constexpr std::array<FillPattern, 256> makeFillPatterns() {
    std::array<FillPattern, 256> t{};
    for (unsigned v = 0; v < 256; ++v)
        for (uint8_t& b : t[v].bytes) b = kLineByte.of[v];
    return t;
}
constexpr std::array<FillPattern, 256> kFillPatterns = makeFillPatterns();

// The bits of each of the eight bytes of a word reversed, the bytes in place.
inline uint64_t reverseBitsOfBytes(uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
    return v;
}

}  // namespace

// Deep lines are thresholded with the first pixel in the top bit; this puts
// them in line order.
void reverseLineBits(uint8_t* line, size_t bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t v;
        std::memcpy(&v, line + i, 8);
        v = reverseBitsOfBytes(v);
        std::memcpy(line + i, &v, 8);
    }
    for (; i < bytes; ++i) line[i] = kReversed.of[line[i]];
}

namespace {

// Runs are at most 63 bytes: a few overlapping stores beat a call to memset.
inline void fillBytes(uint8_t* out, uint8_t value, size_t n) {
    const uint64_t pattern = 0x0101010101010101ull * value;
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(out + i, &pattern, 8);
        std::memcpy(out + n - 8, &pattern, 8);
    } else if (n >= 4) {
        std::memcpy(out, &pattern, 4);
        std::memcpy(out + n - 4, &pattern, 4);
    } else if (n >= 2) {
        std::memcpy(out, &pattern, 2);
        std::memcpy(out + n - 2, &pattern, 2);
    } else if (n == 1) {
        *out = value;
    }
}

// Takes the next code of the data into the decoder: a run code (0xC0 to 0xFF,
// then the value byte) or a literal. When the budget is used up, the rest of
// the page is a fill of `fillUses` white values. Returns 0 with the reason in
// `status`.
inline int takeNextCode(ByteStream& in, LineDecoderState& st, int64_t& budget, uint32_t fillUses,
                        veldrax_status& status) {
    if (budget == 0) {
        st.valueByte = 0;
        st.repeatCount = fillUses;
        st.dataEnded = true;
        return 1;
    }
    int code = readByte(in);
    --budget;
    if (code < 0) {
        status = VELDRAX_PREMATURE_END;
        return 0;
    }
    if (code >= 0xC0 && st.encoding != 0) {
        st.repeatCount = static_cast<uint32_t>(code & 0x3F);
        if (budget == 0) {
            // The page's data ends between a run code and its value: the
            // byte after it is the next page's or the palette's, not this
            // run's. The data ends there; at the file's end it is cut off.
            if (!st.dataFollows) {
                status = VELDRAX_DECODING_ERROR;
                return 0;
            }
            st.valueByte = 0;
            st.repeatCount = fillUses;
            st.dataEnded = true;
            return 1;
        }
        int value = readByte(in);
        --budget;
        if (value < 0) {
            status = VELDRAX_DECODING_ERROR;
            return 0;
        }
        st.valueByte = static_cast<uint8_t>(~value);
    } else {
        st.repeatCount = 1;
        st.valueByte = static_cast<uint8_t>(~code);
    }
    return 1;
}

// The decoders' way out of their window loops, near the end of the window or
// of the budget: the position goes back to the stream, the next code is taken
// through the stream's own reads (which refill the window), and the window is
// seen anew after them. `repeat` and `valueByte` (inverted) receive the code.
inline int takeCodeThroughStream(ByteStream& in, ReadWindow& window, LineDecoderState& st,
                                                       int64_t& budget, uint32_t fillUses, uint32_t& repeat,
                                                       uint8_t& valueByte, veldrax_status& status) {
    commitRead(in, window.next);
    st.repeatCount = 0;
    if (!takeNextCode(in, st, budget, fillUses, status)) return 0;
    repeat = st.repeatCount;
    valueByte = st.valueByte;
    window = readWindow(in);
    return 1;
}

// Where the fast loops must stop beginning codes: each code has two bytes in
// the window and in the budget (a negative budget has no end).
inline const uint8_t* codesStop(const uint8_t* src, const uint8_t* srcEnd, int64_t budget) {
    if (srcEnd - src < 2) return src;
    const uint8_t* const stop = srcEnd - 1;
    // Unsigned, a negative budget is larger than any window.
    if (static_cast<uint64_t>(budget) > static_cast<uint64_t>(stop - src)) [[likely]]
        return stop;
    return budget > 0 ? src + (budget - 1) : src;
}

// A line whose data took fewer bytes than this (a blank line is a few long
// runs) has too few codes to pay for parsing a block, so the line after it
// is decoded code by code.
constexpr int64_t kBlockLineBytes = 16;

// The fast path of run-coded 1-bit lines. Where a code begins is found for
// 64 data bytes at once, from which bytes are 0xC0 or more, so no code waits
// for the one before it to be told run or literal: the codes of a block are
// then stored one after another, each as 64 bytes of its value (rewritten in
// part by the codes after it; the caller's line has the slack for it). When
// the line ends inside a block, the block's remaining starts are kept for the
// next line, which begins where this one ends. Runs from `src`, a code's
// start, while a whole block lies before `stop`; returns the next code's
// start, with `out` and `value` where the byte path goes on.
inline const uint8_t* decodeParsedBlocks(const ByteStream& in, LineDecoderState& st, const uint8_t* src,
                                         const uint8_t* stop, uint8_t*& out, uint8_t* outEnd, uint8_t& value,
                                         uint8_t& ink) {
    uint8_t inkRaw = 0xFF;  // every raw value and-ed: 0xFF while all are white
    while (out < outEnd) {
        const int64_t at = positionInWindow(in, src);
        uint64_t starts;  // bit i: a code begins at src[i]
        size_t span;      // bytes of the block in which codes begin
        size_t carry;     // 1 when its last byte begins a run code, whose value lies past it
        // The rest of the block the line before ended in, when the stream is
        // still there and the rest still lies before `stop`.
        if (at == st.blockAt && stop - src >= static_cast<ptrdiff_t>(st.blockSpan)) {
            starts = st.blockStarts;
            span = st.blockSpan;
            carry = st.blockCarry;
        } else if (stop - src >= 64) {
            const uint64_t runs = runCodeStarts(src);
            starts = ~(runs << 1);
            span = 64;
            carry = static_cast<size_t>(runs >> 63);
        } else {
            break;
        }
        st.blockAt = -1;
        const uint8_t* const block = src;
        src = block + span + carry;
        do {
            const size_t i = static_cast<unsigned>(__builtin_ctzll(starts));  // starts is not 0
            starts &= starts - 1;
            const size_t code = block[i];
            const size_t isRun = (code + 0x40u) >> 8;
            const size_t raw = block[i + isRun];
            inkRaw &= static_cast<uint8_t>(raw);
            const FillPattern& pattern = kFillPatterns[raw];
            std::memcpy(out, &pattern, 16);
            std::memcpy(out + 16, &pattern, 16);
            std::memcpy(out + 32, &pattern, 16);
            std::memcpy(out + 48, &pattern, 16);
            out += kCodeCounts.of[code];
            if (out >= outEnd) {
                value = kLineByte.of[raw];
                const size_t used = i + 1 + isRun;
                if (starts) {
                    // A code begins past `used`, so used < span.
                    st.blockStarts = starts >> used;
                    st.blockSpan = static_cast<uint32_t>(span - used);
                    st.blockCarry = static_cast<uint8_t>(carry);
                    st.blockAt = at + static_cast<int64_t>(used);
                }
                src = block + used;
                break;
            }
        } while (starts);
    }
    ink |= static_cast<uint8_t>(~inkRaw);
    return src;
}

// Decodes the `uses` value bytes of a 1-bit line into `dst`, each as the
// line stores it (kLineByte). Codes are taken straight from the stream's
// window while it holds a whole one; the window, the state and the budget
// stay in locals meanwhile. Returns 0 with the reason in `status`.
template <bool kBlocks>
inline int decodeUses(ByteStream& in, LineDecoderState& st, uint8_t* dst, uint32_t uses, bool slack,
                      int64_t& budget, veldrax_status& status) {
    uint8_t* out = dst;
    uint8_t* const outEnd = dst + uses;
    ReadWindow window = readWindow(in);
    const uint8_t*& src = window.next;
    const uint8_t* const& srcEnd = window.end;
    uint32_t repeat = st.repeatCount;
    // The value in hand as the line stores it; the state keeps it inverted
    // only, as the deep decoder does (reversing the bits twice gives it back).
    uint8_t value = kReversed.of[st.valueByte];
    uint8_t ink = 0;  // every value stored, or-ed: 0 for a white stretch
    const bool runCodes = st.encoding != 0;
    const int64_t budgetAtStart = budget;
    const unsigned runCodeBias = runCodes ? 0x40u : 0u;  // code + bias reaches 0x100 for a run code
    // A code stores 64 bytes: up to the line's end when the buffer has room
    // past it, else only while they fit in the line.
    const ptrdiff_t fastRoom = slack ? 1 : 64;
    for (;;) {
        if (repeat > 0) {
            const size_t room = static_cast<size_t>(outEnd - out);
            const size_t n = repeat < room ? repeat : room;
            fillBytes(out, value, n);
            ink |= value;
            out += n;
            repeat -= static_cast<uint32_t>(n);
            if (out == outEnd) break;
        }
        // Far from the end of the line, a code of either kind is one run
        // (a literal is a run of 1) written as whole words: the bytes past
        // the run are rewritten by the codes that follow. No branch tells
        // literals from runs, which text mixes unpredictably.
        // A code may begin anywhere before `stop`: two bytes in the window,
        // and two in the budget, so that no run takes its value from past it.
        const uint8_t* stop = codesStop(src, srcEnd, budget);
        const uint8_t* const from = src;
        if constexpr (kBlocks) src = decodeParsedBlocks(in, st, src, stop, out, outEnd, value, ink);
        while (outEnd - out >= fastRoom && src < stop) {
            // Arithmetic, not a select: compilers turn a select into a
            // branch, which mispredicts on text.
            const unsigned code = src[0];
            const unsigned isRun = (code + runCodeBias) >> 8;
            const unsigned count = 1 + isRun * ((code & 0x3Fu) - 1);
            value = kLineByte.of[src[isRun]];
            ink |= value;
            src += 1 + isRun;
            // 64 bytes whatever the count (at most 63): four wide stores, no loop.
            const uint64_t word = 0x0101010101010101ull * value;
            const uint64_t pattern[2] = {word, word};
            std::memcpy(out, pattern, 16);
            std::memcpy(out + 16, pattern, 16);
            std::memcpy(out + 32, pattern, 16);
            std::memcpy(out + 48, pattern, 16);
            out += count;
        }
        budget -= src - from;
        if (out >= outEnd) {
            // The last run went past the line (into the slack): the rest of
            // it begins the next line.
            repeat = static_cast<uint32_t>(out - outEnd);
            out = outEnd;
            break;
        }
        // One code from the window, where the budget holds a whole one
        // (unsigned, a negative budget has no end); its last byte, and the
        // window's, are left to the general path.
        if (static_cast<uint64_t>(budget) >= 2 && srcEnd - src >= 2) {
            const uint8_t code = *src++;
            --budget;
            if (code >= 0xC0 && runCodes) {
                repeat = code & 0x3Fu;
                value = kLineByte.of[*src++];
                --budget;
                continue;
            }
            value = kLineByte.of[code];
            ink |= value;
            *out++ = value;
            if (out == outEnd) break;
            continue;
        }
        // Near the end of the window or of the data: the general path.
        uint8_t valueByte;
        if (!takeCodeThroughStream(in, window, st, budget, static_cast<uint32_t>(outEnd - out), repeat, valueByte,
                                   status))
            return 0;
        value = kReversed.of[valueByte];
    }
    commitRead(in, src);
    st.repeatCount = repeat;
    st.valueByte = kReversed.of[value];
    st.lineInk = ink;
    st.lineCodeBytes = budgetAtStart - budget;
    return 1;
}

// Bits of one value of 2 or 4 bits a pixel, repeated to fill 64 bits: the
// 8/depth thresholded pixels of a use, the use's last pixel in bit 0. The
// period divides 64, so the low k bits of the pattern are the last k pixels
// of whole uses whenever k is whole uses.
template <int32_t kDepth>
inline uint64_t usePattern(uint8_t value) {
    const uint64_t bits = kDepthTables[depthSlot(kDepth)].bits[value];
    return bits * (kDepth == 4 ? 0x5555555555555555ull : 0x1111111111111111ull);
}

// The thresholded line as a stream of bits, the newest in bit 0 of 64: a run
// of n values costs a shift and an or, not n stores and a gather.
struct LineBits {
    uint64_t accumulator = 0;  // the low `pending` bits are the line's next bits; above them, anything
    uint32_t pending = 0;
    uint8_t* out;

    static constexpr uint32_t kPiece = 56;  // most bits one put takes: whole uses at every depth

    // Appends the low `count` bits of `pattern`: at most kPiece, with at most 7 pending.
    inline void put(uint64_t pattern, uint32_t count) {
        accumulator = (accumulator << count) | (pattern & ~(~uint64_t{0} << count));
        pending += count;
    }
    // Stores the whole bytes, eight at once with no branch. The store may
    // reach seven bytes past them (bytes written again later), so the caller
    // keeps 64 bits of line ahead.
    inline void storeWide() {
        uint64_t word = accumulator << ((64 - pending) & 63);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        std::memcpy(out, &word, 8);
        out += pending >> 3;
        pending &= 7;
    }
    inline void storeBytes() {
        while (pending >= 8) {
            pending -= 8;
            *out++ = static_cast<uint8_t>(accumulator >> pending);
        }
    }
    // Appends `count` bits of a repeated pattern, any number of them.
    inline void putRepeated(uint64_t pattern, uint32_t count) {
        while (count > kPiece) {
            put(pattern, kPiece);
            storeBytes();
            count -= kPiece;
        }
        put(pattern, count);
        storeBytes();
    }
    // The last bits, in the top of their byte, the rest of the byte white.
    inline void finish() {
        storeBytes();
        if (pending > 0) *out++ = static_cast<uint8_t>(accumulator << (8 - pending));
        pending = 0;
    }
};

// Decodes `uses` values (one PCX line, at most the output line's pixels) of
// a page of 2 or 4 bits per pixel straight into thresholded bits. Codes
// are taken from the stream's window while it holds a whole one and the
// line is far from its end, as in decodeUses. Returns the end of the bits
// written, or null with the reason in `status`.
template <int32_t kDepth>
uint8_t* decodeDeepLine(ByteStream& in, LineDecoderState& st, uint8_t* line, uint32_t uses, bool slack,
                        int64_t& budget, veldrax_status& status) {
    constexpr uint32_t kBitsPerUse = 8 / kDepth;
    // In the fast loop a code (at most 63 uses) leaves 64 bits of the line
    // after every piece of it, so the wide stores stay inside the line. With
    // slack past the line they may reach into it: the loop then goes on to
    // the line's end, and the uses of a run beyond it begin the next line.
    const uint32_t fastUses = slack ? 1 : 128;
    LineBits bits{};
    bits.out = line;
    ReadWindow window = readWindow(in);
    const uint8_t*& src = window.next;
    const uint8_t* const& srcEnd = window.end;
    uint32_t repeat = st.repeatCount;
    uint8_t value = st.valueByte;
    const unsigned runCodeFrom = st.encoding != 0 ? 0xC0u : 0x100u;
    uint32_t left = uses;
    while (left > 0) {
        if (repeat > 0) {
            const uint32_t n = repeat < left ? repeat : left;
            bits.putRepeated(usePattern<kDepth>(value), n * kBitsPerUse);
            repeat -= n;
            left -= n;
            if (left == 0) break;
        }
        // Codes of either kind (a literal is a run of 1) with no branch
        // between them, while two bytes are in the window and the budget
        // lasts: a code may begin at any position before `stop`.
        const uint8_t* stop = codesStop(src, srcEnd, budget);
        const uint8_t* const from = src;
        while (left >= fastUses && src < stop) {
            const unsigned code = src[0];
            const unsigned isRun = code >= runCodeFrom ? 1u : 0u;
            const uint32_t count = isRun ? (code & 0x3Fu) : 1u;
            value = static_cast<uint8_t>(~(isRun ? src[1] : code));
            src += 1 + isRun;
            const uint64_t pattern = usePattern<kDepth>(value);
            const uint32_t take = count < left ? count : left;
            repeat = count - take;  // 0 but for a run that passes the line's end
            uint32_t n = take * kBitsPerUse;
            if (n > LineBits::kPiece) [[unlikely]] {
                do {
                    bits.put(pattern, LineBits::kPiece);
                    bits.storeWide();
                    n -= LineBits::kPiece;
                } while (n > LineBits::kPiece);
            }
            bits.put(pattern, n);
            bits.storeWide();
            left -= take;
        }
        budget -= src - from;
        if (left == 0) break;
        if (!takeCodeThroughStream(in, window, st, budget, left, repeat, value, status)) return nullptr;
    }
    bits.finish();
    commitRead(in, src);
    st.repeatCount = repeat;
    st.valueByte = value;
    return bits.out;
}

// 8-bit lines. Only whether each value is below half the range matters, so
// a line is the positions where that changes: each change toggles a bit of
// the zeroed line (pixel x: bit x % 8 of byte x / 8), and one prefix XOR
// over the line then fills the runs between, unless the caller codes the
// changes themselves (greyAsChanges). A thresholded grey page has a change
// or two a line for some 140 codes, so the cost is counting codes.

// Turns the line's toggles into pixels: each bit becomes the XOR of itself
// and every bit before it. With slack the last word may run past the line.
void fillBetweenToggles(uint8_t* line, size_t bytes, bool slack) {
    uint64_t carry = 0;  // all ones while the pixels before are black
    size_t i = 0;
    for (; i + 8 <= bytes || (slack && i < bytes); i += 8) {
        uint64_t w;
        std::memcpy(&w, line + i, 8);
        if (w == 0) {  // no change: all white or all black, as the pixels before
            std::memcpy(line + i, &carry, 8);
            continue;
        }
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        w ^= w << 1;
        w ^= w << 2;
        w ^= w << 4;
        w ^= w << 8;
        w ^= w << 16;
        w ^= w << 32;
        w ^= carry;
        carry = 0 - (w >> 63);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        std::memcpy(line + i, &w, 8);
    }
    for (; i < bytes; ++i) {
        unsigned b = line[i];
        b ^= b << 1;
        b ^= b << 2;
        b ^= b << 4;
        b = (b ^ static_cast<unsigned>(carry)) & 0xFFu;
        carry = 0 - static_cast<uint64_t>(b >> 7);
        line[i] = static_cast<uint8_t>(b);
    }
}

// Flips pixel x's toggle when `on` is 1 (0 leaves it).
inline void toggleAt(uint8_t* line, uint32_t x, uint32_t on) {
    line[x >> 3] ^= static_cast<uint8_t>(on << (x & 7));
}

#if defined(__SSE2__)
// Byte i 0xFF where bit i of the index is set: a 16-bit mask becomes a
// vector in two loads.
struct ByteMasks {
    uint64_t of[256];
};
constexpr ByteMasks makeByteMasks() {
    ByteMasks t{};
    for (unsigned m = 0; m < 256; ++m)
        for (unsigned i = 0; i < 8; ++i)
            if (m >> i & 1) t.of[m] |= uint64_t{0xFF} << (8 * i);
    return t;
}
constexpr ByteMasks kByteMasks = makeByteMasks();

// The two 64-bit lanes of sums of bytes (psadbw), added.
inline uint32_t laneTotal(__m128i sums) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

// The sum of the 16 bytes of v.
inline uint32_t sumOfBytes(__m128i v) { return laneTotal(_mm_sad_epu8(v, _mm_setzero_si128())); }

// Sixteen 0xFF, then sixteen 0: loaded from 16 - i, the first i bytes set.
constexpr uint8_t kLeadingOnes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Toggles the changes `marks` of 16 data bytes whose counts are `counts`,
// the first pixel of the 16 at `x`: a change at byte i is at x plus the
// counts before i, all 16 of those sums taken at once (in 16-bit lanes, as
// 16 counts may pass 255), so that a line of many changes costs a load and
// a toggle per change.
inline void toggleChanges(uint8_t* line, uint32_t x, __m128i counts, uint32_t marks) {
    if ((marks & (marks - 1)) == 0) {  // one change, as most are on a grey page: one sum
        const unsigned i = static_cast<unsigned>(__builtin_ctz(marks));
        const __m128i lead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLeadingOnes + 16 - i));
        toggleAt(line, x + sumOfBytes(_mm_and_si128(counts, lead)), 1);
        return;
    }
    const __m128i shifted = _mm_slli_si128(counts, 1);  // byte i: the count of byte i - 1
    __m128i low = _mm_unpacklo_epi8(shifted, _mm_setzero_si128());
    __m128i high = _mm_unpackhi_epi8(shifted, _mm_setzero_si128());
    low = _mm_add_epi16(low, _mm_slli_si128(low, 2));
    high = _mm_add_epi16(high, _mm_slli_si128(high, 2));
    low = _mm_add_epi16(low, _mm_slli_si128(low, 4));
    high = _mm_add_epi16(high, _mm_slli_si128(high, 4));
    low = _mm_add_epi16(low, _mm_slli_si128(low, 8));
    high = _mm_add_epi16(high, _mm_slli_si128(high, 8));
    high = _mm_add_epi16(high, _mm_set1_epi16(static_cast<int16_t>(_mm_extract_epi16(low, 7))));
    alignas(16) uint16_t before[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(before), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(before + 8), high);
    while (marks) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(marks));
        marks &= marks - 1;
        toggleAt(line, x + before[i], 1);
    }
}

// Run-coded 8-bit data, 64 bytes at a time: where codes begin is parsed as
// for 1-bit lines, a code's values are its count for a run code, 1 for a
// literal and 0 for a run's value byte, and one sum of bytes gives the
// block's pixels. A change is where a code's pixel differs from the pixel of
// the code before it (a run code's pixel is its value's); only a change
// costs a step of its own. Runs from `src`, a code's start, while a block
// and the byte after it lie before `stop`; the block in which the line ends
// is taken 16 bytes at a time, up to the 16 in which it ends, left to the
// caller. Returns the next code's start, with `x` the next pixel, `black`
// the last code's pixel, and `toggled` set by any change.
inline const uint8_t* countGreyBlocks(const uint8_t* src, const uint8_t* stop, uint8_t* line, uint32_t& x,
                                      uint32_t uses, uint32_t& black, uint32_t& toggled) {
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i low6 = _mm_set1_epi8(0x3F);
    const __m128i one = _mm_set1_epi8(1);
    uint64_t carry = 0;  // 1: src[0] is the value of the run code before it
    while (stop - src >= 64) {
        __m128i v[4];
        __m128i high[4];
        uint64_t highBits = 0;
        uint64_t whiteBits = 0;
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
            high[k] = _mm_cmpeq_epi8(_mm_and_si128(v[k], top), top);
            highBits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(high[k]))) << (16 * k);
            whiteBits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v[k]))) << (16 * k);
        }
        const uint64_t runs = runCodeStartsOf(highBits & ~carry);
        const uint64_t values = runs << 1 | carry;
        const uint64_t starts = ~values;
        __m128i counts[4];
        __m128i sads[4];  // each 16 bytes' counts summed, in two lanes
        __m128i sums = _mm_setzero_si128();
        for (int k = 0; k < 4; ++k) {
            const unsigned s16 = static_cast<unsigned>(starts >> (16 * k));
            const __m128i startBytes = _mm_set_epi64x(static_cast<int64_t>(kByteMasks.of[(s16 >> 8) & 0xFF]),
                                                      static_cast<int64_t>(kByteMasks.of[s16 & 0xFF]));
            counts[k] = _mm_and_si128(startBytes, _mm_or_si128(_mm_and_si128(_mm_and_si128(v[k], low6), high[k]),
                                                               _mm_andnot_si128(high[k], one)));
            sads[k] = _mm_sad_epu8(counts[k], _mm_setzero_si128());
            sums = _mm_add_epi64(sums, sads[k]);
        }
        const uint32_t total = laneTotal(sums);
        const uint64_t blackBits = ~whiteBits;
        const uint64_t valueBlack = blackBits >> 1 | static_cast<uint64_t>(src[64] < 0x80) << 63;
        const uint64_t pixel = (blackBits & ~runs) | (valueBlack & runs);
        const uint64_t changes = (pixel ^ (pixel << 1 | black)) & starts;
        if (x + total >= uses) {
            // The line ends in this block: up to the 16 bytes in which it does.
            for (unsigned k = 0; k < 4; ++k) {
                const uint32_t part = laneTotal(sads[k]);
                if (x + part >= uses) {
                    if (k > 0) black = static_cast<uint32_t>(pixel >> (16 * k - 1)) & 1u;
                    return src + 16 * k + (values >> (16 * k) & 1);
                }
                const uint32_t mine = static_cast<uint32_t>(changes >> (16 * k)) & 0xFFFFu;
                toggled |= mine;
                if (mine) toggleChanges(line, x, counts[k], mine);
                x += part;
            }
        }
        black = static_cast<uint32_t>(pixel >> 63);
        if (changes) {
            toggled = 1;
            uint32_t at = x;
            for (unsigned k = 0; k < 4 && (changes >> (16 * k)) != 0; ++k) {
                const uint32_t mine = static_cast<uint32_t>(changes >> (16 * k)) & 0xFFFFu;
                if (mine) toggleChanges(line, at, counts[k], mine);
                at += laneTotal(sads[k]);
            }
        }
        x += total;
        src += 64;
        carry = runs >> 63;
    }
    return src + carry;
}
#endif

// Decodes `uses` values of an 8-bit line (at most the output line's pixels)
// into the `bytes` of `line`; the pixels after them are white. Returns 0
// with the reason in `status`.
template <bool Mapped>
int decodeGreyLine(ByteStream& in, LineDecoderState& st, uint8_t* line, uint32_t uses, size_t bytes, bool slack,
                   bool asChanges, int64_t& budget, veldrax_status& status) {
    std::memset(line, 0, bytes);
    ReadWindow window = readWindow(in);
    const uint8_t*& src = window.next;
    const uint8_t* const& srcEnd = window.end;
    uint32_t repeat = st.repeatCount;
    uint8_t value = st.valueByte;  // inverted: black where its top bit is set
    const unsigned runCodeFrom = st.encoding != 0 ? 0xC0u : 0x100u;
    uint32_t x = 0;
    uint32_t black = 0;
    uint32_t toggled = 0;
    for (;;) {
        if (repeat > 0) {
            const uint32_t n = repeat < uses - x ? repeat : uses - x;
            // The fill after the data's end is white whatever the palette says.
            const uint32_t bit = Mapped ? (st.dataEnded ? 0u : st.blackOf[static_cast<uint8_t>(~value)]) : value >> 7;
            toggled |= bit ^ black;
            toggleAt(line, x, bit ^ black);
            black = bit;
            x += n;
            repeat -= n;
            if (x == uses) break;
        }
        const uint8_t* stop = codesStop(src, srcEnd, budget);
        const uint8_t* const from = src;
#if defined(__SSE2__)
        if (!Mapped && st.encoding != 0) src = countGreyBlocks(src, stop, line, x, uses, black, toggled);
#endif
        while (x < uses && src < stop) {
            const unsigned code = src[0];
            const unsigned isRun = code >= runCodeFrom ? 1u : 0u;
            const uint32_t count = isRun ? (code & 0x3Fu) : 1u;
            value = static_cast<uint8_t>(~src[isRun]);
            src += 1 + isRun;
            const uint32_t bit = Mapped ? st.blackOf[src[-1]] : value >> 7;
            toggled |= bit ^ black;
            toggleAt(line, x, bit ^ black);
            black = bit;
            const uint32_t take = count < uses - x ? count : uses - x;
            repeat = count - take;  // 0 but for a run that passes the line's end
            x += take;
        }
        budget -= src - from;
        if (x == uses) break;
        if (!takeCodeThroughStream(in, window, st, budget, uses - x, repeat, value, status)) return 0;
    }
    if (black && uses < bytes * 8) toggleAt(line, uses, 1);
    if (!asChanges) fillBetweenToggles(line, bytes, slack);
    commitRead(in, src);
    st.repeatCount = repeat;
    st.valueByte = value;
    st.lineInk = toggled ? 0xFF : 0;
    return 1;
}

}  // namespace

uint16_t readWordLE(ByteStream& in) {
    int low = readByte(in);
    int high = readByte(in);
    return static_cast<uint16_t>(low + 256 * high);
}

void skipBytes(ByteStream& in, int32_t count) {
    for (int32_t i = 0; i < count; ++i) readByte(in);
}

veldrax_status readPcxHeader(ByteStream& in, PcxPageHeader& header) {
    if (readByte(in) != kPcxManufacturer) {
        return VELDRAX_NOT_PCX;
    }
    header.version = readByte(in);
    header.encoding = readByte(in);
    header.bitsPerPixel = readByte(in);
    header.xMin = readWordLE(in);
    header.yMin = readWordLE(in);
    header.xMax = readWordLE(in);
    header.yMax = readWordLE(in);
    header.width = static_cast<uint16_t>(header.xMax - header.xMin + 1);
    header.height = static_cast<uint16_t>(header.yMax - header.yMin + 1);
    header.xResolution = readWordLE(in);
    header.yResolution = readWordLE(in);
    skipBytes(in, 49);  // 16-colour palette and the reserved byte
    int planes = readByte(in);
    if (planes > 1) {
        return VELDRAX_IN_COLOR;
    }
    header.bytesPerLine = readWordLE(in);
    // PCX defines only these depths; any other (0 included) has no pixel layout.
    const int32_t depth = header.bitsPerPixel;
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8) {
        return VELDRAX_NOT_PCX;
    }
    // Rounded up: a line whose pixel count is not a multiple of 8 keeps its
    // last pixels, and the rest of its last byte is white.
    header.outBytesPerLine = static_cast<uint16_t>((header.bytesPerLine + depth - 1) / depth);
    skipBytes(in, 60);
    return VELDRAX_OK;
}

void resetLineDecoder(PcxReader& reader, const PcxPageHeader& header, bool dataFollows) {
    LineDecoderState& st = reader.decoder;
    st.dataFollows = dataFollows;
    st.dataEnded = false;
    st.paletteMapped = false;
    st.repeatCount = 0;
    st.encoding = header.encoding;
    st.pcxBytesPerLine = header.bytesPerLine;
    st.lineInk = 0xFF;
    st.blockAt = -1;
    st.lineCodeBytes = 0;
}

veldrax_status readPcxLine(PcxReader& reader, ByteStream& in, uint8_t* line, int32_t outBytesPerLine, int32_t depth,
                           int64_t& bytesLeft) {
    if (outBytesPerLine <= 0) return VELDRAX_OK;
    LineDecoderState& st = reader.decoder;
    int64_t budget = bytesLeft;
    // A line takes the uses of its own PCX line and no more, however many of
    // them the output line could hold.
    uint32_t lineUses = static_cast<uint32_t>(outBytesPerLine) * static_cast<uint32_t>(depth);
    if (st.pcxBytesPerLine > 0 && static_cast<uint32_t>(st.pcxBytesPerLine) < lineUses)
        lineUses = static_cast<uint32_t>(st.pcxBytesPerLine);

    // The decoders set it only when they fail.
    veldrax_status status = VELDRAX_OK;
    const bool slack = reader.lineSlack >= kLineSlack;
    if (depth == 1) {
        // One use of a value is one output byte: runs become fills.
        const uint32_t uses = static_cast<uint32_t>(outBytesPerLine);
        const int ok = slack && st.encoding != 0 && st.lineCodeBytes >= kBlockLineBytes
                           ? decodeUses<true>(in, st, line, uses, slack, budget, status)
                           : decodeUses<false>(in, st, line, uses, slack, budget, status);
        bytesLeft = budget;
        return ok ? VELDRAX_OK : status;
    }

    if (depth == 8) {
        const auto decode = st.paletteMapped ? decodeGreyLine<true> : decodeGreyLine<false>;
        const int ok = decode(in, st, line, lineUses, static_cast<size_t>(outBytesPerLine), slack,
                              reader.greyAsChanges, budget, status);
        bytesLeft = budget;
        return ok ? VELDRAX_OK : status;
    }
    uint8_t* const end = depth == 4 ? decodeDeepLine<4>(in, st, line, lineUses, slack, budget, status)
                                    : decodeDeepLine<2>(in, st, line, lineUses, slack, budget, status);
    bytesLeft = budget;
    if (!end) return status;
    uint8_t* out = end;
    uint8_t* const outEnd = line + outBytesPerLine;
    if (out < outEnd) std::memset(out, 0, static_cast<size_t>(outEnd - out));
    reverseLineBits(line, static_cast<size_t>(outBytesPerLine));
    st.lineInk = 0xFF;  // not tracked for deep lines: they are scanned
    return VELDRAX_OK;
}

void changesToPixels(uint8_t* line, size_t bytes) { fillBetweenToggles(line, bytes, false); }

void usePalette(PcxReader& reader, const uint8_t* block) {
    LineDecoderState& st = reader.decoder;
    const uint8_t* rgb = block + 1;
    bool oneColour = true;
    bool likeThreshold = true;
    for (int v = 0; v < 256; ++v) {
        const uint8_t* c = rgb + 3 * v;
        const uint32_t luma = 299u * c[0] + 587u * c[1] + 114u * c[2];
        st.blackOf[v] = luma < 128000u ? 1 : 0;
        oneColour = oneColour && c[0] == rgb[0] && c[1] == rgb[1] && c[2] == rgb[2];
        likeThreshold = likeThreshold && st.blackOf[v] == (v < 128 ? 1 : 0);
    }
    st.paletteMapped = !oneColour && !likeThreshold;
}
