// Test helpers shared by the suites; see test_support.h.
#include "test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "core/driver.h"
#include "io/byte_stream.h"

// Builds the suites' test inputs and reads the converter's results back. Bitmaps come from seeds,
// the PCX and DCX builders turn them into file bytes, and convertBytes runs those through the
// converter in memory. On the way back parseTiff walks the directories, and stripData and
// uncompressedPages rebuild bitmaps from them that can be compared with the originals. Compressed
// output first goes through tiffcp, which decodeWithLibtiff starts by way of runCommand and
// shellQuote. Bitmaps keep 1 as black with the spare bits of a row at 0, and the builders and
// readers convert to and from that form.
Bitmap noiseBitmap(int32_t w, int32_t h, unsigned blackPerMille, uint32_t seed) {
    Bitmap b(w, h);
    std::mt19937 rng(seed);
    // Draws are 0 to 999, so a blackPerMille of 300 blackens about 30% of the pixels, 0 none, and
    // 1000 or more all of them.
    std::uniform_int_distribution<unsigned> d(0, 999);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (d(rng) < blackPerMille) b.set(x, y);
    return b;
}

Bitmap textLikeBitmap(int32_t w, int32_t h, uint32_t seed) {
    // Lines of "words": short strokes and bars the size of a 10-point glyph at fax resolution.
    Bitmap b(w, h);
    std::mt19937 rng(seed);
    // Text lines are 24 rows high on a pitch of 40. With h = 700 the last one starts at row 660,
    // since 660 + 30 is still below 700. A bitmap of 50 rows or fewer stays white.
    for (int32_t top = 20; top + 30 < h; top += 40) {
        int32_t x = 30;
        while (x < w - 40) {
            int32_t word = 20 + static_cast<int32_t>(rng() % 120);
            // Glyph cells are 8 pixels wide on a pitch of 10. Stopping at w - 30 keeps gx + k
            // inside the row, which set does not check.
            for (int32_t gx = x; gx < std::min(x + word, w - 30); gx += 10) {
                uint32_t shape = rng();
                for (int32_t y = top; y < top + 24; ++y)
                    for (int32_t k = 0; k < 8; ++k) {
                        // The low five bits of shape each switch on one stroke: left bar, right
                        // bar, top bar, bottom bar and a diagonal. The diagonal moves one column
                        // every 3 rows, so rows 9 to 11 of a glyph set column 3.
                        bool stroke = (k < 2 && (shape & 1)) || (k > 5 && (shape & 2)) ||
                                      (y - top < 3 && (shape & 4)) || (y - top > 20 && (shape & 8)) ||
                                      (std::abs((y - top) / 3 - k) < 1 && (shape & 16));
                        if (stroke) b.set(gx + k, y);
                    }
            }
            x += word + 15;
        }
    }
    return b;
}

Bitmap filledBitmap(int32_t w, int32_t h, bool black) {
    Bitmap b(w, h);
    if (black)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) b.set(x, y);
    return b;
}

Bitmap padToBytes(const Bitmap& b) {
    // The rows can be copied as they are because rounding up to 8 leaves the bytes per row
    // unchanged: 1419 pixels become 1424, and both take 178 bytes. The new columns are white only
    // if the spare bits of b are 0.
    Bitmap p((b.width + 7) / 8 * 8, b.height);
    p.rows = b.rows;
    return p;
}

Bytes reversedBits(const Bytes& bytes) {
    Bytes r(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t v = 0;
        // Bits are taken from the lowest up and pushed in from the right, so the first one taken
        // ends on top: 0x01 becomes 0x80 and 0xC0 becomes 0x03.
        for (int k = 0; k < 8; ++k) v = static_cast<uint8_t>(v << 1 | ((bytes[i] >> k) & 1));
        r[i] = v;
    }
    return r;
}

Bytes pcxHeaderBytes(const PcxHeader& h) {
    Bytes b(128, 0);
    // Stores the low 16 bits, low byte first, and drops anything above them. An xMax of 65535 is
    // the largest that survives.
    auto word = [&](size_t at, int v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    b[0] = static_cast<uint8_t>(h.manufacturer);
    b[1] = static_cast<uint8_t>(h.version);
    b[2] = static_cast<uint8_t>(h.encoding);
    b[3] = static_cast<uint8_t>(h.bitsPerPixel);
    word(4, h.xMin);
    word(6, h.yMin);
    word(8, h.xMax);
    word(10, h.yMax);
    word(12, h.xDpi);
    word(14, h.yDpi);
    b[65] = static_cast<uint8_t>(h.planes);
    word(66, h.bytesPerLine);
    return b;
}

void pcxEncodeLine(const Bytes& line, Bytes& out) {
    size_t i = 0;
    while (i < line.size()) {
        // A count byte has six bits for the length, so a run stops at 63. Seventy zero bytes
        // become FF 00 C7 00, a run of 63 and one of 7.
        size_t n = 1;
        while (i + n < line.size() && n < 63 && line[i + n] == line[i]) ++n;
        // A single byte of 0xC0 or more also needs a count, or a reader would take the byte itself
        // for one: a lone C7 is written as C1 C7.
        if (n > 1 || line[i] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | n));
        out.push_back(line[i]);
        i += n;
    }
}

