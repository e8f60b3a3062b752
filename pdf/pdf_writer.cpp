// PDF/A-1b writer: fixed objects at the start, three objects a page, stream
// lengths written back by seeking, a classic cross-reference table at the end.
#include <algorithm>
#include <cstring>
#include <utility>

#include "pdf/pdf.h"
#include "pdf/srgb_profile.h"

namespace {

// Room for the XMP packet's and Info's fixed text, with margin, when the
// document's start is checked against the size limit.
constexpr int64_t kDocumentFixedBytes = 16384;
// Every title byte gives at most 6 bytes of XML and 8 of the /Title string.
constexpr int64_t kBytesPerTitleByte = 16;
// The page object, content stream and image header of one page, with margin.
constexpr int64_t kPageHeadBytes = 1024;
// A cross-reference entry holds ten digits: the page tree, written after any
// abandoned page, may lie past the size limit but not past this.
constexpr int64_t kLargestXrefOffset = 9999999999LL;
// Bytes of the version kept in the producer's name.
constexpr size_t kVersionLimit = 64;
// A stream's /Length is written as this many digits' room, filled when it ends.
constexpr int kLengthDigits = 10;

// ---- The /ID digest ----

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// The second lane: another start and an odd multiplier of scattered bits.
constexpr uint64_t kSecondOffset = 0x6a09e667f3bcc908ULL;
constexpr uint64_t kSecondPrime = 0x9e3779b97f4a7c15ULL;

void digestBytes(PdfDigest& d, const uint8_t* bytes, size_t size) {
    uint64_t a = d.lanes[0];
    uint64_t b = d.lanes[1];
    for (size_t i = 0; i < size; ++i) {
        a = (a ^ bytes[i]) * kFnvPrime;
        b = (b ^ bytes[i]) * kSecondPrime;
        b ^= b >> 29;
    }
    d.lanes[0] = a;
    d.lanes[1] = b;
}

void digestNumber(PdfDigest& d, int64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    digestBytes(d, bytes, sizeof bytes);
}

// MurmurHash3's finaliser: every input bit reaches every output bit.
uint64_t finalMix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// ---- Writing, with every byte in the digest ----

void emit(PdfWriter& w, ByteStream& out, const void* data, size_t size) {
    digestBytes(w.digest, static_cast<const uint8_t*>(data), size);
    writeBlock(out, data, size);
}

void emit(PdfWriter& w, ByteStream& out, const char* text) { emit(w, out, text, std::strlen(text)); }

void emitByte(PdfWriter& w, ByteStream& out, uint8_t value) { emit(w, out, &value, 1); }

int decimal(uint64_t value, char* text) {
    char reversed[20];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < n; ++i) text[i] = reversed[n - 1 - i];
    return n;
}

void emitNumber(PdfWriter& w, ByteStream& out, int64_t value) {
    char text[24];
    int n = 0;
    if (value < 0) text[n++] = '-';
    n += decimal(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value), text + n);
    emit(w, out, text, static_cast<size_t>(n));
}

// "N 0 obj", its offset kept for the cross-reference table (the page tree's
// is not: it is written just before the table).
void beginObject(PdfWriter& w, ByteStream& out, int32_t number) {
    const uint32_t at = static_cast<uint32_t>(tellStream(out));
    if (number >= kPdfFirstPageObject) {
        w.pageObjects.data()[number - kPdfFirstPageObject] = at;
    } else if (number != kPdfPagesObject) {
        w.documentObjects[number] = at;
    }
    emitNumber(w, out, number);
    emit(w, out, " 0 obj\n");
}

// Ends a stream's dictionary with /Length and room for its digits.
void openStream(PdfWriter& w, ByteStream& out) {
    emit(w, out, "/Length ");
    w.lengthAt = tellStream(out);
    emit(w, out, "          >>\nstream\n");
    w.dataStart = tellStream(out);
}

// Ends the stream and its object and writes the length into its room.
int64_t endStreamObject(PdfWriter& w, ByteStream& out) {
    const int64_t length = tellStream(out) - w.dataStart;
    emit(w, out, "\nendstream\nendobj\n");
    char digits[24];
    const int n = decimal(static_cast<uint64_t>(length), digits);
    seekStream(out, w.lengthAt, SeekFrom::Start);
    writeBlock(out, digits, static_cast<size_t>(std::min(n, kLengthDigits)));
    seekStream(out, 0, SeekFrom::End);
    digestNumber(w.digest, length);
    return length;
}

