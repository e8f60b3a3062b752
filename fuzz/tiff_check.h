// Structural check of a TIFF file as the converter writes it: the header,
// the directory chain, the strip tables and the strips all inside the file,
// no two parts overlapping, every strip closed by EOFB. Shared by the fuzz
// target and the hostile-input tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tiffcheck {

// Walks the bytes of a TIFF file and stops at the first broken rule, which require throws as a
// Problem; tiffProblems turns that into a text. checkTiff follows the chain of directories, taking
// numbers through the bounds-checked Reader and sorting each directory's fields into a table
// indexed by tag. Along the way it records the byte range of each part it accepts. Overlaps can be
// judged only after the chain has ended, when the ranges are sorted and neighbours compared.
struct Problem : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void require(bool ok, const char* what, uint64_t a = 0, uint64_t b = 0) {
    if (!ok) throw Problem(std::string(what) + " (" + std::to_string(a) + ", " + std::to_string(b) + ")");
}

// Little-endian reads. It keeps a reference, so the vector must outlive it.
struct Reader {
    const std::vector<uint8_t>& f;
    uint32_t u16(uint64_t at) const {
        require(at + 2 <= f.size(), "read past the end", at, f.size());
        return f[at] | (f[at + 1] << 8);
    }
    uint32_t u32(uint64_t at) const {
        require(at + 4 <= f.size(), "read past the end", at, f.size());
        // The top byte is widened first: 0x80 or more shifted by 24 would not fit a signed int.
        return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
    }
};

// One directory field; value holds the raw last four bytes, which are either the value itself or a
// file offset, depending on type and count.
struct Entry {
    uint32_t type = 0, count = 0, value = 0;
    bool present = false;
};

// A strip ends with EOFB (000000000001 twice) and at most 7 zero bits of padding.
inline bool endsWithEofb(const std::vector<uint8_t>& f, uint64_t offset, uint64_t count) {
    // EOFB alone takes 24 bits. The caller must already have checked that offset + count lies
    // inside the file, as the bytes are indexed directly below.
    if (count < 3) return false;
    uint64_t tail = 0;
    // Code and padding span at most 31 bits, so five bytes are enough and fit the 64-bit tail.
    const uint64_t take = std::min<uint64_t>(count, 5);
    for (uint64_t i = offset + count - take; i < offset + count; ++i) tail = (tail << 8) | f[i];
    const int bits = static_cast<int>(take * 8);
    int zeros = 0;
    while (zeros < bits && !((tail >> zeros) & 1)) ++zeros;
    // EOFB ends in a 1 bit, so the zeros below the lowest set bit are the padding. Bytes 08 00 80
    // 08 give 3 zeros, and 0x08008008 >> 3 has 0x001001 in its low 24 bits.
    if (zeros > 7 || bits - zeros < 24) return false;
    return ((tail >> zeros) & 0xFFFFFF) == 0x001001;
}

