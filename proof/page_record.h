// What a conversion records of its pages while it runs: sizes, how far the
// data reached, and, when asked, each page read back by libtiff (on worker
// threads, while the next page converts; a PDF page's image stream alone)
// for its pixel digest and for the check of every row against the row that
// was coded, and a PDF's whole file by qpdf when it ends. One record serves
// one document: it is made for it and dropped after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/driver.h"
#include "proof/digest.h"
#include "proof/verify.h"

struct PageChecks;
struct RowHasher;

struct DocumentRecord final : ConversionListener {
    bool digests = false;  // the pixel digest of every page, and the input's
    bool verify = false;   // every row compared (the verifier below)
    // What the output is, and so how it is read back: set by beginRecord
    // from the context it is given.
    Container container = Container::Tiff;
    TiffVerifier verifier;
    // Worker threads that read pages back; 0: on the converting thread.
    unsigned workers = 0;
    std::vector<PageSummary> pages;  // complete pages, in order (kept with digests)
    // With digests: the input's, taken while the document converts.
    Sha256 inputSha256;
    int64_t inputBytes = -1;
    // Of the output as it takes the name, read back once it is complete.
    Sha256 outputSha256;
    int64_t outputBytes = -1;

    DocumentRecord();
    ~DocumentRecord();
    DocumentRecord(const DocumentRecord&) = delete;
    DocumentRecord& operator=(const DocumentRecord&) = delete;

    void beginPage(const PageReport& page) override;
    void row(const uint8_t* line, int32_t bytes, RowForm form) override;
    veldrax_status endPage(const PageReport& page, ByteStream& out) override;
    // Waits for the pages still being read back; under verification, checks
    // a document's pages as the whole file they make, and a failed one's
    // complete pages too, since they are kept; takes the output's digest
    // (with digests). Returns `status`, or why the record fails the
    // document (VELDRAX_VERIFY_FAILED; VELDRAX_READ_ERROR for an input that
    // could not be read for its digest).
    veldrax_status finishDocument(ByteStream& out, veldrax_status status, int32_t pagesCompleted) override;

    // Of the page in hand.
    std::vector<uint64_t> fingerprints;
    std::vector<uint8_t> rowStorage;
    uint64_t whiteFingerprint = 0;
    int32_t pagesRecorded = 0;
    std::unique_ptr<PageChecks> checks;
    std::unique_ptr<RowHasher> hasher;
    std::string inputPath;
    std::thread inputThread;  // hashes the input while the document converts
    bool inputRead = false;   // its digest was taken
    veldrax_status failure = VELDRAX_OK;  // of the record itself
};

// How many workers a record gets by default: a few, fewer on a small machine.
unsigned defaultCheckWorkers();

// Makes ctx report to `record` for one document read from `inputPath`
// (empty: nothing to hash). VELDRAX_OK, or VELDRAX_NO_MEMORY.
[[nodiscard]] veldrax_status beginRecord(DocumentRecord& record, ConversionContext& ctx, const std::string& inputPath);
// "Verification failed: ...\n" for a document that verification refused.
std::string readBackFailure(const DocumentRecord& record);
