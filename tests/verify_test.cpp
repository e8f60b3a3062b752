// Verification can fail: faults planted in the written bytes before libtiff
// reads them back are each caught, with the page and row they damage, and a
// document that fails verification leaves the output name as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "output/document_files.h"
#include "proof/page_record.h"
#include "proof/verify.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The written bytes as they stand, read through the output's descriptor.
Bytes fileBytes(int fd) {
    // pread takes its own offset and leaves the descriptor's position alone, so the writer goes on
    // where it was after a fault is planted. It sees what has reached the descriptor; bytes still
    // held in a stdio buffer would be absent here.
    Bytes all;
    uint8_t buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        // A read error ends the loop like the end of the file does, so the caller then gets the
        // bytes read up to that point.
        if (n <= 0) break;
        all.insert(all.end(), buffer, buffer + n);
        at += n;
    }
    return all;
}

// The output a fault is planted in: a file's descriptor or a memory writer's bytes.
struct Output {
    // Read while `memory` is null; bytesOf and put look at `memory` first. The hooks plant and
    // plantPdf set one of the two and leave the other at its default.
    int fd = -1;
    std::vector<uint8_t>* memory = nullptr;
};

// Returns a copy. Offsets found in it hold for the output, but a change to the copy does not reach
// the output; that takes put.
Bytes bytesOf(const Output& o) { return o.memory ? *o.memory : fileBytes(o.fd); }

// Overwrites bytes where they stand. It returns void because gtest's ASSERT macros need that, and
// a failed ASSERT leaves put alone: the caller carries on.
void put(const Output& o, uint32_t at, const uint8_t* b, size_t n) {
    if (o.memory) {
        // A memory output does not grow here, so a fault that appends bytes must resize the vector
        // first. The sum is taken in size_t and cannot wrap at 32 bits.
        ASSERT_LE(at + n, o.memory->size());
        std::memcpy(o.memory->data() + at, b, n);
    } else {
        // pwrite past the end extends the file, which is why the appending faults resize for
        // memory and not for a descriptor. Like pread, it leaves the descriptor's position as it
        // was.
        ASSERT_EQ(pwrite(o.fd, b, n, at), static_cast<ssize_t>(n));
    }
}

// Least significant byte first, the order of an "II" file: 1101 (0x044D) becomes 4D 04 00 00.
// Written to the value field of a SHORT entry, it sets the number in the first two bytes and
// clears the two unused ones.
void putLE32(const Output& o, uint32_t at, uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)};
    put(o, at, b, 4);
}

// For the two-byte fields: a directory's entry count, an entry's tag and its type. A four-byte
// write there would run over the field that follows.
void putLE16(const Output& o, uint32_t at, uint16_t value) {
    uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    put(o, at, b, 2);
}

// Bit 0 is the least significant, bit 7 the most. The bit is toggled, so the byte is sure to
// change, but a second call with the same arguments restores it. An offset past the end throws
// from at().
void flipBit(const Output& o, uint32_t at, int bit) {
    uint8_t b = bytesOf(o).at(at);
    b ^= static_cast<uint8_t>(1u << bit);
    put(o, at, &b, 1);
}

// Where a directory entry stands in the file, and its fields.
uint32_t entryOf(const TiffPage& page, uint16_t tag) {
    // An entry's index in tagOrder is its place in the directory: 2 bytes of count, then 12 bytes
    // an entry. In a directory at 8, tag 273 has index 6, so its entry is at 8 + 2 + 72 = 82, its
    // count at 86 and its value at 90.
    for (size_t i = 0; i < page.tagOrder.size(); ++i)
        if (page.tagOrder[i] == tag) return page.offset + 2 + 12 * static_cast<uint32_t>(i);
    // The function returns a value, so it cannot use ASSERT. The test is marked failed but the
    // caller continues with offset 0.
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}
// An entry is tag (2 bytes), type (2), count (4), then this field. Values of more than 4 bytes in
// total, such as rationals or the tables of three strips, stand elsewhere, and the field holds
// their file offset.
uint32_t valueFieldOf(const TiffPage& page, uint16_t tag) { return entryOf(page, tag) + 8; }
uint32_t countFieldOf(const TiffPage& page, uint16_t tag) { return entryOf(page, tag) + 4; }
// The link to the next directory follows the last entry: with 14 entries in a directory at 8 it is
// at 8 + 2 + 168 = 178. A link of 0 ends the chain.
uint32_t nextFieldOf(const TiffPage& page) { return page.offset + 2 + 12 * static_cast<uint32_t>(page.tagOrder.size()); }

