// The PDF half of verification. Pages are read raw from the output; qpdf
// opens the finished file through an input source of its own over the
// output's descriptor (positioned reads, a small window of the file at a
// time) or over the memory writer's bytes. No exception leaves here.
#include "proof/pdf_verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <qpdf/Buffer.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pcx/pcx.h"
#include "pdf/pdf.h"
#include "proof/g4_stream.h"

namespace {

// A descriptor to read the output through: its own when the output is open
// for writing only.
struct ReadableFd {
    // The descriptor reads go through: the output's own, or the reopened one. It is -1 when the
    // output has none or the reopening failed, so callers test it before reading.
    int fd = -1;
    // Set only when the constructor opened a descriptor. The destructor closes this one alone,
    // since the output's belongs to the writer.
    int own = -1;
    explicit ReadableFd(int output) : fd(output) {
        // O_ACCMODE masks the access mode out of the other status flags. A write-only descriptor
        // refuses pread, hence the second one.
        if (fd >= 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
            // Opening through /proc gives the same file a fresh open description with its own
            // access mode, and needs no path from the caller.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            fd = own = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    ~ReadableFd() {
        if (own >= 0) ::close(own);
    }
    // A copy would close the same descriptor twice.
    ReadableFd(const ReadableFd&) = delete;
    ReadableFd& operator=(const ReadableFd&) = delete;
};

// All n bytes or false: a short read counts as a failure, so a caller never works on a partly
// filled buffer.
bool readOutput(const OutputSource& o, uint64_t at, uint8_t* to, size_t n) {
    if (o.inMemory) {
        // The position is tested first so that the subtraction cannot wrap, and at + n is never
        // formed because it could. With 100 bytes held, at 90 and n 20, 20 > 10 refuses.
        if (at > o.size || n > o.size - at) return false;
        // An empty read skips memcpy, which must not be given a null pointer even for no bytes.
        if (n) std::memcpy(to, o.bytes + at, n);
        return true;
    }
    const ReadableFd readable(o.fd);
    return readable.fd >= 0 && preadFully(readable.fd, at, to, n) == n;
}

// 0 stands for an empty output and for one whose size cannot be found. readWhole refuses both, as
// too short to hold the trailer's end.
uint64_t outputSize(const OutputSource& o) {
    if (o.inMemory) return o.size;
    const off_t end = o.fd >= 0 ? ::lseek(o.fd, 0, SEEK_END) : -1;
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// qpdf's view of the output file: positioned reads through a window, so
// that the file is never held whole and the writer's file position is left
// alone.
class DescriptorSource final : public InputSource {
public:
    // The window starts with nothing held, so the first read fills it. The size is fixed here, and
    // reads stop at it.
    DescriptorSource(int fd, uint64_t size) : fd_(fd), size_(static_cast<qpdf_offset_t>(size)), window_(kWindow) {}

    // Returns where the next run of line-end characters starts and leaves the position just after
    // the run. From 0 in "ab\r\n\nc" it returns 2 and leaves the position at 5.
    qpdf_offset_t findAndSkipNextEOL() override {
        char c;
        qpdf_offset_t eol = -1;
        while (read(&c, 1) == 1) {
            if (c == '\r' || c == '\n') {
                if (eol < 0) eol = position_ - 1;
            } else if (eol >= 0) {
                // This character was read only to learn that the run had ended, so it is given
                // back.
                --position_;
                return eol;
            }
        }
        // The data ended first: without a line end the answer is the end of the file, otherwise
        // the start of the run that reaches it.
        return eol < 0 ? position_ : eol;
    }
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return position_; }
    void seek(qpdf_offset_t offset, int whence) override {
        // Any whence other than SEEK_SET and SEEK_CUR counts from the end.
        const qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size_;
        // A position past the end is allowed, and reads there return 0 bytes. One before the start
        // throws, and the handlers below turn that into a failed verification.
        if (base + offset < 0) throw std::runtime_error(name_ + ": seek before the start of the file");
        position_ = base + offset;
    }
    void rewind() override { position_ = 0; }
    size_t read(char* buffer, size_t length) override {
        // InputSource keeps this as the offset of the last read, which qpdf asks for, so it is set
        // before the position moves.
        last_offset = position_;
        size_t got = 0;
        // One request may span windows. With bytes 0 to 65535 held, 100 bytes from 65500 take 36
        // from this window and 64 from the next.
        while (got < length && position_ < size_) {
            // The window holds the bytes from start_ up to, not including, start_ + held_. A seek
            // does not touch it, so going back within it costs no system call.
            if (position_ < start_ || position_ >= start_ + static_cast<qpdf_offset_t>(held_)) fill();
            if (held_ == 0) break;
            const size_t from = static_cast<size_t>(position_ - start_);
            const size_t n = std::min(length - got, held_ - from);
            std::memcpy(buffer + got, window_.data() + from, n);
            got += n;
            position_ += static_cast<qpdf_offset_t>(n);
        }
        return got;
    }
    // The character is ignored: the file still holds it, and stepping back is enough to read it
    // again.
    void unreadCh(char) override {
        if (position_ > 0) --position_;
    }

private:
    static constexpr size_t kWindow = 64 * 1024;
    // The window begins at the position itself, not at a multiple of its size, and holds less than
    // kWindow near the end of the file.
    void fill() {
        start_ = position_;
        held_ = preadFully(fd_, static_cast<uint64_t>(position_), window_.data(), kWindow);
        // No bytes before the known end means the read failed or the file shrank. Returning 0
        // would look to qpdf like an ordinary end of file.
        if (held_ == 0 && position_ < size_) throw std::runtime_error(name_ + ": the file cannot be read");
    }
    int fd_;
    qpdf_offset_t size_;
    qpdf_offset_t position_ = 0;
    qpdf_offset_t start_ = 0;
    size_t held_ = 0;
    std::vector<uint8_t> window_;
    std::string name_ = "output";
};

std::string quoted(const std::string& message) { return "qpdf says \"" + message + "\""; }

// The first failure is kept and later ones change nothing, but each call returns the failing
// status, so callers can return it directly. Row 0 means that no single row is to blame.
veldrax_status failWith(TiffVerifier& v, int32_t page, std::string text) {
    if (v.failure.empty()) {
        v.failedPage = page;
        v.failedRow = 0;
        v.failure = std::move(text);
    }
    return VELDRAX_VERIFY_FAILED;
}

// The page (from 1) whose object qpdf names, or 0: page k's objects are
// the three from kPdfFirstPageObject + 3 (k - 1).
int32_t pageNamed(const QPDFExc& e) {
    // qpdf names it "object 10 0".
    const std::string& named = e.getObject();
    // atoi stops at the space after the object number, so "object 10 0" gives 10. A name without
    // digits gives 0, which is no page's object.
    const size_t digits = named.find_first_of("0123456789");
    const int object = digits == std::string::npos ? 0 : std::atoi(named.c_str() + digits);
    // The division maps a page's three objects to one number: the first page object and the two
    // after it give 1, the next three give 2. Lower numbers, such as the catalog's or the page
    // tree's, give 0 and leave the choice to the caller.
    return object >= kPdfFirstPageObject ? (object - kPdfFirstPageObject) / kPdfObjectsPerPage + 1 : 0;
}

// Fails with the first warning qpdf gave since it was last asked, named
// after the page its object belongs to, else `page`; VELDRAX_OK when none.
veldrax_status failOnWarning(TiffVerifier& v, QPDF& pdf, int32_t page) {
    if (!pdf.anyWarnings()) return VELDRAX_OK;
    // getWarnings also empties qpdf's list, so a later call sees only what came up since.
    const std::vector<QPDFExc> warnings = pdf.getWarnings();
    if (warnings.empty()) return failWith(v, page ? page : 1, quoted("a warning"));
    const QPDFExc& first = warnings.front();
    // With page 0 the caller has no page to blame. If the warning names none either, the message
    // carries no page prefix and the failure is filed under page 1.
    const int32_t named = pageNamed(first) ? pageNamed(first) : page;
    return failWith(v, named ? named : 1, (named ? "page " + std::to_string(named) + ": " : std::string()) +
                                              quoted(first.what()));
}

std::string pointsOf(int64_t pixels, int32_t dpi) {
    char text[40];
    const int n = formatPoints(pixels, dpi, text);
    return std::string(text, static_cast<size_t>(n));
}

// A dictionary holds exactly the keys written, each with the value written
// (as qpdf writes it back: "/Name", "1728", "2 0 R"); keys whose values are
// checked apart have an empty text.
struct Written {
    const char* key;
    std::string value;
};

// `what` names the dictionary in the messages, `whose` its entries.
bool holdsAsWritten(QPDFObjectHandle dict, const std::vector<Written>& written, const std::string& what,
                    const std::string& whose, std::string& why) {
    if (!dict.isDictionary()) {
        why = what + " is no dictionary";
        return false;
    }
    // This pass finds missing and changed entries, the later one finds added ones. Both are needed
    // for the dictionary to be exactly what was written.
    for (const Written& w : written) {
        if (!dict.hasKey(w.key)) {
            why = what + " lacks " + w.key;
            return false;
        }
        // An empty value still requires the key to be present; only the comparison is left to the
        // caller.
        if (w.value.empty()) continue;
        // An indirect value unparses as its reference, not as the object behind it, so this also
        // pins which object the entry points to.
        const std::string now = dict.getKey(w.key).unparse();
        if (now != w.value) {
            why = whose + " " + w.key + " is " + now + ", " + w.value + " was written";
            return false;
        }
    }
    // An added key can change how a page shows without touching any written entry, so one unknown
    // key is enough to fail.
    for (const std::string& key : dict.getKeys()) {
        const bool known = std::any_of(written.begin(), written.end(), [&](const Written& w) { return key == w.key; });
        if (!known) {
            why = what + " holds " + key + ", which was not written";
            return false;
        }
    }
    return true;
}

std::string reference(int32_t object) { return std::to_string(object) + " 0 R"; }

// Page k (from 0) as qpdf reads it, against what the writer wrote for it.
bool pageAsWritten(QPDFObjectHandle page, int32_t k, const PdfPageShape& shape, const PdfPageRecord& record,
                   std::string& why) {
    // The page object comes first, its content stream is one above it and its image two above.
    const int32_t pageObject = kPdfFirstPageObject + kPdfObjectsPerPage * k;
    // Comparing the number, not only the content, catches pages that are swapped or listed twice,
    // even when they look alike.
    if (page.getObjectID() != pageObject || page.getGeneration() != 0) {
        why = "qpdf reads object " + std::to_string(page.getObjectID()) + " as the page, " +
              std::to_string(pageObject) + " was written";
        return false;
    }
    // Each side uses its own resolution, since the two may differ on one page.
    const std::string width = pointsOf(shape.width, shape.xResolution);
    const std::string height = pointsOf(shape.height, shape.yResolution);
    if (!holdsAsWritten(page,
                        {{"/Type", "/Page"},
                         {"/Parent", reference(kPdfPagesObject)},
                         {"/MediaBox", ""},
                         {"/Resources", ""},
                         {"/Contents", reference(pageObject + 1)}},
                        "the page", "the page's", why))
        return false;
    QPDFObjectHandle box = page.getKey("/MediaBox");
    const std::string boxWritten = "[0 0 " + width + " " + height + "]";
    // The box is rebuilt with single spaces, so the comparison does not depend on how qpdf spaces
    // an array. A value that is no array leaves "[]", which fails below.
    std::string boxNow = "[";
    for (int i = 0; box.isArray() && i < box.getArrayNItems(); ++i) {
        if (i) boxNow += ' ';
        boxNow += box.getArrayItem(i).unparse();
    }
    boxNow += "]";
    if (boxNow != boxWritten) {
        why = "the MediaBox is " + boxNow + ", " + boxWritten + " was written";
        return false;
    }
    QPDFObjectHandle resources = page.getKey("/Resources");
    if (!holdsAsWritten(resources, {{"/XObject", ""}}, "its resource dictionary", "its resource dictionary's", why))
        return false;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    // Counted before the entry is looked at, so that the message can give the number. Something
    // that is no dictionary counts as 0.
    if (!xobjects.isDictionary() || xobjects.getKeys().size() != 1) {
        why = "its resources hold " + std::to_string(xobjects.isDictionary() ? xobjects.getKeys().size() : 0) +
              " XObjects, 1 was written";
        return false;
    }
    if (!holdsAsWritten(xobjects, {{"/Im0", reference(pageObject + 2)}}, "its XObject dictionary",
                        "its XObject dictionary's", why))
        return false;
    QPDFObjectHandle contents = page.getKey("/Contents");
    // The cm matrix stretches the image's unit square to the size of the MediaBox, so the image
    // covers the page exactly. q and Q keep that change to this one drawing.
    const std::string drawn = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q";
    if (!contents.isStream()) {
        why = "its contents are no stream";
        return false;
    }
    // /Length is the only key allowed, so a /Filter fails here and the raw bytes compared next are
    // the operators themselves.
    if (!holdsAsWritten(contents.getDict(), {{"/Length", ""}}, "its content stream", "its content stream's", why))
        return false;
    const std::shared_ptr<Buffer> text = contents.getRawStreamData();
    // Sizes are compared first, so memcmp never reads past the shorter buffer.
    if (text->getSize() != drawn.size() || std::memcmp(text->getBuffer(), drawn.data(), drawn.size()) != 0) {
        why = "its content stream is not the one written";
        return false;
    }
    QPDFObjectHandle image = xobjects.getKey("/Im0");
    if (!image.isStream()) {
        why = "its image is no stream";
        return false;
    }
    const std::string w = std::to_string(shape.width), h = std::to_string(shape.height);
    // The second call runs only if the first one passed, so /DecodeParms is known to be there. /K
    // -1 is Group 4 coding. Keys such as /Decode or /BlackIs1, which could swap black and white,
    // are refused as unwritten.
    if (!holdsAsWritten(image.getDict(),
                        {{"/Type", "/XObject"},
                         {"/Subtype", "/Image"},
                         {"/Width", w},
                         {"/Height", h},
                         {"/ColorSpace", "/DeviceGray"},
                         {"/BitsPerComponent", "1"},
                         {"/Filter", "/CCITTFaxDecode"},
                         {"/DecodeParms", ""},
                         {"/Length", ""}},
                        "the image", "the image's", why) ||
        !holdsAsWritten(image.getDict().getKey("/DecodeParms"), {{"/K", "-1"}, {"/Columns", w}, {"/Rows", h}},
                        "the image's /DecodeParms", "the image's /DecodeParms", why))
        return false;
    // Raw data is still coded, just as it stands in the file, which is what the recorded size and
    // fingerprint describe.
    const std::shared_ptr<Buffer> data = image.getRawStreamData();
    if (data->getSize() != record.imageBytes) {
        why = "qpdf reads an image of " + std::to_string(data->getSize()) + " bytes, " +
              std::to_string(record.imageBytes) + " were written";
        return false;
    }
    // checkPdfPage takes the same kind of fingerprint of the bytes it decodes, so the rows need
    // not be decoded a second time here.
    if (rowFingerprint(data->getBuffer(), data->getSize()) != record.imageFingerprint) {
        why = "the image qpdf reads is not the one checked";
        return false;
    }
    return true;
}

// Goes from the outside in: end of file, opening, catalog and page tree, number of pages, then
// each page. The caller has made sure that v.pdfPages holds exactly `written` entries.
veldrax_status readWhole(TiffVerifier& v, const OutputSource& output, size_t written) {
    QPDF pdf;
    // Warnings then go only to the list that failOnWarning reads, not to the error output as well.
    pdf.setSuppressWarnings(true);
    // With recovery on, qpdf would rebuild a damaged cross-reference table and read on, hiding the
    // damage this check looks for.
    pdf.setAttemptRecovery(false);
    const uint64_t size = outputSize(output);
    // The file ends with the trailer: qpdf reads the last one it finds, and
    // would not notice bytes after it.
    static constexpr char kEnd[] = "%%EOF\n";
    // One less than the array, to leave out its terminating zero: 6 bytes.
    uint8_t tail[sizeof kEnd - 1];
    // The size test comes first, or the subtraction would wrap for a file shorter than 6 bytes.
    if (size < sizeof tail || !readOutput(output, size - sizeof tail, tail, sizeof tail) ||
        std::memcmp(tail, kEnd, sizeof tail) != 0)
        return failWith(v, 1, "the file does not end with its trailer");
    // Declared outside the try block because DescriptorSource only borrows the descriptor, and
    // qpdf goes on reading objects through it during the page loop.
    ReadableFd readable(output.fd);
    try {
        if (output.inMemory) {
            pdf.processMemoryFile("output", reinterpret_cast<const char*>(output.bytes), output.size);
        } else {
            if (readable.fd < 0) return failWith(v, 1, "qpdf cannot open the file: it cannot be read");
            pdf.processInputSource(std::make_shared<DescriptorSource>(readable.fd, size));
        }
    } catch (const std::exception& e) {
        return failWith(v, 1, "qpdf cannot open the file: " + std::string(e.what()));
    }
    if (failOnWarning(v, pdf, 0) != VELDRAX_OK) return VELDRAX_VERIFY_FAILED;
    // The page tree as written, one /Kids array of the pages: walked here,
    // not by qpdf's page list, which holds every page it has read.
    QPDFObjectHandle kids;
    std::string why;
    try {
        QPDFObjectHandle root = pdf.getRoot();
        if (!holdsAsWritten(root, {{"/Type", "/Catalog"}, {"/Pages", reference(kPdfPagesObject)}, {"/Metadata", ""},
                                   {"/OutputIntents", ""}},
                            "the catalog", "the catalog's", why))
            return failWith(v, 1, why);
        QPDFObjectHandle tree = root.getKey("/Pages");
        if (!holdsAsWritten(tree, {{"/Type", "/Pages"}, {"/Kids", ""}, {"/Count", std::to_string(written)}},
                            "the page tree", "the page tree's", why))
            return failWith(v, 1, why);
        kids = tree.getKey("/Kids");
    } catch (const std::exception& e) {
        return failWith(v, 1, "qpdf cannot read the page tree: " + std::string(e.what()));
    }
    // Asked again because qpdf reads objects when they are first used: walking the catalog and the
    // tree can raise warnings that opening the file did not.
    if (failOnWarning(v, pdf, 0) != VELDRAX_OK) return VELDRAX_VERIFY_FAILED;
    const size_t listed = kids.isArray() ? static_cast<size_t>(kids.getArrayNItems()) : 0;
    if (listed != written) {
        char text[160];
        if (listed < written)
            std::snprintf(text, sizeof text, "page %zu is missing: qpdf reads %zu pages, %zu were written", listed + 1,
                          listed, written);
        else
            std::snprintf(text, sizeof text, "qpdf reads %zu pages, %zu were written", listed, written);
        // The first page on which the two counts disagree. With 3 written, 2 listed gives page 3
        // and 4 listed gives page 4.
        return failWith(v, static_cast<int32_t>(std::min(listed, written) + 1), text);
    }
    for (size_t i = 0; i < written; ++i) {
        const int32_t page = static_cast<int32_t>(i + 1);
        const std::string k = "page " + std::to_string(page) + ": ";
        const PdfPageRecord& record = v.pdfPages[i];
        try {
            // The shape is an index into the verifier's table of shapes, so it is checked before
            // it is used.
            if (record.shape >= v.pdfShapes.size()) return failWith(v, page, k + "its size was not recorded");
            QPDFObjectHandle pageObject = kids.getArrayItem(static_cast<int>(i));
            if (!pageAsWritten(pageObject, static_cast<int32_t>(i), v.pdfShapes[record.shape], record, why)) {
                // What qpdf said on the way tells more than what it then read.
                if (failOnWarning(v, pdf, page) != VELDRAX_OK) return VELDRAX_VERIFY_FAILED;
                return failWith(v, page, k + why);
            }
        } catch (const QPDFExc& e) {
            const int32_t named = pageNamed(e) ? pageNamed(e) : page;
            return failWith(v, named, "page " + std::to_string(named) + ": " + quoted(e.what()));
        } catch (const std::exception& e) {
            return failWith(v, page, k + quoted(e.what()));
        }
        // A page can match in every entry and still have made qpdf complain, which fails it too.
        if (failOnWarning(v, pdf, page) != VELDRAX_OK) return VELDRAX_VERIFY_FAILED;
        // qpdf keeps every object it has read: the page's three go once
        // checked, or the check would hold the whole document's (4 KiB a
        // page).
        const int32_t first = kPdfFirstPageObject + kPdfObjectsPerPage * static_cast<int32_t>(i);
        // Dropping them is possible because no later page may use them: pageAsWritten accepts only
        // that page's own object numbers. It must stay after the last look at this page, whose
        // objects read as null from here on.
        for (int32_t object = first; object < first + kPdfObjectsPerPage; ++object)
            pdf.replaceObject(object, 0, QPDFObjectHandle::newNull());
    }
    return VELDRAX_OK;
}

}  // namespace

// Reads the image's bytes from the output, checks how they end, then decodes them row by row
// against the fingerprints taken while converting. Results go into `c` alone, and file reads are
// positioned, so it can run while the next page is written.
veldrax_status checkPdfPage(const OutputSource& output, PageCheck& c) {
    const std::string k = std::to_string(c.page);
    // Rows count from 1 here; 0 marks a failure of the page as a whole.
    const auto fail = [&](int32_t row, std::string text) {
        c.failedRow = row;
        c.failure = std::move(text);
        return VELDRAX_VERIFY_FAILED;
    };
    try {
        const size_t bytes = static_cast<size_t>(c.report.imageBytes);
        c.image.resize(bytes);
        // A negative offset is caught before the cast, which would turn it into a huge position.
        if (c.report.imageOffset < 0 || !readOutput(output, static_cast<uint64_t>(c.report.imageOffset), c.image.data(), bytes))
            return fail(0, "page " + k + ": its image cannot be read back");
        // Taken of the bytes as read back, before decoding, so that it stands for exactly what is
        // checked below.
        c.imageFingerprint = rowFingerprint(c.image.data(), bytes);
        // Rows can decode alike from a stream that lost its last bytes or
        // gained some: it must end where its code does.
        if (!endsWithEofb(c.image.data(), bytes))
            return fail(0, "page " + k + ": the image does not end with its end-of-block code");
        G4StreamReader reader;
        const uint32_t width = static_cast<uint32_t>(c.report.width), height = static_cast<uint32_t>(c.report.height);
        if (!openG4Stream(reader, c.image.data(), bytes, width, height))
            return fail(0, "libtiff cannot read page " + k + "'s image" +
                               (reader.message.empty() ? std::string() : ": " + reader.message));
        // Bytes in a row, rounded up to whole bytes: 1728 pixels take 216, 1730 take 217.
        const size_t n = static_cast<size_t>(c.report.width + 7) / 8;
        // One fingerprint a row is required before comparing, as a missing one would leave a row
        // with nothing to be compared to.
        if (c.fingerprints.size() != static_cast<size_t>(c.report.height))
            return fail(0, "page " + k + ": its rows were not all recorded");
        std::string why;
        // The result is 0 when all rows agree, else the failing row from 1. The reader counts from
        // 0, hence y + 1 in its message.
        const int32_t r = compareRows(c, n, [&](uint32_t y, uint8_t* row, std::string& text) {
            if (readG4Row(reader, y, row)) return true;
            text = "libtiff cannot decode page " + k + ", row " + std::to_string(y + 1) +
                   (reader.message.empty() ? std::string() : ": " + reader.message);
            return false;
        }, why);
        // `why` is filled when a row could not be decoded. If it is empty, the row decoded but
        // differs from the one coded.
        if (r != 0) return fail(r, why.empty() ? "page " + k + ", row " + std::to_string(r) + " differs" : why);
        return VELDRAX_OK;
    } catch (...) {
        return fail(0, "no memory to read page " + k + " back");
    }
}

veldrax_status verifyPdfDocument(TiffVerifier& v, ByteStream& out, size_t written) {
    // Flushed first, since the check reads the file itself and would miss bytes still in the
    // stream's buffer.
    flushStream(out);
    // An optional hook, called after the flush and before anything is read, so that what it does
    // to the output is there for the checks to find.
    if (v.plantFault) v.plantFault(v.plantUser, out, 0);
    // readWhole indexes pdfPages by page up to `written`, so the counts must agree first. With 2
    // checked and 3 written, page 3 is named.
    if (v.pdfPages.size() != written) {
        char text[120];
        std::snprintf(text, sizeof text, "%zu pages were checked, %zu were written", v.pdfPages.size(), written);
        return failWith(v, static_cast<int32_t>(std::min(v.pdfPages.size(), written) + 1), text);
    }
    try {
        return readWhole(v, sourceOf(out), written);
    } catch (const std::exception& e) {
        return failWith(v, 1, "qpdf cannot read the file: " + std::string(e.what()));
    } catch (...) {
        return failWith(v, 1, "qpdf cannot read the file");
    }
}