// ---- Text: the title and the producer ----

// XML 1.0 has no way to write these characters, not even as references.
bool xmlAllows(uint32_t c) {
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    return c != 0xFFFE && c != 0xFFFF;
}

// The characters of a text as both the XMP and Info give them: U+FFFD for
// what is not UTF-8 or not allowed in XML, at most kPdfTitleLimit of them.
struct TextReader {
    const uint8_t* bytes;
    size_t size;
    size_t at = 0;
    size_t count = 0;
};

bool nextCharacter(TextReader& r, uint32_t& c) {
    if (r.at >= r.size || r.count == kPdfTitleLimit) return false;
    c = nextCodePoint(r.bytes, r.size, &r.at);
    if (!xmlAllows(c)) c = 0xFFFD;
    ++r.count;
    return true;
}

int utf8Of(uint32_t c, uint8_t* out) {
    if (c < 0x80) {
        out[0] = static_cast<uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | c >> 6);
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | c >> 12);
        out[1] = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | c >> 18);
    out[1] = static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 4;
}

// Element content: the markup characters as entities, tab and line ends as
// references so that no XML reader normalises them.
void emitXmlText(PdfWriter& w, ByteStream& out, const uint8_t* bytes, size_t size) {
    TextReader reader{bytes, size};
    uint32_t c;
    while (nextCharacter(reader, c)) {
        switch (c) {
            case '&': emit(w, out, "&amp;"); break;
            case '<': emit(w, out, "&lt;"); break;
            case '>': emit(w, out, "&gt;"); break;
            case 0x09: emit(w, out, "&#9;"); break;
            case 0x0A: emit(w, out, "&#10;"); break;
            case 0x0D: emit(w, out, "&#13;"); break;
            default: {
                uint8_t encoded[4];
                emit(w, out, encoded, static_cast<size_t>(utf8Of(c, encoded)));
            }
        }
    }
}

// One byte of a literal string: the delimiters and the backslash escaped,
// tab and line ends by name (a bare line end would be read as LF), any other
// byte outside printable ASCII in octal.
void emitStringByte(PdfWriter& w, ByteStream& out, uint8_t b) {
    switch (b) {
        case '(': emit(w, out, "\\("); return;
        case ')': emit(w, out, "\\)"); return;
        case '\\': emit(w, out, "\\\\"); return;
        case '\t': emit(w, out, "\\t"); return;
        case '\n': emit(w, out, "\\n"); return;
        case '\r': emit(w, out, "\\r"); return;
        default: break;
    }
    if (b >= 0x20 && b <= 0x7E) {
        emitByte(w, out, b);
        return;
    }
    const char octal[4] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + (b >> 3 & 7)),
                           static_cast<char>('0' + (b & 7))};
    emit(w, out, octal, sizeof octal);
}

bool plainAscii(uint32_t c) { return (c >= 0x20 && c <= 0x7E) || c == 0x09 || c == 0x0A || c == 0x0D; }

// A PDF text string: plain ASCII as it is (PDFDocEncoding agrees with ASCII
// there), anything else as UTF-16BE behind the byte order mark.
void emitTextString(PdfWriter& w, ByteStream& out, const uint8_t* bytes, size_t size) {
    bool ascii = true;
    {
        TextReader reader{bytes, size};
        uint32_t c;
        while (ascii && nextCharacter(reader, c)) ascii = plainAscii(c);
    }
    emitByte(w, out, '(');
    if (!ascii) {
        emitStringByte(w, out, 0xFE);
        emitStringByte(w, out, 0xFF);
    }
    TextReader reader{bytes, size};
    uint32_t c;
    while (nextCharacter(reader, c)) {
        if (ascii) {
            emitStringByte(w, out, static_cast<uint8_t>(c));
            continue;
        }
        uint32_t units[2] = {c, 0};
        int n = 1;
        if (c >= 0x10000) {
            units[0] = 0xD800 | (c - 0x10000) >> 10;
            units[1] = 0xDC00 | ((c - 0x10000) & 0x3FF);
            n = 2;
        }
        for (int i = 0; i < n; ++i) {
            emitStringByte(w, out, static_cast<uint8_t>(units[i] >> 8));
            emitStringByte(w, out, static_cast<uint8_t>(units[i]));
        }
    }
    emitByte(w, out, ')');
}

