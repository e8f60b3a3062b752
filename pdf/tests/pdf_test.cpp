// PDF writer: page sides in points, dates, titles in the XMP and the Info,
// the cross-reference table, the digest, abandoned pages and the limits.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "pdf/pdf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The string is cut at the returned length, not at a NUL, so a wrong count shows in the
// comparisons.
std::string points(int64_t pixels, int32_t dpi) {
    char text[32];
    return std::string(text, static_cast<size_t>(formatPoints(pixels, dpi, text)));
}

PdfPageDescription pageOf(int32_t width, int32_t height, int32_t xDpi = 204, int32_t yDpi = 196) {
    PdfPageDescription p;
    p.width = width;
    p.height = height;
    p.xResolution = xDpi;
    p.yResolution = yDpi;
    return p;
}

// The description points into the caller's string. documentOf("t") makes that string as a
// temporary, so its result may be used only within the same full expression, as the
// beginPdfDocument calls here do.
PdfDocumentDescription documentOf(const std::string& title, int64_t created = 1700000000,
                                  int64_t modified = 1700000100) {
    PdfDocumentDescription d;
    d.title = reinterpret_cast<const uint8_t*>(title.data());
    d.titleSize = title.size();
    d.version = "1.2.0";
    d.creationTime = created;
    d.modificationTime = modified;
    return d;
}

// A page of the test: its description and the bytes written as its image.
struct TestPage {
    PdfPageDescription page;
    int32_t imageBytes;
};

void writeImage(ByteStream& out, int32_t bytes) {
    // The bytes run from 0x40 to 0x5F, with no line break, slash, angle bracket or lower-case
    // letter among them. An image can therefore never hold endobj, endstream or /Width, which the
    // tests look for as text.
    for (int32_t i = 0; i < bytes; ++i) writeByte(out, static_cast<uint8_t>(0x40 + i % 32));
}

// EXPECT and not ASSERT, since a failed ASSERT returns without a value and this function returns a
// string. The modification time stays 1700000100 whatever created is.
std::string writeDocument(const std::string& title, const std::vector<TestPage>& pages, int64_t created = 1700000000) {
    Bytes file;
    ByteStream out;
    openMemoryWriter(out, file);
    PdfWriter writer;
    EXPECT_EQ(beginPdfDocument(writer, out, documentOf(title, created)), VELDRAX_OK);
    for (const TestPage& p : pages) {
        EXPECT_EQ(beginPdfPage(writer, out, p.page), VELDRAX_OK);
        writeImage(out, p.imageBytes);
        finishPdfPage(writer, out);
    }
    EXPECT_EQ(finishPdfDocument(writer, out), VELDRAX_OK);
    releasePdfTables(writer);
    closeStream(out);
    return std::string(file.begin(), file.end());
}

// The cross-reference table's offsets, object 0's included.
std::vector<size_t> xrefOffsets(const std::string& f) {
    // Read as a PDF reader does, from the end: startxref gives the table's byte offset, and the
    // line after xref gives the first object and the count. A single section from object 0 is
    // expected.
    const size_t startxref = f.rfind("startxref\n");
    EXPECT_NE(startxref, std::string::npos);
    const size_t at = std::stoul(f.substr(startxref + 10));
    EXPECT_EQ(f.compare(at, 7, "xref\n0 "), 0);
    const size_t count = std::stoul(f.substr(at + 7));
    const size_t entries = f.find('\n', at + 7) + 1;
    std::vector<size_t> offsets;
    for (size_t i = 0; i < count; ++i) {
        // An entry is exactly 20 bytes, which is what lets entry i be found at 20 * i: ten digits
        // of offset, a space, five digits of generation, a space, the type, CR and LF. Object 0 is
        // the head of the free list, with generation 65535.
        const std::string entry = f.substr(entries + 20 * i, 20);
        EXPECT_EQ(entry.substr(10), i == 0 ? " 65535 f\r\n" : " 00000 n\r\n") << i;
        offsets.push_back(std::stoul(entry.substr(0, 10)));
    }
    return offsets;
}

// Object N's text, from "N 0 obj" to its "endobj".
std::string objectText(const std::string& f, size_t number) {
    const std::vector<size_t> offsets = xrefOffsets(f);
    EXPECT_LT(number, offsets.size());
    // Found through the table and not by searching for the number, since an abandoned page can
    // leave a second object of the same number in the file. The 7 takes in endobj and its newline.
    const size_t at = offsets[number];
    return f.substr(at, f.find("endobj\n", at) + 7 - at);
}