Bytes pcxFromBitmap(const Bitmap& b, int xDpi, int yDpi) {
    PcxHeader h;
    h.xMax = b.width - 1;
    // A window cannot describe more than 65536 columns: a reversed one marks
    // the whole line as image.
    if (b.width > 65536) h.xMin = 1, h.xMax = 0;
    h.yMax = b.height - 1;
    h.xDpi = xDpi;
    h.yDpi = yDpi;
    const int32_t rowBytes = b.rowBytes();
    // Rounds up to an even count: 1000 pixels take 125 bytes, and the line is stored as 126.
    h.bytesPerLine = (rowBytes + 1) / 2 * 2;
    Bytes file = pcxHeaderBytes(h);
    const int validBits = b.width % 8;
    for (const Bytes& row : b.rows) {
        Bytes line(h.bytesPerLine, 0);
        for (int32_t i = 0; i < rowBytes; ++i) line[i] = static_cast<uint8_t>(~row[i]);
        // The inversion turned the spare bits into 1, and this puts them back to 0. For a width of
        // 1419, validBits is 3 and the mask is 0xE0, which keeps the top three bits.
        if (validBits) line[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> validBits);
        pcxEncodeLine(line, file);
    }
    return file;
}

Bytes deepPcxPage(int depth, int width, int height, int bytesPerLine, const std::function<Bytes(int row)>& lineOf) {
    PcxHeader h;
    h.bitsPerPixel = depth;
    h.xMax = width - 1;
    h.yMax = height - 1;
    h.bytesPerLine = bytesPerLine;
    Bytes page = pcxHeaderBytes(h);
    // lineOf is called once per row, from the top down. Its result is encoded at whatever length
    // it has, so it must return bytesPerLine bytes to agree with the header.
    for (int row = 0; row < height; ++row) pcxEncodeLine(lineOf(row), page);
    return page;
}

Bytes dcxFromPages(const std::vector<Bytes>& pages) {
    Bytes file = {0xB1, 0x68, 0xDE, 0x3A};
    // The first page starts after the 4 signature bytes and the offset table, which has one more
    // entry than there are pages for the closing 0. With two pages that is 4 + 4 * 3 = 16.
    uint32_t at = static_cast<uint32_t>(4 + 4 * (pages.size() + 1));
    std::vector<uint32_t> offsets;
    for (const Bytes& p : pages) {
        offsets.push_back(at);
        at += static_cast<uint32_t>(p.size());
    }
    offsets.push_back(0);
    for (uint32_t o : offsets)
        for (int k = 0; k < 4; ++k) file.push_back(static_cast<uint8_t>(o >> (8 * k)));
    for (const Bytes& p : pages) file.insert(file.end(), p.begin(), p.end());
    return file;
}

Conversion convertBytes(const Bytes& input, int64_t tiffSizeLimit, bool greyAsChanges) {
    Conversion c;
    ByteStream in;
    ByteStream out;
    openMemoryReader(in, input.data(), input.size());
    openMemoryWriter(out, c.output);
    ConversionContext ctx;
    ctx.writer.sizeLimit = tiffSizeLimit;
    ctx.reader.greyAsChanges = greyAsChanges;
    const veldrax_status status = convertDocument(ctx, in, out);
    // A finished call gives 1 or 0, so the default of -1 means that no conversion has run.
    c.result = status == VELDRAX_OK ? 1 : 0;
    closeStream(out);
    c.messages = veldrax_status_message(status);
    return c;
}

