// Opening, converting and closing the files of one document; the one file
// of the library that is Linux-specific. A regular output or a new name is
// written to an unnamed file in its folder that takes the name when the
// document ends, so the name never holds a half-written TIFF and a failed
// document leaves a regular output as it was; outputs that are not regular
// files, or where no file can be made, are written in place.
#include "app/document_files.h"

#include "app/page_record.h"

#include <fcntl.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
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

// Creates the temporary file exclusively with the mode a new output gets;
// an existing output's permission bits and, where allowed, its owner are
// carried over. Returns the descriptor, or -1.
int createTemporary(DocumentFiles& files, const struct stat* existing) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        files.temporaryName = temporaryNameFor(files.targetName);
        const int fd = ::open(files.temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (existing) {
                if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
                    // Another owner cannot be given away without privilege: keep ours.
                }
                fchmod(fd, existing->st_mode & 07777);
            }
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
    if (existing) {
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            // Another owner cannot be given away without privilege: keep ours.
        }
        fchmod(fd, existing->st_mode & 07777);
    }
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

// Gives the finished file the output's name: the unnamed file is linked
// there when the name is new, or linked under a temporary name and renamed
// over the old file; a named temporary file is renamed. With sync, the data
// reaches the disk first and the folder's entry after.
bool commitOutput(DocumentFiles& files) {
    const int fd = files.out.file ? fileno(files.out.file) : -1;
    if (files.sync && (fd < 0 || ::fsync(fd) != 0)) return false;
    if (files.anonymous) {
        bool linked = !files.outputExisted && linkAnonymous(fd, files.targetName);
        for (int attempt = 0; !linked && attempt < 16; ++attempt) {
            files.temporaryName = temporaryNameFor(files.targetName);
            if (linkAnonymous(fd, files.temporaryName)) {
                if (std::rename(files.temporaryName.c_str(), files.targetName.c_str()) != 0) return false;
                files.temporaryName.clear();
                linked = true;
            } else if (errno != EEXIST) {
                files.temporaryName.clear();
                return false;
            }
        }
        if (!linked) return false;
    } else if (std::rename(files.temporaryName.c_str(), files.targetName.c_str()) == 0) {
        files.temporaryName.clear();
    } else {
        return false;
    }
    return !files.sync || syncFolderOf(files.targetName);
}

}  // namespace

veldrax_status convertDocumentFiles(ConversionContext& ctx, DocumentFiles& files) {
    int converted = convertDocument(ctx, files.in, files.out);
    // Pages still being read back are read before anything is closed.
    if (files.record) finishRecord(*files.record);
    closeStream(files.in);
    files.committed = false;
    bool written = flushStream(files.out) != 0;
    if (!written && converted) {
        ctx.status = VELDRAX_WRITE_ERROR;
        converted = 0;
    }
    if (files.temporaryName.empty() && !files.anonymous) {
        // Written in place. A device that cannot be flushed (EINVAL) has
        // nothing to flush.
        if (files.sync && written && files.out.file && ::fsync(fileno(files.out.file)) != 0 && errno != EINVAL)
            written = false;
        written = closeStream(files.out) != 0 && written;
        if (!written && converted) {
            ctx.status = VELDRAX_WRITE_ERROR;
            converted = 0;
        }
        files.committed = converted || ctx.driver.pagesCompleted > 0;
        return converted ? VELDRAX_OK : ctx.status;
    }
    // A complete document replaces the output; a failed one keeps what the
    // name held, or, where it held nothing, leaves its complete pages there
    // (and nothing when there is none). A file whose last bytes could not be
    // written, or that libtiff did not read back as coded, is never kept,
    // whatever failed first.
    const bool keep = converted || (!files.outputExisted && ctx.driver.pagesCompleted > 0);
    if (keep && written && ctx.status != VELDRAX_WRITE_ERROR && ctx.status != VELDRAX_VERIFY_FAILED) {
        if (commitOutput(files)) {
            files.committed = true;
        } else if (converted) {
            ctx.status = VELDRAX_WRITE_ERROR;
            converted = 0;
        }
    }
    if (!closeStream(files.out) && converted) {
        ctx.status = VELDRAX_WRITE_ERROR;
        converted = 0;
    }
    removeTemporary(files);
    return converted ? VELDRAX_OK : ctx.status;
}

void closeDocumentFiles(DocumentFiles& files) {
    closeStream(files.in);
    closeStream(files.out);
    removeTemporary(files);
}
