// Outputs are replaced whole or not at all: a temporary file beside the
// output, renamed into place when the document ends. Killed runs, links,
// permissions, devices, failed documents and write errors, over the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "veldrax.h"

namespace {

namespace fs = std::filesystem;

// Our temporary files: ".NAME.veldrax-XXXXXX".
std::vector<std::string> temporaryFiles(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 1 && name[0] == '.' && name.find(".veldrax-") != std::string::npos) found.push_back(name);
    }
    return found;
}

struct Child {
    pid_t pid = -1;
};

// Starts the binary on the arguments; `fileSizeLimit` (bytes) limits the
// size of any file it writes, and a write past it fails. Its messages go to
// the file `errors`.
Child start(const std::vector<std::string>& arguments, rlim_t fileSizeLimit = RLIM_INFINITY,
            const std::string& errors = "/dev/null") {
    std::vector<char*> argv;
    std::string binary = VELDRAX_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        if (!freopen(errors.c_str(), "w", stderr)) _exit(126);
        if (fileSizeLimit != RLIM_INFINITY) {
            signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            rlimit limit{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return c;
}

int wait(Child c) {
    int status = 0;
    waitpid(c.pid, &status, 0);
    return status;
}

bool sameFile(const std::string& path, const Bytes& bytes) { return fs::exists(path) && readFile(path) == bytes; }

// A DCX long enough that a kill lands in every part of its conversion.
Bytes largeDocument() {
    std::vector<Bytes> pages;
    for (uint32_t i = 0; i < 24; ++i) pages.push_back(pcxFromBitmap(textLikeBitmap(1728, 2200, 100 + i % 6)));
    return dcxFromPages(pages);
}

TEST(CrashSafeOutputs, AKilledRunLeavesTheOldOutputOrTheWholeNewOne) {
    TempDir dir;
    const std::string input = dir.file("big.dcx");
    writeFile(input, largeDocument());
    const std::string reference = dir.file("reference.tif");
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(wait(start({input, reference})), 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
    const Bytes full = readFile(reference);
    ASSERT_GT(full.size(), 100000u);
    const Bytes old(777, 0x42);

    std::mt19937 rng(12345);
    const int kills = 80;
    int oldKept = 0, nothingThere = 0, complete = 0, leftovers = 0;
    for (int k = 0; k < kills; ++k) {
        const std::string output = dir.file("out" + std::to_string(k) + ".tif");
        const bool overExisting = k % 2 == 0;
        if (overExisting) writeFile(output, old);
        // Up to 1.3 times a whole run, so some kills come after the end. The
        // first kill comes at once and the last run is not killed, so both
        // outcomes occur however much slower than the reference the runs are.
        long delay = static_cast<long>(rng() % static_cast<uint32_t>(took.count() * 13 / 10 + 1));
        if (k == 0) delay = 0;
        Child c = start({input, output});
        if (k + 1 < kills) {
            timespec pause{delay / 1000000, (delay % 1000000) * 1000};
            nanosleep(&pause, nullptr);
            kill(c.pid, SIGKILL);
        }
        wait(c);
        SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delay) + " us");
        if (sameFile(output, full)) {
            ++complete;
        } else if (overExisting) {
            ASSERT_TRUE(sameFile(output, old)) << "the old output was damaged";
            ++oldKept;
        } else {
            ASSERT_FALSE(fs::exists(output)) << "a partial output under the output's name";
            ++nothingThere;
        }
        // The file is unnamed until the document ends: only a kill between
        // its link under a temporary name and the rename over an old output
        // leaves one, and then it is the whole new file.
        const std::vector<std::string> temps = temporaryFiles(dir.path);
        EXPECT_LE(temps.size(), overExisting ? 1u : 0u);
        for (const std::string& t : temps) {
            EXPECT_TRUE(sameFile(dir.file(t), full)) << t << " is not the whole new file";
            fs::remove(dir.file(t));
        }
        leftovers += static_cast<int>(temps.size());
    }
    std::printf("%d kills: %d complete outputs, %d old outputs intact, %d names still empty, 0 partial; "
                "%d temporary files left\n", kills, complete, oldKept, nothingThere, leftovers);
    EXPECT_GT(complete, 0);
    EXPECT_GT(oldKept + nothingThere, 0);
    // That window is two system calls wide: a few kills of 80 at the most.
    EXPECT_LE(leftovers, 4);
}

TEST(CrashSafeOutputs, ARenameThatFailsIsAWriteError) {
    // The output name becomes a folder while the document converts, so the
    // finished file cannot be renamed over it: the document fails with a
    // write error, the folder stays, and the temporary file goes.
    TempDir dir;
    const std::string input = dir.file("big.dcx");
    writeFile(input, largeDocument());
    const std::string output = dir.file("out.tif");
    const std::string log = dir.file("messages");
    bool tried = false;
    for (int attempt = 0; attempt < 10 && !tried; ++attempt) {
        fs::remove_all(output);
        Child c = start({input, output}, RLIM_INFINITY, log);
        int status = 0;
        bool reaped = false;
        // Stopped once it converts (its temporary file then is the
        // document's, not the argument check's) and before the rename.
        while (!reaped) {
            const bool converting = fs::exists(log) && readFile(log).size() > 0;
            if (converting) {
                kill(c.pid, SIGSTOP);
                waitpid(c.pid, &status, WUNTRACED);
                reaped = !WIFSTOPPED(status);
                if (!reaped && !fs::exists(output)) {
                    fs::create_directory(output);
                    tried = true;
                }
                break;
            }
            if (waitpid(c.pid, &status, WNOHANG) == c.pid) reaped = true;
            timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
        }
        if (reaped) continue;
        kill(c.pid, SIGCONT);
        status = wait(c);
        if (!tried) continue;  // renamed just before it stopped
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
        const Bytes messages = readFile(log);
        EXPECT_EQ(std::string(messages.begin(), messages.end()),
                  "Converting " + input + " to " + output + "\nError writing output file.\nConversion failed!\n");
        EXPECT_TRUE(fs::is_directory(output));
        EXPECT_TRUE(fs::is_empty(output));
        EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>{});
    }
    if (!tried) GTEST_SKIP() << "every run ended before it could be stopped";
}

