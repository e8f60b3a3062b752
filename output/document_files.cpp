// Opening, converting and closing the files of one document; the one file
// of the library that is Linux-specific. A regular output or a new name is
// written to an unnamed file in its folder that takes the name when the
// document ends, so the name never holds a half-written TIFF and a failed
// document leaves a regular output as it was; outputs that are not regular
// files, or where no file can be made, are written in place.
#include "output/document_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// A link that the kernel makes for an open descriptor (/proc/self/fd/N, which
// /dev/stdout and /dev/fd/N lead to): its text is no path to the file, which
// may have been deleted or replaced, and whoever holds the descriptor reads
// the file itself, so it is written through the link, in place.
bool isDescriptorLink(const fs::path& link) {
    struct statfs folder {};
    const fs::path parent = link.has_parent_path() ? link.parent_path() : fs::path(".");
    return ::statfs(parent.c_str(), &folder) == 0 && folder.f_type == PROC_SUPER_MAGIC;
}

// The file a name stands for: symbolic links followed to their end, so that
// a link as output stays a link and the file it names receives the content.
// A dangling link gives the name it points to. Empty for a name that leads
// through a descriptor link.
std::string resolveLinks(const std::string& name) {
    fs::path path = name;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
        if (isDescriptorLink(path)) return std::string();
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path.string();
}

// ".NAME.veldrax-XXXXXX" beside `target`: hidden, plainly ours, and within
// the 255 bytes a file name may have.
std::string temporaryNameFor(const std::string& target) {
    const fs::path path = target;
    std::string base = path.filename().string().substr(0, 200);
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const unsigned long seed = static_cast<unsigned long>(getpid()) ^ reinterpret_cast<uintptr_t>(&base);
        for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (8 * i));
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix;
    for (unsigned char r : random) suffix += kLetters[r % 62];
    const fs::path name = "." + base + ".veldrax-" + suffix;
    return (path.has_parent_path() ? path.parent_path() / name : name).string();
}

// An existing output's permission bits and, where allowed, its owner, for
// the file that replaces it.
void carryOver(int fd, const struct stat* existing) {
    if (!existing) return;
    if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
        // Another owner cannot be given away without privilege: keep ours.
    }
    fchmod(fd, existing->st_mode & 07777);
}

// Creates the temporary file exclusively with the mode a new output gets;
// an existing output's permission bits and, where allowed, its owner are
// carried over. Open for reading too, so that proof reads it back through
// the same descriptor (there is no /proc to reopen it where this is the
// fallback). Returns the descriptor, or -1.
int createTemporary(DocumentFiles& files, const struct stat* existing) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        files.temporaryName = temporaryNameFor(files.targetName);
        const int fd = ::open(files.temporaryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            carryOver(fd, existing);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    files.temporaryName.clear();
    return -1;
}

