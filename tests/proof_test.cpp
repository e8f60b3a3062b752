// Proof under damage: every document starts clean after one that failed
// midway, and system calls that fail at the commit or while the input is
// hashed cost no output and are never reported as success.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_support.h"
#include "veldrax.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Goes through the byte reader, so line ends and zero bytes come back as they stand in the file.
// The manifest and the strace log are both read this way.
std::string textOf(const std::string& path) {
    const Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// A manifest holds one JSON object per line, and entry i here is its line i. A final newline adds
// no entry, but an empty or broken line makes parse throw, which fails the test that called.
std::vector<Json> manifestLines(const std::string& path) {
    std::vector<Json> lines;
    std::istringstream text(textOf(path));
    for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
    return lines;
}

// Samples come from the source tree by absolute path, so they are found from whatever folder the
// tests run in.
std::string sample(const char* name) { return std::string(VELDRAX_SOURCE_DIR) + "/samples/" + name; }

// The memo cut in half, ending in a run code whose value is missing: it
// fails in the middle of its page.
void writeHalfMemo(const std::string& path) {
    Bytes memo = readFile(sample("memo.pcx"));
    memo.resize(memo.size() / 2);
    // In PCX a byte with its two top bits set is a run code and the low six bits are the count:
    // 0xC7 asks for 7 copies of the next byte, and here the data ends instead.
    memo.push_back(0xC7);
    writeFile(path, memo);
}

// Keeps page order, so comparing two results also compares page count and sequence. The line must
// have "pages": looking up a missing key in a const Json is undefined.
std::vector<std::string> pageDigests(const Json& line) {
    std::vector<std::string> digests;
    for (const Json& page : line["pages"]) digests.push_back(page["pixels_sha256"].get<std::string>());
    return digests;
}

// The baseline run converts only good documents. Each later run puts the half memo ahead of each
// good one, so state left over from the failure would show as a changed byte, digest or message.
TEST(CleanStart, ADocumentThatFailsMidwayCostsTheNextOnesNothing) {
    TempDir dir;
    writeHalfMemo(dir.file("half.pcx"));
    fs::copy_file(sample("memo.pcx"), dir.file("memo.pcx"));
    fs::copy_file(sample("fax.dcx"), dir.file("fax.dcx"));
    // Each good document alone, for its digests.
    const std::string cd = "cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY);
    ASSERT_EQ(runCommand(cd + " -q --manifest alone.jsonl memo.pcx alone-memo.tif fax.dcx alone-fax.tif").status, 0);
    const std::vector<Json> alone = manifestLines(dir.file("alone.jsonl"));
    ASSERT_EQ(alone.size(), 2u);
    for (const char* options : {"", "--verify", "--manifest m.jsonl", "--verify --manifest m.jsonl"}) {
        SCOPED_TRACE(options);
        // The name is reused by later passes. Without the removal, the last pass would start with
        // the manifest of the one before, and its line count would depend on how an existing file
        // is treated.
        fs::remove(dir.file("m.jsonl"));
        const CommandResult r =
            runCommand(cd + " " + options + " half.pcx half.tif memo.pcx memo.tif half.pcx half2.tif fax.dcx fax.tif");
        // One failed document is enough for status 4, even though the two good ones of the same
        // run are converted.
        EXPECT_EQ(r.status, 4) << r.errors;
        EXPECT_EQ(r.errors.find("Insufficient memory"), std::string::npos) << r.errors;
        EXPECT_EQ(readFile(dir.file("memo.tif")), readFile(dir.file("alone-memo.tif")));
        EXPECT_EQ(readFile(dir.file("fax.tif")), readFile(dir.file("alone-fax.tif")));
        EXPECT_FALSE(fs::exists(dir.file("half.tif")));
        // Two of the four option sets ask for no manifest, and for them the checks end here.
        if (!fs::exists(dir.file("m.jsonl"))) continue;
        const std::vector<Json> lines = manifestLines(dir.file("m.jsonl"));
        ASSERT_EQ(lines.size(), 4u);
        const char* results[] = {"failed", "done", "failed", "done"};
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i]["result"], results[i]) << lines[i].dump();
        EXPECT_EQ(lines[0]["message"], "Decoding error at end of file.");
        EXPECT_EQ(pageDigests(lines[1]), pageDigests(alone[0]));
        EXPECT_EQ(pageDigests(lines[3]), pageDigests(alone[1]));
        EXPECT_EQ(lines[1]["output_sha256"], alone[0]["output_sha256"]);
        EXPECT_EQ(lines[3]["output_sha256"], alone[1]["output_sha256"]);
    }
}

