// The Group 4 coder: bit packer and two-dimensional mode coder, and the entry
// of each line into the scanner (g4/scan_line.h).
// A strip holds two lists of changing elements that swap roles after every line, so the line
// just coded is the reference for the next one and nothing is allocated per
// line. The scanner and the coder keep their state in registers while a line
// is worked on and write it back once; both are measured by the benchmarks.
#include <bit>
#include <cstdio>
#include <cstring>

#include "g4/g4.h"
#include "g4/scan_line.h"

namespace {

// Room for W + 8 positions: the front slot, up to W + 1 runs, two sentinels,
// and the three that a nibble-table store may write past the last change.
size_t listElements(int32_t outBytesPerLine) { return static_cast<size_t>(outBytesPerLine) * 8 + 8; }

void endLists(G4Encoder& encoder) {
    encoder.codingSlot = encoder.referenceSlot = nullptr;
    encoder.appendCursor = nullptr;
}

}  // namespace

int32_t flushCode(G4Encoder& encoder, ByteStream& out) {
    BitPacker& bp = encoder.packer;
    int32_t count = 0;
    while (bp.pending > 8) {
        bp.pending -= 8;
        writeByte(out, static_cast<uint8_t>(bp.accumulator >> bp.pending));
        ++count;
    }
    if (bp.pending < 8) bp.accumulator <<= (8 - bp.pending);
    writeByte(out, static_cast<uint8_t>(bp.accumulator));
    bp.accumulator = 0;
    bp.pending = 0;
    return count + 1;
}

veldrax_status beginStrip(G4Encoder& encoder, int32_t outBytesPerLine) {
    encoder.packer.accumulator = 0;
    encoder.packer.pending = 0;
    const size_t elements = listElements(outBytesPerLine);
    if (!encoder.lists.reserve(2 * elements)) {
        endLists(encoder);
        return VELDRAX_NO_MEMORY;
    }
    LineSlot& slot1 = encoder.slots[0];
    LineSlot& slot2 = encoder.slots[1];
    slot1.partner = &slot2;
    slot2.partner = &slot1;
    slot1.positions = encoder.lists.data() + 1;
    slot2.positions = encoder.lists.data() + elements + 1;
    encoder.referenceSlot = &slot1;
    encoder.referenceWhite = true;
    encoder.referenceChanges = 0;
    encoder.codingSlot = &slot2;
    encoder.appendCursor = slot2.positions;
    slot1.positions[-1] = 0;
    slot2.positions[-1] = 0;
    const int32_t w = outBytesPerLine * 8;
    for (int i = 0; i < 4; ++i) slot1.positions[i] = w;
    return VELDRAX_OK;
}

int32_t encodeLine(G4Encoder& encoder, ByteStream& out, const uint8_t* line, int32_t outBytesPerLine) {
    if (!encoder.codingSlot) return -1;
    if (outBytesPerLine <= 0) return 0;  // no pixel, nothing to code
    // A line is most often like the one above it: under a line of a change
    // every 4 pixels or more, words are taken a nibble at a time.
    if (encoder.referenceChanges >= 2 * outBytesPerLine) {
        return scanning::scanDenseLine(encoder, out, line, outBytesPerLine);
    }
    return scanning::scanLine<false>(encoder, out, line, outBytesPerLine);
}

int32_t encodeChanges(G4Encoder& encoder, ByteStream& out, const uint8_t* changes, int32_t outBytesPerLine) {
    if (!encoder.codingSlot) return -1;
    if (outBytesPerLine <= 0) return 0;
    if (encoder.referenceChanges >= 2 * outBytesPerLine) {
        return scanning::scanDenseChanges(encoder, out, changes, outBytesPerLine);
    }
    return scanning::scanLine<false, true>(encoder, out, changes, outBytesPerLine);
}

int32_t codeWhiteLine(G4Encoder& encoder, ByteStream& out, int32_t outBytesPerLine) {
    *encoder.appendCursor++ = outBytesPerLine * 8;
    return codeLine2D(encoder, out, outBytesPerLine);
}

