// What a conversion records of its pages while it runs: sizes, how far the
// data reached, the SHA-256 of each page's pixels and, for verification, a
// fingerprint of every row of the page in hand.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/driver.h"

struct PageSummary {
    PageReport report;
    uint8_t pixelsSha256[32]{};
};

struct TiffVerifier;

// The listener that a document's conversion reports to; install it with
// attachRecord. Only what is asked for is computed.
struct DocumentRecord {
    bool digests = false;  // pixelsSha256 of every page
    TiffVerifier* verifier = nullptr;  // checks each page as it completes
    std::vector<PageSummary> pages;
    // Of the page in hand.
    std::vector<uint8_t> row;            // the row as MSB-first pixels, 1 = black
    std::vector<uint64_t> fingerprints;  // one per row, for the verifier
    struct HashState;
    std::unique_ptr<HashState, void (*)(HashState*)> hash{nullptr, nullptr};
    veldrax_status status = VELDRAX_OK;  // a failure of the record itself (memory)

    DocumentRecord() = default;
    DocumentRecord(const DocumentRecord&) = delete;
    DocumentRecord& operator=(const DocumentRecord&) = delete;
};

// Makes ctx report to `record`, which must outlive the conversion. Clears
// what the record held of an earlier document.
void attachRecord(ConversionContext& ctx, DocumentRecord& record);

// A row's pixels as the TIFF holds them: MSB first, 1 = black, `bytes` bytes.
void rowPixels(const uint8_t* line, int32_t bytes, RowForm form, uint8_t* pixels);
// The fingerprint that verification compares, of one row of TIFF pixels.
uint64_t rowFingerprint(const uint8_t* pixels, size_t bytes);
