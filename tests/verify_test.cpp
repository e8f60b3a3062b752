// Verification can fail: faults planted in the written bytes before libtiff
// reads them back are each caught, with the page and row they damage, and a
// document that fails verification leaves the output name as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "app/document_files.h"
#include "app/page_record.h"
#include "app/verify.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The written bytes as they stand, read through the output's descriptor.
Bytes fileBytes(int fd) {
    Bytes all;
    uint8_t buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        all.insert(all.end(), buffer, buffer + n);
        at += n;
    }
    return all;
}

void putLE32(int fd, uint32_t at, uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)};
    ASSERT_EQ(pwrite(fd, b, 4, at), 4);
}

// Where a directory entry's value field stands in the file.
uint32_t valueFieldOf(const TiffPage& page, uint16_t tag) {
    for (size_t i = 0; i < page.tagOrder.size(); ++i)
        if (page.tagOrder[i] == tag) return page.offset + 2 + 12 * static_cast<uint32_t>(i) + 8;
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}

struct Fault {
    const char* name;
    int32_t when;  // the page whose check it precedes (from 1), or 0: the document's final check
    std::function<void(int fd, const std::vector<TiffPage>& pages)> plant;
    std::string message;
};

struct Planted {
    const Fault* fault;
    bool done = false;
};

void plant(void* user, ByteStream& out, int32_t page) {
    Planted& p = *static_cast<Planted*>(user);
    if (p.done || page != p.fault->when) return;
    p.done = true;
    const int fd = fileno(out.file);
    p.fault->plant(fd, parseTiff(fileBytes(fd)));
}

// Three fax pages of 1100 rows: strips of 512, 512 and 76 rows.
Bytes threePages() {
    std::vector<Bytes> pages;
    for (uint32_t i = 0; i < 3; ++i) pages.push_back(pcxFromBitmap(textLikeBitmap(1728, 1100, 20 + i)));
    return dcxFromPages(pages);
}

// workers: threads that read pages back while the next converts (a planted
// fault makes it read them on the converting thread).
veldrax_status convertVerified(const std::string& in, const std::string& out, TiffVerifier& verifier,
                               unsigned workers = 0, bool digests = false,
                               std::vector<PageSummary>* pages = nullptr) {
    DocumentFiles files;
    if (openDocumentInput(files, in.c_str()) != VELDRAX_OK) return VELDRAX_OPEN_INPUT;
    if (openDocumentOutput(files, out.c_str()) != VELDRAX_OK) return VELDRAX_OPEN_OUTPUT;
    auto ctx = std::make_unique<ConversionContext>();
    DocumentRecord record;
    record.verifier = &verifier;
    record.workers = workers;
    record.digests = digests;
    files.record = &record;
    attachRecord(*ctx, record);
    const veldrax_status status = convertDocumentFiles(*ctx, files);
    if (pages) *pages = record.pages;
    return status;
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Verify, PlantedFaultsAreCaughtWithTheirPageAndRow) {
    const std::vector<Fault> faults = {
        {"a flipped bit in a strip", 2,
         [](int fd, const std::vector<TiffPage>& pages) {
             // The first byte of page 2's second strip holds the start of row 513.
             const uint32_t at = pages.at(1).stripOffsets.at(1);
             uint8_t b = 0;
             ASSERT_EQ(pread(fd, &b, 1, at), 1);
             b ^= 0x80;
             ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
         },
         "Verification failed: page 2, row 513 differs.\n"},
        {"a strip byte count one short", 1,
         [](int fd, const std::vector<TiffPage>& pages) {
             // The array of page 1's three byte counts; its first strip loses its last byte.
             const TiffPage& p = pages.at(0);
             const uint32_t array = p.entries.at(279).value;
             putLE32(fd, array, p.stripByteCounts.at(0) - 1);
         },
         "Verification failed: page 1, rows 1 to 512: the strip does not end with its end-of-block code.\n"},
        {"a page missing", 0,
         [](int fd, const std::vector<TiffPage>& pages) {
             // Page 2 no longer leads to page 3.
             ASSERT_EQ(pages.size(), 3u);
             const TiffPage& p = pages.at(1);
             putLE32(fd, p.offset + 2 + 12 * static_cast<uint32_t>(p.tagOrder.size()), 0);
         },
         "Verification failed: page 3 is missing: libtiff reads 2 pages, 3 were written.\n"},
        {"a width changed", 3,
         [](int fd, const std::vector<TiffPage>& pages) { putLE32(fd, valueFieldOf(pages.at(2), 256), 1720); },
         "Verification failed: page 3: tag 256 (ImageWidth) is 1720, 1728 was written.\n"},
    };
    TempDir dir;
    const std::string in = dir.file("in.dcx");
    writeFile(in, threePages());
    const Bytes old = {'o', 'l', 'd'};
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        for (const bool overOld : {false, true}) {
            const std::string out = dir.file(overOld ? "old.tif" : "new.tif");
            if (overOld) writeFile(out, old);
            Planted planted{&f};
            TiffVerifier verifier;
            verifier.plantFault = plant;
            verifier.plantUser = &planted;
            EXPECT_EQ(convertVerified(in, out, verifier), VELDRAX_VERIFY_FAILED);
            EXPECT_TRUE(planted.done);
            EXPECT_EQ(verificationMessage(verifier), f.message);
            // The name keeps what it held, and nothing else is left.
            if (overOld) {
                EXPECT_EQ(readFile(out), old);
            } else {
                EXPECT_FALSE(fs::exists(out));
            }
            const std::vector<std::string> left =
                overOld ? std::vector<std::string>{"in.dcx", "old.tif"} : std::vector<std::string>{"in.dcx"};
            EXPECT_EQ(entriesOf(dir.path), left);
            fs::remove(dir.file("old.tif"));
        }
    }
}