namespace {

// The seven vertical mode codes, VL3 to VR3, each its value in the low byte
// and its length above: one load of a half-word per element.
constexpr uint16_t kVerticalTable[7] = {0b10 | 7 << 8,  0b10 | 6 << 8, 0b010 | 3 << 8, 0b1 | 1 << 8,
                                        0b011 | 3 << 8, 0b11 | 6 << 8, 0b11 | 7 << 8};

// What an element needs when it is not the commonest, a vertical code after
// which b1 moves one on.
enum class NextElement { Vertical, B1AtA0, B2BeforeA1, A1FarFromB1, A1BeforeB0 };

// Codes the coding list c against the reference list r (both ending in W
// copies) into `out`; returns nothing, the caller measures the bytes. The
// packer and the output window live in locals meanwhile, so they stay in
// registers. Bits gather in 64 bits and leave four bytes at a time; at the
// end of the line every byte is written but the last, as one code at a time
// would, so the counts are the same. Without kCheckRoom the caller has made
// room in the window for the longest code a line of this width can have.
//
// The labels name the state of the line at them: a0 coded and the next
// element to take (nextElement), b2 before a1 (pass codes), a1 far from b1
// (horizontal), a1 before b0 (b1 one back), b1 landed on a0 (three on), a0
// at W (the line is coded).
template <bool kCheckRoom>
void codeAgainstReference(G4Encoder& encoder, ByteStream& out, const int32_t* c, const int32_t* r, int32_t w) {
    uint64_t accumulator = encoder.packer.accumulator;
    int32_t pending = encoder.packer.pending;
    WriteWindow window = writeWindow(out);
    uint8_t*& dst = window.next;
    auto room = [&](ptrdiff_t bytes) {
        if (kCheckRoom && window.end - dst < bytes) window = flushWrite(out, dst);
    };
    auto put = [&](const CodeEntry& entry) {
        // Past 40 pending bits four bytes go out, so the 64 bits always hold
        // the code that follows: the longest put here is 13 bits.
        if (pending > 40) {
            pending -= 32;
            room(4);
            const uint32_t word = static_cast<uint32_t>(accumulator >> pending);
            dst[0] = static_cast<uint8_t>(word >> 24);
            dst[1] = static_cast<uint8_t>(word >> 16);
            dst[2] = static_cast<uint8_t>(word >> 8);
            dst[3] = static_cast<uint8_t>(word);
            dst += 4;
        }
        accumulator = (accumulator << entry.length) | entry.code;
        pending += static_cast<int32_t>(entry.length);
    };
    auto putRun = [&](int colour, int32_t run) {
        while (run >= 2560) {
            put(MakeupCodes[colour][40]);
            run -= 2560;
        }
        if (run >= 64) put(MakeupCodes[colour][run / 64]);
        put(TerminatingCodes[colour][run % 64]);
    };
    auto putVertical = [&](int32_t d) {
        const unsigned field = kVerticalTable[d + 3];
        put(CodeEntry{field & 0xFFu, field >> 8});
    };
    // rp points behind b2: b0 is rp[-3], b1 rp[-2] and b2 rp[-1], always.
    // cp points at the next element of the coding line; a0's colour is the
    // parity of the elements before a1, so it needs no variable of its own.
    const int32_t* rp = r + 2;
    const int32_t* cp = c;
    int32_t a0 = 0;
    int32_t a1;
    int32_t b0 = rp[-3], b1 = rp[-2], b2 = rp[-1];
    // The commonest element of all, a vertical code after which b1 moves
    // one on, is coded in three copies that keep b0, b1 and b2 in three
    // registers in turn: the one that held b0 takes the new b2, and the
    // next copy reads the three in their new roles, so a step moves no
    // register. Every other element leaves a copy for the mode it has,
    // with the three in b0, b1 and b2, and comes back to the first copy.
    int32_t x = b0, y = b1, z = b2;
    auto codeVertical = [&](int32_t& inB0, const int32_t inB1, const int32_t inB2) {
        a1 = *cp++;
        b0 = inB0;
        b1 = inB1;
        b2 = inB2;
        if (inB2 < a1) return NextElement::B2BeforeA1;
        if (static_cast<uint32_t>(a1 - inB1 + 3) > 6) return NextElement::A1FarFromB1;
        if (a1 < inB0) return NextElement::A1BeforeB0;
        putVertical(a1 - inB1);
        a0 = a1;
        inB0 = *rp++;
        if (inB2 == a0) [[unlikely]] {
            b0 = inB0;
            return NextElement::B1AtA0;
        }
        return NextElement::Vertical;
    };
    NextElement next;
nextElement:
    for (;;) {
        if ((next = codeVertical(x, y, z)) != NextElement::Vertical) break;
        if ((next = codeVertical(y, z, x)) != NextElement::Vertical) break;
        if ((next = codeVertical(z, x, y)) != NextElement::Vertical) break;
    }
    switch (next) {
        case NextElement::B2BeforeA1: goto b2BeforeA1;
        case NextElement::A1FarFromB1: goto a1FarFromB1;
        case NextElement::A1BeforeB0: goto a1BeforeB0;
        case NextElement::B1AtA0: goto b1AtA0;
        case NextElement::Vertical: break;  // never: the loop leaves for the others alone
    }
b2BeforeA1:
    do {
        put(ModeCodes[kModePass]);
        a0 = b2;
        rp += 2;
        b2 = rp[-1];
    } while (b2 < a1);
    b0 = rp[-3];
    b1 = rp[-2];
    if (static_cast<uint32_t>(a1 - b1 + 3) > 6) goto a1FarFromB1;
    if (a1 >= b0) {
        putVertical(a1 - b1);
        a0 = a1;
        b0 = b1;
        b1 = b2;
        b2 = rp[0];
        ++rp;
        if (b1 == a0) {
            b0 = b2;
            goto b1AtA0;
        }
        x = b0, y = b1, z = b2;
        goto nextElement;
    }
a1BeforeB0:
    // b1 moves one back. (That needs a1 < b0, so it never happens at the
    // start, where b0 is the front slot.)
    putVertical(a1 - b1);
    a0 = a1;
    x = rp[-4], y = b0, z = b1;
    --rp;
    goto nextElement;
b1AtA0:
    // b1 landed on a0 (b2 was a1): three on, b0 being the old b2. The last
    // element, W, always ends here when coded vertically: b2 >= a1 = W.
    if (a0 == w) goto a0AtW;
    rp += 2;
    x = b0, y = rp[-2], z = rp[-1];
    goto nextElement;
a1FarFromB1: {
    const int colour = static_cast<int>((cp - c - 1) & 1);
    put(ModeCodes[kModeHorizontal]);
    putRun(colour, a1 - a0);
    const int32_t a2 = *cp++;
    putRun(colour ^ 1, a2 - a1);
    a0 = a2;
    if (a0 == w) goto a0AtW;
    while (rp[-2] <= a0) rp += 2;
    x = rp[-3], y = rp[-2], z = rp[-1];
    goto nextElement;
}
a0AtW:
    while (pending > 8) {
        pending -= 8;
        room(1);
        *dst++ = static_cast<uint8_t>(accumulator >> pending);
    }
    commitWrite(out, dst);
    encoder.packer.accumulator = static_cast<uint32_t>(accumulator);
    encoder.packer.pending = pending;
}

// The most bytes one line of W pixels can code to: at most 15 bits an element
// (a horizontal pair of the longest codes), W + 1 elements, 12 bits more for
// every 2560 pixels of a run, a few pass codes; 3 W + 64 bytes holds them all.
ptrdiff_t longestLineCode(int32_t w) { return 3 * static_cast<ptrdiff_t>(w) + 64; }

}  // namespace