TEST(CrashSafeOutputs, TheArgumentCheckCreatesNothingUnderAnOutputName) {
    // A kill while the check tests a new output name must not leave an
    // empty file there: the check may create only files of its own beside it.
    TempDir dir;
    writeFile(dir.file("a.pcx"), pcxFromBitmap(textLikeBitmap(64, 8, 1)));
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_CREATE), 0);
    // The list fails on its last name, after new.tif has been checked, so
    // nothing is converted and every file created was the check's.
    const int status = wait(start({dir.file("a.pcx"), dir.file("new.tif"), dir.file("missing.pcx")}));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> created;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0) created.emplace_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    // An unnamed file shows no name at all; a named one is a temporary file.
    for (const std::string& name : created) EXPECT_EQ(name.rfind(".new.tif.veldrax-", 0), 0u) << name;
    EXPECT_FALSE(fs::exists(dir.file("new.tif")));
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
}

struct Place {
    TempDir dir;
    Bitmap page = textLikeBitmap(640, 200, 7);
    Bytes good = pcxFromBitmap(page);
    Place() {
        writeFile(dir.file("good.pcx"), good);
        writeFile(dir.file("bad.pcx"), Bytes(300, 0x33));
        // Page 0 complete, page 1 refused.
        writeFile(dir.file("half.dcx"), dcxFromPages({good, Bytes(200, 0x55)}));
    }
    std::string file(const std::string& name) const { return dir.file(name); }
    int run(const std::vector<std::string>& names, rlim_t limit = RLIM_INFINITY) const {
        std::vector<std::string> paths;
        for (const std::string& n : names) paths.push_back(n[0] == '/' ? n : file(n));
        return wait(start(paths, limit));
    }
    Bytes converted(const std::string& input) const {
        TempDir other;
        EXPECT_EQ(wait(start({file(input), other.file("x.tif")})), 0);
        return readFile(other.file("x.tif"));
    }
};

// The wait status of a run in which a document failed: exit status 4.
constexpr int kFailedRun = 4 << 8;

TEST(CrashSafeOutputs, FailedDocuments) {
    Place p;
    const Bytes old = {'o', 'l', 'd'};
    // Over an existing output: the output stays as it was.
    writeFile(p.file("keep.tif"), old);
    ASSERT_EQ(p.run({"bad.pcx", "keep.tif"}), kFailedRun);
    EXPECT_EQ(readFile(p.file("keep.tif")), old);
    writeFile(p.file("keep2.tif"), old);
    ASSERT_EQ(p.run({"half.dcx", "keep2.tif"}), kFailedRun);
    EXPECT_EQ(readFile(p.file("keep2.tif")), old);
    // Under a new name, a failure in the first page leaves nothing.
    ASSERT_EQ(p.run({"bad.pcx", "none.tif"}), kFailedRun);
    EXPECT_FALSE(fs::exists(p.file("none.tif")));
    // After complete pages: those pages, a valid TIFF that libtiff reads whole.
    ASSERT_EQ(p.run({"half.dcx", "new.tif"}), kFailedRun);
    std::string diagnostics;
    EXPECT_EQ(decodeWithLibtiff(p.file("new.tif"), &diagnostics), std::vector<Bitmap>{padToBytes(p.page)}) << diagnostics;
    EXPECT_EQ(temporaryFiles(p.dir.path), std::vector<std::string>{});
}