std::string between(const std::string& s, const std::string& open, const std::string& close) {
    const size_t a = s.find(open);
    // A missing opening gives a text that none of the expected values equals, so it is told apart
    // from an empty one. Without a closing, b is npos and substr runs to the end of s.
    if (a == std::string::npos) return "<none>";
    const size_t b = s.find(close, a + open.size());
    return s.substr(a + open.size(), b - a - open.size());
}

// The text is pixels * 72 / dpi, without trailing zeros and without a point on a whole number:
// 1728 * 72 / 200 gives 622.08 and 850 * 72 / 100 gives 612. The digits past the twelfth decide
// the rounding: 28... at 7 dpi is dropped, 51... at 196 dpi rounds up.
TEST(PdfPoints, ExactOrTwelveDecimals) {
    struct Case {
        int64_t pixels;
        int32_t dpi;
        const char* text;
    };
    const Case cases[] = {
        {1728, 204, "609.882352941176"},  // 609.882352941176|47...
        {2200, 196, "808.163265306122"},  // 808.163265306122|44...
        {1, 196, "0.367346938776"},       // 0.367346938775|51...: rounded up
        {1, 108, "0.666666666667"},
        {1728, 200, "622.08"},
        {1728, 400, "311.04"},
        {1728, 90, "1382.4"},
        {2480, 300, "595.2"},
        {1, 256, "0.28125"},
        {850, 100, "612"},
        {1100, 100, "792"},
        {1, 400, "0.18"},
        {0, 204, "0"},
        {1, 7, "10.285714285714"},
        {455000, 1000, "32760"},
    };
    for (const Case& c : cases) EXPECT_EQ(points(c.pixels, c.dpi), c.text) << c.pixels << " at " << c.dpi;
}

// Every width up to 3000 at every resolution the driver lets through: the
// decimal is pixels * 72 / dpi exactly when that ends within 12 decimals,
// else within half a unit of the 12th.
TEST(PdfPoints, EveryResolutionOfTheDriver) {
    constexpr uint64_t kScale = 1000000000000ULL;
    int inexact = 0;
    for (int32_t dpi = 90; dpi <= 400; ++dpi) {
        for (int64_t pixels = 1; pixels <= 3000; ++pixels) {
            const std::string s = points(pixels, dpi);
            const size_t dot = s.find('.');
            uint64_t value = std::stoull(s.substr(0, dot)) * kScale;
            if (dot != std::string::npos) {
                const std::string decimals = s.substr(dot + 1);
                ASSERT_LE(decimals.size(), 12u) << s;
                ASSERT_NE(decimals.back(), '0') << s;
                // Padded to 12 digits, the decimals count units of 10^-12: 08 in 622.08 becomes
                // 080000000000.
                value += std::stoull(decimals + std::string(12 - decimals.size(), '0'));
            }
            // |value / 10^12 - pixels * 72 / dpi| * 2 * dpi * 10^12, in integers.
            const uint64_t exact = static_cast<uint64_t>(pixels) * 72 * kScale;
            // Both sides are multiplied by dpi, so nothing is divided and no remainder is lost.
            // The exact side reaches at most 3000 * 72 * 10^12, about 2.2 * 10^17, which fits in
            // 64 bits.
            const uint64_t scaled = value * static_cast<uint64_t>(dpi);
            const uint64_t error = scaled > exact ? scaled - exact : exact - scaled;
            ASSERT_LE(2 * error, kScale) << pixels << " at " << dpi << ": " << s;
            if (error) ++inexact;
            // Exact whenever the reduced fraction's denominator is 2^a 5^b.
            int64_t d = dpi / std::gcd(int64_t{dpi}, pixels * 72);
            while (d % 2 == 0) d /= 2;
            while (d % 5 == 0) d /= 5;
            // One pixel at 256 dpi: the gcd of 256 and 72 is 8, which leaves 32 and then 1, so
            // 0.28125 has to be exact. 1728 pixels at 204 dpi: the gcd is 12, which leaves 17, so
            // that decimal never ends.
            if (d == 1) {
                ASSERT_EQ(error, 0u) << pixels << " at " << dpi << ": " << s;
            }
        }
    }
    EXPECT_GT(inexact, 0);
}

