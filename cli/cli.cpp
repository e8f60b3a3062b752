// Front end: options, argument check, name pairing, one conversion per pair,
// and the exit status that sums them up.
#include "cli/cli.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/driver.h"
#include "output/document_files.h"
#if VELDRAX_QPDF
#include "proof/audit.h"
#endif
#if VELDRAX_PROOF
#include "proof/manifest.h"
#include "proof/page_record.h"
#endif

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
// Returns 0, or the errno of the call that failed.
int canOpenForOutput(const char* name) {
    if (pathExists(name)) {
        if (isDirectory(name)) return EISDIR;
        if (isFifo(name)) return ESPIPE;
        std::FILE* f = std::fopen(name, "ab");
        if (!f) return errno;
        std::fclose(f);
        return 0;
    }
    // Something that is there but names nothing (a dangling link) is
    // refused, as an exclusive create of the name itself would refuse it.
    struct stat st {};
    if (::lstat(name, &st) == 0) return EEXIST;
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

std::string outputNameFor(const char* inputName, bool pdf) {
    NameParts parts = splitName(inputName);
    return parts.drive + parts.directory + parts.baseName + (pdf ? ".PDF" : ".TIF");
}

namespace {

// The output name that means standard output.
bool isStandardOutput(const std::string& name) { return name == "-"; }

void printReason(int error) {
    if (error > 0) std::fprintf(stderr, "Reason: %s.\n", std::strerror(error));
}

const char kReasonIsInput[] = "Reason: The output is one of the input files.\n";

const char kHelp[] =
    "Usage: veldrax [OPTION]... INPUT [OUTPUT] [INPUT [OUTPUT]]...\n"
    "Converts PCX images and DCX fax documents into TIFF files compressed with\n"
    "CCITT Group 4, or into PDF/A-1b files of one Group 4 image a page: one\n"
    "output per input, one page per DCX page.\n"
    "\n"
    "An argument whose extension is .pcx or .dcx (any letter case) is an input,\n"
    "even when it begins with '-'. Any other argument is the output name of the\n"
    "input before it; without one, the output is the input's name with .TIF.\n"
    "An output whose extension is .pdf (any letter case) is written as PDF/A-1b,\n"
    "any other as TIFF. An output named '-' is standard output. Write an output\n"
    "name that begins with '-' as ./-name, or after '--'.\n"
    "\n"
    "  -q, --quiet        no \"Converting\" and \"Conversion done.\" lines\n"
    "  -k, --keep-going   skip an input or output that cannot be opened and go on\n"
    "      --pdf          built names end in .PDF, and standard output is a PDF\n"
    "      --verify       read each written file back before it takes the output's\n"
    "                     name and compare every row's fingerprint with the row\n"
    "                     coded: a TIFF with libtiff; a PDF's images with libtiff's\n"
    "                     G4 decoder and the whole file with qpdf\n"
    "      --manifest FILE  append one JSON line per document to FILE\n"
    "      --sync         flush each output to the disk before and after its rename\n"
    "      --audit MANIFEST  check the outputs a manifest lists against it\n"
    "      --inputs       with --audit: check the inputs' digests too\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "      --             every later argument is a name\n"
    "\n"
    "Exit status: 0 every document converted; 1 bad arguments; 2 an input could\n"
    "not be opened; 3 an output could not be opened (2 and 3 stop the run unless\n"
    "-k is given); 4 a document failed or was skipped. 1 to 3 take precedence.\n"
    "\n"
    "The manual: man veldrax.\n";

struct Options {
    bool quiet = false;
    bool keepGoing = false;
    bool verify = false;
    bool sync = false;
    bool help = false;
    bool version = false;
    bool auditInputs = false;
    bool pdf = false;
    const char* manifest = nullptr;
    const char* audit = nullptr;
};

// Splits options from names. Options stand anywhere until "--"; an input
// name is a name even when it begins with '-'. Returns false after printing
// the fault.
bool parseOptions(int count, char** arguments, Options& options, std::vector<char*>& names) {
    names.push_back(arguments[0]);
    bool optionsEnded = false;
    for (int i = 1; i < count; ++i) {
        char* a = arguments[i];
        if (optionsEnded || a[0] != '-' || a[1] == '\0' || isPageFileName(a)) {
            names.push_back(a);
            continue;
        }
        const std::string o = a;
        // An option's value: the next argument, or after '=' in the long form.
        auto value = [&](const char* longName, const char*& into) {
            const std::string prefix = std::string(longName) + "=";
            if (o.compare(0, prefix.size(), prefix) == 0) {
                into = a + prefix.size();
                return true;
            }
            if (o != longName) return false;
            if (i + 1 >= count) {
                std::fprintf(stderr, "Option %s needs a file name!\n", longName);
                into = nullptr;
                return true;
            }
            into = arguments[++i];
            return true;
        };
        if (o == "--") optionsEnded = true;
        else if (o == "-h" || o == "--help") options.help = true;
        else if (o == "-V" || o == "--version") options.version = true;
        else if (o == "-q" || o == "--quiet") options.quiet = true;
        else if (o == "-k" || o == "--keep-going") options.keepGoing = true;
        else if (o == "--verify") options.verify = true;
        else if (o == "--sync") options.sync = true;
        else if (o == "--inputs") options.auditInputs = true;
        else if (o == "--pdf") options.pdf = true;
        else if (value("--manifest", options.manifest)) {
            if (!options.manifest) return false;
        } else if (value("--audit", options.audit)) {
            if (!options.audit) return false;
        } else {
            std::fprintf(stderr, "Unknown option %s!\n", a);
            for (const char* line : kUsage) std::fprintf(stderr, "%s", line);
            return false;
        }
    }
    return true;
}

// Examines every argument and prints every fault (or the usage text); 1 when
// all pass. Leaves every existing file as it was. With keepGoing, the
// inputs that cannot be found and outputs that cannot be written are marked
// in `skip` (by argument index) and do not fail the check.
int checkArguments(int count, char** arguments, const InputFiles& inputs, bool keepGoing,
                   std::vector<veldrax_status>* skip) {
    if (count < 2) {
        for (const char* line : kUsage) std::fprintf(stderr, "%s", line);
        return 0;
    }
    int result = 1;
    bool waiting = false;
    int waitingFor = 0;
    for (int i = 1; i < count; ++i) {
        const char* argument = arguments[i];
        if (isPageFileName(argument)) {
            if (pathExists(argument)) {
                waiting = true;
                waitingFor = i;
            } else {
                std::fprintf(stderr, "File %s could not be found!\n", argument);
                if (keepGoing && skip) {
                    (*skip)[static_cast<size_t>(i)] = VELDRAX_OPEN_INPUT;
                    waiting = true;  // its output name, if any, is still its own
                    waitingFor = i;
                } else {
                    result = 0;
                }
            }
        } else if (!waiting) {
            std::fprintf(stderr, "No input file specified for output file %s!\n", argument);
            result = 0;
        } else {
            int error = 0;
            const bool isInput = !isStandardOutput(argument) && namesAnInput(argument, inputs);
            if (!isInput && !isStandardOutput(argument)) error = canOpenForOutput(argument);
            if (isInput || error != 0) {
                std::fprintf(stderr, "File %s could not be opened for output!\n", argument);
                if (isInput) std::fputs(kReasonIsInput, stderr);
                printReason(error);
                if (keepGoing && skip) {
                    (*skip)[static_cast<size_t>(waitingFor)] = VELDRAX_OPEN_OUTPUT;
                    waiting = false;
                    continue;
                }
                result = 0;
            } else {
                waiting = false;
            }
        }
    }
    return result;
}

// What the run holds across documents: only the options, the inputs and
// the manifest's descriptor. Each document gets its own context and record.
struct Run {
    const Options& options;
    const InputFiles& inputs;
    int manifestFd = -1;
    bool anyFailed = false;

    Run(const Options& o, const InputFiles& i) : options(o), inputs(i) {}
    bool proof() const { return options.verify || options.manifest != nullptr; }
};

void printWarnings(const ConversionContext& ctx) {
    for (const PageReport& r : ctx.driver.shortPages)
        std::fprintf(stderr, "Warning: page %d data ends after %d of %d rows; the remaining rows are white.\n",
                     r.pageIndex + 1, r.rowsDecoded, r.height);
}

// Writes all of `bytes` to standard output.
bool writeStandardOutput(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

#if VELDRAX_PROOF
std::unique_ptr<DocumentRecord> makeRecord(const Options& options) {
    auto record = std::make_unique<DocumentRecord>();
    record->digests = options.manifest != nullptr;
    record->verify = options.verify;
    record->workers = defaultCheckWorkers();
    return record;
}

void recordInManifest(Run& run, const std::string& inputName, const std::string& outputName,
                      const std::string& written, veldrax_status status, bool committed,
                      const DocumentRecord* record) {
    if (run.manifestFd < 0) return;
    const std::string line = documentLine(inputName, outputName, written.empty() ? outputName : written, status,
                                          committed, record, run.options.verify);
    if (line.empty() || !appendManifestLine(run.manifestFd, line)) {
        std::fprintf(stderr, "Error writing manifest file %s.\n", run.options.manifest);
        run.anyFailed = true;
    }
}
#else
struct DocumentRecord;
void recordInManifest(Run&, const std::string&, const std::string&, const std::string&, veldrax_status, bool,
                      const DocumentRecord*) {}
#endif

// Converts one pair. Returns 0, or the exit status that stops the run (2, 3).
int convertPair(Run& run, const std::string& inputName, const std::string& outputName) {
    const Options& options = run.options;
    DocumentFiles files;
    files.sync = options.sync;
    if (openDocumentInput(files, inputName.c_str()) != VELDRAX_OK) {
        std::fprintf(stderr, "Yikes! File %s could not be opened for input!\n", inputName.c_str());
        printReason(files.error);
        run.anyFailed = true;
        recordInManifest(run, inputName, outputName, std::string(), VELDRAX_OPEN_INPUT, false, nullptr);
        return options.keepGoing ? 0 : 2;
    }
    const bool toStandardOutput = isStandardOutput(outputName);
    std::vector<uint8_t> bytes;
    if (toStandardOutput) {
        // A pipe cannot take the directories written back by seeking: the
        // TIFF is built in memory and written when the document ends.
        openMemoryWriter(files.out, bytes);
    } else {
        // A built name is not checked beforehand: it may be a FIFO or a link to an input.
        const bool isInput = namesAnInput(outputName.c_str(), run.inputs);
        if (isInput || openDocumentOutput(files, outputName.c_str()) != VELDRAX_OK) {
            std::fprintf(stderr, "Yikes! File %s could not be opened for output!\n", outputName.c_str());
            if (isInput) std::fputs(kReasonIsInput, stderr);
            else printReason(files.error);
            closeDocumentFiles(files);
            run.anyFailed = true;
            recordInManifest(run, inputName, outputName, files.targetName, VELDRAX_OPEN_OUTPUT, false, nullptr);
            return options.keepGoing ? 0 : 3;
        }
    }
    if (!options.quiet) std::fprintf(stderr, "Converting %s to %s\n", inputName.c_str(), outputName.c_str());
    auto ctx = std::make_unique<ConversionContext>();
    if (toStandardOutput ? options.pdf : isPdfName(outputName.c_str())) usePdf(*ctx, files, inputName.c_str());
#if VELDRAX_PROOF
    std::unique_ptr<DocumentRecord> record = run.proof() ? makeRecord(options) : nullptr;
    veldrax_status status = record ? beginRecord(*record, *ctx, inputName) : VELDRAX_OK;
#else
    DocumentRecord* const record = nullptr;
    veldrax_status status = VELDRAX_OK;
#endif
    if (status == VELDRAX_OK) status = convertDocumentFiles(*ctx, files);
    else closeDocumentFiles(files);
    bool committed = files.committed;
    if (toStandardOutput && committed && !bytes.empty() && !writeStandardOutput(bytes)) {
        committed = false;
        if (status == VELDRAX_OK) status = VELDRAX_WRITE_ERROR;
    }
    printWarnings(*ctx);
#if VELDRAX_PROOF
    if (status == VELDRAX_VERIFY_FAILED && record) std::fputs(readBackFailure(*record).c_str(), stderr);
    else
#endif
        std::fputs(veldrax_status_message(status), stderr);
    if (status != VELDRAX_OK) {
        std::fputs("Conversion failed!\n", stderr);
        run.anyFailed = true;
    } else if (!options.quiet) {
        std::fputs("Conversion done.\n", stderr);
    }
    recordInManifest(run, inputName, outputName, toStandardOutput ? outputName : files.targetName, status, committed,
                     record ? &*record : nullptr);
    return 0;
}

#if !VELDRAX_QPDF
// The file this process runs: /proc/self/exe, or, where /proc is not
// mounted (a bare chroot), the name the kernel executed (AT_EXECFN) with
// its links resolved. Empty when neither is known.
std::string ownProgram(int& error) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        return self;
    }
    error = errno;
    const char* executed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    char resolved[PATH_MAX];
    if (executed && ::realpath(executed, resolved)) return resolved;
    return std::string();
}

// The program converts without proof, so that a plain conversion never
// loads libtiff or libcrypto, and proves TIFF outputs without qpdf: a run
// that needs more becomes the program that has it (`name`), found beside
// this one (the build tree, or libexec for the proof programs) or in
// libexec where the program is installed. Only this program's own location
// leads to it.
int handOver(char** arguments, const char* name) {
    int error = ENOENT;
    const std::string self = ownProgram(error);
    if (!self.empty()) {
        error = ENOENT;
        const std::filesystem::path folder = std::filesystem::path(self).parent_path();
        for (const std::filesystem::path& place : {folder / name, folder / VELDRAX_LIBEXEC_FROM_BINDIR / name}) {
            const std::string program = place.lexically_normal().string();
            ::execv(program.c_str(), arguments);
            if (errno != ENOENT) error = errno;
        }
    }
    std::fprintf(stderr, "The proof program %s could not be run!\n", name);
    printReason(error);
    return 1;
}

// Whether a run involves a PDF output: --pdf, or an output named .pdf.
bool involvesPdf(const Options& options, const std::vector<char*>& names) {
    if (options.pdf) return true;
    for (size_t i = 1; i < names.size(); ++i)
        if (isPdfName(names[i])) return true;
    return false;
}
#endif

}  // namespace

