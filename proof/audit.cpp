// Reads a manifest line by line (nlohmann/json), opens each converted
// document's output with libtiff, or with qpdf when it is a PDF, and
// compares every page with its record: what the library says while reading
// it, the pages, and the picture.
#include "proof/audit.h"

#include <openssl/evp.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proof/digest.h"
#include "proof/g4_stream.h"
#include "proof/manifest.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// What veldrax writes into every page and does not record per page.
constexpr uint16_t kOrientation = ORIENTATION_TOPLEFT;
// A page without NewSubfileType passes too, because the check reads the tag through
// TIFFGetFieldDefaulted, which gives 0 when it is absent.
constexpr uint32_t kPageRole = 0;     // NewSubfileType: a page of its own
constexpr uint16_t kOldPageRole = 1;  // SubfileType: full-resolution image

// documentOf lets a page in only when pixels is 64 lower-case hex digits, so the page checks can
// compare it as plain text with a fresh digest.
struct RecordedPage {
    uint32_t width = 0, height = 0;
    double xres = 0, yres = 0;
    std::string pixels;
};

// shown and inputShown are for messages, while output and input are the names used to open files.
// The two may differ, since the latter can come from other keys and are joined to the manifest's
// folder when relative.
struct Document {
    std::string shown, output;            // output: the name to open
    std::string inputShown, input;
    std::string inputSha256, outputSha256;  // "" when not recorded
    std::vector<RecordedPage> pages;
};

// The first thing libtiff said since it was last cleared.
struct Heard {
    // Empty means nothing was heard, so whoever wants the messages of one page must clear it
    // before that page is read.
    std::string first;
    std::string name;  // libtiff's name for the file, left off the front of its messages
};

// Serves as both error and warning handler, with user pointing at the Heard of the document being
// read. Later messages are dropped, because the first one usually names the cause and the rest
// follow from it.
int heard(TIFF*, void* user, const char* module, const char* format, va_list args) {
    Heard& h = *static_cast<Heard*>(user);
    if (h.first.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        // An empty message falls back to the module name and then to a fixed text, so first is
        // never left empty after a call and the page is still reported.
        h.first = text[0] ? text : module && module[0] ? module : "a message";
        // With name "out.tif", the message "out.tif: Bad value" becomes "Bad value". The size test
        // demands at least one character after the colon and space, so the text cannot be erased
        // to nothing.
        if (!h.name.empty() && h.first.size() > h.name.size() + 2 && h.first.compare(0, h.name.size(), h.name) == 0 &&
            h.first.compare(h.name.size(), 2, ": ") == 0)
            h.first.erase(0, h.name.size() + 2);
    }
    return 1;  // handled: libtiff prints nothing
}