TEST(PdfDates, PdfAndXmpForms) {
    struct Case {
        int64_t seconds;
        const char* pdf;
        const char* xmp;
    };
    // 2000 is a leap year by the rule of 400, while 4107542399 is the last second of February
    // 2100, which has no 29th. Times before 1970 become second 0 and times past 9999 become its
    // last second, so the year keeps four digits.
    const Case cases[] = {
        {0, "D:19700101000000+00'00'", "1970-01-01T00:00:00+00:00"},
        {951782400, "D:20000229000000+00'00'", "2000-02-29T00:00:00+00:00"},
        {1700000000, "D:20231114221320+00'00'", "2023-11-14T22:13:20+00:00"},
        {4107542399, "D:21000228235959+00'00'", "2100-02-28T23:59:59+00:00"},
        {253402300799, "D:99991231235959+00'00'", "9999-12-31T23:59:59+00:00"},
        {-5, "D:19700101000000+00'00'", "1970-01-01T00:00:00+00:00"},              // before 1970
        {253402300800 * 2, "D:99991231235959+00'00'", "9999-12-31T23:59:59+00:00"},  // past 9999
    };
    for (const Case& c : cases) {
        // EXPECT_STREQ reads up to a NUL, so both functions have to end their text with one. The
        // longer form, the XMP's, has 25 characters.
        char pdf[32];
        char xmp[32];
        formatPdfDate(c.seconds, pdf);
        formatXmpDate(c.seconds, xmp);
        EXPECT_STREQ(pdf, c.pdf) << c.seconds;
        EXPECT_STREQ(xmp, c.xmp) << c.seconds;
    }
}

TEST(PdfText, RepairUtf8ReplacesMaximalIllFormedSubparts) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The literal is split before b, which would otherwise be read as another hex digit. A valid
    // beginning that is cut short counts as one mistake, so E2 82 gives one U+FFFD. ED A0 80 gives
    // three: ED takes no second byte over 9F, and neither A0 nor 80 can start a character.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                                      // cut short: one U+FFFD
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        const size_t n = std::strlen(c.in);
        // In the worst case each byte becomes the three bytes of U+FFFD, as 80 BF grows from 2
        // bytes to 6.
        std::vector<uint8_t> out(3 * n);
        const size_t m = repairUtf8(reinterpret_cast<const uint8_t*>(c.in), n, out.data());
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(m)), c.out) << c.in;
    }
}

// The title as the Info's /Title string and the XMP's dc:title.
TEST(PdfText, TitleInInfoAndXmp) {
    struct Case {
        std::string title;
        std::string info;
        std::string xmp;
    };
    // The Info's title stays a plain string for printable ASCII, tabs and line ends. Otherwise it
    // is UTF-16, high byte first, after the mark FE FF, with unprintable bytes in octal.
    // Parentheses and backslashes are escaped byte by byte: U+0128 is 01 28, and its 28 needs a
    // backslash. U+1F600 is the pair D83D DE00, whose 3D shows as an equals sign.
    const Case cases[] = {
        {"fax", "(fax)", "fax"},
        {"a(b)c\\d", "(a\\(b\\)c\\\\d)", "a(b)c\\d"},
        {"<&>\"'", "(<&>\"')", "&lt;&amp;&gt;\"'"},
        {"a\tb\nc\rd", "(a\\tb\\nc\\rd)", "a&#9;b&#10;c&#13;d"},
        {"", "()", ""},
        {"caf\xC3\xA9", "(\\376\\377\\000c\\000a\\000f\\000\\351)", "caf\xC3\xA9"},
        {"a\xFF", "(\\376\\377\\000a\\377\\375)", "a\xEF\xBF\xBD"},
        {"\x01", "(\\376\\377\\377\\375)", "\xEF\xBF\xBD"},         // XML 1.0 has no U+0001
        {"\x7F", "(\\376\\377\\000\\177)", "\x7F"},                  // not in PDFDocEncoding
        {"\xC4\xA8", "(\\376\\377\\001\\()", "\xC4\xA8"},           // U+0128: a '(' byte in UTF-16
        {"\xE2\xA0\xA9", "(\\376\\377\\(\\))", "\xE2\xA0\xA9"},     // U+2829
        {"\xE5\x91\x9C", "(\\376\\377T\\\\)", "\xE5\x91\x9C"},      // U+545C: a '\' byte
        {"\xF0\x9F\x98\x80", "(\\376\\377\\330=\\336\\000)", "\xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBE", "(\\376\\377\\377\\375)", "\xEF\xBF\xBD"},  // U+FFFE
    };
    for (const Case& c : cases) {
        const std::string f = writeDocument(c.title, {{pageOf(16, 2), 10}});
        // Taken up to the next key and not to a parenthesis, as the title can hold parentheses
        // itself.
        EXPECT_EQ(between(objectText(f, kPdfInfoObject), "/Title ", " /Producer"), c.info) << c.title;
        EXPECT_EQ(between(objectText(f, kPdfMetadataObject), "<rdf:li xml:lang=\"x-default\">", "</rdf:li>"), c.xmp)
            << c.title;
    }
}

