// The command line's options and outcomes, over the real binary: help and
// version, option and name rules, -q and -k, exit status 4, warnings for
// pages whose data runs short, documents without pages, standard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder of inputs for one test or case. The single-page and two-page documents share
// `page`, so a decoded output can be compared with it directly.
struct Workspace {
    TempDir dir;
    Bitmap page = textLikeBitmap(640, 60, 4);
    Workspace() {
        writeFile(dir.file("a.pcx"), pcxFromBitmap(page));
        writeFile(dir.file("-scan.pcx"), pcxFromBitmap(page));
        writeFile(dir.file("b.dcx"), dcxFromPages({pcxFromBitmap(page), pcxFromBitmap(page)}));
        // These bytes match neither the PCX nor the DCX signature, and there are more of them than
        // a 128-byte PCX header, so the contents are at fault and not the length.
        writeFile(dir.file("bad.pcx"), Bytes(300, 0x33));
        // A DCX whose directory ends at once.
        writeFile(dir.file("empty.dcx"), Bytes{0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0});
    }
    // Running inside the folder keeps the names in messages short and puts default outputs there.
    // The arguments go to the shell unquoted, so a caller can pass several words, pipes and
    // redirections, but must quote special characters itself.
    CommandResult run(const std::string& arguments) const {
        return runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) + " " + arguments);
    }
    // True for a directory as well; tests that need a real file check for that separately.
    bool exists(const std::string& name) const { return fs::exists(dir.file(name)); }
};

std::string converting(const std::string& in, const std::string& out) { return "Converting " + in + " to " + out + "\n"; }
const std::string kDone = "Conversion done.\n";
const std::string kFailed = "Conversion failed!\n";
// Only the start of the usage text, for comparing prefixes.
const std::string kUsageStart = "Usage:  VELDRAX filenames\n";

TEST(Options, HelpVersionAndUnknownOptions) {
    Workspace w;
    // The last entry names a document first: help must still win and convert nothing.
    for (const char* help : {"-h", "--help", "a.pcx --help"}) {
        CommandResult r = w.run(help);
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.errors, "") << help;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(r.output.rfind("Usage: veldrax [OPTION]...", 0), 0u) << help;
        for (const char* word : {"--keep-going", "--quiet", "--verify", "--manifest", "--audit", "--sync", "Exit status",
                                 "man veldrax", ".pcx or .dcx"})
            EXPECT_NE(r.output.find(word), std::string::npos) << help << ": " << word;
    }
    EXPECT_FALSE(w.exists("a.TIF"));
    // A file of this name would mean that the option was taken for an output name.
    EXPECT_FALSE(w.exists("--help"));
    for (const char* version : {"-V", "--version"}) {
        CommandResult r = w.run(version);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, std::string("veldrax ") + VELDRAX_VERSION_FOR_TESTS + "\n");
    }
    // An unknown option: its message and the usage text, nothing converted.
    for (const char* bad : {"-x a.pcx", "a.pcx --frobnicate", "a.pcx -qq"}) {
        // "-qq" is in the list because it must not be read as -q given twice.
        CommandResult r = w.run(bad);
        EXPECT_EQ(r.status, 1) << bad;
        // Cuts the option out of the arguments: "-x a.pcx" starts at its dash and ends at the
        // space, giving "-x". In "a.pcx --frobnicate" no space follows, so the rest of the string
        // is taken.
        const std::string option = std::string(bad).substr(std::string(bad).find('-'));
        const std::string name = option.substr(0, option.find(' '));
        EXPECT_EQ(r.errors.rfind("Unknown option " + name + "!\n" + kUsageStart, 0), 0u) << r.errors;
        EXPECT_FALSE(w.exists("a.TIF")) << bad;
    }
    // Here --manifest is the last word and has no value, which must stop the run before any
    // conversion.
    CommandResult missing = w.run("a.pcx --manifest");
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(w.exists("a.TIF"));
}