// One way to damage a TIFF and the exact text, final newline included, that verificationMessage
// must give for it.
struct Fault {
    const char* name;
    int32_t when;  // the page whose check it precedes (from 1), or 0: the document's final check
    // `pages` is parsed from the output just before the fault is planted, so its offsets describe
    // the undamaged bytes.
    std::function<void(const Output& out, const std::vector<TiffPage>& pages)> plant;
    std::string message;
};

// What the hook gets through plantUser: the fault to plant and whether that has happened. It does
// not own the fault, so both must outlive the conversion.
struct Planted {
    const Fault* fault;
    bool done = false;
};

// The verifier's hook. It gets the page about to be checked, or 0 before the final check, and acts
// on the first call whose number equals the fault's `when`.
void plant(void* user, ByteStream& out, int32_t page) {
    Planted& p = *static_cast<Planted*>(user);
    if (p.done || page != p.fault->when) return;
    // Set before planting, so that a repeated call with the same page number does nothing. Without
    // it a second flipBit would undo the first.
    p.done = true;
    Output o;
    if (out.file) o.fd = fileno(out.file);
    else o.memory = out.memory;
    // The bytes are read and parsed at the moment of planting, since the output may have grown,
    // and a memory buffer moved, since an earlier page.
    p.fault->plant(o, parseTiff(bytesOf(o)));
}

// Three fax pages of 1100 rows: strips of 512, 512 and 76 rows.
Bytes threePages() {
    std::vector<Bytes> pages;
    // The third argument differs from page to page (20, 21, 22), and a test below expects the
    // three pages' digests to differ. The offsets in the expected messages, such as 54974 and
    // 163480, also depend on these bitmaps, so a change here changes those texts.
    for (uint32_t i = 0; i < 3; ++i) pages.push_back(pcxFromBitmap(textLikeBitmap(1728, 1100, 20 + i)));
    return dcxFromPages(pages);
}

// workers: threads that read pages back while the next converts (0: on the
// converting thread).
// The command line's road for one document, with the record's verifier as
// `verifier` (its planted fault, then its outcome).
veldrax_status convertVerified(const std::string& in, const std::string& out, TiffVerifier& verifier,
                               unsigned workers = 0, bool digests = false,
                               std::vector<PageSummary>* pages = nullptr) {
    // Opens input and output, begins the record, then converts. If either file cannot be opened,
    // it returns at once and the caller's verifier and `pages` stay untouched.
    DocumentFiles files;
    if (openDocumentInput(files, in.c_str()) != VELDRAX_OK) return VELDRAX_OPEN_INPUT;
    if (openDocumentOutput(files, out.c_str()) != VELDRAX_OK) return VELDRAX_OPEN_OUTPUT;
    auto ctx = std::make_unique<ConversionContext>();
    auto record = std::make_unique<DocumentRecord>();
    record->verify = true;
    // The conversion runs with the record's own verifier, so the hook and its argument are copied
    // into it before beginRecord, and the outcome is copied back afterwards.
    record->verifier.plantFault = verifier.plantFault;
    record->verifier.plantUser = verifier.plantUser;
    record->workers = workers;
    record->digests = digests;
    veldrax_status status = beginRecord(*record, *ctx, digests ? in : std::string());
    // A record that could not begin stops the conversion, and its status is what the caller gets.
    if (status == VELDRAX_OK) status = convertDocumentFiles(*ctx, files);
    // Copied whatever the status, since the tests read the message after a failure and the
    // directory offsets after a success.
    verifier.failedPage = record->verifier.failedPage;
    verifier.failedRow = record->verifier.failedRow;
    verifier.failure = record->verifier.failure;
    verifier.directoryOffsets = record->verifier.directoryOffsets;
    if (pages) *pages = record->pages;
    return status;
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    // Whatever lies in the directory is listed, so a temporary file left behind by a failed
    // conversion would show up and break the comparison.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order; sorting lets the tests compare with a list written
    // in alphabetical order.
    std::sort(names.begin(), names.end());
    return names;
}