int32_t codeLine2D(G4Encoder& encoder, ByteStream& out, int32_t outBytesPerLine) {
    const int32_t w = outBytesPerLine * 8;
    int32_t* const c = encoder.codingSlot->positions;
    const int32_t* r = encoder.referenceSlot->positions;
    if (c[0] == w && r[0] == w) {
        // A white line under a white line, the commonest of all: one V0. The
        // reference list already says "white", so the lists keep their roles.
        encoder.appendCursor = c;
        return putBits(encoder.packer, ModeCodes[kModeV0], out);
    }
    *encoder.appendCursor++ = w;
    *encoder.appendCursor++ = w;
    const int64_t start = tellStream(out);
    const ptrdiff_t longest = longestLineCode(w);
    WriteWindow window = writeWindow(out);
    if (window.end - window.next < longest) window = flushWrite(out, window.next);
    if (window.end - window.next >= longest) {
        codeAgainstReference<false>(encoder, out, c, r, w);
    } else {
        codeAgainstReference<true>(encoder, out, c, r, w);  // lines wider than the window
    }
    const int32_t count = static_cast<int32_t>(tellStream(out) - start);
    encoder.referenceSlot = encoder.referenceSlot->partner;
    encoder.referenceWhite = c[0] == w;
    encoder.referenceChanges = static_cast<int32_t>(encoder.appendCursor - c) - 3;
    encoder.codingSlot = encoder.codingSlot->partner;
    encoder.appendCursor = encoder.codingSlot->positions;
    return count;
}

int32_t endStrip(G4Encoder& encoder, ByteStream& out) {
    if (!encoder.codingSlot) return -1;
    int32_t count = putBits(encoder.packer, EofbCode, out);
    count += flushCode(encoder, out);
    endLists(encoder);
    return count;
}

void releaseStrip(G4Encoder& encoder) {
    endLists(encoder);
    encoder.packer.accumulator = 0;
    encoder.packer.pending = 0;
}

void releaseStripLists(G4Encoder& encoder) {
    endLists(encoder);
    encoder.lists.release();
}