// "veldrax <version>", the version cut at kVersionLimit bytes.
size_t producerOf(const char* version, uint8_t* text) {
    static constexpr char kName[] = "veldrax ";
    const size_t nameLength = sizeof kName - 1;
    std::memcpy(text, kName, nameLength);
    size_t versionLength = 0;
    while (version && versionLength < kVersionLimit && version[versionLength]) ++versionLength;
    if (versionLength) std::memcpy(text + nameLength, version, versionLength);
    return nameLength + versionLength;
}

// ---- Dates ----

struct CivilTime {
    int64_t year, month, day, hour, minute, second;
};

// The proleptic Gregorian calendar's date of a day count (H. Hinnant's
// civil_from_days), for days from 1970 on.
CivilTime civilTimeOf(int64_t seconds) {
    constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
    seconds = std::clamp<int64_t>(seconds, 0, kLastSecond);
    const int64_t rest = seconds % 86400;
    const int64_t days = seconds / 86400 + 719468;  // from 0000-03-01
    const int64_t era = days / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    return {yearOfEra + era * 400 + (month <= 2), month, day, rest / 3600, rest / 60 % 60, rest % 60};
}

char* digitsOf(int64_t value, int width, char* text) {
    for (int i = width - 1; i >= 0; --i) {
        text[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return text + width;
}

// ---- The document's objects ----

void emitMetadata(PdfWriter& w, ByteStream& out, const PdfDocumentDescription& document, const uint8_t* producer,
                  size_t producerSize) {
    char created[32];
    char modified[32];
    formatXmpDate(document.creationTime, created);
    formatXmpDate(document.modificationTime, modified);
    beginObject(w, out, kPdfMetadataObject);
    emit(w, out, "<< /Type /Metadata /Subtype /XML ");
    openStream(w, out);
    emit(w, out,
         "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n"
         "<pdfaid:part>1</pdfaid:part>\n"
         "<pdfaid:conformance>B</pdfaid:conformance>\n"
         "</rdf:Description>\n"
         "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
         "<dc:format>application/pdf</dc:format>\n"
         "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">");
    emitXmlText(w, out, document.title, document.titleSize);
    emit(w, out,
         "</rdf:li></rdf:Alt></dc:title>\n"
         "</rdf:Description>\n"
         "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
         "<xmp:CreateDate>");
    emit(w, out, created);
    emit(w, out, "</xmp:CreateDate>\n<xmp:ModifyDate>");
    emit(w, out, modified);
    emit(w, out, "</xmp:ModifyDate>\n<xmp:MetadataDate>");
    emit(w, out, modified);
    emit(w, out,
         "</xmp:MetadataDate>\n"
         "</rdf:Description>\n"
         "<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
         "<pdf:Producer>");
    emitXmlText(w, out, producer, producerSize);
    emit(w, out,
         "</pdf:Producer>\n"
         "</rdf:Description>\n"
         "</rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "<?xpacket end=\"w\"?>");
    endStreamObject(w, out);
}

void emitInfo(PdfWriter& w, ByteStream& out, const PdfDocumentDescription& document, const uint8_t* producer,
              size_t producerSize) {
    char created[32];
    char modified[32];
    formatPdfDate(document.creationTime, created);
    formatPdfDate(document.modificationTime, modified);
    beginObject(w, out, kPdfInfoObject);
    emit(w, out, "<< /Title ");
    emitTextString(w, out, document.title, document.titleSize);
    emit(w, out, " /Producer ");
    emitTextString(w, out, producer, producerSize);
    emit(w, out, " /CreationDate (");
    emit(w, out, created);
    emit(w, out, ") /ModDate (");
    emit(w, out, modified);
    emit(w, out, ") >>\nendobj\n");
}

// Room for the offsets of `pages` pages, the ones kept so far carried over.
bool reservePageObjects(PdfWriter& w, int32_t pages) {
    const size_t needed = static_cast<size_t>(pages) * kPdfObjectsPerPage;
    const size_t capacity = w.pageObjects.capacity();
    if (needed <= capacity) return true;
    GrowingBuffer<uint32_t> grown;
    if (!grown.reserve(std::max({needed, 2 * capacity, size_t{3 * 64}}))) return false;
    const size_t kept = static_cast<size_t>(w.pageCount) * kPdfObjectsPerPage;
    if (kept) std::memcpy(grown.data(), w.pageObjects.data(), kept * sizeof(uint32_t));
    w.pageObjects = std::move(grown);
    return true;
}

}  // namespace

uint32_t nextCodePoint(const uint8_t* bytes, size_t size, size_t* at) {
    size_t i = *at;
    const uint8_t lead = bytes[i++];
    if (lead < 0x80) {
        *at = i;
        return lead;
    }
    // The lead byte fixes the sequence's length and its second byte's range
    // (shortest forms only, no surrogates, nothing past U+10FFFF).
    int follow;
    uint32_t c;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        follow = 1;
        c = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        follow = 2;
        c = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        follow = 3;
        c = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        *at = i;
        return 0xFFFD;
    }
    for (int k = 0; k < follow; ++k) {
        if (i >= size || bytes[i] < low || bytes[i] > high) {
            *at = i;  // the byte that broke the sequence starts the next one
            return 0xFFFD;
        }
        c = c << 6 | (bytes[i++] & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    *at = i;
    return c;
}

size_t repairUtf8(const uint8_t* bytes, size_t size, uint8_t* out) {
    size_t n = 0;
    for (size_t at = 0; at < size;) n += static_cast<size_t>(utf8Of(nextCodePoint(bytes, size, &at), out + n));
    return n;
}

int formatPoints(int64_t pixels, int32_t dpi, char* text) {
    const int64_t numerator = pixels * 72;
    int64_t whole = numerator / dpi;
    const int64_t remainder = numerator % dpi;
    // Twelve decimals as two groups of six, so that no product passes 64 bits.
    constexpr int64_t kGroup = 1000000;
    int64_t first = remainder * kGroup / dpi;
    const int64_t afterFirst = remainder * kGroup % dpi;
    int64_t second = afterFirst * kGroup / dpi;
    const int64_t rest = afterFirst * kGroup % dpi;
    if (2 * rest >= dpi && (++second == kGroup)) {
        second = 0;
        if (++first == kGroup) {
            first = 0;
            ++whole;
        }
    }
    int n = decimal(static_cast<uint64_t>(whole), text);
    if (first == 0 && second == 0) return n;
    text[n++] = '.';
    digitsOf(second, 6, digitsOf(first, 6, text + n));
    n += kPdfPointDecimals;
    while (text[n - 1] == '0') --n;
    return n;
}

void formatPdfDate(int64_t seconds, char* text) {
    const CivilTime t = civilTimeOf(seconds);
    std::memcpy(text, "D:", 2);
    char* p = digitsOf(t.year, 4, text + 2);
    p = digitsOf(t.month, 2, p);
    p = digitsOf(t.day, 2, p);
    p = digitsOf(t.hour, 2, p);
    p = digitsOf(t.minute, 2, p);
    p = digitsOf(t.second, 2, p);
    std::memcpy(p, "+00'00'", 8);
}

void formatXmpDate(int64_t seconds, char* text) {
    const CivilTime t = civilTimeOf(seconds);
    char* p = digitsOf(t.year, 4, text);
    *p++ = '-';
    p = digitsOf(t.month, 2, p);
    *p++ = '-';
    p = digitsOf(t.day, 2, p);
    *p++ = 'T';
    p = digitsOf(t.hour, 2, p);
    *p++ = ':';
    p = digitsOf(t.minute, 2, p);
    *p++ = ':';
    p = digitsOf(t.second, 2, p);
    std::memcpy(p, "+00:00", 7);
}

veldrax_status beginPdfDocument(PdfWriter& writer, ByteStream& out, const PdfDocumentDescription& document) {
    uint8_t producer[16 + kVersionLimit];
    const size_t producerSize = producerOf(document.version, producer);
    const int64_t bound = kDocumentFixedBytes + static_cast<int64_t>(kSrgbProfileSize) +
                          kBytesPerTitleByte * static_cast<int64_t>(document.titleSize + producerSize);
    if (tellStream(out) + bound > writer.sizeLimit) return VELDRAX_TOO_LARGE;
    writer.pageCount = 0;
    writer.lastPage = PdfPageState::None;
    writer.digest = PdfDigest{{kFnvOffset, kSecondOffset}};
    std::fill_n(writer.documentObjects, kPdfFirstPageObject, 0u);

    // The comment's bytes above 127 mark the file as binary.
    emit(writer, out, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    beginObject(writer, out, kPdfCatalogObject);
    emit(writer, out, "<< /Type /Catalog /Pages 2 0 R /Metadata 3 0 R /OutputIntents [4 0 R] >>\nendobj\n");
    emitMetadata(writer, out, document, producer, producerSize);
    beginObject(writer, out, kPdfOutputIntentObject);
    emit(writer, out,
         "<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB IEC61966-2.1)"
         " /RegistryName (http://www.color.org) /Info (sRGB IEC61966-2.1) /DestOutputProfile 5 0 R >>\nendobj\n");
    beginObject(writer, out, kPdfProfileObject);
    emit(writer, out, "<< /N ");
    emitNumber(writer, out, kSrgbProfileComponents);
    emitByte(writer, out, ' ');
    openStream(writer, out);
    emit(writer, out, kSrgbProfile, kSrgbProfileSize);
    endStreamObject(writer, out);
    emitInfo(writer, out, document, producer, producerSize);
    return VELDRAX_OK;
}

veldrax_status beginPdfPage(PdfWriter& writer, ByteStream& out, const PdfPageDescription& page) {
    if (writer.lastPage == PdfPageState::Open) unlinkPdfPage(writer);
    if (page.width <= 0 || page.height <= 0) return VELDRAX_EMPTY_PAGE;
    if (writer.pageCount >= kPdfPageLimit || page.xResolution <= 0 || page.yResolution <= 0) return VELDRAX_TOO_LARGE;
    if (int64_t{page.width} * 72 > kPdfLargestReal * page.xResolution ||
        int64_t{page.height} * 72 > kPdfLargestReal * page.yResolution)
        return VELDRAX_TOO_LARGE;
    seekStream(out, 0, SeekFrom::End);
    if (tellStream(out) + kPageHeadBytes > writer.sizeLimit) return VELDRAX_TOO_LARGE;
    if (!reservePageObjects(writer, writer.pageCount + 1)) return VELDRAX_NO_MEMORY;

    char width[32];
    char height[32];
    const int widthLength = formatPoints(page.width, page.xResolution, width);
    const int heightLength = formatPoints(page.height, page.yResolution, height);
    const int32_t pageObject = kPdfFirstPageObject + kPdfObjectsPerPage * writer.pageCount;
    const int32_t contentObject = pageObject + 1;
    const int32_t imageObject = pageObject + 2;

    beginObject(writer, out, pageObject);
    emit(writer, out, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ");
    emit(writer, out, width, static_cast<size_t>(widthLength));
    emitByte(writer, out, ' ');
    emit(writer, out, height, static_cast<size_t>(heightLength));
    emit(writer, out, "] /Resources << /XObject << /Im0 ");
    emitNumber(writer, out, imageObject);
    emit(writer, out, " 0 R >> >> /Contents ");
    emitNumber(writer, out, contentObject);
    emit(writer, out, " 0 R >>\nendobj\n");

    // The image's unit square drawn over the whole page.
    beginObject(writer, out, contentObject);
    emit(writer, out, "<< ");
    openStream(writer, out);
    emit(writer, out, "q ");
    emit(writer, out, width, static_cast<size_t>(widthLength));
    emit(writer, out, " 0 0 ");
    emit(writer, out, height, static_cast<size_t>(heightLength));
    emit(writer, out, " 0 0 cm /Im0 Do Q");
    endStreamObject(writer, out);

    // CCITTFaxDecode's defaults: EndOfBlock, and 0 bits black in the decoded samples.
    beginObject(writer, out, imageObject);
    emit(writer, out, "<< /Type /XObject /Subtype /Image /Width ");
    emitNumber(writer, out, page.width);
    emit(writer, out, " /Height ");
    emitNumber(writer, out, page.height);
    emit(writer, out, " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns ");
    emitNumber(writer, out, page.width);
    emit(writer, out, " /Rows ");
    emitNumber(writer, out, page.height);
    emit(writer, out, " >> ");
    openStream(writer, out);
    writer.page = page;
    writer.lastPage = PdfPageState::Open;
    return VELDRAX_OK;
}

void finishPdfPage(PdfWriter& writer, ByteStream& out) {
    if (writer.lastPage != PdfPageState::Open) return;
    const int64_t imageBytes = endStreamObject(writer, out);
    const PdfPageDescription& page = writer.page;
    for (const int64_t v : {int64_t{page.width}, int64_t{page.height}, int64_t{page.xResolution},
                            int64_t{page.yResolution}, imageBytes})
        digestNumber(writer.digest, v);
    ++writer.pageCount;
    writer.lastPage = PdfPageState::Finished;
}

void unlinkPdfPage(PdfWriter& writer) {
    if (writer.lastPage == PdfPageState::Finished) --writer.pageCount;
    writer.lastPage = PdfPageState::None;
}

veldrax_status finishPdfDocument(PdfWriter& writer, ByteStream& out) {
    if (writer.lastPage == PdfPageState::Open) unlinkPdfPage(writer);
    writer.lastPage = PdfPageState::None;  // nothing is abandoned after the end
    if (writer.pageCount == 0) return VELDRAX_NO_PAGE;
    seekStream(out, 0, SeekFrom::End);
    const int32_t pages = writer.pageCount;
    const int64_t pagesAt = tellStream(out);
    const int32_t objects = kPdfFirstPageObject + kPdfObjectsPerPage * pages;
    const int64_t endingBytes = 256 + 16 * int64_t{pages} + 20 * int64_t{objects};
    if (pagesAt + endingBytes > kLargestXrefOffset) return VELDRAX_TOO_LARGE;
    beginObject(writer, out, kPdfPagesObject);
    emit(writer, out, "<< /Type /Pages /Kids [");
    for (int32_t k = 0; k < pages; ++k) {
        if (k) emitByte(writer, out, k % 16 ? ' ' : '\n');
        emitNumber(writer, out, kPdfFirstPageObject + kPdfObjectsPerPage * k);
        emit(writer, out, " 0 R");
    }
    emit(writer, out, "] /Count ");
    emitNumber(writer, out, pages);
    emit(writer, out, " >>\nendobj\n");

    const int64_t xrefAt = tellStream(out);
    emit(writer, out, "xref\n0 ");
    emitNumber(writer, out, objects);
    emit(writer, out, "\n0000000000 65535 f\r\n");
    for (int32_t number = 1; number < objects; ++number) {
        const int64_t at = number == kPdfPagesObject        ? pagesAt
                           : number < kPdfFirstPageObject ? int64_t{writer.documentObjects[number]}
                                                          : int64_t{writer.pageObjects.data()[number - kPdfFirstPageObject]};
        char entry[21];
        digitsOf(at, 10, entry);
        std::memcpy(entry + 10, " 00000 n\r\n", 11);
        emit(writer, out, entry, 20);
    }

    // The two /ID strings are the same: the file is never updated in place.
    char id[33];
    const uint64_t lanes[2] = {finalMix(writer.digest.lanes[0]),
                               finalMix(writer.digest.lanes[1] ^ writer.digest.lanes[0])};
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 32; ++i) id[i] = kHex[lanes[i / 16] >> (60 - 4 * (i % 16)) & 0xF];
    id[32] = 0;
    emit(writer, out, "trailer\n<< /Size ");
    emitNumber(writer, out, objects);
    emit(writer, out, " /Root 1 0 R /Info 6 0 R /ID [<");
    emit(writer, out, id);
    emit(writer, out, "> <");
    emit(writer, out, id);
    emit(writer, out, ">] >>\nstartxref\n");
    emitNumber(writer, out, xrefAt);
    emit(writer, out, "\n%%EOF\n");
    return VELDRAX_OK;
}

void releasePdfTables(PdfWriter& writer) { writer.pageObjects.release(); }

veldrax_status checkPdfSize(const PdfWriter& writer, const ByteStream& out) {
    return tellStream(out) <= writer.sizeLimit ? VELDRAX_OK : VELDRAX_TOO_LARGE;
}