TEST(Options, NamesAndOptions) {
    // Each of `outputs` must decode to exactly one copy of the page, so cases here can only list
    // outputs of single-page inputs. Names in `absent` must not exist after the run.
    struct Case {
        const char* name;
        std::string arguments;
        std::string messages;
        std::vector<std::string> outputs;
        std::vector<std::string> absent;
    };
    // An input may begin with a dash as it is, but an output that does needs "--" or "./" before
    // it. In the -q case the option stands where an output name could, so a file called "-q" would
    // show that it was misread.
    const std::vector<Case> cases = {
        {"an input name that begins with a dash", "-scan.pcx", converting("-scan.pcx", "-scan.TIF") + kDone,
         {"-scan.TIF"}, {}},
        {"an output name after --", "a.pcx -- -out.tif", converting("a.pcx", "-out.tif") + kDone, {"-out.tif"}, {}},
        {"an output name as ./-name", "a.pcx ./-out.tif", converting("a.pcx", "./-out.tif") + kDone, {"-out.tif"},
         {}},
        {"options anywhere before --", "a.pcx -q x.tif", "", {"x.tif"}, {"-q"}},
        {"-q hides progress, not failures", "--quiet bad.pcx a.pcx",
         "Input file is not in PCX or DCX format.\n" + kFailed, {"a.TIF"}, {"bad.TIF"}},
    };
    for (const Case& c : cases) {
        // Two cases write the same "-out.tif", so a shared folder would let the first output
        // satisfy the second case.
        Workspace w;
        CommandResult r = w.run(c.arguments);
        EXPECT_EQ(r.errors, c.messages) << c.name;
        for (const std::string& out : c.outputs) {
            ASSERT_TRUE(w.exists(out)) << c.name << ": " << out;
            EXPECT_EQ(decodeWithLibtiff(w.dir.file(out)), std::vector<Bitmap>{w.page}) << c.name;
        }
        for (const std::string& out : c.absent) EXPECT_FALSE(w.exists(out)) << c.name << ": " << out;
    }
}