int runVeldrax(int count, char** arguments) {
    Options options;
    std::vector<char*> names;
    if (!parseOptions(count, arguments, options, names)) return 1;
    if (options.help) {
        std::fputs(kHelp, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options.version) {
        std::printf("veldrax %s\n", veldrax_version());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
#if !VELDRAX_PROOF
    if (options.audit || options.verify || options.manifest)
        return handOver(arguments, options.audit || involvesPdf(options, names) ? "veldrax-proof" : "veldrax-proof-tiff");
#elif !VELDRAX_QPDF
    // The audit reads PDF outputs as well as TIFF ones.
    if (options.audit || involvesPdf(options, names)) return handOver(arguments, "veldrax-proof");
#endif
#if VELDRAX_QPDF
    if (options.audit) {
        if (names.size() > 1) {
            std::fprintf(stderr, "No input file may be given with --audit!\n");
            return 1;
        }
        return runAudit(options.audit, options.auditInputs);
    }
#endif
    const int n = static_cast<int>(names.size());
    char** list = names.data();
    // The inputs are looked up once, for the check and for the built names.
    const InputFiles inputs = inputFilesOf(n, list);
    std::vector<veldrax_status> skip(static_cast<size_t>(n), VELDRAX_OK);
    if (!checkArguments(n, list, inputs, options.keepGoing, &skip)) return 1;
    Run run(options, inputs);
#if VELDRAX_PROOF
    if (options.manifest) {
        run.manifestFd = openManifest(options.manifest);
        if (run.manifestFd < 0) {
            std::fprintf(stderr, "File %s could not be opened for output!\n", options.manifest);
            printReason(errno);
            return 3;
        }
    }
#endif
    int exitStatus = 0;
    int i = 1;
    while (i < n && exitStatus == 0) {
        const std::string inputName = list[i];
        const veldrax_status skipped = skip[static_cast<size_t>(i)];
        ++i;
        std::string outputName;
        if (i < n && !isPageFileName(list[i])) {
            outputName = list[i];
            ++i;
        } else {
            outputName = outputNameFor(inputName.c_str(), options.pdf);
        }
        if (skipped != VELDRAX_OK) {
            run.anyFailed = true;  // reported by the check
            recordInManifest(run, inputName, outputName, std::string(), skipped, false, nullptr);
            continue;
        }
        exitStatus = convertPair(run, inputName, outputName);
    }
    if (run.manifestFd >= 0) ::close(run.manifestFd);
    if (exitStatus != 0) return exitStatus;
    return run.anyFailed ? 4 : 0;
}
