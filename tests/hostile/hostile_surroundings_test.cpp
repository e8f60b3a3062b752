// Faults of the surroundings over the real binary: a full disk, folders and
// files without permission (as an unprivileged user), directories and special
// files where files are expected, an output that is the input, closed
// standard streams. Every run ends with its status and exact messages, and
// every file the program did not create is left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const Bitmap kSmall = noiseBitmap(40, 10, 300, 1);
// Far more than one buffer window of output, so writes fail midway too.
const Bitmap kBig = noiseBitmap(1728, 400, 500, 2);

// The whole of a small file; the size and the first mebibyte of a large one.
std::string contentsOf(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string head(1 << 20, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(f.gcount()));
    std::error_code ec;
    return std::to_string(fs::file_size(path, ec)) + ":" + head;
}

// Extends a file with a hole to `size` bytes: nothing of it is stored.
bool extendSparse(const std::string& path, int64_t size) {
    std::error_code ec;
    if (fs::space(fs::path(path).parent_path(), ec).available < (1u << 30)) return false;
    return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

constexpr int64_t k4GiB = int64_t{1} << 32;

// A folder that an unprivileged user can enter, with its own copy of the
// binary (the build tree may not be reachable for that user) and documents.
struct Sandbox {
    TempDir dir;
    std::string failure;  // why a fixture could not be made; the case is skipped

    Sandbox() {
        fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(VELDRAX_BINARY, dir.file("veldrax"));
        fs::permissions(dir.file("veldrax"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
        writeFile(dir.file("a.pcx"), pcxFromBitmap(kSmall));
        writeFile(dir.file("big.pcx"), pcxFromBitmap(kBig));
        writeFile(dir.file("two.dcx"), dcxFromPages({pcxFromBitmap(kSmall), pcxFromBitmap(kBig)}));
        mkdir("rw", 0777);
        chmod(dir.file("rw").c_str(), 0777);  // past the umask
    }
    std::string path(const std::string& name) const { return dir.file(name); }
    void mkdir(const std::string& name, mode_t mode) {
        if (::mkdir(path(name).c_str(), mode) != 0) failure = "mkdir " + name;
    }
    void file(const std::string& name, const Bytes& data, mode_t mode = 0644) {
        writeFile(path(name), data);
        chmod(path(name).c_str(), mode);
    }
    // A character device like the system's: (1, 7) is full, (1, 5) zero.
    void device(const std::string& name, unsigned minor) {
        if (mknod(path(name).c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) failure = "mknod needs root";
    }
    void fifo(const std::string& name) {
        if (mkfifo(path(name).c_str(), 0666) != 0) failure = "mkfifo " + name;
    }
    // Every entry below the folder, with its type and, for files, contents.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> s;
        for (const auto& e : fs::recursive_directory_iterator(dir.path, fs::directory_options::skip_permission_denied)) {
            const std::string name = fs::relative(e.path(), dir.path).string();
            std::error_code ec;
            const auto st = fs::symlink_status(e.path(), ec);
            std::string what = std::to_string(static_cast<int>(st.type())) + ":" +
                               std::to_string(static_cast<unsigned>(st.permissions()));
            if (st.type() == fs::file_type::regular) what += ":" + contentsOf(e.path().string());
            s[name] = what;
        }
        return s;
    }
};

bool privileged() { return geteuid() == 0; }



// As root, permissions are not enforced: drop to "nobody" for such cases.
std::string unprivileged() {
    return privileged() ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "";
}

struct RunResult {
    int status;
    std::string messages;
};

RunResult runIn(const Sandbox& box, const std::string& arguments, bool asNobody, const std::string& redirect,
          int timeoutSeconds) {
    const std::string command = "cd " + shellQuote(box.dir.path) + " && timeout " + std::to_string(timeoutSeconds) +
                                " " +
                                (asNobody ? unprivileged() : "") + "./veldrax " + arguments + redirect;
    const CommandResult r = runCommand(command);
    return {r.status, r.errors};
}

std::string converting(const std::string& in, const std::string& out) {
    return "Converting " + in + " to " + out + "\n";
}

struct SurroundingsCase {
    const char* name;
    std::function<void(Sandbox&)> setup;
    std::string arguments;
    bool asNobody;
    int status;
    std::string messages;
    // Names whose entries must be exactly as before the run; "*" for all but
    // those listed in `changes`.
    std::vector<std::string> changes = {};
    std::function<void(const Sandbox&)> check = nullptr;
    const char* knownFault = nullptr;  // set while the program fails the case
    std::string redirect = "";
    int timeoutSeconds = 60;  // a hang shows as status 124 instead of stopping the suite
};

void expectConverted(const Sandbox& box, const std::string& tiff, const std::vector<Bitmap>& pages) {
    std::string diagnostics;
    EXPECT_EQ(decodeWithLibtiff(box.path(tiff), &diagnostics), pages) << tiff << ": " << diagnostics;
}

void expectFullDevice(const Sandbox& box, const std::string& name) {
    struct stat st {};
    ASSERT_EQ(lstat(box.path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << name << " is no longer the device";
    EXPECT_EQ(st.st_rdev, makedev(1, 7));
}

// 5000 characters in directories of 200: longer than PATH_MAX.
const std::string kLongName = [] {
    std::string s;
    for (int i = 0; i < 25; ++i) s += (i ? "/" : "") + std::string(199, static_cast<char>('a' + i));
    return s;
}();

const Bitmap kSmallOut = expectedOf(kSmall, 6);
const Bitmap kBigOut = expectedOf(kBig, 216);

const std::vector<SurroundingsCase>& surroundingsCases() {
    static const std::vector<SurroundingsCase> cases = {
        // A full disk: every write fails, whether at the end or midway.
        {"FullDiskAtTheLastFlush", [](Sandbox& b) { b.device("full", 7); }, "a.pcx full", false, 4,
         converting("a.pcx", "full") + kWriteError + kFailed, {},
         [](const Sandbox& b) { expectFullDevice(b, "full"); }},
        {"FullDiskMidway", [](Sandbox& b) { b.device("full", 7); }, "big.pcx full", false, 4,
         converting("big.pcx", "full") + kWriteError + kFailed, {},
         [](const Sandbox& b) { expectFullDevice(b, "full"); }},
        {"FullDiskThenTheNextPair", [](Sandbox& b) { b.device("full", 7); }, "two.dcx full a.pcx rw/a.tif", false,
         4, converting("two.dcx", "full") + kWriteError + kFailed + converting("a.pcx", "rw/a.tif") + kDone,
         {"rw/a.tif"},
         [](const Sandbox& b) {
             expectFullDevice(b, "full");
             expectConverted(b, "rw/a.tif", {kSmallOut});
         }},
        // Folders and files without permission, for an unprivileged user.
        {"OutputFolderWithoutWritePermission", [](Sandbox& b) { b.mkdir("ro", 0555); }, "a.pcx ro/out.tif", true,
         1, "File ro/out.tif could not be opened for output!\nReason: Permission denied.\n"},
        {"DefaultOutputInAFolderWithoutWritePermission",
         [](Sandbox& b) {
             b.mkdir("ro", 0755);
             b.file("ro/in.pcx", pcxFromBitmap(kSmall));
             chmod(b.path("ro").c_str(), 0555);
         },
         "a.pcx rw/first.tif ro/in.pcx", true, 3,
         converting("a.pcx", "rw/first.tif") + kDone + "Yikes! File ro/in.TIF could not be opened for output!\nReason: Permission denied.\n",
         {"rw/first.tif"}, [](const Sandbox& b) { expectConverted(b, "rw/first.tif", {kSmallOut}); }},
        {"ExistingOutputWithoutWritePermission",
         [](Sandbox& b) { b.file("rw/keep.tif", Bytes{'k', 'e', 'e', 'p'}, 0444); }, "a.pcx rw/keep.tif", true, 1,
         "File rw/keep.tif could not be opened for output!\nReason: Permission denied.\n"},
        {"DefaultOutputExistsWithoutWritePermission",
         [](Sandbox& b) {
             b.file("rw/in.pcx", pcxFromBitmap(kSmall));
             b.file("rw/in.TIF", Bytes{'o', 'l', 'd'}, 0444);
         },
         "rw/in.pcx", true, 3, "Yikes! File rw/in.TIF could not be opened for output!\nReason: Permission denied.\n"},
        {"UnreadableInput", [](Sandbox& b) { b.file("secret.pcx", pcxFromBitmap(kSmall), 0000); }, "secret.pcx rw/s.tif",
         true, 2, "Yikes! File secret.pcx could not be opened for input!\nReason: Permission denied.\n"},
        {"UnreadableInputAfterAConvertedPair", [](Sandbox& b) { b.file("secret.pcx", pcxFromBitmap(kSmall), 0000); },
         "two.dcx rw/two.tif secret.pcx rw/s.tif a.pcx rw/a.tif", true, 2,
         converting("two.dcx", "rw/two.tif") + kDone + "Yikes! File secret.pcx could not be opened for input!\nReason: Permission denied.\n",
         {"rw/two.tif"}, [](const Sandbox& b) { expectConverted(b, "rw/two.tif", {kSmallOut, kBigOut}); }},
        // Directories where files are expected.
        {"OutputNameIsADirectory",
         [](Sandbox& b) {
             b.mkdir("out.tif", 0755);
             b.file("out.tif/inside", Bytes{1, 2, 3});
         },
         "a.pcx out.tif", false, 1, "File out.tif could not be opened for output!\nReason: Is a directory.\n"},
        {"DefaultOutputNameIsADirectory", [](Sandbox& b) { b.mkdir("a.TIF", 0755); }, "a.pcx", false, 3,
         "Yikes! File a.TIF could not be opened for output!\nReason: Is a directory.\n"},
        // An existing output when the argument check fails later in the list.
        {"ExistingOutputThenAMissingInput", [](Sandbox& b) { b.file("keep.tif", Bytes(5000, 0x5A)); },
         "a.pcx keep.tif missing.pcx", false, 1, "File missing.pcx could not be found!\n"},
        {"ExistingOutputThenAnOrphanOutput", [](Sandbox& b) { b.file("keep.tif", Bytes(5000, 0x5A)); },
         "a.pcx keep.tif extra.tif", false, 1, "No input file specified for output file extra.tif!\n"},
        {"ExistingOutputsThenABadOutput",
         [](Sandbox& b) {
             b.file("keep.tif", Bytes(5000, 0x5A));
             b.file("a.TIF", Bytes{'o', 'l', 'd'});
             b.device("full", 7);
         },
         "a.pcx keep.tif two.dcx full big.pcx nodir/x.tif", false, 1,
         "File nodir/x.tif could not be opened for output!\nReason: No such file or directory.\n",
         {}, [](const Sandbox& b) { expectFullDevice(b, "full"); }},
        {"ExistingOutputBehindASymlink",
         [](Sandbox& b) {
             b.file("target.tif", Bytes(100, 0x11));
             fs::create_symlink("target.tif", b.path("link.tif"));
         },
         "a.pcx link.tif missing.dcx", false, 1, "File missing.dcx could not be found!\n"},
        // Special files as input.
        {"InputIsACharacterDevice", [](Sandbox& b) { b.device("zero.pcx", 5); }, "zero.pcx rw/z.tif", false, 4,
         converting("zero.pcx", "rw/z.tif") + kNotPcx + kFailed, {}},
        {"InputIsAFifoWithoutWriter", [](Sandbox& b) { b.fifo("pipe.pcx"); }, "pipe.pcx rw/p.tif", false, 2,
         "Yikes! File pipe.pcx could not be opened for input!\nReason: Illegal seek.\n", {}, nullptr, nullptr, "", 5},
        {"OutputIsAFifoWithoutReader", [](Sandbox& b) { b.fifo("pipe.tif"); }, "a.pcx pipe.tif", false, 1,
         "File pipe.tif could not be opened for output!\nReason: Illegal seek.\n", {}, nullptr, nullptr, "", 5},
        // The output is the input under another name: converting would empty the input.
        {"OutputIsTheInputByHardLink",
         [](Sandbox& b) { fs::create_hard_link(b.path("a.pcx"), b.path("same.tif")); }, "a.pcx same.tif", false, 1,
         "File same.tif could not be opened for output!\nReason: The output is one of the input files.\n"},
        {"OutputIsTheInputBySymlink",
         [](Sandbox& b) { fs::create_symlink("a.pcx", b.path("same.tif")); }, "a.pcx same.tif", false, 1,
         "File same.tif could not be opened for output!\nReason: The output is one of the input files.\n"},
        // A link to nothing: writing through it would create a file
        // wherever it points.
        {"OutputIsADanglingSymlink", [](Sandbox& b) { fs::create_symlink("gone.tif", b.path("dangling.tif")); },
         "a.pcx dangling.tif", false, 1, "File dangling.tif could not be opened for output!\nReason: File exists.\n"},
        {"OutputIsALaterInputByHardLink",
         [](Sandbox& b) { fs::create_hard_link(b.path("two.dcx"), b.path("x.tif")); }, "a.pcx x.tif two.dcx", false,
         1, "File x.tif could not be opened for output!\nReason: The output is one of the input files.\n"},
        // Inputs past 4 GiB: sizes and budgets in 32 bits would wrap to a
        // 3-byte budget and whiten the page after its first bytes.
        {"PcxLargerThan4GiB",
         [](Sandbox& b) {
             if (!extendSparse(b.path("a.pcx"), k4GiB + 128 + 3)) b.failure = "no sparse file of 4 GiB";
         },
         "a.pcx rw/a.tif", false, 0, converting("a.pcx", "rw/a.tif") + kDone, {"rw/a.tif"},
         [](const Sandbox& b) { expectConverted(b, "rw/a.tif", {kSmallOut}); }},
        {"DcxLargerThan4GiB",
         [](Sandbox& b) {
             const int64_t lastPage = 16 + static_cast<int64_t>(pcxFromBitmap(kSmall).size());
             if (!extendSparse(b.path("two.dcx"), k4GiB + lastPage + 128 + 3)) b.failure = "no sparse file of 4 GiB";
         },
         "two.dcx rw/two.tif", false, 0, converting("two.dcx", "rw/two.tif") + kDone, {"rw/two.tif"},
         [](const Sandbox& b) { expectConverted(b, "rw/two.tif", {kSmallOut, kBigOut}); }},
        // Names: longer than any path, and holding conversion specifiers.
        {"InputNameLongerThanAnyPath", nullptr, kLongName + "/a.pcx", false, 1,
         "File " + kLongName + "/a.pcx could not be found!\n"},
        {"OutputNameLongerThanAnyPath", nullptr, "a.pcx " + kLongName + ".tif", false, 1,
         "File " + kLongName + ".tif could not be opened for output!\nReason: File name too long.\n"},
        {"NamesWithConversionSpecifiers",
         [](Sandbox& b) { b.file("%s%n%x.pcx", pcxFromBitmap(kSmall)); }, shellQuote("%s%n%x.pcx") + " missing%n.pcx",
         false, 1, "File missing%n.pcx could not be found!\n"},
        {"ConvertingANameWithConversionSpecifiers",
         [](Sandbox& b) { b.file("%s%n%x.pcx", pcxFromBitmap(kSmall)); }, shellQuote("%s%n%x.pcx"), false, 0,
         converting("%s%n%x.pcx", "%s%n%x.TIF") + kDone, {"%s%n%x.TIF"},
         [](const Sandbox& b) { expectConverted(b, "%s%n%x.TIF", {kSmallOut}); }},
        // Closed standard streams: the messages are lost, the work is not, and
        // no file opened in their place receives a message.
        {"StandardErrorClosed", nullptr, "a.pcx rw/a.tif two.dcx rw/two.tif", false, 0, "", {"rw/a.tif", "rw/two.tif"},
         [](const Sandbox& b) {
             expectConverted(b, "rw/a.tif", {kSmallOut});
             expectConverted(b, "rw/two.tif", {kSmallOut, kBigOut});
         },
         nullptr, " 2>&-"},
        {"AllStandardStreamsClosed", nullptr, "a.pcx rw/a.tif two.dcx", false, 0, "", {"rw/a.tif", "two.TIF"},
         [](const Sandbox& b) {
             expectConverted(b, "rw/a.tif", {kSmallOut});
             expectConverted(b, "two.TIF", {kSmallOut, kBigOut});
         },
         nullptr, " 2>&- >&- <&-"},
    };
    return cases;
}

class HostileSurroundings : public testing::TestWithParam<SurroundingsCase> {};

TEST_P(HostileSurroundings, EndsWithItsStatusAndLeavesOtherFilesAlone) {
    const SurroundingsCase& sc = GetParam();
    Sandbox box;
    if (sc.setup) sc.setup(box);
    if (!box.failure.empty()) GTEST_SKIP() << box.failure;
    if (sc.asNobody && privileged() && runCommand(unprivileged() + "true").status != 0)
        GTEST_SKIP() << "cannot drop to an unprivileged user with setpriv";
    const auto before = box.snapshot();
    const RunResult r = runIn(box, sc.arguments, sc.asNobody, sc.redirect, sc.timeoutSeconds);
    auto after = box.snapshot();
    for (const std::string& name : sc.changes) after.erase(name);
    const bool asExpected = r.status == sc.status && r.messages == sc.messages && after == before;
    if (sc.knownFault) {
        // Known fault of the program, kept here so that the fix shows.
        EXPECT_FALSE(asExpected) << sc.name << " passes now: remove its knownFault marker";
        std::cout << "[ KNOWN FAULT ] " << sc.name << ": " << sc.knownFault << " (status " << r.status << ")\n";
        return;
    }
    EXPECT_EQ(r.status, sc.status);
    EXPECT_EQ(r.messages, sc.messages);
    EXPECT_EQ(after, before) << "a file the program did not create was changed, or a stray file was left";
    if (sc.check) sc.check(box);
}

// Test names and ctest's listing show a case by its name, never its bytes.
std::string caseName(const char* name) {
    std::string s = name;
    for (char& ch : s)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) ch = '_';
    return s;
}
void PrintTo(const SurroundingsCase& c, std::ostream* os) { *os << caseName(c.name); }

INSTANTIATE_TEST_SUITE_P(hostile, HostileSurroundings, testing::ValuesIn(surroundingsCases()),
                         [](const testing::TestParamInfo<SurroundingsCase>& info) { return caseName(info.param.name); });

}  // namespace