// Status 1 is a fault in the arguments found before any conversion, 2 an input that cannot be
// opened, 3 a built output name that cannot be opened, and 4 a run that went on past a failed
// document. With -k the skipped documents turn 1, 2 and 3 into 4, except for an orphan output
// name, which stays 1.
TEST(Options, ExitStatusesAndKeepGoing) {
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string messages;
        std::vector<std::string> outputs;
    };
    // The directory exists, so it passes the check that finds missing inputs and fails only when
    // its turn comes. That is why a.pcx before it is already converted.
    const std::string unreadable = "Yikes! File sub.pcx could not be opened for input!\nReason: Is a directory.\n";
    const std::vector<Case> cases = {
        {"every document converts", "a.pcx b.dcx", 0, converting("a.pcx", "a.TIF") + kDone +
                                                          converting("b.dcx", "b.TIF") + kDone,
         {"a.TIF", "b.TIF"}},
        {"a document fails, the run goes on", "bad.pcx a.pcx", 4,
         converting("bad.pcx", "bad.TIF") + "Input file is not in PCX or DCX format.\n" + kFailed +
             converting("a.pcx", "a.TIF") + kDone,
         {"a.TIF"}},
        {"a DCX without pages", "empty.dcx", 4,
         converting("empty.dcx", "empty.TIF") + "Input file has no pages.\n" + kFailed, {}},
        {"a missing input stops all", "missing.pcx a.pcx", 1, "File missing.pcx could not be found!\n", {}},
        {"-k: a missing input is skipped", "-k missing.pcx a.pcx", 4,
         "File missing.pcx could not be found!\n" + converting("a.pcx", "a.TIF") + kDone, {"a.TIF"}},
        {"-k: an output that cannot be written is skipped", "-k a.pcx nodir/x.tif b.dcx", 4,
         "File nodir/x.tif could not be opened for output!\nReason: No such file or directory.\n" +
             converting("b.dcx", "b.TIF") + kDone,
         {"b.TIF"}},
        {"an input that cannot be opened stops the run", "a.pcx sub.pcx b.dcx", 2,
         converting("a.pcx", "a.TIF") + kDone + unreadable, {"a.TIF"}},
        {"-k: an input that cannot be opened is skipped", "--keep-going a.pcx sub.pcx b.dcx", 4,
         converting("a.pcx", "a.TIF") + kDone + unreadable + converting("b.dcx", "b.TIF") + kDone,
         {"a.TIF", "b.TIF"}},
        {"a built output that cannot be written stops the run", "b.dcx a.pcx", 3,
         "Yikes! File b.TIF could not be opened for output!\nReason: Is a directory.\n", {}},
        {"-k: a built output that cannot be written is skipped", "-k b.dcx a.pcx", 4,
         "Yikes! File b.TIF could not be opened for output!\nReason: Is a directory.\n" +
             converting("a.pcx", "a.TIF") + kDone,
         {"a.TIF"}},
        {"an orphan output name is a fault even with -k", "-k out.tif a.pcx", 1,
         "No input file specified for output file out.tif!\n", {}},
    };
    for (const Case& c : cases) {
        Workspace w;
        fs::create_directory(w.dir.file("sub.pcx"));  // exists, cannot be read as a file
        // The directory blocks the default output of b.dcx. The -k case ends with status 4, so it
        // is recognised only by "built" in its name: renaming a case can change its setup. Other
        // cases need b.TIF free for a real output.
        if (c.status == 3 || std::string(c.name).find("built") != std::string::npos)
            fs::create_directory(w.dir.file("b.TIF"));
        CommandResult r = w.run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.errors, c.messages) << c.name;
        // Mere existence would not do, since b.TIF may be the directory made above.
        for (const std::string& out : c.outputs) EXPECT_TRUE(fs::is_regular_file(w.dir.file(out))) << c.name << out;
        // Where no output is listed, a.pcx must not have been converted either, which shows that
        // the run stopped before it.
        if (c.outputs.empty()) {
            EXPECT_FALSE(w.exists("a.TIF")) << c.name;
        }
    }
}

