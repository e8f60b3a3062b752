// The real binary end to end: argument checks and their messages, pairing and
// output names, exit statuses, the order of messages, faults of the output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "test_support.h"

namespace {

// The lines are joined and compared with the whole error text of a run without arguments, so a
// changed space or line break in the program's usage message fails that case.
const std::vector<std::string> kUsage = {
    "Usage:  VELDRAX filenames\n",
    "   where filenames can be one or more existing PCX or\n",
    "   DCX files. After the name of an existing file,\n",
    "   you may specify the name of the output file.\n",
    "   If no output file is specified, the output file\n",
    "   name is constructed using the input file name with\n",
    "   the extension .TIF\n\n",
};

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l;
    return s;
}

// A folder with a few documents, and the binary run inside it.
struct Workspace {
    // The folder and both pages are built before the constructor body runs, which needs all three.
    // The widths 1728 and 800 are multiples of 16, so a page read back from the TIFF equals its
    // source with no padding columns to allow for.
    TempDir dir;
    Bitmap pageA = textLikeBitmap(1728, 300, 1);
    Bitmap pageB = noiseBitmap(800, 120, 250, 2);

    // bad.pcx is longer than the 128 bytes of a PCX header but starts with 0x33, which is neither
    // the PCX manufacturer byte 10 nor the 0xB1 of a DCX signature, so its content and not a short
    // header gets it refused.
    Workspace() {
        writeFile(dir.file("a.pcx"), pcxFromBitmap(pageA));
        writeFile(dir.file("b.dcx"), dcxFromPages({pcxFromBitmap(pageA), pcxFromBitmap(pageB)}));
        writeFile(dir.file("bad.pcx"), Bytes(300, 0x33));
    }
    // Changing folder first lets the cases use bare names, which the expected messages then repeat
    // unchanged. The && keeps the binary from running elsewhere if that fails, and the binary's
    // own path must still hold after the change. The arguments go in unquoted so that the shell
    // splits them at spaces; a name containing a space would need its own quotes.
    CommandResult run(const std::string& arguments) const {
        return runCommand("cd " + shellQuote(dir.path) + " && " + shellQuote(VELDRAX_BINARY) + " " + arguments);
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }
    std::vector<Bitmap> pagesOf(const std::string& name) const { return decodeWithLibtiff(dir.file(name)); }
};

std::string converting(const std::string& in, const std::string& out) { return "Converting " + in + " to " + out + "\n"; }
const std::string kDone = "Conversion done.\n";
const std::string kFailed = "Conversion failed!\n";

// These faults must be found before a conversion starts: the status is 1, the expected text holds
// no Converting line, and the listed output files may not appear, even where a.pcx alone would
// have converted.
TEST(CommandLine, ArgumentListFaults) {
    struct Case {
        const char* name;
        std::string arguments;
        std::string messages;
        std::vector<std::string> untouched;  // names that must not appear
    };
    // A missing input does not take the place of the one before it. In "a.pcx missing.pcx out.tif"
    // the output still goes to a.pcx and only the missing file is reported; in "missing.pcx
    // out.tif" there is no earlier input to take it, so two messages follow.
    const std::vector<Case> cases = {
        {"no arguments", "", joined(kUsage), {"a.TIF"}},
        {"output with no input before it", "out.tif a.pcx", "No input file specified for output file out.tif!\n",
         {"a.TIF", "out.tif"}},
        {"two outputs for one input", "a.pcx x.tif y.tif", "No input file specified for output file y.tif!\n",
         {"x.tif", "y.tif"}},
        {"missing input, then its output", "missing.pcx out.tif",
         "File missing.pcx could not be found!\nNo input file specified for output file out.tif!\n", {"out.tif"}},
        {"missing input between an input and its output", "a.pcx missing.pcx out.tif",
         "File missing.pcx could not be found!\n", {"out.tif", "a.TIF"}},
        {"output in a folder that does not exist", "a.pcx nodir/out.tif",
         "File nodir/out.tif could not be opened for output!\nReason: No such file or directory.\n", {"a.TIF"}},
        // The input still waits for an output after a bad one: y.tif is its
        // output, not an orphan, and only the bad name is reported.
        {"a bad output, then another output", "a.pcx nodir/x.tif y.tif",
         "File nodir/x.tif could not be opened for output!\nReason: No such file or directory.\n", {"a.TIF", "y.tif"}},
        {"an extension beyond .pcx is an output name", "picture.pcxz",
         "No input file specified for output file picture.pcxz!\n", {}},
        {"output name is a folder", "a.pcx sub", "File sub could not be opened for output!\nReason: Is a directory.\n",
         {"a.TIF"}},
    };
    for (const Case& c : cases) {
        Workspace w;
        // The last case needs an existing folder to name as its output. nodir is not created, so a
        // name inside it cannot be opened.
        std::filesystem::create_directory(w.dir.file("sub"));
        CommandResult r = w.run(c.arguments);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.errors, c.messages) << c.name;
        EXPECT_EQ(r.output, "") << c.name;
        for (const std::string& name : c.untouched) EXPECT_FALSE(w.exists(name)) << c.name << ": " << name;
    }
}