// Converts the same three pages twice for each fault, to a new name and over an existing file.
// Each run must fail with the fault's own message and leave the directory as it found it.
TEST(Verify, PlantedFaultsAreCaughtWithTheirPageAndRow) {
    const std::vector<Fault> faults = {
        {"a flipped bit in a strip", 2,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             // The first byte of page 2's second strip holds the start of row 513.
             flipBit(out, pages.at(1).stripOffsets.at(1), 7);
         },
         "Verification failed: page 2, row 513 differs.\n"},
        {"a strip byte count one short", 1,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             // The array of page 1's three byte counts; its first strip loses its last byte.
             const TiffPage& p = pages.at(0);
             // Three counts of 4 bytes do not fit in the entry, so its value is the file offset of
             // the array, and writing there changes the first strip's count.
             const uint32_t array = p.entries.at(279).value;
             putLE32(out, array, p.stripByteCounts.at(0) - 1);
         },
         "Verification failed: page 1, rows 1 to 512: the strip does not end with its end-of-block code.\n"},
        {"a page missing", 0,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             // Page 2 no longer leads to page 3.
             ASSERT_EQ(pages.size(), 3u);
             const TiffPage& p = pages.at(1);
             // A link of 0 ends the chain after page 2, though page 3's bytes are still in the
             // file.
             putLE32(out, nextFieldOf(p), 0);
         },
         "Verification failed: page 3 is missing: libtiff reads 2 pages, 3 were written.\n"},
        {"Photometric made black-is-zero", 2,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE32(out, valueFieldOf(pages.at(1), 262), 1); },
         "Verification failed: page 2: tag 262 (PhotometricInterpretation) is 1, 0 was written.\n"},
        {"the last page's link to a directory at 1", 0,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE32(out, nextFieldOf(pages.at(2)), 1); },
         "Verification failed: the directory chain does not end after page 3.\n"},
        {"an extra directory linked after the last page", 0,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             // A copy of page 3's directory block at the end of the file.
             const Bytes all = bytesOf(out);
             // Rounds an odd end up to an even offset, since a TIFF directory begins on a word
             // boundary. An end at 163480 stays as it is; 163481 would become 163482.
             const uint32_t at = static_cast<uint32_t>(all.size() + (all.size() & 1));
             // The offsets inside the block count from the start of the file, so the copy's
             // entries still point at page 3's own rationals and strips. It is taken before page
             // 3's link is changed, so the copy's link is still 0.
             const Bytes block(all.begin() + pages.at(2).offset, all.begin() + pages.at(2).offset + 190 + 16);
             // A memory output must be made longer before put, which refuses to write past its
             // end.
             if (out.memory) out.memory->resize(at + block.size());
             put(out, at, block.data(), block.size());
             putLE32(out, nextFieldOf(pages.at(2)), at);
         },
         "Verification failed: the directory chain does not end after page 3.\n"},
        {"Orientation made bottom right", 1,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE32(out, valueFieldOf(pages.at(0), 274), 3); },
         "Verification failed: page 1: tag 274 (Orientation) is 3, 1 was written.\n"},
        {"ResolutionUnit made centimetres", 3,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE32(out, valueFieldOf(pages.at(2), 296), 3); },
         "Verification failed: page 3: tag 296 (ResolutionUnit) is 3, 2 was written.\n"},
        {"OldSubfileType made SubfileType (a reduced-resolution image)", 1,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE16(out, entryOf(pages.at(0), 255), 254); },
         "Verification failed: page 1: tag 254 (SubfileType) stands where tag 255 (OldSubfileType) was written.\n"},
        {"a tag made unknown", 2,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE16(out, entryOf(pages.at(1), 277), 65000); },
         "Verification failed: page 2: tag 65000 (unknown) stands where tag 277 (SamplesPerPixel) was written.\n"},
        {"a count that libtiff ignores the tag for", 3,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE32(out, countFieldOf(pages.at(2), 274), 2); },
         "Verification failed: page 3: tag 274 (Orientation) has count 2, 1 was written.\n"},
        {"a SHORT made a LONG", 1,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE16(out, entryOf(pages.at(0), 257) + 2, 4); },
         "Verification failed: page 1: tag 257 (ImageLength) has type 4, 3 was written.\n"},
        {"a pad bit set after a strip's end-of-block code", 2,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             // Page 2's second strip ends with EOFB and 5 zero bits.
             const TiffPage& p = pages.at(1);
             // The strip's last byte: its offset plus its length, less one.
             const uint32_t last = p.stripOffsets.at(1) + p.stripByteCounts.at(1) - 1;
             // The low six bits must be 100000: the closing 1 of the end-of-block code and five
             // zero bits of padding. A changed fixture with no padding would have bit 0 inside the
             // code itself, and the fault would be another one than its name says.
             ASSERT_EQ(bytesOf(out).at(last) & 0x3F, 0x20) << "the fixture's strip no longer ends so";
             flipBit(out, last, 0);
         },
         "Verification failed: page 2, rows 513 to 1024: the strip does not end with its end-of-block code.\n"},
        {"a strip offset one too far", 3,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             const TiffPage& p = pages.at(2);
             // Element 1 of the offsets array, 4 bytes in, is the second strip. The strip's data
             // stay intact; its offset goes from 134321 to 134322.
             putLE32(out, p.entries.at(273).value + 4, p.stripOffsets.at(1) + 1);
         },
         "Verification failed: page 3: tag 273 (StripOffsets) gives strip 2 at 134322, 134321 was written.\n"},
        {"a YResolution changed", 2,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             // The entry's value is the offset of the rational, whose numerator comes first: 196/1
             // becomes 200/1.
             putLE32(out, pages.at(1).entries.at(283).value, 200);
         },
         "Verification failed: page 2: tag 283 (YResolution) is 200/1, 196/1 was written.\n"},
        {"an ImageLength raised", 1,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE32(out, valueFieldOf(pages.at(0), 257), 1101); },
         "Verification failed: page 1: tag 257 (ImageLength) is 1101, 1100 was written.\n"},
        {"a header leading elsewhere", 1,
         [](const Output& out, const std::vector<TiffPage>&) { putLE32(out, 4, 10); },
         "Verification failed: page 1: the header leads to a first directory at 10, 8 was written.\n"},
        {"an entry more in the count", 3,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE16(out, pages.at(2).offset, 15); },
         "Verification failed: page 3: the directory holds 15 entries, 14 were written.\n"},
        {"page 1's link damaged while page 2 is written", 2,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             // Found when the document ends, and named after page 1, not 2.
             putLE32(out, nextFieldOf(pages.at(0)), pages.at(1).offset + 2);
         },
         "Verification failed: page 1: the next directory is at 54976, 54974 was written.\n"},
        {"page 3's last strip, of 76 rows, one byte short", 3,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             const TiffPage& p = pages.at(2);
             // Element 2 of the counts array, 8 bytes in, is the third strip. It begins after 2 *
             // 512 rows, hence rows 1025 to 1100 in the message.
             putLE32(out, p.entries.at(279).value + 8, p.stripByteCounts.at(2) - 1);
         },
         "Verification failed: page 3, rows 1025 to 1100: the strip does not end with its end-of-block code.\n"},
        {"an XResolution over 2", 1,
         [](const Output& out, const std::vector<TiffPage>& pages) {
             // A rational is two 4-byte numbers, so 4 bytes in is the denominator: 204/1 becomes
             // 204/2.
             putLE32(out, pages.at(0).entries.at(282).value + 4, 2);
         },
         "Verification failed: page 1: tag 282 (XResolution) is 204/2, 204/1 was written.\n"},
        {"bytes after the last page", 0,
         [](const Output& out, const std::vector<TiffPage>&) {
             const Bytes all = bytesOf(out);
             const uint8_t tail[2] = {0, 0};
             // Grown first, as put does not lengthen a memory output. The file goes from 163480 to
             // 163482 bytes, the two ends the message names.
             if (out.memory) out.memory->resize(all.size() + 2);
             put(out, static_cast<uint32_t>(all.size()), tail, 2);
         },
         "Verification failed: page 3 ends at 163480, then the file at 163482.\n"},
        {"a width changed", 3,
         [](const Output& out, const std::vector<TiffPage>& pages) { putLE32(out, valueFieldOf(pages.at(2), 256), 1720); },
         "Verification failed: page 3: tag 256 (ImageWidth) is 1720, 1728 was written.\n"},
    };
    TempDir dir;
    const std::string in = dir.file("in.dcx");
    writeFile(in, threePages());
    // Contents that no conversion would produce, so a replaced or shortened old file is noticed.
    const Bytes old = {'o', 'l', 'd'};
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        for (const bool overOld : {false, true}) {
            const std::string out = dir.file(overOld ? "old.tif" : "new.tif");
            if (overOld) writeFile(out, old);
            // Made anew for each run: a `done` left true by the run before would keep the fault
            // from being planted.
            Planted planted{&f};
            TiffVerifier verifier;
            verifier.plantFault = plant;
            verifier.plantUser = &planted;
            EXPECT_EQ(convertVerified(in, out, verifier), VELDRAX_VERIFY_FAILED);
            // Shows that the hook was reached for the fault's page, so a failure cannot have come
            // about without it.
            EXPECT_TRUE(planted.done);
            EXPECT_EQ(verificationMessage(verifier), f.message);
            // The name keeps what it held, and nothing else is left.
            if (overOld) {
                EXPECT_EQ(readFile(out), old);
            } else {
                EXPECT_FALSE(fs::exists(out));
            }
            // The whole listing is compared, so a leftover under another name fails the test too.
            const std::vector<std::string> left =
                overOld ? std::vector<std::string>{"in.dcx", "old.tif"} : std::vector<std::string>{"in.dcx"};
            EXPECT_EQ(entriesOf(dir.path), left);
            // Without this the next fault's first run, to the new name, would still find old.tif
            // in the listing. After a run to the new name there is nothing to remove, which is no
            // error for fs::remove.
            fs::remove(dir.file("old.tif"));
        }
    }
}