uint32_t readLE32(const Bytes& b, size_t at) {
    if (at + 4 > b.size()) throw std::out_of_range("read past the end of the TIFF");
    // The top byte is widened before its shift, because a uint8_t is promoted to int and a value
    // of 0x80 or more would reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t readLE16(const Bytes& b, size_t at) {
    if (at + 2 > b.size()) throw std::out_of_range("read past the end of the TIFF");
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<TiffPage> parseTiff(const Bytes& file) {
    std::vector<TiffPage> pages;
    if (file.size() < 8 || file[0] != 'I' || file[1] != 'I' || readLE16(file, 2) != 42)
        throw std::runtime_error("not a little-endian TIFF");
    uint32_t at = readLE32(file, 4);
    while (at != 0) {
        // A directory that points back to an earlier one would never reach the closing 0, so the
        // page count bounds the walk.
        if (pages.size() > 100000) throw std::runtime_error("directory chain loops");
        TiffPage page;
        page.offset = at;
        uint16_t n = readLE16(file, at);
        for (uint16_t i = 0; i < n; ++i) {
            // A directory is a 2-byte entry count, 12 bytes per entry and a 4-byte link to the
            // next one. With nine entries the link is at + 110. A truncated directory ends in the
            // out_of_range of the read helpers.
            size_t e = at + 2 + 12u * i;
            uint16_t tag = readLE16(file, e);
            TiffEntry entry{readLE16(file, e + 2), readLE32(file, e + 4), readLE32(file, e + 8)};
            // If a tag is repeated, the map keeps the last entry while tagOrder keeps every
            // occurrence.
            page.entries[tag] = entry;
            page.tagOrder.push_back(tag);
        }
        page.next = readLE32(file, at + 2 + 12u * n);
        auto values = [&](uint16_t tag) {
            std::vector<uint32_t> v;
            const TiffEntry& e = page.entries.at(tag);
            size_t width = e.type == 3 ? 2 : 4;
            for (uint32_t i = 0; i < e.count; ++i) {
                // Values that fit in 4 bytes stand in the entry itself, otherwise the field is
                // their offset in the file. Two shorts 3 and 5 appear as 0x00050003, and the shift
                // by 16 * i takes them out in order.
                if (e.count * width <= 4) {
                    v.push_back(width == 2 ? static_cast<uint16_t>(e.value >> (16 * i)) : e.value);
                } else {
                    v.push_back(width == 2 ? readLE16(file, e.value + 2 * i) : readLE32(file, e.value + 4 * i));
                }
            }
            return v;
        };
        // Both strip tags are required: a directory without one of them makes entries.at throw.
        page.stripOffsets = values(273);
        page.stripByteCounts = values(279);
        pages.push_back(page);
        at = page.next;
    }
    return pages;
}

Bytes stripData(const Bytes& file, const TiffPage& page, size_t strip) {
    uint32_t o = page.stripOffsets.at(strip);
    uint32_t n = page.stripByteCounts.at(strip);
    // The sum is made in size_t so that a large 32-bit offset and count do not wrap round and pass
    // the check.
    if (static_cast<size_t>(o) + n > file.size()) throw std::out_of_range("strip past the end of the file");
    return Bytes(file.begin() + o, file.begin() + o + n);
}

std::vector<Bitmap> uncompressedPages(const Bytes& file) {
    std::vector<Bitmap> out;
    for (const TiffPage& page : parseTiff(file)) {
        auto shortValue = [&](uint16_t tag, uint32_t fallback) {
            auto it = page.entries.find(tag);
            if (it == page.entries.end()) return fallback;
            // A short fills only the low half of the field, so the upper half is masked off.
            return it->second.type == 3 ? static_cast<uint32_t>(it->second.value & 0xFFFF) : it->second.value;
        };
        if (shortValue(259, 1) != 1) throw std::runtime_error("page is compressed");
        Bitmap b(static_cast<int32_t>(shortValue(256, 0)), static_cast<int32_t>(shortValue(257, 0)));
        bool minIsBlack = shortValue(262, 0) == 1;
        Bytes data;
        // Joining the strips in order lets a row be found at y * rb, whatever number of rows each
        // strip holds.
        for (size_t s = 0; s < page.stripOffsets.size(); ++s) {
            Bytes d = stripData(file, page, s);
            data.insert(data.end(), d.begin(), d.end());
        }
        size_t rb = static_cast<size_t>(b.rowBytes());
        if (data.size() < rb * b.height) throw std::runtime_error("short image data");
        for (int32_t y = 0; y < b.height; ++y) {
            for (size_t i = 0; i < rb; ++i) {
                uint8_t v = data[y * rb + i];
                b.rows[y][i] = minIsBlack ? static_cast<uint8_t>(~v) : v;
            }
            // Clears the spare bits, which the inversion may have set. Bitmap equality compares
            // whole bytes, so leftovers would make equal images differ.
            if (b.width % 8) b.rows[y][rb - 1] &= static_cast<uint8_t>(0xFF00 >> (b.width % 8));
        }
        out.push_back(b);
    }
    return out;
}

Bytes uncompressedTiff(const Bitmap& b) {
    // Header, image data, then one directory with the strip arrays behind it.
    Bytes f = {'I', 'I', 42, 0, 0, 0, 0, 0};
    auto put16 = [&](uint32_t v) {
        f.push_back(static_cast<uint8_t>(v));
        f.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    const uint32_t rb = static_cast<uint32_t>(b.rowBytes());
    const uint32_t strips = static_cast<uint32_t>((b.height + 511) / 512);
    std::vector<uint32_t> offsets, counts;
    for (uint32_t s = 0; s < strips; ++s) {
        offsets.push_back(static_cast<uint32_t>(f.size()));
        // The last strip takes what remains: 700 rows give strips of 512 and 188.
        uint32_t rows = std::min<uint32_t>(512, static_cast<uint32_t>(b.height) - s * 512);
        for (uint32_t y = s * 512; y < s * 512 + rows; ++y) f.insert(f.end(), b.rows[y].begin(), b.rows[y].end());
        counts.push_back(rows * rb);
    }
    // TIFF wants directories on an even offset. The arrays that follow take 8 bytes per strip, so
    // padding here keeps ifd even too.
    if (f.size() % 2) f.push_back(0);
    const uint32_t arrays = static_cast<uint32_t>(f.size());
    for (uint32_t o : offsets) put32(o);
    for (uint32_t c : counts) put32(c);
    const uint32_t ifd = static_cast<uint32_t>(f.size());
    // The directory's offset is known only now, so it is patched into the four header bytes left
    // at 0.
    f[4] = static_cast<uint8_t>(ifd);
    f[5] = static_cast<uint8_t>(ifd >> 8);
    f[6] = static_cast<uint8_t>(ifd >> 16);
    f[7] = static_cast<uint8_t>(ifd >> 24);
    struct E { uint16_t tag, type; uint32_t count, value; };
    // Tags must stay in ascending order, as TIFF requires. With one strip its offset and count
    // stand in the entry itself, with more the field points to the arrays written above.
    std::vector<E> entries = {
        {256, 4, 1, static_cast<uint32_t>(b.width)}, {257, 4, 1, static_cast<uint32_t>(b.height)},
        {258, 3, 1, 1}, {259, 3, 1, 1}, {262, 3, 1, 0},
        {273, 4, strips, strips == 1 ? offsets[0] : arrays}, {277, 3, 1, 1}, {278, 4, 1, 512},
        {279, 4, strips, strips == 1 ? counts[0] : arrays + 4 * strips},
    };
    put16(static_cast<uint32_t>(entries.size()));
    for (const E& e : entries) {
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        put32(e.value);
    }
    put32(0);
    return f;
}

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened gives empty bytes and no error.
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // A quote cannot be escaped inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''"; else q += c;
    }
    return q + "'";
}