// The same check within one process, through the C interface: a failed call comes directly before
// each good one, with and without verification.
TEST(CleanStart, TheLibraryStartsEachCallClean) {
    TempDir dir;
    writeHalfMemo(dir.file("half.pcx"));
    const std::string memo = sample("memo.pcx");
    char* first = nullptr;
    ASSERT_EQ(veldrax_convert_file_ex(memo.c_str(), dir.file("first.tif").c_str(), VELDRAX_VERIFY, &first),
              VELDRAX_OK);
    ASSERT_NE(first, nullptr);
    const Json clean = Json::parse(first);
    // The parsed Json holds its own copy, so the library's string can be released before the
    // comparisons.
    veldrax_free(first);
    for (const unsigned flags : {0u, static_cast<unsigned>(VELDRAX_VERIFY)}) {
        SCOPED_TRACE(flags);
        char* line = nullptr;
        EXPECT_EQ(veldrax_convert_file_ex(dir.file("half.pcx").c_str(), dir.file("half.tif").c_str(), flags, &line),
                  VELDRAX_DECODING_ERROR);
        veldrax_free(line);
        // Cleared so that the pointer just freed can't pass for a record from the next call.
        line = nullptr;
        EXPECT_EQ(veldrax_convert_file_ex(memo.c_str(), dir.file("again.tif").c_str(), flags, &line), VELDRAX_OK);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(pageDigests(Json::parse(line)), pageDigests(clean));
        veldrax_free(line);
    }
}

// strace turns one system call of the run into a failure (LeakSanitizer
// cannot run under ptrace: a sanitized program is traced without it).
bool haveStrace() { return runCommand("strace -V").status == 0; }

struct Injected {
    const char* name;
    const char* options;    // of veldrax
    const char* injection;  // strace's
    bool oldOutput;         // the output name holds a file before the run
};