TEST(Verify, ACorrectFileVerifiesAndIsKept) {
    TempDir dir;
    const std::string in = dir.file("in.dcx");
    writeFile(in, threePages());
    // The reference: the same input converted by the program itself without --verify.
    CommandResult r = runCommand(shellQuote(VELDRAX_BINARY) + " -q " + shellQuote(in) + " " +
                                 shellQuote(dir.file("plain.tif")));
    ASSERT_EQ(r.status, 0) << r.errors;
    // On the converting thread and on workers, the same pages and digests.
    std::vector<std::vector<PageSummary>> seen;
    // 0 reads pages back on the converting thread, 1 and 3 on that many others. The rounds write
    // to the same name, each replacing the output of the one before.
    for (const unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(workers);
        TiffVerifier verifier;
        std::vector<PageSummary> pages;
        EXPECT_EQ(convertVerified(in, dir.file("out.tif"), verifier, workers, true, &pages), VELDRAX_OK);
        EXPECT_EQ(verificationMessage(verifier), "");
        EXPECT_EQ(verifier.directoryOffsets.size(), 3u);
        // The same bytes as a conversion without verification.
        EXPECT_EQ(readFile(dir.file("out.tif")), readFile(dir.file("plain.tif")));
        // Fatal, because the loop after this one indexes three pages in each of the three rounds;
        // a failure leaves the test before that.
        ASSERT_EQ(pages.size(), 3u);
        seen.push_back(pages);
    }
    // For each page the digest must be the same with 0, 1 and 3 workers. The last line compares it
    // with the next page's, page 3 with page 1 through the % 3, so a digest that ignored the
    // pixels would be caught.
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(std::memcmp(seen[0][k].pixelsSha256, seen[1][k].pixelsSha256, 32), 0);
        EXPECT_EQ(std::memcmp(seen[0][k].pixelsSha256, seen[2][k].pixelsSha256, 32), 0);
        EXPECT_NE(std::memcmp(seen[0][k].pixelsSha256, seen[0][(k + 1) % 3].pixelsSha256, 32), 0);
    }
}