TEST(PdfText, LongTitlesAreCut) {
    // Ten characters over the limit, all ASCII, so bytes and characters count the same. Both
    // places have to be cut alike, or the Info and the XMP would disagree.
    const std::string f = writeDocument(std::string(kPdfTitleLimit + 10, 'x'), {{pageOf(16, 2), 10}});
    EXPECT_EQ(between(objectText(f, kPdfInfoObject), "/Title (", ") /Producer"), std::string(kPdfTitleLimit, 'x'));
    const std::string xmp = objectText(f, kPdfMetadataObject);
    EXPECT_EQ(between(xmp, "x-default\">", "</rdf:li>").size(), kPdfTitleLimit);
}

TEST(PdfDocument, InfoAndXmpAgree) {
    const std::string f = writeDocument("t", {{pageOf(16, 2), 10}});
    const std::string info = objectText(f, kPdfInfoObject);
    // PDF/A wants the Info and the XMP to say the same. The two times lie 100 seconds apart, so
    // creation and modification swapped in either place would show.
    EXPECT_EQ(info,
              "6 0 obj\n<< /Title (t) /Producer (veldrax 1.2.0) /CreationDate (D:20231114221320+00'00') "
              "/ModDate (D:20231114221500+00'00') >>\nendobj\n");
    const std::string xmp = objectText(f, kPdfMetadataObject);
    EXPECT_EQ(between(xmp, "<xmp:CreateDate>", "<"), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(between(xmp, "<xmp:ModifyDate>", "<"), "2023-11-14T22:15:00+00:00");
    EXPECT_EQ(between(xmp, "<xmp:MetadataDate>", "<"), "2023-11-14T22:15:00+00:00");
    EXPECT_EQ(between(xmp, "<pdf:Producer>", "<"), "veldrax 1.2.0");
    EXPECT_EQ(between(xmp, "<pdfaid:part>", "<"), "1");
    EXPECT_EQ(between(xmp, "<pdfaid:conformance>", "<"), "B");
    // The packet's header carries neither `bytes` nor `encoding`.
    EXPECT_EQ(between(xmp, "<?xpacket ", "?>"), "begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"");
}

TEST(PdfDocument, PageObjects) {
    // Objects 1 to 6 belong to the document, and each page takes three from 7 on: the page, its
    // content and its image. The first page has 7, 8 and 9, the second 10, 11 and 12.
    const std::string f = writeDocument("t", {{pageOf(1728, 2200), 1234}, {pageOf(2480, 3508, 300, 300), 5}});
    // The four bytes over 127 in the second line mark the file as binary.
    EXPECT_EQ(f.compare(0, 15, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"), 0);
    EXPECT_EQ(objectText(f, 7),
              "7 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 609.882352941176 808.163265306122] "
              "/Resources << /XObject << /Im0 9 0 R >> >> /Contents 8 0 R >>\nendobj\n");
    const std::string content = objectText(f, 8);
    // PDF draws an image into the unit square, so cm has to scale it by the page's sides, the same
    // two numbers as in the MediaBox.
    EXPECT_EQ(between(content, "stream\n", "\nendstream"), "q 609.882352941176 0 0 808.163265306122 0 0 cm /Im0 Do Q");
    EXPECT_EQ(std::stoul(between(content, "/Length ", ">>")), between(content, "stream\n", "\nendstream").size());
    const std::string image = objectText(f, 9);
    EXPECT_EQ(image.substr(0, image.find("/Length")),
              "9 0 obj\n<< /Type /XObject /Subtype /Image /Width 1728 /Height 2200 /ColorSpace /DeviceGray "
              "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 1728 /Rows 2200 >> ");
    // This header goes out ahead of the image, when its length is not yet known. The number
    // therefore has a field of fixed width, here 1234 and six spaces, which can be filled in
    // afterwards without moving the bytes behind it.
    EXPECT_EQ(between(image, "/Length ", ">>\nstream"), "1234      ");  // room for ten digits
    EXPECT_EQ(between(image, "stream\n", "\nendstream").size(), 1234u);
    EXPECT_EQ(between(objectText(f, 10), "/MediaBox ", "]"), "[0 0 595.2 841.92");
    EXPECT_EQ(objectText(f, kPdfPagesObject), "2 0 obj\n<< /Type /Pages /Kids [7 0 R 10 0 R] /Count 2 >>\nendobj\n");
    EXPECT_EQ(objectText(f, kPdfCatalogObject),
              "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Metadata 3 0 R /OutputIntents [4 0 R] >>\nendobj\n");
    EXPECT_NE(objectText(f, kPdfOutputIntentObject).find("/S /GTS_PDFA1"), std::string::npos);
    EXPECT_NE(objectText(f, kPdfProfileObject).find("<< /N 3 /Length "), std::string::npos);
}

TEST(PdfDocument, XrefOffsetsPointAtTheirObjects) {
    const std::string f = writeDocument("t", {{pageOf(16, 2), 10}, {pageOf(32, 5), 300}, {pageOf(8, 1), 1}});
    const std::vector<size_t> offsets = xrefOffsets(f);
    // Object 0, six objects of the document and three for each of 3 pages make 16, which is also
    // the trailer's /Size.
    ASSERT_EQ(offsets.size(), 7u + 3 * 3);
    EXPECT_EQ(offsets[0], 0u);
    for (size_t n = 1; n < offsets.size(); ++n) {
        const std::string head = std::to_string(n) + " 0 obj\n";
        EXPECT_EQ(f.compare(offsets[n], head.size(), head), 0) << n;
    }
    const std::string trailer = f.substr(f.rfind("trailer\n"));
    EXPECT_NE(trailer.find("<< /Size 16 /Root 1 0 R /Info 6 0 R /ID [<"), std::string::npos);
    const std::string first = between(trailer, "/ID [<", ">");
    // 32 hex digits are 16 bytes. A newly made file gives the same identifier twice; only a later
    // update would change the second.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(between(trailer, "> <", ">]"), first);
    EXPECT_EQ(f.substr(f.size() - 6), "%%EOF\n");
}

// Equal inputs give equal files; a different title, date, page or image
// length gives a different /ID.
TEST(PdfDocument, IdentifierFollowsTheInputs) {
    const std::vector<TestPage> pages = {{pageOf(16, 2), 10}, {pageOf(32, 5), 300}};
    const std::string a = writeDocument("t", pages);
    EXPECT_EQ(writeDocument("t", pages), a);
    auto id = [](const std::string& f) { return between(f.substr(f.rfind("trailer")), "/ID [<", ">"); };
    // Each variant changes one input of a. The fourth keeps the pixels and the image length and
    // alters only the second page's resolution.
    const std::string variants[] = {
        writeDocument("u", pages),
        writeDocument("t", pages, 1700000001),
        writeDocument("t", {{pageOf(16, 2), 10}, {pageOf(32, 5), 301}}),
        writeDocument("t", {{pageOf(16, 2), 10}, {pageOf(32, 5, 200, 200), 300}}),
        writeDocument("t", {{pageOf(16, 2), 10}}),
    };
    for (const std::string& v : variants) EXPECT_NE(id(v), id(a));
}

// The driver's two failures: a page abandoned while open, and one abandoned
// after finishPdfPage (a check after it failed). Either leaves the complete
// pages alone in the tree and the table; the next page takes the numbers.
TEST(PdfDocument, AbandonedPages) {
    for (const bool finishedFirst : {false, true}) {
        Bytes file;
        ByteStream out;
        openMemoryWriter(out, file);
        PdfWriter writer;
        ASSERT_EQ(beginPdfDocument(writer, out, documentOf("t")), VELDRAX_OK);
        ASSERT_EQ(beginPdfPage(writer, out, pageOf(16, 2)), VELDRAX_OK);
        writeImage(out, 10);
        finishPdfPage(writer, out);
        ASSERT_EQ(beginPdfPage(writer, out, pageOf(64, 9)), VELDRAX_OK);
        writeImage(out, 77);
        if (finishedFirst) finishPdfPage(writer, out);
        unlinkPdfPage(writer);
        // The second call must have no effect: if it dropped the finished page as well, pageCount
        // would be 0.
        unlinkPdfPage(writer);  // only the page begun last is abandoned
        EXPECT_EQ(writer.pageCount, 1);
        ASSERT_EQ(finishPdfDocument(writer, out), VELDRAX_OK);
        closeStream(out);
        const std::string f(file.begin(), file.end());
        // 7 entries and 3 for the page kept. The abandoned page had 10 to 12, which are not in the
        // table.
        EXPECT_EQ(xrefOffsets(f).size(), 10u);
        EXPECT_EQ(objectText(f, kPdfPagesObject), "2 0 obj\n<< /Type /Pages /Kids [7 0 R] /Count 1 >>\nendobj\n");
        // The abandoned page's objects stay in the file, out of the table.
        EXPECT_NE(f.find("/Width 64"), std::string::npos);
        EXPECT_EQ(objectText(f, 9).find("/Width 64"), std::string::npos);
    }
    // Abandoned, then another page in its place.
    Bytes file;
    ByteStream out;
    openMemoryWriter(out, file);
    PdfWriter writer;
    ASSERT_EQ(beginPdfDocument(writer, out, documentOf("t")), VELDRAX_OK);
    ASSERT_EQ(beginPdfPage(writer, out, pageOf(64, 9)), VELDRAX_OK);
    writeImage(out, 77);
    unlinkPdfPage(writer);
    // This page takes numbers 7 to 9 again, although the file already holds bytes written under
    // them. Only the table, which points at the later objects, decides which are read.
    ASSERT_EQ(beginPdfPage(writer, out, pageOf(16, 2)), VELDRAX_OK);
    writeImage(out, 10);
    finishPdfPage(writer, out);
    ASSERT_EQ(finishPdfDocument(writer, out), VELDRAX_OK);
    closeStream(out);
    const std::string f(file.begin(), file.end());
    EXPECT_NE(objectText(f, 9).find("/Width 16"), std::string::npos);
    EXPECT_EQ(between(objectText(f, 9), "stream\n", "\nendstream").size(), 10u);
}

TEST(PdfDocument, NoCompletePage) {
    Bytes file;
    ByteStream out;
    openMemoryWriter(out, file);
    PdfWriter writer;
    ASSERT_EQ(beginPdfDocument(writer, out, documentOf("t")), VELDRAX_OK);
    const int64_t started = tellStream(out);
    ASSERT_EQ(beginPdfPage(writer, out, pageOf(16, 2)), VELDRAX_OK);
    writeImage(out, 10);
    const int64_t abandoned = tellStream(out);
    EXPECT_EQ(finishPdfDocument(writer, out), VELDRAX_NO_PAGE);
    // Shows that the page begun did write something, so the next check compares against a stream
    // that had moved.
    EXPECT_GT(abandoned, started);
    EXPECT_EQ(tellStream(out), abandoned);  // nothing written
}

TEST(PdfLimits, RefusedPagesWriteNothing) {
    Bytes file;
    ByteStream out;
    openMemoryWriter(out, file);
    PdfWriter writer;
    ASSERT_EQ(beginPdfDocument(writer, out, documentOf("t")), VELDRAX_OK);
    const int64_t start = tellStream(out);
    struct Case {
        PdfPageDescription page;
        veldrax_status status;
    };
    // 32767 * 100 / 72 + 8 is 45517 pixels, or 32772.24 points; 32767 * 90 / 72 + 1 is 40959
    // pixels, or 32767.2 points, just over the limit. A resolution of 0 has to be refused before
    // anything is divided by it.
    const Case cases[] = {
        {pageOf(0, 10), VELDRAX_EMPTY_PAGE},
        {pageOf(16, 0), VELDRAX_EMPTY_PAGE},
        {pageOf(16, 10, 0, 200), VELDRAX_TOO_LARGE},
        {pageOf(32767 * 100 / 72 + 8, 10, 100, 100), VELDRAX_TOO_LARGE},  // wider than 32767 points
        {pageOf(16, 32767 * 90 / 72 + 1, 90, 90), VELDRAX_TOO_LARGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(beginPdfPage(writer, out, c.page), c.status) << c.page.width << "x" << c.page.height;
        EXPECT_EQ(tellStream(out), start);
    }
    // 32767 points exactly is still a page.
    EXPECT_EQ(beginPdfPage(writer, out, pageOf(32767, 10, 72, 72)), VELDRAX_OK);
}

TEST(PdfLimits, SizeLimit) {
    Bytes file;
    ByteStream out;
    openMemoryWriter(out, file);
    PdfWriter writer;
    writer.sizeLimit = 4000;  // under the profile's size
    // Refused before the first byte, so the same writer and stream can begin again below with a
    // higher limit.
    EXPECT_EQ(beginPdfDocument(writer, out, documentOf("t")), VELDRAX_TOO_LARGE);
    EXPECT_EQ(tellStream(out), 0);
    writer.sizeLimit = 40000;
    ASSERT_EQ(beginPdfDocument(writer, out, documentOf("t")), VELDRAX_OK);
    ASSERT_EQ(beginPdfPage(writer, out, pageOf(16, 2)), VELDRAX_OK);
    writeImage(out, 10);
    finishPdfPage(writer, out);
    EXPECT_EQ(checkPdfSize(writer, out), VELDRAX_OK);
    ASSERT_EQ(beginPdfPage(writer, out, pageOf(16, 2)), VELDRAX_OK);
    // An image that passes the limit: the page must go.
    writeImage(out, static_cast<int32_t>(writer.sizeLimit - tellStream(out)));
    // The image has filled the stream to exactly the limit, which is still allowed; one byte more
    // is not.
    EXPECT_EQ(checkPdfSize(writer, out), VELDRAX_OK);
    writeImage(out, 1);
    EXPECT_EQ(checkPdfSize(writer, out), VELDRAX_TOO_LARGE);
    // Unlinking takes the page out of the table, not its bytes out of the stream. The stream stays
    // over the limit, so the next page is refused before it writes anything.
    unlinkPdfPage(writer);
    const int64_t before = tellStream(out);
    EXPECT_EQ(beginPdfPage(writer, out, pageOf(16, 2)), VELDRAX_TOO_LARGE);
    EXPECT_EQ(tellStream(out), before);
    // The ending still follows, past the limit: a file of the complete page.
    ASSERT_EQ(finishPdfDocument(writer, out), VELDRAX_OK);
    closeStream(out);
    const std::string f(file.begin(), file.end());
    EXPECT_EQ(xrefOffsets(f).size(), 10u);
    EXPECT_NE(objectText(f, kPdfPagesObject).find("/Count 1 >>"), std::string::npos);
}

// The page tree is one /Kids array, at most 8191 long; the offset table
// grows by doubling and keeps every page's offsets.
TEST(PdfLimits, PageLimit) {
    Bytes file;
    ByteStream out;
    openMemoryWriter(out, file);
    PdfWriter writer;
    ASSERT_EQ(beginPdfDocument(writer, out, documentOf("t")), VELDRAX_OK);
    for (int32_t k = 0; k < kPdfPageLimit; ++k) {
        ASSERT_EQ(beginPdfPage(writer, out, pageOf(8, 1)), VELDRAX_OK) << k;
        writeImage(out, 4);
        finishPdfPage(writer, out);
    }
    // The page too many is refused, and the document can still be finished with the 8191 before
    // it.
    EXPECT_EQ(beginPdfPage(writer, out, pageOf(8, 1)), VELDRAX_TOO_LARGE);
    ASSERT_EQ(finishPdfDocument(writer, out), VELDRAX_OK);
    closeStream(out);
    const std::string f(file.begin(), file.end());
    const std::vector<size_t> offsets = xrefOffsets(f);
    // 7 + 3 * 8191 makes 24580 entries.
    ASSERT_EQ(offsets.size(), 7u + 3 * kPdfPageLimit);
    for (size_t n = 1; n < offsets.size(); ++n) {
        const std::string head = std::to_string(n) + " 0 obj\n";
        // ASSERT stops at the first wrong offset, where EXPECT could report thousands.
        ASSERT_EQ(f.compare(offsets[n], head.size(), head), 0) << n;
    }
    EXPECT_NE(objectText(f, kPdfPagesObject).find("/Count 8191 >>"), std::string::npos);
}

}  // namespace