// In strace's syntax when=2 fails only the second matching call. With the file synced first and
// its folder second, when=1 hits the file and when=2 the folder. Without when=, every matching
// call fails.
TEST(CommitFailures, AFailedStepKeepsWhatTheNameHeldAndSaysSo) {
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
    // Under --sync the program syncs the file, then its folder; the file's
    // descriptor is closed before anything takes the name.
    const Injected cases[] = {
        {"the folder's sync, over an old output", "--sync", "-e trace=fsync -e inject=fsync:error=EIO:when=2", true},
        {"the folder's sync, a new name", "--sync", "-e trace=fsync -e inject=fsync:error=EIO:when=2", false},
        {"the file's sync", "--sync", "-e trace=fsync -e inject=fsync:error=EIO:when=1", true},
        {"the rename over the old output", "", "-e trace=rename -e inject=rename:error=EIO", true},
        {"the link of a new name", "", "-e trace=linkat -e inject=linkat:error=EIO", false},
    };
    for (const Injected& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that the search for leftovers at the end sees only what
        // this run made.
        TempDir dir;
        fs::copy_file(sample("memo.pcx"), dir.file("memo.pcx"));
        // Three bytes that no conversion would produce, so an output that was replaced can't be
        // mistaken for the old one.
        const Bytes old = {'o', 'l', 'd'};
        if (c.oldOutput) writeFile(dir.file("out.tif"), old);
        // strace passes on the exit status of the program it runs, so the status is the
        // converter's. Its log goes to /dev/null to keep it out of the error text. The injection
        // is left unquoted because the shell must split it into several arguments.
        const CommandResult r =
            runCommand("cd " + shellQuote(dir.path) + " && ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null " + c.injection + " " +
                       shellQuote(VELDRAX_BINARY) + " " + c.options + " --manifest m.jsonl memo.pcx out.tif");
        EXPECT_EQ(r.status, 4) << r.errors;
        EXPECT_NE(r.errors.find("Error writing output file.\nConversion failed!\n"), std::string::npos) << r.errors;
        if (c.oldOutput) {
            EXPECT_EQ(readFile(dir.file("out.tif")), old);
        } else {
            EXPECT_FALSE(fs::exists(dir.file("out.tif")));
        }
        const std::vector<Json> lines = manifestLines(dir.file("m.jsonl"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["result"], "failed");
        // A digest here would vouch for an output that was never put in place.
        EXPECT_FALSE(lines[0].contains("output_sha256")) << lines[0].dump();
        // Nothing of ours is left in the folder.
        for (const auto& e : fs::directory_iterator(dir.path))
            EXPECT_EQ(e.path().filename().string().find(".veldrax-"), std::string::npos) << e.path();
    }
}

// Takes two runs. The first is only traced, to learn the number of the close that belongs to the
// output; the second fails exactly that one. This relies on both runs closing descriptors in the
// same order, which is why both start with an old output in place.
TEST(CommitFailures, AFailedCloseOfTheNewFileKeepsTheOldOne) {
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    fs::copy_file(sample("memo.pcx"), dir.file("memo.pcx"));
    const std::string run = "cd " + shellQuote(dir.path) + " && ";
    const std::string veldrax = shellQuote(VELDRAX_BINARY) + " --sync memo.pcx out.tif";
    // The output's descriptor is the one synced; its close is the first close after that.
    writeFile(dir.file("out.tif"), {'o', 'l', 'd'});
    const CommandResult traced = runCommand(run + "ASAN_OPTIONS=detect_leaks=0 strace -f -o trace.txt -e trace=close,fsync " + veldrax);
    ASSERT_EQ(traced.status, 0) << traced.errors;
    std::istringstream trace(textOf(dir.file("trace.txt")));
    int closes = 0, outputClose = 0;
    bool synced = false;
    for (std::string line; std::getline(trace, line);) {
        if (line.find("fsync(") != std::string::npos) synced = true;
        if (line.find("close(") == std::string::npos) continue;
        // Counted from 1, as when= counts. If four closes come before the first fsync, the next
        // one is number 5 and the second run gets when=5.
        ++closes;
        // Only the first close after a sync is taken; the zero test keeps later ones from
        // replacing it.
        if (synced && outputClose == 0) outputClose = closes;
    }
    ASSERT_GT(outputClose, 0);
    const Bytes old = {'o', 'l', 'd'};
    // The traced run succeeded and replaced the file, so the old content is put back.
    writeFile(dir.file("out.tif"), old);
    const CommandResult r = runCommand(run + "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e trace=close -e inject=close:error=EIO:when=" +
                                       std::to_string(outputClose) + " " + veldrax);
    EXPECT_EQ(r.status, 4) << r.errors;
    EXPECT_NE(r.errors.find("Error writing output file."), std::string::npos) << r.errors;
    EXPECT_EQ(readFile(dir.file("out.tif")), old);
}

TEST(InputDigest, AReadErrorWhileHashingTheInputIsAReadError) {
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
    // The input is read by the conversion with read(), and for its digest
    // with pread(): the first pread of the input fails.
    for (const char* options : {"--manifest m.jsonl", "--verify --manifest m.jsonl"}) {
        SCOPED_TRACE(options);
        TempDir dir;
        fs::copy_file(sample("fax.dcx"), dir.file("fax.dcx"));
        const Bytes old = {'o', 'l', 'd'};
        writeFile(dir.file("out.tif"), old);
        // The -P option limits strace to calls on fax.dcx, so when=1 means the first pread of the
        // input and not one on some other file. pread64 is the system call behind pread().
        const CommandResult r = runCommand("cd " + shellQuote(dir.path) + " && ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -P fax.dcx " +
                                           "-e trace=pread64 -e inject=pread64:error=EIO:when=1 " +
                                           shellQuote(VELDRAX_BINARY) + " " + options + " fax.dcx out.tif");
        EXPECT_EQ(r.status, 4) << r.errors;
        EXPECT_NE(r.errors.find("Error reading input file.\nConversion failed!\n"), std::string::npos) << r.errors;
        EXPECT_EQ(readFile(dir.file("out.tif")), old);
        const std::vector<Json> lines = manifestLines(dir.file("m.jsonl"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["result"], "failed");
        EXPECT_EQ(lines[0]["message"], "Error reading input file.");
        // An audit of the unchanged input never calls it changed.
        const CommandResult audit = runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) +
                                               " --audit m.jsonl --inputs");
        EXPECT_EQ(audit.output.find("input changed"), std::string::npos) << audit.output;
    }
}

}  // namespace