// Header, directory chain, strip tables and strips of the whole file: every
// part inside the file, none overlapping another, each strip closed by EOFB.
inline void checkTiff(const std::vector<uint8_t>& f) {
    Reader r{f};
    require(f.size() >= 8, "file shorter than a header", f.size());
    require(f[0] == 'I' && f[1] == 'I' && r.u16(2) == 42, "bad header");
    std::vector<std::pair<uint64_t, uint64_t>> regions;  // [start, end) of every part
    regions.emplace_back(0, 8);
    std::set<uint32_t> seen;
    uint32_t at = r.u32(4);
    require(at != 0, "no first directory");
    while (at != 0) {
        // An offset met twice is refused, so a chain that points back to itself cannot keep the
        // loop running.
        require(seen.insert(at).second, "directory chain loops", at);
        // Widened to 64 bits, as an offset near 2^32 would wrap when 2 is added.
        require(static_cast<uint64_t>(at) + 2 <= f.size(), "directory outside the file", at, f.size());
        const uint32_t n = r.u16(at);
        require(n == 14, "unexpected entry count", n);
        // Entry count, 12 bytes an entry, then the next directory's offset: 14 entries at offset 8
        // end at 182.
        const uint64_t end = at + 2 + 12ull * n + 4;
        require(end <= f.size(), "directory runs past the end", at, f.size());
        regions.emplace_back(at, end);
        Entry e[300];
        uint32_t lastTag = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t p = at + 2 + 12ull * i;
            const uint32_t tag = r.u16(p);
            // Strictly ascending order also rules out a repeated tag.
            require(i == 0 || tag > lastTag, "tags not ascending", tag, lastTag);
            lastTag = tag;
            // Keeps the index below inside e.
            require(tag < 300, "unexpected tag", tag);
            e[tag] = {r.u16(p + 2), r.u32(p + 4), r.u32(p + 8), true};
        }
        // Fourteen distinct tags are required of exactly 14 entries, so no other tag can be there.
        for (uint32_t tag : {255u, 256u, 257u, 258u, 259u, 262u, 273u, 274u, 277u, 278u, 279u, 282u, 283u, 296u})
            require(e[tag].present && (e[tag].count == 1 || tag == 273 || tag == 279), "missing tag", tag);
        // A SHORT (type 3) sits in the low half of the little-endian value field.
        const uint32_t width = e[256].type == 3 ? (e[256].value & 0xFFFF) : e[256].value;
        // LONG (type 4) is accepted only for a width that a SHORT cannot hold, from 65536 up.
        require(e[256].type == 3 || (e[256].type == 4 && width > 0xFFFF), "bad ImageWidth type", e[256].type, width);
        require(width > 0 && width % 8 == 0, "bad ImageWidth", width);
        require(e[257].type == 3, "bad ImageLength type", e[257].type);
        const uint32_t height = e[257].value & 0xFFFF;
        require(height > 0, "ImageLength 0");
        require(e[257].value >> 16 == 0, "ImageLength junk", e[257].value);
        require(e[258].value == 1 && e[259].value == 4 && e[262].value == 0, "bad bits, compression or photometric");
        require(e[278].type == 4 && e[278].value == 512, "bad RowsPerStrip", e[278].value);
        // Rounded up, the last strip may be short: 512 rows give 1 strip, 513 give 2.
        const uint32_t strips = (height + 511) / 512;
        require(e[273].present && e[279].present && e[273].type == 4 && e[279].type == 4, "strip tags");
        require(e[273].count == strips && e[279].count == strips, "strip count", e[273].count, strips);
        for (uint32_t tag : {282u, 283u}) {
            require(e[tag].type == 5, "resolution type", tag);
            const uint64_t v = e[tag].value;
            require(v + 8 <= f.size(), "resolution outside the file", v, f.size());
            // Each resolution claims its own 8 bytes, so two tags sharing one rational count as an
            // overlap.
            regions.emplace_back(v, v + 8);
            const uint32_t dpi = r.u32(v);
            require(r.u32(v + 4) == 1 && dpi >= 90 && dpi <= 400, "bad resolution", dpi);
        }
        std::vector<uint32_t> offsets, counts;
        // A single LONG fits the value field, so the entry holds the strip's offset or size
        // itself; with more strips it points to an array.
        if (strips == 1) {
            offsets.push_back(e[273].value);
            counts.push_back(e[279].value);
        } else {
            const uint64_t o = e[273].value, c = e[279].value;
            require(o + 4ull * strips <= f.size() && c + 4ull * strips <= f.size(), "strip arrays outside", o, c);
            regions.emplace_back(o, o + 4ull * strips);
            regions.emplace_back(c, c + 4ull * strips);
            for (uint32_t s = 0; s < strips; ++s) {
                offsets.push_back(r.u32(o + 4ull * s));
                counts.push_back(r.u32(c + 4ull * s));
            }
        }
        for (uint32_t s = 0; s < strips; ++s) {
            const uint64_t o = offsets[s], c = counts[s];
            // Must come before endsWithEofb, which reads the strip's bytes unchecked.
            require(o + c <= f.size(), "strip outside the file", o + c, f.size());
            require(endsWithEofb(f, o, c), "strip does not end with EOFB", o, c);
            regions.emplace_back(o, o + c);
        }
        // The last four bytes of the directory, already known to be inside the file; 0 ends the
        // chain.
        at = r.u32(at + 2 + 12ull * n);
    }
    // Once sorted by start, comparing neighbours is enough. Parts may touch, as [0, 8) and [8,
    // 182) do, and gaps between them are accepted.
    std::sort(regions.begin(), regions.end());
    for (size_t i = 1; i < regions.size(); ++i)
        require(regions[i].first >= regions[i - 1].second, "parts overlap", regions[i - 1].first, regions[i].first);
}

}  // namespace tiffcheck

// Empty when the file is sound, else what is wrong with it.
inline std::string tiffProblems(const std::vector<uint8_t>& file) {
    // Only a Problem becomes text; another exception, such as a failed allocation, passes through
    // to the caller.
    try {
        tiffcheck::checkTiff(file);
    } catch (const tiffcheck::Problem& p) {
        return p.what();
    }
    return {};
}