TEST(Verify, TheCommandLineReportsAFailedVerification) {
    // A device cannot be read back: the document fails verification, exit 4.
    TempDir dir;
    // A single small PCX page suffices, since the output decides the result here, not the input.
    writeFile(dir.file("in.pcx"), pcxFromBitmap(textLikeBitmap(200, 30, 3)));
    CommandResult r = runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) +
                                 " --verify in.pcx /dev/null");
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.errors.find("Verification failed: "), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("Conversion failed!\n"), std::string::npos) << r.errors;
    // And a regular one passes, to standard output too.
    r = runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) +
                   " --verify in.pcx out.tif in.pcx - > piped.tif");
    // One command line with two documents: in.pcx to out.tif, then in.pcx again to standard
    // output, which the shell sends to piped.tif. The status covers both.
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(readFile(dir.file("piped.tif")), readFile(dir.file("out.tif")));
}

// To standard output a document is converted into memory and written out
// when it ends: the buffer grows (and moves) while pages are written, and
// each page is read back from the bytes as they stand at its check.
TEST(Verify, AnOutputInMemoryIsReadBackAsItGrows) {
    TempDir dir;
    const std::string in = dir.file("in.dcx");
    writeFile(in, threePages());
    // The reference is a conversion to a named file, without verification; the bytes built in
    // memory must equal it.
    CommandResult r = runCommand(shellQuote(VELDRAX_BINARY) + " -q " + shellQuote(in) + " " +
                                 shellQuote(dir.file("file.tif")));
    ASSERT_EQ(r.status, 0) << r.errors;
    // Planted at the last page, when the buffer already holds the two before it. Its place is
    // found from the bytes as they are then.
    const Fault fault = {"Photometric of page 3 made black-is-zero", 3,
                         [](const Output& out, const std::vector<TiffPage>& pages) {
                             // Makes sure the hook was given a memory writer; with a file
                             // descriptor the test would pass without testing what it is for.
                             ASSERT_NE(out.memory, nullptr);
                             putLE32(out, valueFieldOf(pages.at(2), 262), 1);
                         },
                         "Verification failed: page 3: tag 262 (PhotometricInterpretation) is 1, 0 was written.\n"};
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "page 3 fails" : "every page passes");
        // The command line's road to standard output: a memory writer.
        DocumentFiles files;
        ASSERT_EQ(openDocumentInput(files, in.c_str()), VELDRAX_OK);
        std::vector<uint8_t> bytes;
        // The writer is opened straight on the vector in place of openDocumentOutput, so no output
        // name is involved. The vector must stay alive for as long as the stream writes to it.
        openMemoryWriter(files.out, bytes);
        auto ctx = std::make_unique<ConversionContext>();
        auto record = std::make_unique<DocumentRecord>();
        record->verify = true;
        // The number of threads is left to the library here, where the tests above fix it.
        record->workers = defaultCheckWorkers();
        Planted planted{&fault};
        if (failing) {
            // The hook is set in the second round alone; the first shows that the same steps
            // succeed without a fault.
            record->verifier.plantFault = plant;
            record->verifier.plantUser = &planted;
        }
        ASSERT_EQ(beginRecord(*record, *ctx, std::string()), VELDRAX_OK);
        const veldrax_status status = convertDocumentFiles(*ctx, files);
        if (failing) {
            EXPECT_TRUE(planted.done);
            EXPECT_EQ(status, VELDRAX_VERIFY_FAILED);
            // `committed` tells the two outcomes apart: it stays false for a document that failed
            // verification and is true for one that passed.
            EXPECT_FALSE(files.committed);
            EXPECT_EQ(readBackFailure(*record), fault.message);
        } else {
            EXPECT_EQ(status, VELDRAX_OK);
            EXPECT_TRUE(files.committed);
            EXPECT_EQ(readBackFailure(*record), "");
            EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), readFile(dir.file("file.tif")));
        }
    }
    // The program writes the verified document to standard output, and libtiff reads it without a word.
    r = runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) +
                   " -q --verify in.dcx - > piped.tif");
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(readFile(dir.file("piped.tif")), readFile(dir.file("file.tif")));
    // -D makes tiffinfo read the image data, not just the directories. Its listing is thrown away,
    // while libtiff's warnings go to standard error, so a file that reads with a warning fails the
    // check below even when the status is 0.
    r = runCommand("tiffinfo -D -s " + shellQuote(dir.file("piped.tif")) + " > /dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
}

}  // namespace

