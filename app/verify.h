// Verification of a written TIFF by an independent reader: libtiff decodes
// each page back from the output and every row must equal the row that was
// coded. A page is checked as soon as it is complete; the whole file's page
// chain is checked when the document ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/byte_stream.h"
#include "veldrax.h"

struct PageSummary;

struct TiffVerifier {
    // Where the failure was found, for the message (from 1; 0 when it
    // concerns no row).
    int32_t failedPage = 0;
    int32_t failedRow = 0;
    std::string failure;  // the message, without its newline; empty while all agree
    std::vector<int64_t> directoryOffsets;  // of the pages verified, in order
    std::vector<uint8_t> strip;             // decoded strip, reused
    // Tests only: called on the flushed output before each check (page from
    // 1, or 0 for the document's final check), to plant a fault in it.
    void (*plantFault)(void* user, ByteStream& out, int32_t page) = nullptr;
    void* plantUser = nullptr;

    TiffVerifier() = default;
    TiffVerifier(const TiffVerifier&) = delete;
    TiffVerifier& operator=(const TiffVerifier&) = delete;
};

// Forgets an earlier document.
void resetVerifier(TiffVerifier& verifier);
// Flushes `out` and decodes the page it has just completed; VELDRAX_OK when
// every row's fingerprint matches, else VELDRAX_VERIFY_FAILED.
veldrax_status verifyPage(TiffVerifier& verifier, ByteStream& out, const PageSummary& page,
                          const std::vector<uint64_t>& fingerprints);
// After the document's last page: libtiff must see exactly the pages that
// were verified, in order, with their sizes and resolutions.
veldrax_status verifyDocument(TiffVerifier& verifier, ByteStream& out, const std::vector<PageSummary>& pages);
// "Verification failed: ..." for the command line, with its newline.
std::string verificationMessage(const TiffVerifier& verifier);
