// Conversions on many threads at once give exactly what one conversion
// alone gives: no state is shared between documents. Built and run under
// ThreadSanitizer by the test command.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "output/document_files.h"
#include "proof/page_record.h"
#include "test_support.h"
#include "veldrax.h"

namespace {

// Checks that conversions give the same status and bytes whether they run alone, on many threads,
// through files or through the command line. documents supplies a fixed mix of good and damaged
// inputs, and convertInMemory gives the Outcome that the other routes are compared with. Threads
// share the inputs read-only, write to output names of their own and count differences in atomics,
// which are checked after the joins. Further tests plant faults in the read-back verification and
// pin down status messages and argument handling.
struct Outcome {
    veldrax_status status = VELDRAX_OK;
    Bytes tiff;
    bool operator==(const Outcome&) const = default;
};

Outcome convertInMemory(const Bytes& input) {
    Outcome o;
    void* tiff = nullptr;
    size_t size = 0;
    o.status = veldrax_convert_memory(input.data(), input.size(), &tiff, &size);
    // The bytes are copied before the buffer is freed, whatever the status, so that output left by
    // a failed conversion is compared as well. A null buffer leaves the vector empty.
    if (tiff) o.tiff.assign(static_cast<uint8_t*>(tiff), static_cast<uint8_t*>(tiff) + size);
    veldrax_free(tiff);
    return o;
}

// An 8-bit page of a grey ramp, 1419 pixels wide: its lines end mid-byte.
Bytes deepPage() {
    // Each line has 1419 pixel bytes and one 0 to make the count even. Neighbouring pixels differ
    // by 1 modulo 256, and each row starts 3 levels further on.
    return deepPcxPage(8, 1419, 600, 1420, [](int y) {
        Bytes line(1420, 0);
        for (int x = 0; x < 1419; ++x) line[x] = static_cast<uint8_t>((x + 3 * y) % 256);
        return line;
    });
}

std::vector<Bytes> documents() {
    // readFile gives empty bytes for a missing file, so the samples must be present for these
    // entries to be real documents.
    const Bytes fax = readFile(std::string(VELDRAX_SOURCE_DIR) + "/samples/fax.dcx");
    const Bytes memo = readFile(std::string(VELDRAX_SOURCE_DIR) + "/samples/memo.pcx");
    const Bytes deep = deepPage();
    Bytes cutInARun = pcxFromBitmap(textLikeBitmap(1728, 700, 5));
    cutInARun.resize(cutInARun.size() / 2);
    // 0xC7 reads as a run count of 7 with no byte after it. Should the cut already have fallen
    // between a count and its byte, it is that byte instead.
    cutInARun.push_back(0xC7);
    // Three planes of 64 x 10 pixels. Only the header is used, with no line data behind it.
    PcxHeader colour;
    colour.planes = 3;
    colour.xMax = 63;
    colour.yMax = 9;
    colour.bytesPerLine = 8;
    // Nine documents whose positions matter: writeInputs picks extensions by index, and the last
    // test opens document 0 again by its file name.
    return {
        fax,
        memo,
        deep,
        dcxFromPages({deep, pcxFromBitmap(noiseBitmap(1000, 300, 300, 4)), memo}),
        dcxFromPages({memo, pcxHeaderBytes(colour)}),           // fails in page 1
        dcxFromPages({pcxFromBitmap(noiseBitmap(512, 600, 50, 6)), cutInARun}),  // fails at the end
        Bytes(fax.begin(), fax.begin() + static_cast<long>(fax.size() * 2 / 3)),  // cut short
        Bytes(400, 0x0A),
        {},
    };
}

// The documents as files in dir, in0.dcx, in1.pcx (or .dcx) and so on.
std::vector<std::string> writeInputs(const TempDir& dir, const std::vector<Bytes>& docs, bool mixExtensions) {
    std::vector<std::string> inputs;
    for (size_t i = 0; i < docs.size(); ++i) {
        // With mixExtensions the odd documents are called .pcx whatever they hold, so document 3,
        // a DCX, becomes in3.pcx. The expected outcome comes from memory, where there is no name,
        // so a result that depended on the extension would show up as a mismatch.
        inputs.push_back(dir.file("in" + std::to_string(i) + (mixExtensions && i % 2 ? ".pcx" : ".dcx")));
        writeFile(inputs.back(), docs[i]);
    }
    return inputs;
}

TEST(Threads, EightThreadsGiveWhatOneConversionGives) {
    const std::vector<Bytes> docs = documents();
    std::vector<Outcome> alone;
    // The reference outcomes are made before any thread starts, and the threads only read them.
    for (const Bytes& d : docs) alone.push_back(convertInMemory(d));
    // The mix holds successes and failures of several kinds.
    std::set<veldrax_status> kinds;
    for (const Outcome& o : alone) kinds.insert(o.status);
    // Guards the mix itself: if most documents came to end with the same status, the comparison
    // below would prove little.
    ASSERT_GE(kinds.size(), 4u);

    const int kThreads = 8, kRounds = 6;
    std::atomic<int> mismatches{0}, conversions{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (size_t k = 0; k < docs.size(); ++k) {
                    // Every round visits each document once, from a shifted start. With nine
                    // documents threads 0, 3 and 6 start round 0 at document 0 and threads 1, 4
                    // and 7 at document 3, so equal and different documents are converted side by
                    // side.
                    const size_t i = (k + static_cast<size_t>(t) * 3 + static_cast<size_t>(round)) % docs.size();
                    // Differences are counted here and asserted once on the main thread after the
                    // joins.
                    if (!(convertInMemory(docs[i]) == alone[i])) ++mismatches;
                    ++conversions;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // 8 threads, 6 rounds and 9 documents make 432 conversions, which shows that no thread left
    // its loop early.
    EXPECT_EQ(conversions.load(), kThreads * kRounds * static_cast<int>(docs.size()));
}

TEST(Threads, FileConversionsOnManyThreads) {
    TempDir dir;
    const std::vector<Bytes> docs = documents();
    const std::vector<std::string> inputs = writeInputs(dir, docs, true);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < docs.size(); ++i) {
                // Thread and document number are both in the name, so no two conversions write the
                // same file, while all threads read the same inputs.
                const std::string out = dir.file("out" + std::to_string(t) + "-" + std::to_string(i) + ".tif");
                const veldrax_status status = veldrax_convert_file(inputs[i].c_str(), out.c_str());
                // Computed on this thread again, so that memory conversions also overlap with the
                // file conversions of the others.
                const Outcome expected = convertInMemory(docs[i]);
                Bytes written;
                // An output that does not exist counts as empty, which matches an in-memory
                // conversion that returned no buffer.
                if (std::filesystem::exists(out)) written = readFile(out);
                if (status != expected.status || written != expected.tiff) ++mismatches;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Verified conversions with their manifest lines, on many threads, each
// reading its pages back on worker threads of its own.
TEST(Threads, VerifiedConversionsWithRecordsOnManyThreads) {
    TempDir dir;
    const std::vector<Bytes> docs = documents();
    const std::vector<std::string> inputs = writeInputs(dir, docs, false);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < docs.size(); ++i) {
                std::string name = "verified-";
                // t * 100 + i is unique while there are fewer than 100 documents: thread 2 with
                // document 5 writes verified-205.tif.
                name += std::to_string(t * 100 + static_cast<int>(i));
                const std::string out = dir.file(name + ".tif");
                char* record = nullptr;
                const veldrax_status status =
                    veldrax_convert_file_ex(inputs[i].c_str(), out.c_str(), VELDRAX_VERIFY, &record);
                const Outcome expected = convertInMemory(docs[i]);
                Bytes written;
                if (std::filesystem::exists(out)) written = readFile(out);
                // The record is copied before it is freed, and a null one becomes an empty line,
                // which then fails the check for "verified".
                const std::string line = record ? record : "";
                veldrax_free(record);
                const bool done = line.find("\"result\":\"done\"") != std::string::npos;
                // The line must say done exactly when the status is OK, and must carry a
                // "verified" field for failed documents too.
                if (status != expected.status || written != expected.tiff || done != (status == VELDRAX_OK) ||
                    line.find("\"verified\":") == std::string::npos)
                    ++mismatches;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A page that libtiff does not read back as coded, found on a worker thread
// while the converting thread goes on: the failure reaches the document
// through the record's lock, and names its page.
TEST(Threads, AVerificationThatFailsOnAWorker) {
    TempDir dir;
    std::vector<Bytes> pages;
    for (uint32_t i = 0; i < 4; ++i) pages.push_back(pcxFromBitmap(textLikeBitmap(1728, 700, 40 + i)));
    writeFile(dir.file("in.dcx"), dcxFromPages(pages));
    // One worker takes the checks one after another, three can have pages 2 and 3 in hand
    // together. Both passes use the same output name, which works because the failed output is
    // expected to be gone after each.
    for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        DocumentFiles files;
        ASSERT_EQ(openDocumentInput(files, dir.file("in.dcx").c_str()), VELDRAX_OK);
        ASSERT_EQ(openDocumentOutput(files, dir.file("out.tif").c_str()), VELDRAX_OK);
        auto ctx = std::make_unique<ConversionContext>();
        auto record = std::make_unique<DocumentRecord>();
        record->verify = true;
        record->digests = true;
        record->workers = workers;
        // Pages 2 and 3 each lose a bit of their first strip as they are
        // handed to a worker: when both fail, the lower page is the one
        // reported, whichever check ends first.
        record->verifier.plantFault = [](void*, ByteStream& out, int32_t page) {
            if (page != 2 && page != 3) return;
            const int fd = fileno(out.file);
            Bytes file(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
            // A failed ASSERT returns from this lambda only; the conversion goes on and the test
            // is marked as failed.
            ASSERT_EQ(pread(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
            // The eleventh byte of the strip is changed in place, so offsets, counts and
            // directories stay valid and only the coded image is wrong.
            const uint32_t at = parseTiff(file).at(static_cast<size_t>(page - 1)).stripOffsets.at(0) + 10;
            const uint8_t flipped = static_cast<uint8_t>(file[at] ^ 0x10);
            ASSERT_EQ(pwrite(fd, &flipped, 1, at), 1);
        };
        ASSERT_EQ(beginRecord(*record, *ctx, dir.file("in.dcx")), VELDRAX_OK);
        EXPECT_EQ(convertDocumentFiles(*ctx, files), VELDRAX_VERIFY_FAILED);
        const std::string message = readBackFailure(*record);
        // rfind with position 0 matches only at the start of the message, so this is a prefix
        // test.
        EXPECT_EQ(message.rfind("Verification failed: page 2", 0), 0u) << message;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.tif")));
    }
}

TEST(Api, StatusMessagesAreTheProgramsOwn) {
    const std::pair<veldrax_status, const char*> cases[] = {
        {VELDRAX_OK, ""},
        {VELDRAX_NOT_PCX, "Input file is not in PCX or DCX format.\n"},
        {VELDRAX_IN_COLOR, "Input file is in color.\n"},
        {VELDRAX_EMPTY_PAGE, "Input file has an empty page.\n"},
        {VELDRAX_PREMATURE_END, "Premature end of file.\n"},
        {VELDRAX_DECODING_ERROR, "Decoding error at end of file.\n"},
        {VELDRAX_NO_MEMORY, "Insufficient memory to do conversion.\n"},
        {VELDRAX_WRITE_ERROR, "Error writing output file.\n"},
        {VELDRAX_TOO_LARGE, "Output file exceeds the TIFF size limit.\n"},
        {VELDRAX_NO_PAGE, "Input file has no pages.\n"},
        {VELDRAX_READ_ERROR, "Error reading input file.\n"},
    };
    // STREQ compares the whole text, final newline included. Success has an empty message.
    for (const auto& [status, message] : cases) EXPECT_STREQ(veldrax_status_message(status), message) << status;
    // For the two open failures only the presence of a text is checked, not its wording.
    EXPECT_GT(std::strlen(veldrax_status_message(VELDRAX_OPEN_INPUT)), 0u);
    EXPECT_GT(std::strlen(veldrax_status_message(VELDRAX_OPEN_OUTPUT)), 0u);
    // A value outside the enumeration must still give a string that callers can print.
    EXPECT_NE(veldrax_status_message(static_cast<veldrax_status>(99)), nullptr);
    EXPECT_STRNE(veldrax_version(), "");
}

TEST(Api, MemoryConversionsMatchTheProgramsFiles) {
    // The bytes the command line leaves in the output, success or failure.
    TempDir dir;
    const std::vector<Bytes> docs = documents();
    for (size_t i = 0; i < docs.size(); ++i) {
        const std::string in = dir.file("doc" + std::to_string(i) + ".dcx");
        const std::string out = dir.file("doc" + std::to_string(i) + ".tif");
        writeFile(in, docs[i]);
        CommandResult r = runCommand(shellQuote(VELDRAX_BINARY) + " " + shellQuote(in) + " " + shellQuote(out));
        const Outcome o = convertInMemory(docs[i]);
        // The program exits with 0 on success and with 4 for every failure in this mix.
        ASSERT_EQ(r.status, o.status == VELDRAX_OK ? 0 : 4) << r.errors;
        EXPECT_EQ(o.tiff, readFile(out)) << i;
        // The message for success is empty and so always found; for those documents the closing
        // line checked next is what counts.
        EXPECT_NE(r.errors.find(veldrax_status_message(o.status)), std::string::npos) << i;
        EXPECT_NE(r.errors.find(o.status == VELDRAX_OK ? "Conversion done." : "Conversion failed!"), std::string::npos);
    }
    // Nothing written: NULL and 0.
    void* tiff = reinterpret_cast<void*>(1);
    size_t size = 7;
    EXPECT_EQ(veldrax_convert_memory(nullptr, 0, &tiff, &size), VELDRAX_NOT_PCX);
    EXPECT_EQ(tiff, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(veldrax_convert_memory("x", 1, nullptr, &size), VELDRAX_OPEN_OUTPUT);
    // A null input is an empty document only with size 0. With a size of 5 there is nothing to
    // read from, and it counts as an input that cannot be opened.
    EXPECT_EQ(veldrax_convert_memory(nullptr, 5, &tiff, &size), VELDRAX_OPEN_INPUT);
    EXPECT_EQ(tiff, nullptr);
    EXPECT_EQ(veldrax_convert_file("/nonexistent/in.pcx", dir.file("x.tif").c_str()), VELDRAX_OPEN_INPUT);
    // doc0.dcx was written by the loop above, so the input opens and the failure can only be that
    // of the output.
    EXPECT_EQ(veldrax_convert_file(dir.file("doc0.dcx").c_str(), "/nonexistent/x.tif"), VELDRAX_OPEN_OUTPUT);
}

}  // namespace