namespace {

// A document in memory gets what a file gets: the same bytes, verified, and
// a manifest line with the same page digests; a PDF too.
TEST(MemoryEx, VerifiedConversionsWithRecordsInMemory) {
    TempDir dir;
    const std::string fax = sample("fax.dcx");
    const Bytes input = readFile(fax);
    char* fileLine = nullptr;
    ASSERT_EQ(veldrax_convert_file_ex(fax.c_str(), dir.file("fax.tif").c_str(), VELDRAX_VERIFY, &fileLine),
              VELDRAX_OK);
    const Json fromFile = Json::parse(fileLine);
    veldrax_free(fileLine);
    void* output = nullptr;
    size_t size = 0;
    char* line = nullptr;
    ASSERT_EQ(veldrax_convert_memory_ex(input.data(), input.size(), VELDRAX_VERIFY, &output, &size, &line),
              VELDRAX_OK);
    ASSERT_NE(output, nullptr);
    // The buffer's length is known only from size.
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(output), static_cast<uint8_t*>(output) + size), readFile(dir.file("fax.tif")));
    veldrax_free(output);
    ASSERT_NE(line, nullptr);
    const Json fromMemory = Json::parse(line);
    veldrax_free(line);
    // With no files involved, "-" stands for both names and no path is recorded.
    EXPECT_EQ(fromMemory["input"], "-");
    EXPECT_EQ(fromMemory["output"], "-");
    EXPECT_FALSE(fromMemory.contains("input_path"));
    EXPECT_EQ(fromMemory["input_sha256"], fromFile["input_sha256"]);
    EXPECT_EQ(fromMemory["output_sha256"], fromFile["output_sha256"]);
    EXPECT_EQ(pageDigests(fromMemory), pageDigests(fromFile));
    EXPECT_EQ(fromMemory["verified"], true);

    // A PDF, and a document that fails before its first page is complete.
    ASSERT_EQ(veldrax_convert_memory_ex(input.data(), input.size(), VELDRAX_PDF, &output, &size, nullptr), VELDRAX_OK);
    ASSERT_NE(output, nullptr);
    writeFile(dir.file("fax.pdf"), Bytes(static_cast<uint8_t*>(output), static_cast<uint8_t*>(output) + size));
    veldrax_free(output);
    EXPECT_EQ(textOf(dir.file("fax.pdf")).substr(0, 8), "%PDF-1.4");
    // qpdf exits with 0 only when it finds neither errors nor warnings.
    const CommandResult check = runCommand("qpdf --check " + shellQuote(dir.file("fax.pdf")));
    EXPECT_EQ(check.status, 0) << check.output << check.errors;
    // Longer than the 128 bytes of a PCX header, but without the 0x0A that starts one.
    const Bytes garbage(300, 0x00);
    EXPECT_EQ(veldrax_convert_memory_ex(garbage.data(), garbage.size(), VELDRAX_VERIFY, &output, &size, &line),
              VELDRAX_NOT_PCX);
    // Both variables still hold values from the PDF call, so these checks show that a failing call
    // resets them.
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(Json::parse(line)["result"], "failed");
    // A failed conversion also hands over a record, and the caller must free it.
    veldrax_free(line);
}

}  // namespace
