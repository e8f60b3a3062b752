// Front end: argument check, name pairing, one conversion per pair. Status 1
// for a bad argument list, 2 for an input that cannot be opened, 3 for an
// output that cannot be opened, else 0 (failed conversions included).
#include "app/cli.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/document_files.h"
#include "app/driver.h"

namespace {

struct NameParts {
    std::string drive;
    std::string directory;
    std::string baseName;
    std::string extension;
};

// Names are split whole, never truncated, so distinct inputs never share an output.
NameParts splitName(const std::string& name) {
    NameParts parts;
    size_t start = 0;
    if (name.size() >= 2 && name[1] == ':') {
        parts.drive = name.substr(0, 2);
        start = 2;
    }
    size_t slash = name.find_last_of("/\\");
    size_t baseStart = start;
    if (slash != std::string::npos && slash >= start) baseStart = slash + 1;
    parts.directory = name.substr(start, baseStart - start);
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot < baseStart) dot = name.size();
    parts.baseName = name.substr(baseStart, dot - baseStart);
    parts.extension = name.substr(dot);
    return parts;
}

bool equalsFolded(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool pathExists(const char* name) {
    std::error_code ec;
    return std::filesystem::exists(name, ec);
}

// The files that the list's input names stand for, links followed, each
// taken once: an output is checked against them all, and a batch of many
// documents would otherwise look up every input again for every output.
struct InputFiles {
    std::vector<std::pair<dev_t, ino_t>> identities;
};

InputFiles inputFilesOf(int count, char** arguments) {
    InputFiles inputs;
    for (int i = 1; i < count; ++i) {
        struct stat st {};
        if (isPageFileName(arguments[i]) && ::stat(arguments[i], &st) == 0)
            inputs.identities.emplace_back(st.st_dev, st.st_ino);
    }
    return inputs;
}

// Whether `name` is, by a link or another spelling, one of the input files of
// the list: writing it would destroy an input before or while it is read.
bool namesAnInput(const char* name, const InputFiles& inputs) {
    struct stat st {};
    if (::stat(name, &st) != 0) return false;
    for (const auto& [device, inode] : inputs.identities)
        if (st.st_dev == device && st.st_ino == inode) return true;
    return false;
}

// Whether `name` could receive the output, without changing anything: an
// existing file is opened for appending (neither created nor emptied) and
// left as it was; for a new name a temporary file is created beside it and
// removed, so that a kill during the check leaves nothing under the name.
bool canOpenForOutput(const char* name) {
    if (pathExists(name)) {
        if (isDirectory(name) || isFifo(name)) return false;
        std::FILE* f = std::fopen(name, "ab");
        if (!f) return false;
        std::fclose(f);
        return true;
    }
    // Something that is there but names nothing (a dangling link) is
    // refused, as an exclusive create of the name itself would refuse it.
    struct stat st {};
    if (::lstat(name, &st) == 0) return false;
    return canCreateBeside(name);
}

const char* const kUsage[] = {
    "Usage:  VELDRAX filenames\n",
    "   where filenames can be one or more existing PCX or\n",
    "   DCX files. After the name of an existing file,\n",
    "   you may specify the name of the output file.\n",
    "   If no output file is specified, the output file\n",
    "   name is constructed using the input file name with\n",
    "   the extension .TIF\n\n",
};

}  // namespace

int isPageFileName(const char* name) {
    const std::string extension = splitName(name).extension;
    return equalsFolded(extension, ".pcx") || equalsFolded(extension, ".dcx") ? 1 : 0;
}

std::string outputNameFor(const char* inputName) {
    NameParts parts = splitName(inputName);
    return parts.drive + parts.directory + parts.baseName + ".TIF";
}

namespace {

// validateArguments against inputs already looked up.
int checkArguments(int count, char** arguments, const InputFiles& inputs) {
    if (count < 2) {
        for (const char* line : kUsage) std::fprintf(stderr, "%s", line);
        return 0;
    }
    int result = 1;
    bool waiting = false;
    for (int i = 1; i < count; ++i) {
        const char* argument = arguments[i];
        if (isPageFileName(argument)) {
            if (pathExists(argument)) {
                waiting = true;
            } else {
                std::fprintf(stderr, "File %s could not be found!\n", argument);
                result = 0;
            }
        } else if (!waiting) {
            std::fprintf(stderr, "No input file specified for output file %s!\n", argument);
            result = 0;
        } else if (namesAnInput(argument, inputs) || !canOpenForOutput(argument)) {
            std::fprintf(stderr, "File %s could not be opened for output!\n", argument);
            result = 0;
        } else {
            waiting = false;
        }
    }
    return result;
}

}  // namespace

int validateArguments(int count, char** arguments) {
    return checkArguments(count, arguments, inputFilesOf(count, arguments));
}

int runVeldrax(int count, char** arguments) {
    // The inputs are looked up once, for the check and for the built names.
    const InputFiles inputs = inputFilesOf(count, arguments);
    if (!checkArguments(count, arguments, inputs)) return 1;
    ConversionContext ctx;
    int i = 1;
    while (i < count) {
        const std::string inputName = arguments[i];
        DocumentFiles files;
        if (openDocumentInput(files, inputName.c_str()) != VELDRAX_OK) {
            std::fprintf(stderr, "Yikes! File %s could not be opened for input!\n", inputName.c_str());
            return 2;
        }
        ++i;
        std::string outputName;
        if (i < count && !isPageFileName(arguments[i])) {
            outputName = arguments[i];
            ++i;
        } else {
            outputName = outputNameFor(inputName.c_str());
        }
        // A built name is not checked beforehand: it may be a FIFO or a link to an input.
        if (namesAnInput(outputName.c_str(), inputs) ||
            openDocumentOutput(files, outputName.c_str()) != VELDRAX_OK) {
            std::fprintf(stderr, "Yikes! File %s could not be opened for output!\n", outputName.c_str());
            closeDocumentFiles(files);
            return 3;
        }
        std::fprintf(stderr, "Converting %s to %s\n", inputName.c_str(), outputName.c_str());
        const veldrax_status status = convertDocumentFiles(ctx, files);
        std::fputs(veldrax_status_message(status), stderr);
        std::fputs(status == VELDRAX_OK ? "Conversion done.\n" : "Conversion failed!\n", stderr);
    }
    return 0;
}