// Truncated documents still convert with status 0, and a warning tells how far the data went. The
// PCX is cut at a row boundary, so its exact row count is known; the DCX is cut inside its last
// page.
TEST(Options, PagesWhoseDataRunsShortAreReported) {
    TempDir dir;
    const Bitmap tall = textLikeBitmap(1728, 1100, 9);
    const Bytes pcx = pcxFromBitmap(tall);
    // A PCX cut after the data of 300 rows (the sample writer codes lines alone).
    Bytes cut(pcx.begin(), pcx.begin() + 128);
    {
        // Rebuilds the data of the first 300 rows behind the original header, which still
        // announces 1100.
        Bytes lines;
        for (int32_t y = 0; y < 300; ++y) {
            Bytes row = tall.rows[y];
            // A set bit is black in a Bitmap but white in the PCX data, so each row is inverted
            // before coding. At 1728 pixels a row is 216 bytes, already even, and the resize below
            // adds nothing.
            for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
            row.resize((tall.rowBytes() + 1) / 2 * 2, 0);
            pcxEncodeLine(row, lines);
        }
        cut.insert(cut.end(), lines.begin(), lines.end());
    }
    writeFile(dir.file("cut.pcx"), cut);
    // A DCX whose last page is cut about 300 bytes into its data, between
    // two codes (a cut between a run code and its value is a decoding error).
    const Bytes last = pcxFromBitmap(textLikeBitmap(1728, 700, 10));
    // Steps over whole codes from the end of the 128-byte header: a byte of 0xC0 or more is a run
    // count followed by its value, any other byte stands alone. The walk ends at 428 or 429, never
    // between a count and its value.
    size_t codes = 128;
    while (codes < 128 + 300) codes += last[codes] >= 0xC0 ? 2 : 1;
    Bytes dcx = dcxFromPages({pcxFromBitmap(tall), last});
    // The last page's bytes end the file, so taking its size off and adding `codes` shortens that
    // page alone and leaves the first one whole.
    dcx.resize(dcx.size() - last.size() + codes);
    writeFile(dir.file("fax.dcx"), dcx);
    // The warning is searched for inside the messages, so it may be just the beginning of one, as
    // for the DCX, whose row count is left open.
    struct Case {
        const char* name;
        std::string arguments;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"a truncated PCX", "cut.pcx", "Warning: page 1 data ends after 300 of 1100 rows; the remaining rows are white.\n"},
        {"a cut last DCX page", "fax.dcx", "Warning: page 2 data ends after "},
    };
    for (const Case& c : cases) {
        // Warnings must survive -q, while the progress messages must not.
        for (const char* quiet : {"", "-q "}) {
            CommandResult r = runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) + " " +
                                         quiet + c.arguments);
            EXPECT_EQ(r.status, 0) << c.name << r.errors;  // the page converts
            EXPECT_NE(r.errors.find(c.warning), std::string::npos) << c.name << ": " << r.errors;
            // Compares two truths: with no option the message must be present, with "-q " it must
            // be missing.
            EXPECT_EQ(r.errors.find("Conversion done.") != std::string::npos, *quiet == '\0') << c.name;
        }
    }
    // This is the output of the last run over cut.pcx, the quiet one.
    const std::vector<Bitmap> pages = decodeWithLibtiff(dir.file("cut.TIF"));
    ASSERT_EQ(pages.size(), 1u);
    for (int32_t y = 0; y < 1100; ++y) {
        // Rows 0 to 299 must equal the source; from row 300 on, all 216 bytes are zero, which is
        // white.
        const Bytes want = y < 300 ? tall.rows[y] : Bytes(216, 0);
        ASSERT_EQ(pages[0].rows[y], want) << y;
    }
}

// The same document goes to a named file, a pipe and a redirected file. The named file is the
// reference, and the others must match it byte for byte.
TEST(Options, StandardOutputIsTheFile) {
    Workspace w;
    CommandResult file = w.run("-q b.dcx out.tif");
    ASSERT_EQ(file.status, 0);
    // The status of a pipeline is that of its last command, here cat, so the comparison of the
    // bytes is what proves the conversion.
    CommandResult piped = w.run("-q b.dcx - | cat > piped.tif");
    EXPECT_EQ(piped.status, 0) << piped.errors;
    EXPECT_EQ(readFile(w.dir.file("piped.tif")), readFile(w.dir.file("out.tif")));
    CommandResult redirected = w.run("b.dcx - > redirected.tif");
    // Without -q the progress still appears, on standard error, where it cannot mix with the TIFF;
    // the output is shown as "-".
    EXPECT_EQ(redirected.errors, converting("b.dcx", "-") + kDone);
    EXPECT_EQ(readFile(w.dir.file("redirected.tif")), readFile(w.dir.file("out.tif")));
    // A document that fails before its first page writes nothing there.
    CommandResult failed = w.run("-q bad.pcx - > nothing.tif");
    EXPECT_EQ(failed.status, 4);
    // The shell creates the file before the program starts, so an empty file, not a missing one,
    // shows that nothing was written.
    EXPECT_EQ(fs::file_size(w.dir.file("nothing.tif")), 0u);
    // None of the runs above may have taken "-" for a file name.
    EXPECT_FALSE(w.exists("-"));
}

}  // namespace