// ---- PDF outputs ----

namespace {

// Finds the first match at or after `from` and returns its position from the start of `b`, not
// from `from`. Without a match the test is marked failed, but the caller continues with b.size().
size_t findText(const Bytes& b, const std::string& text, size_t from = 0) {
    const auto at = std::search(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), text.begin(), text.end());
    EXPECT_NE(at, b.end()) << "no " << text;
    return static_cast<size_t>(at - b.begin());
}

// Where object n begins.
size_t objectAt(const Bytes& file, int n) {
    // The newline in front keeps a search for object 2 from stopping at "12 0 obj". The 1 added to
    // the result steps over that newline to the number itself.
    std::string head = "\n";
    head += std::to_string(n);
    head += " 0 obj\n";
    return findText(file, head) + 1;
}

// Overwrites without moving anything. A replacement of the same length, such as "/Width 1720" over
// "/Width 1728", leaves the cross-reference offsets and stream lengths correct, so the changed
// value is the one thing to find.
void putText(const Output& o, size_t at, const std::string& text) {
    put(o, static_cast<uint32_t>(at), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// `text` inserted at `at`, the cross-reference table and startxref moved
// with the bytes after it: the file stays whole.
void insertText(const Output& o, const Bytes& file, size_t at, const std::string& text) {
    // `at` is a position in the old file. From here on the work is done in `grown`, and positions
    // found there already include the inserted text.
    Bytes grown(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
    grown.insert(grown.end(), text.begin(), text.end());
    grown.insert(grown.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
    const size_t xref = findText(grown, "\nxref\n") + 1;
    // Steps over the free entry of object 0, whose last 9 bytes are "65535 f\r\n", to the entry of
    // object 1.
    size_t entry = findText(grown, "65535 f\r\n", xref) + 9;
    // An entry is 20 bytes: ten digits, a space, five digits, a space, the letter and a two-byte
    // line end, which puts the letter at 17. The first step without an n there ends the loop.
    for (; grown[entry + 17] == 'n'; entry += 20) {
        const uint64_t offset = std::stoull(std::string(grown.begin() + entry, grown.begin() + entry + 10));
        // Objects that begin before the insertion keep their offset, including the one the text
        // goes into. For 12 inserted bytes, an object after it at 5000 moves to 5012.
        if (offset < at) continue;
        char digits[11];
        std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(offset + text.size()));
        // Ten digits are copied and snprintf's closing zero byte is left out, as it would
        // overwrite the space after them.
        std::memcpy(grown.data() + entry, digits, 10);
    }
    const size_t start = findText(grown, "startxref\n", xref) + 10;
    const std::string tail = std::to_string(xref) + "\n%%EOF\n";
    // The file is cut after "startxref\n" and its end written anew, because the table's new
    // position may have more digits than the old one.
    grown.resize(start);
    grown.insert(grown.end(), tail.begin(), tail.end());
    // The result is longer than the old file, so writing it from offset 0 covers the old bytes and
    // none remain behind it.
    if (o.memory) o.memory->assign(grown.begin(), grown.end());
    else ASSERT_EQ(pwrite(o.fd, grown.data(), grown.size(), 0), static_cast<ssize_t>(grown.size()));
}

// The PDF counterpart of Fault. Its function gets the raw bytes in place of parsed pages, and
// finds its place by searching for text.
struct PdfFault {
    const char* name;
    int32_t when;  // as Fault's
    std::function<void(const Output& out, const Bytes& file)> plant;
    std::string message;
};

struct PlantedPdf {
    const PdfFault* fault;
    bool done = false;
};

// Works as plant does: it acts once, at the fault's page. The bytes it hands over are a copy made
// at that moment.
void plantPdf(void* user, ByteStream& out, int32_t page) {
    PlantedPdf& p = *static_cast<PlantedPdf*>(user);
    if (p.done || page != p.fault->when) return;
    p.done = true;
    Output o;
    if (out.file) o.fd = fileno(out.file);
    else o.memory = out.memory;
    p.fault->plant(o, bytesOf(o));
}

// The command line's road for one PDF document, verified, with the fault.
veldrax_status convertPdfVerified(const std::string& in, const std::string& out, TiffVerifier& verifier,
                                  unsigned workers = 0, std::vector<PageSummary>* pages = nullptr) {
    DocumentFiles files;
    if (openDocumentInput(files, in.c_str()) != VELDRAX_OK) return VELDRAX_OPEN_INPUT;
    if (openDocumentOutput(files, out.c_str()) != VELDRAX_OK) return VELDRAX_OPEN_OUTPUT;
    auto ctx = std::make_unique<ConversionContext>();
    // Turns the conversion to PDF after the files are open and before the record begins.
    usePdf(*ctx, files, in.c_str());
    auto record = std::make_unique<DocumentRecord>();
    record->verify = true;
    // Digests are taken just when the caller asks for the page summaries.
    record->digests = pages != nullptr;
    record->verifier.plantFault = verifier.plantFault;
    record->verifier.plantUser = verifier.plantUser;
    record->workers = workers;
    veldrax_status status = beginRecord(*record, *ctx, std::string());
    if (status == VELDRAX_OK) status = convertDocumentFiles(*ctx, files);
    // failedPage and failure come back; failedRow and directoryOffsets keep what the caller had in
    // them.
    verifier.failedPage = record->verifier.failedPage;
    verifier.failure = record->verifier.failure;
    if (pages) *pages = record->pages;
    return status;
}

}  // namespace

TEST(Verify, PlantedFaultsInAPdfAreCaughtWithTheirPage) {
    // Pages 1 to 3 are objects 7, 10 and 13, each followed by its content
    // stream and its image.
    const std::vector<PdfFault> faults = {
        {"a flipped bit in an image stream", 2,
         [](const Output& out, const Bytes& file) {
             const size_t data = findText(file, ">>\nstream\n", objectAt(file, 12)) + 10;
             flipBit(out, static_cast<uint32_t>(data + 3000), 3);
         },
         "Verification failed: libtiff cannot decode page 2, row 73: Fax4Decode: Bad code word at line 72 of strip 0 "
         "(x 860).\n"},
        {"a changed /Width", 0,
         [](const Output& out, const Bytes& file) {
             // Object 15 is page 3's image. This fault and the ones after it have `when` 0: they
             // are planted before the final check, when the cross-reference table is there to be
             // read.
             putText(out, findText(file, "/Width 1728", objectAt(file, 15)), "/Width 1720");
         },
         "Verification failed: page 3: the image's /Width is 1720, 1728 was written.\n"},
        {"a changed MediaBox", 0,
         [](const Output& out, const Bytes& file) {
             // Changes the first digit of the page's width. The width written is 1728 pixels at
             // 204 to the inch, 1728 / 204 * 72 = 609.88 points, so the box reads 709.88; the
             // height, 1100 / 196 * 72 = 404.08, stays.
             putText(out, findText(file, "/MediaBox [0 0 6", objectAt(file, 7)), "/MediaBox [0 0 7");
         },
         "Verification failed: page 1: the MediaBox is [0 0 709.882352941176 404.081632653061], "
         "[0 0 609.882352941176 404.081632653061] was written.\n"},
        {"a broken cross-reference offset", 0,
         [](const Output& out, const Bytes& file) {
             // Object 10's entry, page 2, one byte late.
             const size_t table = findText(file, "65535 f\r\n", findText(file, "\nxref\n")) + 9;
             // `table` is the entry of object 1, so object 10 is 9 entries of 20 bytes further on.
             const size_t entry = table + 20 * 9;
             const uint64_t offset = std::stoull(std::string(file.begin() + entry, file.begin() + entry + 10));
             char digits[11];
             std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(offset + 1));
             putText(out, entry, digits);
         },
         "Verification failed: page 2: qpdf says \"output (object 10 0, offset 65280): object with ID 0\".\n"},
        {"an extra key in an image dictionary", 0,
         [](const Output& out, const Bytes& file) {
             // In the room the stream's length leaves.
             const size_t length = findText(file, "/Length ", objectAt(file, 12)) + 8;
             // The first space after the length's digits. The new key is written over the blanks
             // there, so no byte moves and the stream still begins where it did; it needs five of
             // them.
             const size_t room = findText(file, " ", length);
             putText(out, room, " /X 1");
         },
         "Verification failed: page 2: the image holds /X, which was not written.\n"},
        {"a second image on a page", 0,
         [](const Output& out, const Bytes& file) {
             // "/Im0 9 0 R" is 10 bytes, so the new name goes right after it. It refers to object
             // 12, page 2's image, which exists: the reference is valid and the number of XObjects
             // is what is wrong.
             insertText(out, file, findText(file, "/Im0 9 0 R", objectAt(file, 7)) + 10, " /Im1 12 0 R");
         },
         "Verification failed: page 1: its resources hold 2 XObjects, 1 was written.\n"},
        {"a page missing from /Kids", 0,
         [](const Output& out, const Bytes& file) { putText(out, findText(file, "13 0 R]"), "      ]"); },
         "Verification failed: page 3 is missing: qpdf reads 2 pages, 3 were written.\n"},
    };
    TempDir dir;
    const std::string in = dir.file("in.dcx");
    writeFile(in, threePages());
    const Bytes old = {'o', 'l', 'd'};
    for (const PdfFault& f : faults) {
        SCOPED_TRACE(f.name);
        for (const bool overOld : {false, true}) {
            const std::string out = dir.file(overOld ? "old.pdf" : "new.pdf");
            if (overOld) writeFile(out, old);
            // As in the TIFF test, a new one for each run, since `done` must begin false.
            PlantedPdf planted{&f};
            TiffVerifier verifier;
            verifier.plantFault = plantPdf;
            verifier.plantUser = &planted;
            EXPECT_EQ(convertPdfVerified(in, out, verifier), VELDRAX_VERIFY_FAILED);
            EXPECT_TRUE(planted.done);
            EXPECT_EQ(verificationMessage(verifier), f.message);
            if (overOld) {
                EXPECT_EQ(readFile(out), old);
            } else {
                EXPECT_FALSE(fs::exists(out));
            }
            // Neither the new name nor a temporary file may remain; an old file stays under its
            // name with its old bytes.
            const std::vector<std::string> left =
                overOld ? std::vector<std::string>{"in.dcx", "old.pdf"} : std::vector<std::string>{"in.dcx"};
            EXPECT_EQ(entriesOf(dir.path), left);
            // Clears the old file away, so that the next fault begins with in.dcx alone.
            fs::remove(dir.file("old.pdf"));
        }
    }
}

// A correct PDF verifies on the converting thread and on workers, and its
// pages' digests are those of the TIFF of the same input.
TEST(Verify, ACorrectPdfVerifiesWithTheTiffsDigests) {
    TempDir dir;
    const std::string in = dir.file("in.dcx");
    writeFile(in, threePages());
    TiffVerifier tiffVerifier;
    std::vector<PageSummary> tiffPages;
    // The TIFF's digests are the reference for the rounds below, so a failure here ends the test.
    ASSERT_EQ(convertVerified(in, dir.file("out.tif"), tiffVerifier, 0, true, &tiffPages), VELDRAX_OK);
    ASSERT_EQ(tiffPages.size(), 3u);
    for (const unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(workers);
        TiffVerifier verifier;
        std::vector<PageSummary> pages;
        EXPECT_EQ(convertPdfVerified(in, dir.file("out.pdf"), verifier, workers, &pages), VELDRAX_OK);
        EXPECT_EQ(verificationMessage(verifier), "");
        ASSERT_EQ(pages.size(), 3u);
        // The digests are of pixels, not of file bytes, so two formats of the same pages can be
        // compared: page k of the PDF must match page k of the TIFF.
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(pages[k].pixelsSha256, tiffPages[k].pixelsSha256, 32), 0);
    }
    // The program verifies a PDF to standard output too.
    const CommandResult r = runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) +
                                       " -q --pdf --verify in.dcx - > piped.pdf");
    EXPECT_EQ(r.status, 0) << r.errors;
    // The lengths are compared, not the bytes: the PDF sent to standard output must be as long as
    // the one written to a file in the last round.
    EXPECT_EQ(readFile(dir.file("piped.pdf")).size(), readFile(dir.file("out.pdf")).size());
}
