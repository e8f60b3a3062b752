// Reading a written TIFF back with an independent reader: libtiff decodes
// each page from the output and must say nothing, each directory's raw bytes
// must be the entries written, every row must match the row that was coded
// by its 64-bit fingerprint (--verify), and the SHA-256 of the decoded rows
// is the page's pixel digest (--manifest). Pages are checked as soon as they are complete, on worker
// threads while the next page converts; the whole file's page chain is
// checked when the document ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cstring>

#include "io/byte_stream.h"
#include "pcx/pcx.h"
#include "veldrax.h"

#include "proof/digest.h"

// A PDF page's size and resolution; a document's pages mostly share one.
struct PdfPageShape {
    int32_t width = 0, height = 0, xResolution = 0, yResolution = 0;
};
// What the final check of a PDF compares each page's image with: its
// stream's length and fingerprint as the page's check read them.
struct PdfPageRecord {
    uint64_t imageFingerprint = 0;
    uint32_t imageBytes = 0;
    uint32_t shape = 0;  // in pdfShapes
};

struct TiffVerifier {
    // Where the first failure was found, for the message (from 1; 0 when it
    // concerns no row).
    int32_t failedPage = 0;
    int32_t failedRow = 0;
    std::string failure;  // the message, without its newline; empty while all agree
    std::vector<int64_t> directoryOffsets;  // of the pages checked, in order
    // PDF: each page checked, as the document's final check needs it.
    std::vector<PdfPageRecord> pdfPages;
    std::vector<PdfPageShape> pdfShapes;  // the sizes and resolutions the pages have
    // Tests only: called on the flushed output before each check (page from
    // 1, or 0 for the document's final check), to plant a fault in it.
    void (*plantFault)(void* user, ByteStream& out, int32_t page) = nullptr;
    void* plantUser = nullptr;

    TiffVerifier() = default;
    TiffVerifier(const TiffVerifier&) = delete;
    TiffVerifier& operator=(const TiffVerifier&) = delete;
};

// One complete page to read back.
struct PageCheck {
    int32_t page = 0;    // from 1
    PageReport report;   // the page as written: size, resolution, where it lies
    std::vector<uint64_t> fingerprints;  // the coded rows' (rowFingerprint), one a row
    bool digest = false;                 // compute pixelsSha256
    // Results.
    uint8_t pixelsSha256[32]{};
    uint64_t imageFingerprint = 0;  // PDF: of the image stream's bytes (rowFingerprint)
    std::vector<uint8_t> image;     // PDF: the stream's bytes, storage kept from page to page
    int32_t failedRow = 0;
    std::string failure;
};

// The rows of a page as a reader decodes them (readRow(y, row) fills row y,
// the first pixel in the top bit, or gives the text of why it cannot): each
// must have the fingerprint of the row coded, and with check.digest they
// make the page's pixel digest. Returns 0, or the failing row (from 1) with
// `why`: readRow's text, or "" for a row that differs.
template <typename ReadRow>
int32_t compareRows(PageCheck& check, size_t rowBytes, ReadRow readRow, std::string& why);

// Where a written output can be read back from: a file's descriptor, which
// may be read while another thread writes further on, or a memory buffer.
struct OutputSource {
    int fd = -1;
    bool inMemory = false;  // or the bytes a memory writer holds when it is taken
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};
// Of a stream flushed by the caller.
OutputSource sourceOf(ByteStream& out);
// Up to n bytes of the descriptor at `at` (pread, the file position left
// alone); fewer only at its end or on an error.
size_t preadFully(int fd, uint64_t at, uint8_t* to, size_t n);

// Reads the page back: its directory as written (all but the link to the
// next, which the next page may be writing), every row's fingerprint, each
// strip's end. VELDRAX_OK, or VELDRAX_VERIFY_FAILED with the reason in
// check.failure.
veldrax_status checkPage(const OutputSource& output, PageCheck& check);
// After the document's last page: the header and every link as written, the
// last one 0, and libtiff, without a message, must see exactly the `pages`
// pages that were checked (verifier.directoryOffsets), in order, and nothing
// after them but, when `abandoned`, the bytes of the page that failed.
veldrax_status verifyDocument(TiffVerifier& verifier, ByteStream& out, size_t pages, bool abandoned = false);
// Records a failed check as the verifier's, unless an earlier page failed.
void recordFailure(TiffVerifier& verifier, const PageCheck& check);
void resetVerifier(TiffVerifier& verifier);
// "Verification failed: ..." for the command line, with its newline.
std::string verificationMessage(const TiffVerifier& verifier);

// The fingerprint that verification compares, of one row in the coder's own
// form: pixel x in bit x % 8 of byte x / 8, 1 = black.
uint64_t rowFingerprint(const uint8_t* pixels, size_t bytes);

template <typename ReadRow>
int32_t compareRows(PageCheck& c, size_t n, ReadRow readRow, std::string& why) {
    // Rows are decoded into a run of them, hashed a run at a time.
    const size_t runRows = (64 * 1024) / n > 0 ? (64 * 1024) / n : 1;
    std::vector<uint8_t> rows(runRows * n + 8), native(n + 8);
    size_t inRun = 0;
    PixelDigest digest;
    if (c.digest && !beginPixelDigest(digest)) {
        why = "no memory for the digest";
        return 1;
    }
    for (uint32_t y = 0; y < static_cast<uint32_t>(c.report.height); ++y) {
        uint8_t* row = rows.data() + inRun * n;
        if (!readRow(y, row, why)) return static_cast<int32_t>(y + 1);
        std::memcpy(native.data(), row, n);
        reverseLineBits(native.data(), n);
        if (rowFingerprint(native.data(), n) != c.fingerprints[y]) {
            why.clear();
            return static_cast<int32_t>(y + 1);
        }
        if (++inRun == runRows) {
            if (c.digest) addPixelRows(digest, rows.data(), inRun * n);
            inRun = 0;
        }
    }
    if (c.digest) {
        addPixelRows(digest, rows.data(), inRun * n);
        finishPixelDigest(digest, c.pixelsSha256);
    }
    return 0;
}