// A name as the manifest holds it, back to its bytes; false when neither
// form is there or the base64 is broken.
bool nameOf(const Json& line, const char* key, std::string& name) {
    // The base64 form wins over the plain key. When it is present but broken the result is false,
    // without falling back to the plain form of the same key.
    const std::string b64key = std::string(key) + "_b64";
    const auto b64at = line.find(b64key);
    if (b64at != line.end()) {
        if (!b64at->is_string()) return false;
        const std::string& b64 = b64at->get_ref<const std::string&>();
        if (b64.size() % 4 != 0) return false;
        // Four characters decode to three bytes, and the extra three leave spare room, also for
        // empty input.
        std::string bytes(b64.size() / 4 * 3 + 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        if (n < 0) return false;
        // EVP_DecodeBlock counts the padding as zero bytes. "YQ==" returns 3, pad is 2, and the
        // resize leaves the single byte "a"; without it the name would end in NUL bytes and match
        // no file.
        size_t pad = 0;
        if (!b64.empty() && b64.back() == '=') pad = b64.size() >= 2 && b64[b64.size() - 2] == '=' ? 2 : 1;
        bytes.resize(static_cast<size_t>(n) - pad);
        name = bytes;
        return !name.empty();
    }
    const auto at = line.find(key);
    if (at == line.end() || !at->is_string()) return false;
    name = at->get<std::string>();
    return !name.empty();
}

// Digests are compared as text further on, so one spelling is accepted: a digest with upper-case
// letters is refused here instead of showing up later as a changed file.
bool isDigest(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The upper bound is what lets documentOf read the value as uint32_t without losing bits. A number
// written with a fraction, such as 100.0, is not an integer to the parser and is refused.
bool isCount(const Json& value) {
    return value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= UINT32_MAX;
}

// A "done" line as the audit needs it; false when a key it needs is absent
// or of the wrong kind.
bool documentOf(const Json& line, const fs::path& base, Document& d) {
    // On failure d may be half filled, so the caller must drop it. The "output" text is required
    // even when another key supplies the name to open, because the messages print it.
    const auto shown = line.find("output");
    if (shown == line.end() || !shown->is_string()) return false;
    d.shown = shown->get<std::string>();
    if (!nameOf(line, "output_written", d.output) && !nameOf(line, "output", d.output)) return false;
    // Relative names are taken from the manifest's folder, not the working directory. An empty
    // base, from a manifest named without a folder, leaves the name as it is.
    if (!fs::path(d.output).is_absolute()) d.output = (base / d.output).string();
    const auto inputShown = line.find("input");
    if (inputShown == line.end() || !inputShown->is_string()) return false;
    d.inputShown = inputShown->get<std::string>();
    if (!nameOf(line, "input_path", d.input) && !nameOf(line, "input", d.input)) return false;
    if (!fs::path(d.input).is_absolute()) d.input = (base / d.input).string();
    // Both digests are optional, but one that is present in the wrong form spoils the whole line.
    for (const auto& [key, digest] : {std::pair{"input_sha256", &d.inputSha256}, {"output_sha256", &d.outputSha256}}) {
        const auto at = line.find(key);
        if (at == line.end()) continue;
        if (!isDigest(*at)) return false;
        *digest = at->get<std::string>();
    }
    const auto pages = line.find("pages");
    if (pages == line.end() || !pages->is_array()) return false;
    for (const Json& p : *pages) {
        if (!p.is_object()) return false;
        // All five keys must be there before any iterator is dereferenced below.
        const auto w = p.find("width"), h = p.find("height"), x = p.find("xres"), y = p.find("yres"),
                   px = p.find("pixels_sha256");
        if (w == p.end() || h == p.end() || x == p.end() || y == p.end() || px == p.end()) return false;
        if (!isCount(*w) || !isCount(*h) || !x->is_number() || !y->is_number() || !isDigest(*px)) return false;
        RecordedPage r;
        r.width = w->get<uint32_t>();
        r.height = h->get<uint32_t>();
        r.xres = x->get<double>();
        r.yres = y->get<double>();
        r.pixels = px->get<std::string>();
        d.pages.push_back(std::move(r));
    }
    return true;
}

// Lets unique_ptr close the TIFF on every way out of auditDocument, exceptions included.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// SHA-256 of the current page's rows as they look, 1 = black whatever the
// photometric, bits past the width 0.
bool pixelDigest(TIFF* tif, uint32_t width, uint32_t height, bool blackIsZero, std::string& hex) {
    // Rounds up to whole bytes: a width of 10 gives 2. The scanline test below makes sure that
    // libtiff's row holds at least that many, so the loops over rowBytes stay inside the buffer.
    const size_t rowBytes = (width + 7) / 8;
    const tmsize_t scanline = TIFFScanlineSize(tif);
    if (width == 0 || scanline < static_cast<tmsize_t>(rowBytes)) return false;
    std::vector<uint8_t> row(static_cast<size_t>(scanline));
    // Keeps the used high bits of the last byte. For width 10 the shift is 2, 0xFF00 becomes
    // 0x3FC0 and the low byte 0xC0 keeps two bits; for width 16 the shift is 8 and 0xFF keeps all.
    const uint8_t lastMask = static_cast<uint8_t>(0xFF00u >> (width % 8 == 0 ? 8 : width % 8));
    PixelDigest md;
    if (!beginPixelDigest(md)) return false;
    for (uint32_t y = 0; y < height; ++y) {
        // Rows are asked for strictly in order, as compressed strips can only be decoded forwards.
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return false;
        if (blackIsZero)
            for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
        // Must come after the inversion, which would otherwise turn zero padding into ones and
        // change the digest with the photometric.
        row[rowBytes - 1] &= lastMask;
        addPixelRows(md, row.data(), rowBytes);
    }
    uint8_t digest[32];
    finishPixelDigest(md, digest);
    hex = hexOf(digest, 32);
    return true;
}

// A resolution as a person reads it: 204, 80.31, never 204.000001.
std::string dpiText(double v) {
    // 204 prints as "204.00", loses its zeros and then the point. The loop stops at the point, so
    // 200 does not shrink to 2; 200.5 ends as "200.5".
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", v);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

bool sameDpi(double now, double recorded) {
    // The tolerance is one part in ten thousand, about 0.02 at 204 dpi, which absorbs rounding in
    // stored rationals and floats. Below 1 dpi it stays at 0.0001. An infinite or NaN value never
    // matches a finite record.
    return std::fabs(now - recorded) <= 1e-4 * std::max(1.0, std::fabs(recorded));
}

// What of the current page differs from its record, one text each.
std::vector<std::string> differences(TIFF* tif, const RecordedPage& r) {
    std::vector<std::string> found;
    uint32_t width = 0, height = 0;
    // When either tag is missing sized is false, and the page is reported even if the zeros left
    // in width and height happen to equal the record.
    const bool sized = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    if (!sized || width != r.width || height != r.height)
        found.push_back("size " + std::to_string(width) + "x" + std::to_string(height) + ", " +
                        std::to_string(r.width) + "x" + std::to_string(r.height) + " recorded");
    uint16_t bits = 1, samples = 1, photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (bits != 1) found.push_back(std::to_string(bits) + " bits per sample, 1 recorded");
    if (samples != 1) found.push_back(std::to_string(samples) + " samples per pixel, 1 recorded");
    // Read without a default, so that an absent tag can be told from a recorded value. Both
    // bilevel meanings are accepted, because pixelDigest turns MinIsBlack rows round before
    // hashing.
    const bool hasPhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    const bool bilevel = hasPhotometric && (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
    if (!bilevel)
        found.push_back((hasPhotometric ? "photometric " + std::to_string(photometric) : std::string("no photometric")) +
                        ", 0 recorded");
    uint16_t orientation = 0;
    uint32_t role = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (orientation != kOrientation)
        found.push_back("orientation " + std::to_string(orientation) + ", " + std::to_string(kOrientation) + " recorded");
    TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &role);
    if (role != kPageRole)
        found.push_back("page role " + std::to_string(role) + " (NewSubfileType), " + std::to_string(kPageRole) +
                        " recorded");
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    const bool resolved = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    const std::string recorded = dpiText(r.xres) + "x" + dpiText(r.yres) + " dpi recorded";
    if (!resolved) {
        found.push_back("no resolution, " + recorded);
    } else if (unit != RESUNIT_INCH && unit != RESUNIT_CENTIMETER) {
        found.push_back("resolution " + dpiText(xres) + "x" + dpiText(yres) + " in unit " + std::to_string(unit) + ", " +
                        recorded);
    } else {
        // 80.31 dots per centimetre make 203.99 dpi, which sameDpi still takes for a recorded 204.
        const double perInch = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        const double x = xres * perInch, y = yres * perInch;
        if (!sameDpi(x, r.xres) || !sameDpi(y, r.yres))
            found.push_back("resolution " + dpiText(x) + "x" + dpiText(y) + " dpi, " + recorded);
    }
    // Pixels of another size, depth or meaning are no longer the page's;
    // a size libtiff was not built for is not decoded at all.
    if (!found.empty() && (!sized || width != r.width || height != r.height || bits != 1 || samples != 1 || !bilevel))
        return found;
    // By now found can hold just orientation, page role or resolution texts. None of them alters
    // the stored samples, so the pixels are still compared and both kinds of difference get
    // reported.
    std::string now;
    if (!pixelDigest(tif, width, height, photometric == PHOTOMETRIC_MINISBLACK, now))
        found.push_back("unreadable");
    else if (now != r.pixels)
        found.push_back("pixels differ: " + now + ", recorded " + r.pixels);
    return found;
}

// The current directory's entries as they stand in the file, read without
// libtiff: a reader of its own (Pillow) takes the types and counts as written
// and fails or shows another page where libtiff makes do quietly.
struct RawFile {
    // Borrowed: auditDocument owns the handle and closes it, so a RawFile must not outlive that
    // call.
    std::FILE* file = nullptr;
    uint64_t size = 0;
    // big is the byte order, bigTiff the layout with 64-bit counts and offsets; either can occur
    // without the other.
    bool big = false, bigTiff = false;
};

// The order of the tests matters: at <= size is settled first, so size - at cannot wrap, and a
// huge offset from the file is refused before any seek.
bool readAt(const RawFile& f, uint64_t at, void* to, size_t n) {
    return at <= f.size && n <= f.size - at && fseeko(f.file, static_cast<off_t>(at), SEEK_SET) == 0 &&
           std::fread(to, 1, n, f.file) == n;
}

// The bytes 01 02 give 258 in a big-endian file and 513 in a little-endian one. n must be at most
// 8, the width of the result.
uint64_t numberOf(const RawFile& f, const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[f.big ? n - 1 - i : i]) << (8 * i);
    return v;
}

// Bytes per value for a TIFF type number; 0 marks a type that is not known, which callers must
// test before dividing by it.
uint64_t typeSize(uint16_t type) {
    static const uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < sizeof kSizes ? kSizes[type] : 0;
}

// The three flags say which TIFF types a tag may have. A tag without a row in the table still has
// its order, type size and value range checked.
struct Expected {
    uint16_t tag;
    bool shortOk, longOk, rationalOk;
    int count;  // 0: one per strip; -1: one per sample
};

// Read {273, true, true, false, 0} as: SHORT or LONG, never RATIONAL, with as many values as the
// page has strips. A tag that the pages newly carry needs a row here before its type and count are
// checked.
constexpr Expected kExpected[] = {
    {254, false, true, false, 1},  {255, true, false, false, 1},  {256, true, true, false, 1},
    {257, true, true, false, 1},   {258, true, false, false, -1}, {259, true, false, false, 1},
    {262, true, false, false, 1},  {266, true, false, false, 1},  {273, true, true, false, 0},
    {274, true, false, false, 1},  {277, true, false, false, 1},  {278, true, true, false, 1},
    {279, true, true, false, 0},   {282, false, false, true, 1},  {283, false, false, true, 1},
    {284, true, false, false, 1},  {292, false, true, false, 1},  {293, false, true, false, 1},
    {296, true, false, false, 1},
};

// Adds to found and carries on after a bad entry, so one run names all of them. It gives up early
// when the directory itself cannot be read whole.
void checkEntries(TIFF* tif, const RawFile& f, std::vector<std::string>& found) {
    const uint64_t at = TIFFCurrentDirOffset(tif);
    // Classic TIFF has a 2-byte entry count and 12-byte entries with a 4-byte value field; BigTIFF
    // has 8, 20 and 8.
    const size_t countBytes = f.bigTiff ? 8 : 2, entryBytes = f.bigTiff ? 20 : 12, inline_ = f.bigTiff ? 8 : 4;
    uint8_t head[8];
    if (!readAt(f, at, head, countBytes)) {
        found.push_back("directory beyond the end of the file");
        return;
    }
    const uint64_t n = numberOf(f, head, countBytes);
    std::vector<uint8_t> entries;
    // n comes straight from the file, so it is bounded by the bytes that remain before the
    // multiplication and the resize; a false count can neither overflow nor ask for huge memory.
    // The comma makes the resize happen before the read.
    if (n > (f.size - at) / entryBytes || (entries.resize(n * entryBytes), !readAt(f, at + countBytes, entries.data(),
                                                                                    entries.size()))) {
        found.push_back("directory beyond the end of the file");
        return;
    }
    uint16_t samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint64_t strips = TIFFNumberOfStrips(tif);
    // Starts below every tag so that the first entry passes. Since the test is <=, a tag that
    // occurs twice is also reported as out of order.
    long previous = -1;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* e = entries.data() + i * entryBytes;
        const uint16_t tag = static_cast<uint16_t>(numberOf(f, e, 2)), type = static_cast<uint16_t>(numberOf(f, e + 2, 2));
        const uint64_t count = numberOf(f, e + 4, f.bigTiff ? 8 : 4);
        const std::string name = "tag " + std::to_string(tag);
        if (static_cast<long>(tag) <= previous) found.push_back(name + " out of order");
        previous = tag;
        const uint64_t size = typeSize(type);
        // Has to leave the loop body here, as the next test divides by size.
        if (size == 0) {
            found.push_back(name + " of unknown type " + std::to_string(type));
            continue;
        }
        // The count is bounded first so that count * size cannot overflow. Values no larger than
        // the field sit inside the entry; for others the field is an offset. One RATIONAL in a
        // classic file takes 8 bytes, more than 4, so in a file of 1000 bytes its offset may be at
        // most 992.
        if (count > f.size / size || (count * size > inline_ && numberOf(f, e + 4 + inline_, inline_) > f.size - count * size))
            found.push_back(name + "'s values beyond the end of the file");
        for (const Expected& x : kExpected) {
            if (x.tag != tag) continue;
            // LONG8 stands in for LONG only in a BigTIFF, since classic TIFF does not define it.
            const bool typed = (type == TIFF_SHORT && x.shortOk) || (type == TIFF_LONG && x.longOk) ||
                               (type == TIFF_LONG8 && x.longOk && f.bigTiff) || (type == TIFF_RATIONAL && x.rationalOk);
            if (!typed) found.push_back(name + " of type " + std::to_string(type));
            const uint64_t want = x.count == 0 ? strips : x.count < 0 ? samples : static_cast<uint64_t>(x.count);
            if (count != want)
                found.push_back(name + " with " + std::to_string(count) + " values, " + std::to_string(want) + " expected");
            // libtiff ignores the old page role; other readers need not.
            if (tag == TIFFTAG_OSUBFILETYPE && typed && count == 1 && numberOf(f, e + 4 + inline_, 2) != kOldPageRole)
                found.push_back("page role " + std::to_string(numberOf(f, e + 4 + inline_, 2)) + " (SubfileType), " +
                                std::to_string(kOldPageRole) + " recorded");
        }
    }
    // Checks the strip data itself, where the loop above checked the tables that point to it. It
    // stops at the first bad strip, because a file cut short would otherwise give a line for each
    // strip after the cut.
    for (uint32_t s = 0; s < strips; ++s) {
        const uint64_t offset = TIFFGetStrileOffset(tif, s), bytes = TIFFGetStrileByteCount(tif, s);
        if (offset > f.size || bytes > f.size - offset) {
            found.push_back("strip " + std::to_string(s + 1) + " beyond the end of the file");
            break;
        }
    }
}

// Each recorded page of a document audited to its end is counted once as intact, changed or
// missing. inputsChanged counts documents instead; it is not in the summary line but still affects
// the exit status.
struct Totals {
    long documents = 0, pages = 0, intact = 0, changed = 0, missing = 0, inputsChanged = 0;
};

// One line per difference found in page k (from 0); false when there is any.
bool reportPage(const char* shown, size_t k, const std::vector<std::string>& found, Totals& t) {
    for (const std::string& f : found) {
        // These two texts read on from the page number without a colon. They are matched by
        // wording, so a change to them in differences or pdfDifferences has to be made here too.
        if (f == "unreadable" || f.rfind("pixels differ", 0) == 0)
            std::printf("%s: page %zu %s\n", shown, k + 1, f.c_str());
        else
            std::printf("%s: page %zu: %s\n", shown, k + 1, f.c_str());
    }
    if (found.empty()) {
        ++t.intact;
        return true;
    }
    ++t.changed;
    return false;
}

// After the `read` pages of a document: the recorded pages not found, or a
// file of other bytes whose every page is intact.
void reportEnd(const Document& d, size_t read, bool bad, Totals& t) {
    // read is the number of pages reached, so with 5 recorded and 3 read the message says pages 4
    // to 5. bad tells whether any of the pages reached was already reported.
    const char* shown = d.shown.c_str();
    const size_t recorded = d.pages.size();
    if (read < recorded) {
        std::printf("%s: pages %zu to %zu missing\n", shown, read + 1, recorded);
        t.missing += static_cast<long>(recorded - read);
        bad = true;
    }
    // The file is hashed only when every page held, as a changed page has already been reported. A
    // different digest is printed as a remark and leaves the totals and exit status alone.
    if (!bad && !d.outputSha256.empty()) {
        Sha256 digest;
        int64_t bytes = 0;
        if (hashFile(d.output.c_str(), digest, bytes) && hexOf(digest.bytes, 32) != d.outputSha256)
            std::printf("%s: rewritten, pixels intact\n", shown);
    }
}

// A regular file under the name, links followed: a folder is no document.
bool isFile(const std::string& name) {
    // With an error code a name that cannot be examined simply gives false; the overload without
    // it would throw and end the audit.
    std::error_code ec;
    return fs::is_regular_file(name, ec);
}

// A missing input and a changed one share a counter, raised at most once per document. The outcome
// does not stop the check of the output.
void checkInput(const Document& d, Totals& t) {
    Sha256 digest;
    int64_t bytes = 0;
    if (!isFile(d.input) || !hashFile(d.input.c_str(), digest, bytes)) {
        std::printf("%s: input missing\n", d.inputShown.c_str());
        ++t.inputsChanged;
    } else if (hexOf(digest.bytes, 32) != d.inputSha256) {
        std::printf("%s: input changed\n", d.inputShown.c_str());
        ++t.inputsChanged;
    }
}

// ---- PDF outputs, read by qpdf ----

// Whether the file begins as a PDF does.
bool isPdfFile(const std::string& name) {
    // The choice of reader rests on content, not on the file's extension. A file that cannot be
    // opened or has under four bytes is no PDF here and goes on to libtiff, which then reports it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"), std::fclose);
    char head[4] = {};
    return file && std::fread(head, 1, sizeof head, file.get()) == sizeof head && std::memcmp(head, "%PDF", 4) == 0;
}

// The first warning qpdf gave since it was last asked, or "".
std::string qpdfWarning(QPDF& pdf) {
    if (!pdf.anyWarnings()) return std::string();
    // getWarnings also empties qpdf's list, so the next call sees just what came later. That is
    // how auditPdf ties a warning to the page being read.
    const std::vector<QPDFExc> warnings = pdf.getWarnings();
    return warnings.empty() ? std::string("a warning") : std::string(warnings.front().what());
}

// Leaves number untouched on failure, so a caller's preset default survives.
bool numberOf(QPDFObjectHandle value, double& number) {
    if (!value.isNumber()) return false;
    number = value.getNumericValue();
    return true;
}

// The image's filters and their parameters, as arrays.
void filtersOf(QPDFObjectHandle dict, std::vector<QPDFObjectHandle>& filters, std::vector<QPDFObjectHandle>& parms) {
    // Both vectors always grow together, with null where parameters are lacking, so parms[i]
    // exists for each filters[i]. Without a filter both stay empty.
    QPDFObjectHandle f = dict.getKey("/Filter"), p = dict.getKey("/DecodeParms");
    if (f.isName()) {
        filters.push_back(f);
        parms.push_back(p.isArray() && p.getArrayNItems() > 0 ? p.getArrayItem(0) : p);
    } else if (f.isArray()) {
        for (int i = 0; i < f.getArrayNItems(); ++i) {
            filters.push_back(f.getArrayItem(i));
            parms.push_back(p.isArray() && i < p.getArrayNItems() ? p.getArrayItem(i) : QPDFObjectHandle::newNull());
        }
    }
}

// The fallback also covers a missing dictionary and a value that is not an integer, so callers
// need no checks of their own.
int64_t integerIn(QPDFObjectHandle dict, const char* key, int64_t fallback) {
    if (!dict.isDictionary() || !dict.hasKey(key)) return fallback;
    QPDFObjectHandle v = dict.getKey(key);
    return v.isInteger() ? v.getIntValue() : fallback;
}

bool trueIn(QPDFObjectHandle dict, const char* key) {
    return dict.isDictionary() && dict.hasKey(key) && dict.getKey(key).isBool() && dict.getKey(key).getBoolValue();
}

// The image's pixel digest, 1 = black as it shows, bits past the width 0:
// a Group 4 stream through libtiff, anything qpdf decodes through qpdf.
bool pdfPixelDigest(QPDFObjectHandle image, uint32_t width, uint32_t height, std::string& hex) {
    QPDFObjectHandle dict = image.getDict();
    // Decode [1 0] shows the samples the other way round.
    QPDFObjectHandle decode = dict.getKey("/Decode");
    // These are the defaults of an absent Decode, which means not inverted. An array that is not
    // two numbers fails the digest, and the page is reported as unreadable.
    double d0 = 0, d1 = 1;
    const bool decoded = decode.isArray() && decode.getArrayNItems() == 2 &&
                         numberOf(decode.getArrayItem(0), d0) && numberOf(decode.getArrayItem(1), d1);
    if (decode.isArray() && !decoded) return false;
    const bool inverted = d0 > d1;
    const size_t rowBytes = (width + 7) / 8;
    if (width == 0 || height == 0) return false;
    const uint8_t lastMask = static_cast<uint8_t>(0xFF00u >> (width % 8 == 0 ? 8 : width % 8));
    PixelDigest md;
    if (!beginPixelDigest(md)) return false;
    std::vector<uint8_t> row(rowBytes + 8);
    // Inverts before it masks, for the same reason as in pixelDigest, and works in place on the
    // row it is given.
    const auto add = [&](uint8_t* r, bool invert) {
        if (invert)
            for (size_t i = 0; i < rowBytes; ++i) r[i] = static_cast<uint8_t>(~r[i]);
        r[rowBytes - 1] &= lastMask;
        addPixelRows(md, r, rowBytes);
    };
    std::vector<QPDFObjectHandle> filters, parms;
    filtersOf(dict, filters, parms);
    // Applies to a lone CCITT filter. A chain that contains one goes to qpdf below, which throws
    // for a filter it cannot decode; auditPdf catches that and reports the page as unreadable.
    if (filters.size() == 1 && filters[0].isName() && filters[0].getName() == "/CCITTFaxDecode") {
        // The fallbacks 0 and 1728 are the PDF defaults. A stream without K is therefore Group 3
        // and refused, as is one without Columns unless the image is 1728 wide.
        const QPDFObjectHandle p = parms[0];
        // Group 4 only, as libtiff's strip of it: no byte-aligned rows.
        if (integerIn(p, "/K", 0) >= 0 || trueIn(p, "/EncodedByteAlign") ||
            integerIn(p, "/Columns", 1728) != static_cast<int64_t>(width))
            return false;
        // Declared before the reader, so the buffer handed to it lives until the reader is gone.
        const std::shared_ptr<Buffer> data = image.getRawStreamData();
        G4StreamReader reader;
        if (!openG4Stream(reader, data->getBuffer(), data->getSize(), width, height)) return false;
        // Coded black is sample 0 unless BlackIs1; sample 0 shows black unless inverted.
        const bool invert = trueIn(p, "/BlackIs1") != inverted;
        // Either BlackIs1 or an inverting Decode alone turns the rows round; both together cancel
        // out and the rows are hashed as read.
        for (uint32_t y = 0; y < height; ++y) {
            if (!readG4Row(reader, y, row.data())) return false;
            add(row.data(), invert);
        }
    } else {
        const std::shared_ptr<Buffer> data = image.getStreamData(qpdf_dl_all);
        if (data->getSize() < rowBytes * height) return false;
        // Samples of 1 show white unless inverted.
        for (uint32_t y = 0; y < height; ++y) {
            // Copied because add changes the row in place. With the usual Decode a byte F0, four
            // white pixels then four black, is hashed as 0F.
            std::memcpy(row.data(), data->getBuffer() + y * rowBytes, rowBytes);
            add(row.data(), !inverted);
        }
    }
    uint8_t digest[32];
    finishPixelDigest(md, digest);
    hex = hexOf(digest, 32);
    return true;
}

// What of a PDF page differs from its record, one text each.
std::vector<std::string> pdfDifferences(QPDFObjectHandle page, const RecordedPage& r) {
    std::vector<std::string> found;
    QPDFPageObjectHelper helper(page);
    const std::map<std::string, QPDFObjectHandle> images = helper.getImages();
    // With no image or several there is no telling which one the record describes, so nothing else
    // on the page is compared.
    if (images.size() != 1) {
        found.push_back(std::to_string(images.size()) + " images, 1 recorded");
        return found;
    }
    QPDFObjectHandle image = images.begin()->second;
    QPDFObjectHandle dict = image.getDict();
    // Compared as 64-bit numbers, so a negative or oversized value cannot pass for the recorded
    // one. The casts to uint32_t further down rely on this.
    const int64_t width = integerIn(dict, "/Width", 0), height = integerIn(dict, "/Height", 0);
    const bool sized = width == r.width && height == r.height;
    if (!sized)
        found.push_back("size " + std::to_string(width) + "x" + std::to_string(height) + ", " +
                        std::to_string(r.width) + "x" + std::to_string(r.height) + " recorded");
    const int64_t bits = integerIn(dict, "/BitsPerComponent", 0);
    if (bits != 1) found.push_back(std::to_string(bits) + " bits per component, 1 recorded");
    QPDFObjectHandle space = dict.getKey("/ColorSpace");
    const bool gray = space.isName() && space.getName() == "/DeviceGray";
    if (!gray) found.push_back("colour space " + space.unparse() + ", /DeviceGray recorded");
    if (trueIn(dict, "/ImageMask")) found.push_back("an image mask, an image recorded");
    QPDFObjectHandle rotate = helper.getAttribute("/Rotate", false);
    // A full turn, 360, counts as no rotation. The attribute may be inherited from a parent node
    // of the page tree.
    const int64_t degrees = rotate.isInteger() ? rotate.getIntValue() % 360 : 0;
    if (degrees != 0) found.push_back("rotated by " + std::to_string(degrees) + " degrees, 0 recorded");
    // The page's size in points is the image's at the recorded resolution.
    QPDFObjectHandle box = helper.getMediaBox();
    double edges[4] = {};
    bool boxed = box.isArray() && box.getArrayNItems() == 4;
    for (int i = 0; boxed && i < 4; ++i) boxed = numberOf(box.getArrayItem(i), edges[i]);
    const std::string recorded = dpiText(r.xres) + "x" + dpiText(r.yres) + " dpi recorded";
    if (!boxed) {
        found.push_back("no page size, " + recorded);
    } else if (sized && width > 0 && height > 0) {
        // An image 1700 pixels wide on a box of 612 points gives 1700 * 72 / 612 = 200 dpi. The
        // absolute value allows the corners in either order, and a box of no width gives infinity,
        // which never matches.
        const double x = width * 72.0 / std::fabs(edges[2] - edges[0]);
        const double y = height * 72.0 / std::fabs(edges[3] - edges[1]);
        if (!sameDpi(x, r.xres) || !sameDpi(y, r.yres))
            found.push_back("resolution " + dpiText(x) + "x" + dpiText(y) + " dpi, " + recorded);
    }
    // Resolution, rotation and mask differences do not stop the pixel comparison; a wrong size,
    // depth or colour space does, as the digest would then describe something else.
    if (!sized || bits != 1 || !gray) return found;
    std::string now;
    if (!pdfPixelDigest(image, static_cast<uint32_t>(width), static_cast<uint32_t>(height), now))
        found.push_back("unreadable");
    else if (now != r.pixels)
        found.push_back("pixels differ: " + now + ", recorded " + r.pixels);
    return found;
}

// qpdf, repairing nothing, reads the document and every recorded page.
void auditPdf(const Document& d, Totals& t) {
    const char* shown = d.shown.c_str();
    const size_t recorded = d.pages.size();
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    // With recovery on, qpdf would rebuild a damaged cross-reference table and the damage could
    // pass as intact.
    pdf.setAttemptRecovery(false);
    std::vector<QPDFObjectHandle> pages;
    std::string said;
    try {
        pdf.processFile(d.output.c_str());
        // Warnings from opening are kept in said and charged to the first page, there being no
        // line for the document as a whole.
        said = qpdfWarning(pdf);
        pages = pdf.getAllPages();
    } catch (const std::exception&) {
        std::printf("%s: unreadable\n", shown);
        t.missing += static_cast<long>(recorded);
        return;
    }
    if (said.empty()) said = qpdfWarning(pdf);
    bool bad = false;
    size_t k = 0;
    for (; k < recorded && k < pages.size(); ++k) {
        std::vector<std::string> found;
        try {
            // An exception costs this page alone; the loop goes on to the next.
            found = pdfDifferences(pages[k], d.pages[k]);
        } catch (const std::exception&) {
            found.push_back("unreadable");
        }
        if (said.empty()) said = qpdfWarning(pdf);
        if (!said.empty()) found.push_back("qpdf: " + said);
        said.clear();
        // Surplus pages have no record of their own, so they make the last recorded page count as
        // changed.
        if (k + 1 == recorded && pages.size() > recorded)
            found.push_back("more pages follow, " + std::to_string(recorded) + " recorded");
        if (!reportPage(shown, k, found, t)) bad = true;
    }
    reportEnd(d, k, bad, t);
}

void auditDocument(const Document& d, bool checkInputs, Totals& t) {
    const char* shown = d.shown.c_str();
    const size_t recorded = d.pages.size();
    ++t.documents;
    t.pages += static_cast<long>(recorded);
    if (checkInputs) checkInput(d, t);
    if (!isFile(d.output)) {
        std::printf("%s: missing\n", shown);
        t.missing += static_cast<long>(recorded);
        return;
    }
    if (isPdfFile(d.output)) {
        auditPdf(d, t);
        return;
    }
    // Declared before tif and so destroyed after it: the handlers keep a pointer to this object
    // for as long as the TIFF is open.
    Heard libtiff;
    libtiff.name = d.output;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, heard, &libtiff);
    TIFFOpenOptionsSetWarningHandlerExtR(options, heard, &libtiff);
    // The m turns off memory mapping. The options may be freed as soon as the open call returns,
    // whether or not it succeeded.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(d.output.c_str(), "rm", options));
    TIFFOpenOptionsFree(options);
    if (!tif) {
        std::printf("%s: unreadable\n", shown);
        t.missing += static_cast<long>(recorded);
        return;
    }
    RawFile raw;
    // A second handle, so that the raw reads do not move the file position libtiff depends on.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(d.output.c_str(), "rb"), std::fclose);
    std::error_code ec;
    raw.file = file.get();
    raw.size = fs::file_size(d.output, ec);
    raw.big = TIFFIsBigEndian(tif.get());
    raw.bigTiff = TIFFIsBigTIFF(tif.get());
    if (!file || ec) {
        std::printf("%s: unreadable\n", shown);
        t.missing += static_cast<long>(recorded);
        return;
    }
    bool bad = false;
    size_t k = 0;
    // Opening has already read the first directory, so only later pages call TIFFReadDirectory,
    // and messages from opening fall to page 1. When a directory cannot be read, k stays at the
    // number of pages reached and reportEnd counts the rest as missing.
    for (; k < recorded; ++k) {
        // What libtiff says on the way to a page and through it is the page's.
        if (k > 0) {
            libtiff.first.clear();
            if (!TIFFReadDirectory(tif.get())) break;
        }
        std::vector<std::string> found;
        checkEntries(tif.get(), raw, found);
        for (std::string& f : differences(tif.get(), d.pages[k])) found.push_back(std::move(f));
        // Asked last, because both checks above call libtiff and can set off the message
        // themselves.
        if (!libtiff.first.empty()) found.push_back("libtiff: " + libtiff.first);
        // The chain ends with the last recorded page.
        if (k + 1 == recorded && !TIFFLastDirectory(tif.get()))
            found.push_back("more pages follow, " + std::to_string(recorded) + " recorded");
        if (!reportPage(shown, k, found, t)) bad = true;
    }
    reportEnd(d, k, bad, t);
}

}  // namespace