// The folder a file of `target` goes into.
std::string folderOf(const std::string& target) {
    const fs::path parent = fs::path(target).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// An unnamed file in the target's folder (O_TMPFILE): it gets a name only
// when the document ends, so a kill leaves nothing behind. -1 where the
// file system does not offer it, or the folder may not be written.
int createAnonymous(const std::string& target, const struct stat* existing) {
    const int fd = ::open(folderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    // It is named later through /proc/self/fd: without /proc it never could be.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::access(self.c_str(), F_OK) != 0) {
        ::close(fd);
        return -1;
    }
    carryOver(fd, existing);
    return fd;
}

// Links the unnamed file `fd` under `name`, which must be new.
bool linkAnonymous(int fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool syncFolderOf(const std::string& target) {
    const int dir = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

void removeTemporary(DocumentFiles& files) {
    if (!files.temporaryName.empty()) std::remove(files.temporaryName.c_str());
    files.temporaryName.clear();
}

}  // namespace

bool isDirectory(const char* name) {
    std::error_code ec;
    return fs::is_directory(name, ec);
}

bool isFifo(const char* name) {
    std::error_code ec;
    return fs::is_fifo(name, ec);
}

int canCreateBeside(const char* name) {
    // A name that no file may have fails as creating it would: too long, or
    // ending in a separator.
    const fs::path path = name;
    const std::string leaf = path.filename().string();
    if (leaf.empty()) return EISDIR;
    if (leaf.size() > NAME_MAX || std::char_traits<char>::length(name) >= PATH_MAX) return ENAMETOOLONG;
    // An unnamed file shows nothing in the folder at all.
    const int anonymous = createAnonymous(name, nullptr);
    if (anonymous >= 0) {
        ::close(anonymous);
        return 0;
    }
    DocumentFiles probe;
    probe.targetName = name;
    const int fd = createTemporary(probe, nullptr);
    if (fd < 0) return errno;
    ::close(fd);
    removeTemporary(probe);
    return 0;
}

veldrax_status openDocumentInput(DocumentFiles& files, const char* path) {
    // fopen accepts a directory on Linux, and waits forever on a FIFO.
    files.error = 0;
    if (isDirectory(path)) files.error = EISDIR;
    else if (isFifo(path)) files.error = ESPIPE;
    else if (!openFileReader(files.in, path)) files.error = errno;
    return files.error == 0 ? VELDRAX_OK : VELDRAX_OPEN_INPUT;
}

veldrax_status openDocumentOutput(DocumentFiles& files, const char* path) {
    files.error = 0;
    files.anonymous = false;
    // A FIFO can hold no TIFF, whose directories are patched by seeking back.
    if (isFifo(path)) {
        files.error = ESPIPE;
        return VELDRAX_OPEN_OUTPUT;
    }
    files.targetName = resolveLinks(path);
    files.temporaryName.clear();
    if (files.targetName.empty()) {  // an open descriptor's file: in place
        files.outputExisted = true;
        if (!openFileWriter(files.out, path)) {
            files.error = errno;
            return VELDRAX_OPEN_OUTPUT;
        }
        return VELDRAX_OK;
    }
    struct stat existing {};
    const bool exists = ::stat(files.targetName.c_str(), &existing) == 0;
    files.outputExisted = exists;
    // An output that may not be written stays as it is, though its folder
    // would allow a rename over it. Opening it to append changes nothing.
    if (exists && S_ISREG(existing.st_mode)) {
        const int probe = ::open(files.targetName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (probe < 0) {
            files.error = errno;
            return VELDRAX_OPEN_OUTPUT;
        }
        ::close(probe);
    }
    // A device or another special file is written in place, never renamed over.
    if (!exists || S_ISREG(existing.st_mode)) {
        const int anonymous = createAnonymous(files.targetName, exists ? &existing : nullptr);
        if (anonymous >= 0) {
            files.anonymous = true;
            if (openFileWriterOnDescriptor(files.out, anonymous)) return VELDRAX_OK;
            files.anonymous = false;
        }
        const int fd = createTemporary(files, exists ? &existing : nullptr);
        if (fd >= 0) {
            if (openFileWriterOnDescriptor(files.out, fd)) return VELDRAX_OK;
            removeTemporary(files);
        }
    }
    // No temporary file can be made there (a folder that may not be written
    // to, holding an output that may): the output is written in place.
    if (!openFileWriter(files.out, path)) {
        files.error = errno;
        return VELDRAX_OPEN_OUTPUT;
    }
    return VELDRAX_OK;
}

namespace {

// Flushes the file's data to the disk; a device that cannot be flushed
// (EINVAL) has nothing to flush.
bool syncFile(int fd, bool inPlace) {
    if (fd < 0) return false;
    if (::fsync(fd) == 0) return true;
    return inPlace && errno == EINVAL;
}

// The folder's entry made durable; when that fails, the step is undone: a
// new name is removed, a replaced file comes back from `backup`.
bool syncOrUndo(DocumentFiles& files, const std::string& backup) {
    if (syncFolderOf(files.targetName)) return true;
    if (!backup.empty()) std::rename(backup.c_str(), files.targetName.c_str());
    else std::remove(files.targetName.c_str());
    syncFolderOf(files.targetName);
    return false;
}

// With sync, a second name for the file about to be replaced, so that it
// can be put back until the folder holding its replacement is on the disk.
// Empty when there is none to keep.
std::string keepOldFile(DocumentFiles& files) {
    if (!files.sync || !files.outputExisted) return std::string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string backup = temporaryNameFor(files.targetName);
        if (::link(files.targetName.c_str(), backup.c_str()) == 0) return backup;
        if (errno != EEXIST) break;
    }
    return std::string();
}

// Renames the finished file `from` over the output, keeping the old file
// until the folder is synced.
bool replaceOutput(DocumentFiles& files, const std::string& from) {
    const std::string backup = keepOldFile(files);
    if (files.sync && files.outputExisted && backup.empty()) return false;
    if (std::rename(from.c_str(), files.targetName.c_str()) != 0) {
        if (!backup.empty()) std::remove(backup.c_str());
        return false;
    }
    const bool synced = !files.sync || syncOrUndo(files, backup);
    if (synced && !backup.empty()) std::remove(backup.c_str());
    return synced;
}

// Gives the finished file the output's name and closes it. The file is
// closed before it replaces anything, so that a failed close costs nothing;
// the unnamed file is kept open through a second descriptor for its link:
// linked there when the name is new, or linked under a temporary name and
// renamed over the old file, the one step a kill can leave behind. A named
// temporary file is renamed. A new name that a failed folder sync leaves
// holding an unsure file is removed.
bool commitOutput(DocumentFiles& files) {
    const int fd = files.out.file ? fileno(files.out.file) : -1;
    if (files.sync && !syncFile(fd, false)) return false;
    if (!files.anonymous) return closeStream(files.out) != 0 && replaceOutput(files, files.temporaryName);
    const int unnamed = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (unnamed < 0) return false;
    bool committed = false;
    if (closeStream(files.out) != 0) {
        if (!files.outputExisted && linkAnonymous(unnamed, files.targetName)) {
            committed = !files.sync || syncOrUndo(files, std::string());
        } else {
            for (int attempt = 0; files.temporaryName.empty() && attempt < 16; ++attempt) {
                std::string name = temporaryNameFor(files.targetName);
                if (linkAnonymous(unnamed, name)) files.temporaryName = name;
                else if (errno != EEXIST) break;
            }
            committed = !files.temporaryName.empty() && replaceOutput(files, files.temporaryName);
        }
    }
    ::close(unnamed);
    return committed;
}

}  // namespace

namespace {

// Ends the document: when `keep`, the output name takes the new file;
// otherwise it keeps what it held. Closes the output.
veldrax_status commitDocumentFiles(DocumentFiles& files, bool keep) {
    files.committed = false;
    if (files.out.backend == StreamBackend::Memory) {
        const bool closed = closeStream(files.out) != 0;
        files.committed = keep && closed;
        return closed ? VELDRAX_OK : VELDRAX_WRITE_ERROR;
    }
    if (files.temporaryName.empty() && !files.anonymous) {
        // Written in place: the name holds what was written, whatever follows.
        bool written = flushStream(files.out) != 0;
        if (files.sync && written) written = syncFile(files.out.file ? fileno(files.out.file) : -1, true);
        written = closeStream(files.out) != 0 && written;
        files.committed = keep;
        return written ? VELDRAX_OK : VELDRAX_WRITE_ERROR;
    }
    veldrax_status status = VELDRAX_OK;
    if (keep) {
        if (commitOutput(files)) {
            files.committed = true;
            files.temporaryName.clear();
        } else {
            status = VELDRAX_WRITE_ERROR;
        }
    }
    closeStream(files.out);
    removeTemporary(files);
    return status;
}

}  // namespace

veldrax_status convertDocumentFiles(ConversionContext& ctx, DocumentFiles& files) {
    veldrax_status status = convertDocument(ctx, files.in, files.out);
    const int32_t pages = ctx.driver.pagesCompleted;
    closeStream(files.in);
    // Every byte reaches the output before anything reads it back; bytes
    // that could not all be written are never kept.
    const bool flushed = flushStream(files.out) != 0;
    if (!flushed && status == VELDRAX_OK) status = VELDRAX_WRITE_ERROR;
    if (ctx.listener) status = ctx.listener->finishDocument(files.out, status, pages);
    // Only a file written beside the output replaces what the name held.
    const bool replaces = files.outputExisted && (files.anonymous || !files.temporaryName.empty());
    const bool keep = flushed && keepsOutput(status, pages, replaces);
    const veldrax_status commit = commitDocumentFiles(files, keep);
    if (commit != VELDRAX_OK && status == VELDRAX_OK) status = VELDRAX_WRITE_ERROR;
    return status;
}

bool isPdfName(const char* name) {
    const std::string extension = fs::path(name).extension().string();
    if (extension.size() != 4) return false;
    std::string folded;
    for (const char c : extension) folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return folded == ".pdf";
}

void usePdf(ConversionContext& ctx, DocumentFiles& files, const char* inputPath) {
    files.pdfTitle = fs::path(inputPath).filename().string();
    int64_t when = static_cast<int64_t>(std::time(nullptr));
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        char* end = nullptr;
        errno = 0;
        const long long seconds = std::strtoll(epoch, &end, 10);
        if (*epoch >= '0' && *epoch <= '9' && end && *end == '\0' && errno == 0) when = seconds;
    }
    ctx.container = Container::Pdf;
    ctx.pdfDocument.title = reinterpret_cast<const uint8_t*>(files.pdfTitle.data());
    ctx.pdfDocument.titleSize = files.pdfTitle.size();
    ctx.pdfDocument.version = veldrax_version();
    ctx.pdfDocument.creationTime = ctx.pdfDocument.modificationTime = when;
}

void closeDocumentFiles(DocumentFiles& files) {
    closeStream(files.in);
    closeStream(files.out);
    removeTemporary(files);
}