TEST(Verify, ACorrectFileVerifiesAndIsKept) {
    TempDir dir;
    const std::string in = dir.file("in.dcx");
    writeFile(in, threePages());
    CommandResult r = runCommand(shellQuote(VELDRAX_BINARY) + " -q " + shellQuote(in) + " " +
                                 shellQuote(dir.file("plain.tif")));
    ASSERT_EQ(r.status, 0) << r.errors;
    // On the converting thread and on workers, the same pages and digests.
    std::vector<std::vector<PageSummary>> seen;
    for (const unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(workers);
        TiffVerifier verifier;
        std::vector<PageSummary> pages;
        EXPECT_EQ(convertVerified(in, dir.file("out.tif"), verifier, workers, true, &pages), VELDRAX_OK);
        EXPECT_EQ(verificationMessage(verifier), "");
        EXPECT_EQ(verifier.directoryOffsets.size(), 3u);
        // The same bytes as a conversion without verification.
        EXPECT_EQ(readFile(dir.file("out.tif")), readFile(dir.file("plain.tif")));
        ASSERT_EQ(pages.size(), 3u);
        seen.push_back(pages);
    }
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(std::memcmp(seen[0][k].pixelsSha256, seen[1][k].pixelsSha256, 32), 0);
        EXPECT_EQ(std::memcmp(seen[0][k].pixelsSha256, seen[2][k].pixelsSha256, 32), 0);
        EXPECT_NE(std::memcmp(seen[0][k].pixelsSha256, seen[0][(k + 1) % 3].pixelsSha256, 32), 0);
    }
}

TEST(Verify, TheCommandLineReportsAFailedVerification) {
    // A device cannot be read back: the document fails verification, exit 4.
    TempDir dir;
    writeFile(dir.file("in.pcx"), pcxFromBitmap(textLikeBitmap(200, 30, 3)));
    CommandResult r = runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) +
                                 " --verify in.pcx /dev/null");
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.errors.find("Verification failed: "), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("Conversion failed!\n"), std::string::npos) << r.errors;
    // And a regular one passes, to standard output too.
    r = runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) +
                   " --verify in.pcx out.tif in.pcx - > piped.tif");
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(readFile(dir.file("piped.tif")), readFile(dir.file("out.tif")));
}

}  // namespace