// Returns 0 when everything matches, 4 when the audit ran but found a difference or a bad line,
// and 1 when it could not be carried through.
int runAudit(const char* manifestPath, bool checkInputs) {
    std::ifstream in(manifestPath, std::ios::binary);
    if (!in) {
        // Saved at once, since the print that follows may overwrite errno.
        const int error = errno;
        std::fprintf(stderr, "File %s could not be opened for input!\n", manifestPath);
        if (error > 0) std::fprintf(stderr, "Reason: %s.\n", std::strerror(error));
        return 1;
    }
    const fs::path base = fs::path(manifestPath).parent_path();
    Totals t;
    std::string text;
    long number = 0;
    bool unreadable = false;
    try {
        while (std::getline(in, text)) {
            // Counted before blank lines are skipped, so the number in a message is the line's
            // place in the file.
            ++number;
            if (text.empty()) continue;
            // Asked not to throw, the parser returns a discarded value for broken text. That is
            // not an object, so known becomes false and the line is reported while the audit goes
            // on.
            const Json line = Json::parse(text, nullptr, false);
            const auto result = line.is_object() ? line.find("result") : line.end();
            const bool known = line.is_object() && result != line.end() && result->is_string() &&
                               (*result == "done" || *result == "failed");
            Document d;
            // A failed conversion has no output to compare and enters none of the totals.
            if (known && *result == "failed") continue;
            if (known && !line.contains("output_written") && line.value("output", Json()) == "-") {
                std::printf("-: written to standard output, not checked\n");
                continue;
            }
            if (!known || !documentOf(line, base, d)) {
                std::printf("%s: line %ld is not a manifest line\n", manifestPath, number);
                unreadable = true;
                continue;
            }
            auditDocument(d, checkInputs, t);
        }
        // getline stops in the same way at the end of the file and on a read error. Without this
        // test a manifest read halfway could end with a summary that says all is intact.
        if (in.bad()) {
            std::fprintf(stderr, "Audit of %s failed: %s\n", manifestPath, std::strerror(errno));
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Audit of %s failed: %s\n", manifestPath, e.what());
        return 1;
    }
    std::printf("%ld documents, %ld pages: %ld intact, %ld changed, %ld missing\n", t.documents, t.pages, t.intact,
                t.changed, t.missing);
    // Bad manifest lines and changed inputs count against the result even though the summary line
    // does not show them.
    const bool allIntact = !unreadable && t.changed == 0 && t.missing == 0 && t.inputsChanged == 0;
    return allIntact ? 0 : 4;
}