namespace {

// The calls that make an output durable, in the order strace saw them:
// "fsync", "link NAME" (the name linked to), "rename NAME" (the target).
std::vector<std::string> durabilityCalls(const std::string& log) {
    std::vector<std::string> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // Returns the text between the next two quotation marks at or after `from`.
        const auto quoted = [&](size_t from) {
            const size_t open = line.find('"', from);
            const size_t close = line.find('"', open + 1);
            return line.substr(open + 1, close - open - 1);
        };
        // With -f and -o, strace puts the process id before each call, hence the leading space in
        // the patterns.
        if (line.find(" fsync(") != std::string::npos) {
            calls.push_back("fsync");
        } else if (line.find(" linkat(") != std::string::npos) {
            // Skips the 8 letters of the first AT_FDCWD to find the second one, which stands
            // before the new name. In linkat(AT_FDCWD, "x", AT_FDCWD, "new.tif", ...) this yields
            // new.tif and not x.
            const size_t second = line.find("AT_FDCWD, \"", line.find("AT_FDCWD") + 8);
            std::string name = quoted(second);
            // The rest of a temporary name is not fixed, so a constant stands in for it and the
            // list can be compared exactly.
            if (name.find(".veldrax-") != std::string::npos) name = "TEMPORARY";
            calls.push_back("link " + name);
        } else if (line.find(" rename(") != std::string::npos) {
            // The first comma follows the old name, so the next quoted text is the target.
            calls.push_back("rename " + quoted(line.find(',')));
        }
    }
    return calls;
}

TEST(Options, SyncFlushesTheFileBeforeItsNameAndTheFolderAfter) {
    Workspace w;
    // Because old.tif exists, the second pair of the run has to replace a file, while new.tif is a
    // new name.
    writeFile(w.dir.file("old.tif"), Bytes{'o', 'l', 'd'});
    // LeakSanitizer cannot work under ptrace: a sanitizer build is traced without it.
    const std::string trace =
        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fsync,fdatasync,linkat,rename,renameat,renameat2 "
        "-o trace.log ";
    // Strace may be absent or forbidden to trace here; a trial on a harmless command skips the
    // test instead of failing it.
    CommandResult probe = runCommand("strace -qq -o /dev/null true");
    if (probe.status != 0) GTEST_SKIP() << "strace cannot trace here: " << probe.errors;
    // One run handles both pairs, so the log holds the two sequences one after the other.
    CommandResult r = runCommand("cd " + shellQuote(w.dir.path) + " && " + trace + shellQuote(VELDRAX_BINARY) +
                                 " -q --sync a.pcx new.tif a.pcx old.tif");
    ASSERT_EQ(r.status, 0) << r.errors;
    const Bytes log = readFile(w.dir.file("trace.log"));
    const std::vector<std::string> calls = durabilityCalls(std::string(log.begin(), log.end()));
    // A new name is linked to the unnamed file; an old one is replaced by a
    // rename from a temporary name. The folder is flushed after either.
    const std::vector<std::string> expected = {"fsync", "link new.tif",   "fsync",
                                               "fsync", "link TEMPORARY", "rename old.tif", "fsync"};
    // The whole list is compared, so order counts: a name linked before its data was flushed would
    // fail, as would a missing flush of the folder at the end.
    EXPECT_EQ(calls, expected);
    // Without --sync nothing is flushed.
    r = runCommand("cd " + shellQuote(w.dir.path) + " && " + trace + shellQuote(VELDRAX_BINARY) +
                   " -q a.pcx new2.tif");
    ASSERT_EQ(r.status, 0) << r.errors;
    // strace has overwritten the log, so it holds only the calls of the second run.
    const Bytes quiet = readFile(w.dir.file("trace.log"));
    EXPECT_EQ(durabilityCalls(std::string(quiet.begin(), quiet.end())), std::vector<std::string>{"link new2.tif"});
    // The old three bytes are gone: the rename put the complete converted page under the existing
    // name.
    EXPECT_EQ(decodeWithLibtiff(w.dir.file("old.tif")), std::vector<Bitmap>{w.page});
}

}  // namespace