TEST(CommandLine, PairingAndOutputNames) {
    struct Case {
        const char* name;
        std::string arguments;
        std::string messages;
        std::vector<std::pair<std::string, size_t>> outputs;  // file, pages (0: no file)
        // 4 when a document failed but the run went on to its end.
        int status = 0;
    };
    // A built name replaces what follows the last dot, stays in the input's folder and ends in
    // upper case whatever the old extension was: sub/v1.2.page.pcx becomes sub/v1.2.page.TIF, and
    // FAX.dCx becomes FAX.TIF.
    const std::vector<Case> cases = {
        {"two inputs", "a.pcx b.dcx", converting("a.pcx", "a.TIF") + kDone + converting("b.dcx", "b.TIF") + kDone,
         {{"a.TIF", 1}, {"b.TIF", 2}}},
        {"an output name, then an input", "a.pcx out.tif b.dcx",
         converting("a.pcx", "out.tif") + kDone + converting("b.dcx", "b.TIF") + kDone, {{"out.tif", 1}, {"b.TIF", 2}}},
        {"letter case of extensions", "IMAGE.PcX FAX.dCx",
         converting("IMAGE.PcX", "IMAGE.TIF") + kDone + converting("FAX.dCx", "FAX.TIF") + kDone,
         {{"IMAGE.TIF", 1}, {"FAX.TIF", 2}}},
        {"long names are kept whole", "scan_page_001.pcx scan_page_002.pcx",
         converting("scan_page_001.pcx", "scan_page_001.TIF") + kDone +
             converting("scan_page_002.pcx", "scan_page_002.TIF") + kDone,
         {{"scan_page_001.TIF", 1}, {"scan_page_002.TIF", 1}}},
        {"a folder and dots in the name", "sub/v1.2.page.pcx",
         converting("sub/v1.2.page.pcx", "sub/v1.2.page.TIF") + kDone, {{"sub/v1.2.page.TIF", 1}}},
        {"a failing first document does not stop the run", "bad.pcx a.pcx x.tif b.dcx",
         converting("bad.pcx", "bad.TIF") + "Input file is not in PCX or DCX format.\n" + kFailed +
             converting("a.pcx", "x.tif") + kDone + converting("b.dcx", "b.TIF") + kDone,
         {{"bad.TIF", 0}, {"x.tif", 1}, {"b.TIF", 2}}, 4},
    };
    for (const Case& c : cases) {
        Workspace w;
        std::filesystem::create_directory(w.dir.file("sub"));
        // The good inputs are all a.pcx, b.dcx or copies of them, which is why the checks below
        // can expect pageA first in every output, and pageB second where there are two pages.
        std::filesystem::copy_file(w.dir.file("a.pcx"), w.dir.file("IMAGE.PcX"));
        std::filesystem::copy_file(w.dir.file("b.dcx"), w.dir.file("FAX.dCx"));
        std::filesystem::copy_file(w.dir.file("a.pcx"), w.dir.file("scan_page_001.pcx"));
        std::filesystem::copy_file(w.dir.file("a.pcx"), w.dir.file("scan_page_002.pcx"));
        std::filesystem::copy_file(w.dir.file("a.pcx"), w.dir.file("sub/v1.2.page.pcx"));
        CommandResult r = w.run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.errors, c.messages) << c.name;
        for (const auto& [file, pages] : c.outputs) {
            // A document refused before its first page is complete leaves no file.
            ASSERT_EQ(w.exists(file), pages > 0) << c.name << ": " << file;
            if (pages == 0) continue;
            const auto decoded = w.pagesOf(file);
            // An assertion rather than an expectation, because the indexing below would run past
            // the end of a short result.
            ASSERT_EQ(decoded.size(), pages) << c.name << ": " << file;
            EXPECT_EQ(decoded[0], w.pageA) << c.name << ": " << file;
            if (pages == 2) {
                EXPECT_EQ(decoded[1], w.pageB) << c.name << ": " << file;
            }
        }
    }
}