CommandResult runCommand(const std::string& command) {
    CommandResult r;
    char errName[] = "/tmp/veldrax-stderr-XXXXXX";
    int fd = mkstemp(errName);
    if (fd < 0) return r;
    close(fd);
    // The parentheses make both redirections cover the whole command, even when it is a list or a
    // pipeline.
    std::string full = "(" + command + ") 2>" + shellQuote(errName) + " </dev/null";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // Standard output is drained first, since a command blocked on a full pipe would never end.
    // The error file is read only after pclose, when the command has finished.
    int status = pclose(p);
    // An end by signal is reported the way shells do, so signal 9 gives 137. A status of -1 means
    // that the command was not started.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Bytes err = readFile(errName);
    r.errors.assign(err.begin(), err.end());
    std::remove(errName);
    return r;
}

TempDir::TempDir() {
    char name[] = "/tmp/veldrax-test-XXXXXX";
    // mkdtemp replaces the X's in place, so name has to be a writable array.
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    path = name;
}

TempDir::~TempDir() {
    // The error_code overloads report failures in ec, where the others would throw out of a
    // destructor.
    std::error_code ec;
    // Tests may drop write permission on subfolders; give it back before removing.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

std::vector<Bitmap> decodeWithLibtiff(const std::string& tiffPath, std::string* diagnostics) {
    const std::string plain = tiffPath + ".plain.tif";
    CommandResult r = runCommand("tiffcp -c none " + shellQuote(tiffPath) + " " + shellQuote(plain));
    // Set before the status check, so the caller gets tiffcp's messages for a failed run too, when
    // the returned list is empty.
    if (diagnostics) *diagnostics = r.errors;
    if (r.status != 0) return {};
    std::vector<Bitmap> pages = uncompressedPages(readFile(plain));
    std::remove(plain.c_str());
    return pages;
}
