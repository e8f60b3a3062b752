// What a conversion records of its pages while it runs: sizes, how far the
// data reached, and, when asked, each page read back by libtiff (on worker
// threads, while the next page converts) for its pixel digest and for the
// check of every row against the row that was coded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/driver.h"

struct Sha256 {
    uint8_t bytes[32]{};
    bool present = false;
};

struct PageSummary {
    PageReport report;
    uint8_t pixelsSha256[32]{};
};

struct TiffVerifier;
struct PageChecks;
struct RowHasher;

// The listener that a document's conversion reports to; install it with
// attachRecord, and call finishRecord once convertDocument has returned,
// before the output is closed.
struct DocumentRecord {
    bool digests = false;              // pixelsSha256 of every page
    TiffVerifier* verifier = nullptr;  // every row compared
    // Worker threads that read pages back; 0: on the converting thread.
    unsigned workers = 0;
    std::vector<PageSummary> pages;    // complete pages, in order
    veldrax_status status = VELDRAX_OK;  // a failure of the record itself (memory)
    // Of the page in hand.
    std::vector<uint64_t> fingerprints;
    std::vector<uint8_t> row;
    uint64_t whiteFingerprint = 0;
    std::unique_ptr<PageChecks, void (*)(PageChecks*)> checks{nullptr, nullptr};
    std::unique_ptr<RowHasher, void (*)(RowHasher*)> hasher{nullptr, nullptr};
    // With digests, the input file to hash while the document converts.
    std::string inputPath;
    Sha256 inputSha256;
    int64_t inputBytes = -1;

    DocumentRecord();
    DocumentRecord(const DocumentRecord&) = delete;
    DocumentRecord& operator=(const DocumentRecord&) = delete;
};

// How many workers a record gets by default: a few, fewer on a small machine.
unsigned defaultCheckWorkers();

// Makes ctx report to `record`, which must outlive the conversion. Clears
// what the record held of an earlier document.
void attachRecord(ConversionContext& ctx, DocumentRecord& record);
// "Verification failed: ...\n" for a document whose pages libtiff did not
// read back as coded (or could not read for their digest).
std::string readBackFailure(const DocumentRecord& record);
// Waits for the pages still being read back (a document that failed midway
// leaves some); afterwards the record's pages are final.
void finishRecord(DocumentRecord& record);