TEST(CommandLine, FilesThatCannotBeOpenedStopTheRun) {
    Workspace w;
    // A folder passes the argument check because its name exists, and fails only when its turn
    // comes to be opened.
    std::filesystem::create_directory(w.dir.file("old.pcx"));
    CommandResult input = w.run("a.pcx first.tif old.pcx b.dcx");
    EXPECT_EQ(input.status, 2);
    EXPECT_EQ(input.errors,
              converting("a.pcx", "first.tif") + kDone + "Yikes! File old.pcx could not be opened for input!\n" +
                  "Reason: Is a directory.\n");
    EXPECT_EQ(w.pagesOf("first.tif").size(), 1u);  // converted before the stop, complete
    EXPECT_FALSE(w.exists("b.TIF"));

    // A built output name is not checked beforehand: a folder in its place stops the run.
    std::filesystem::create_directory(w.dir.file("b.TIF"));
    CommandResult output = w.run("b.dcx a.pcx");
    EXPECT_EQ(output.status, 3);
    EXPECT_EQ(output.errors, "Yikes! File b.TIF could not be opened for output!\nReason: Is a directory.\n");
    EXPECT_FALSE(w.exists("a.TIF"));

    // Nor is a built name that is the input itself under another name:
    // opening it for writing would empty the input.
    const Bytes original = readFile(w.dir.file("a.pcx"));
    // A hard link makes both names equal owners of one file, so comparing paths, even with links
    // resolved, would not show that input and output are the same.
    std::filesystem::create_hard_link(w.dir.file("a.pcx"), w.dir.file("a.TIF"));
    CommandResult same = w.run("a.pcx");
    EXPECT_EQ(same.status, 3);
    EXPECT_EQ(same.errors,
              "Yikes! File a.TIF could not be opened for output!\nReason: The output is one of the input files.\n");
    EXPECT_EQ(readFile(w.dir.file("a.pcx")), original);
}

TEST(CommandLine, TheArgumentCheckLeavesExistingFilesAsTheyWere) {
    Workspace w;
    const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    writeFile(w.dir.file("keep.tif"), earlier);
    // keep.tif is a usable output for a.pcx; the fault lies in the last argument. Testing whether
    // it can be written must therefore not empty it.
    CommandResult r = w.run("a.pcx keep.tif missing.pcx");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "File missing.pcx could not be found!\n");
    EXPECT_EQ(readFile(w.dir.file("keep.tif")), earlier);
    EXPECT_FALSE(w.exists("a.TIF"));

    // When the list passes, the conversion replaces it.
    CommandResult ok = w.run("a.pcx keep.tif");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(w.pagesOf("keep.tif").size(), 1u);

    // The check of a new name leaves no file behind.
    CommandResult failing = w.run("a.pcx fresh.tif nope.pcx");
    EXPECT_EQ(failing.status, 1);
    EXPECT_FALSE(w.exists("fresh.tif"));
}

TEST(CommandLine, WriteErrorsFailTheDocumentAndTheRunGoesOn) {
    Workspace w;
    const std::string full = w.dir.file("full");
    // Character device 1,7 is Linux's "full" device: it opens for writing, but a write fails for
    // lack of space. The fault thus comes while the document is written, giving status 4 and a run
    // that goes on, not the status 3 of an output that cannot be opened.
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "mknod needs root";
    CommandResult r = w.run("b.dcx full a.pcx");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.errors, converting("b.dcx", "full") + "Error writing output file.\n" + kFailed +
                            converting("a.pcx", "a.TIF") + kDone);
    EXPECT_EQ(w.pagesOf("a.TIF").size(), 1u);
}

TEST(CommandLine, ManyPagesAndManyPairs) {
    Workspace w;
    std::vector<Bytes> pages;
    std::vector<Bitmap> bitmaps;
    for (uint32_t i = 0; i < 12; ++i) {
        // Widths run from 400 to 488 and heights from 50 to 1040, so no two pages are alike in
        // size, and the pages from index 6 on (590 rows) need more than one strip of 512 rows.
        bitmaps.push_back(noiseBitmap(400 + 8 * static_cast<int32_t>(i), 50 + 90 * static_cast<int32_t>(i), 30 * i, i));
        pages.push_back(pcxFromBitmap(bitmaps.back()));
    }
    writeFile(w.dir.file("many.dcx"), dcxFromPages(pages));
    CommandResult r = w.run("many.dcx a.pcx one.tif a.pcx two.tif");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, converting("many.dcx", "many.TIF") + kDone + converting("a.pcx", "one.tif") + kDone +
                            converting("a.pcx", "two.tif") + kDone);
    std::vector<Bitmap> expected;
    for (const Bitmap& b : bitmaps) {
        // Pages come back with their width rounded up to 16 pixels. A row of 408 pixels has 51
        // bytes, and (51 + 1) / 2 * 16 gives 416; the added byte stays white, as the new bitmap
        // has it.
        Bitmap e((b.rowBytes() + 1) / 2 * 16, b.height);
        for (int32_t y = 0; y < b.height; ++y) std::copy(b.rows[y].begin(), b.rows[y].end(), e.rows[y].begin());
        expected.push_back(e);
    }
    EXPECT_EQ(w.pagesOf("many.TIF"), expected);
    // Equal byte for byte, so the output may depend neither on its own name nor on the documents
    // converted earlier in the run.
    EXPECT_EQ(readFile(w.dir.file("one.tif")), readFile(w.dir.file("two.tif")));
}

}  // namespace