TEST(CrashSafeOutputs, WhatTheOutputNameWasStays) {
    Place p;
    const Bytes expected = p.converted("good.pcx");
    // A symbolic link stays that link; the file it names gets the content.
    fs::create_directory(p.file("store"));
    writeFile(p.file("store/real.tif"), Bytes{'x'});
    fs::create_symlink("store/real.tif", p.file("link.tif"));
    ASSERT_EQ(p.run({"good.pcx", "link.tif"}), 0);
    EXPECT_TRUE(fs::is_symlink(p.file("link.tif")));
    EXPECT_EQ(readFile(p.file("store/real.tif")), expected);
    EXPECT_EQ(temporaryFiles(p.file("store")), std::vector<std::string>{});
    // A relative link is read from its own folder, not the working folder,
    // even where the working folder holds a file of the name it names.
    fs::create_directory(p.file("sub"));
    writeFile(p.file("sub/real.tif"), Bytes{'s'});
    writeFile(p.file("real.tif"), Bytes{'w'});
    fs::create_symlink("real.tif", p.file("sub/link.tif"));
    CommandResult r = runCommand("cd " + shellQuote(p.dir.path) + " && " + shellQuote(VELDRAX_BINARY) +
                                 " -q good.pcx sub/link.tif");
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(fs::is_symlink(p.file("sub/link.tif")));
    EXPECT_EQ(readFile(p.file("sub/real.tif")), expected);
    EXPECT_EQ(readFile(p.file("real.tif")), Bytes{'w'});
    // Permission bits and the owner carry over.
    writeFile(p.file("perm.tif"), Bytes{'x'});
    chmod(p.file("perm.tif").c_str(), 0604);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(p.file("perm.tif").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(p.run({"good.pcx", "perm.tif"}), 0);
    struct stat st {};
    ASSERT_EQ(stat(p.file("perm.tif").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(readFile(p.file("perm.tif")), expected);
    // A new output gets the mode of a new file under the umask.
    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_EQ(p.run({"good.pcx", "fresh.tif"}), 0);
    ASSERT_EQ(stat(p.file("fresh.tif").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    // A device is written in place and stays a device.
    ASSERT_EQ(p.run({"good.pcx", "/dev/null"}), 0);
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(temporaryFiles("/dev"), std::vector<std::string>{});
    // The name of an open descriptor is written through, in place: whoever
    // holds the descriptor reads the new content, of a deleted file too, and
    // nothing is made in the file's folder.
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "a deleted file" : "a file");
        const std::string held = p.file("held.tif");
        writeFile(held, Bytes{'o', 'l', 'd'});
        const int fd = open(held.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct stat before {};
        ASSERT_EQ(fstat(fd, &before), 0);
        if (deleted) {
            ASSERT_EQ(unlink(held.c_str()), 0);
        }
        const auto entries = [&p] {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(p.dir.path)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> folder = entries();
        ASSERT_EQ(p.run({"good.pcx", "/dev/fd/" + std::to_string(fd)}), 0);
        struct stat after {};
        ASSERT_EQ(fstat(fd, &after), 0);
        Bytes through(static_cast<size_t>(after.st_size));
        ASSERT_EQ(pread(fd, through.data(), through.size(), 0), static_cast<ssize_t>(through.size()));
        close(fd);
        EXPECT_EQ(through, expected);
        EXPECT_EQ(entries(), folder);
        if (!deleted) {
            ASSERT_EQ(stat(held.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            fs::remove(held);
        }
    }
}

TEST(CrashSafeOutputs, WriteErrorsLeaveNoTemporaryFile) {
    Place p;
    // Any file the program writes may hold 4 KiB: the temporary file fills up.
    writeFile(p.file("big.dcx"), dcxFromPages({p.good, pcxFromBitmap(noiseBitmap(1728, 400, 400, 3))}));
    const Bytes old = {'o', 'l', 'd'};
    writeFile(p.file("keep.tif"), old);
    const std::string log = p.file("messages");
    const std::string command = "cd " + shellQuote(p.dir.path) + " && trap '' XFSZ && ulimit -f 8 && " +
                                shellQuote(VELDRAX_BINARY) + " big.dcx keep.tif big.dcx new.tif";
    CommandResult r = runCommand("sh -c " + shellQuote(command));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.errors, "Converting big.dcx to keep.tif\nError writing output file.\nConversion failed!\n"
                        "Converting big.dcx to new.tif\nError writing output file.\nConversion failed!\n");
    EXPECT_EQ(readFile(p.file("keep.tif")), old);
    EXPECT_FALSE(fs::exists(p.file("new.tif")));
    EXPECT_EQ(temporaryFiles(p.dir.path), std::vector<std::string>{});

    // A document that fails on its own (page 1 is no PCX) while its complete
    // page, held until the file is closed, cannot be written: its message
    // alone, and no cut file under the new name.
    const Bytes page = pcxFromBitmap(noiseBitmap(1728, 60, 400, 5));
    writeFile(p.file("cut.dcx"), dcxFromPages({page, Bytes(200, 0x55)}));
    const std::string cutCommand = "cd " + shellQuote(p.dir.path) + " && trap '' XFSZ && ulimit -f 8 && " +
                                   shellQuote(VELDRAX_BINARY) + " cut.dcx salvage.tif";
    r = runCommand("sh -c " + shellQuote(cutCommand));
    EXPECT_EQ(r.errors, "Converting cut.dcx to salvage.tif\nInput file is not in PCX or DCX format.\n"
                        "Conversion failed!\n");
    EXPECT_FALSE(fs::exists(p.file("salvage.tif")));
    EXPECT_EQ(temporaryFiles(p.dir.path), std::vector<std::string>{});
    // Without the limit the same document leaves its complete page, larger
    // than the limit and smaller than one write.
    ASSERT_EQ(p.run({"cut.dcx", "salvage.tif"}), kFailedRun);
    EXPECT_GT(fs::file_size(p.file("salvage.tif")), 8u * 512);
    EXPECT_LT(fs::file_size(p.file("salvage.tif")), 65536u);
}

TEST(CrashSafeOutputs, AFolderThatMayNotBeWrittenIsWrittenInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    Place p;
    fs::create_directory(p.file("ro"));
    writeFile(p.file("ro/out.tif"), Bytes{'x'});
    chmod(p.file("ro/out.tif").c_str(), 0666);
    chmod(p.file("ro").c_str(), 0555);
    chmod(p.dir.path.c_str(), 0755);
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + shellQuote(VELDRAX_BINARY) + " ";
    CommandResult r = runCommand(asNobody + shellQuote(p.file("good.pcx")) + " " + shellQuote(p.file("ro/out.tif")));
    if (r.status == 127 || r.errors.find("setpriv") != std::string::npos) GTEST_SKIP() << r.errors;
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(readFile(p.file("ro/out.tif")), p.converted("good.pcx"));
    // A new name there cannot be made at all.
    r = runCommand(asNobody + shellQuote(p.file("good.pcx")) + " " + shellQuote(p.file("ro/new.tif")));
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.errors, "File " + p.file("ro/new.tif") + " could not be opened for output!\nReason: Permission denied.\n");
    chmod(p.file("ro").c_str(), 0755);
}

TEST(CrashSafeOutputs, TheLibraryReplacesOutputsTheSameWay) {
    Place p;
    const Bytes old = {'o', 'l', 'd'};
    writeFile(p.file("keep.tif"), old);
    EXPECT_EQ(veldrax_convert_file(p.file("bad.pcx").c_str(), p.file("keep.tif").c_str()), VELDRAX_NOT_PCX);
    EXPECT_EQ(readFile(p.file("keep.tif")), old);
    EXPECT_EQ(veldrax_convert_file(p.file("good.pcx").c_str(), p.file("keep.tif").c_str()), VELDRAX_OK);
    EXPECT_EQ(readFile(p.file("keep.tif")), p.converted("good.pcx"));
    EXPECT_EQ(veldrax_convert_file(p.file("half.dcx").c_str(), p.file("salvage.tif").c_str()), VELDRAX_NOT_PCX);
    EXPECT_EQ(decodeWithLibtiff(p.file("salvage.tif")), std::vector<Bitmap>{padToBytes(p.page)});
    EXPECT_EQ(temporaryFiles(p.dir.path), std::vector<std::string>{});
}

}  // namespace
