// The C interface's file half: a document converted from one file into
// another through the output files' rules (unnamed file, link or rename,
// old outputs kept), optionally verified by libtiff and recorded as a
// manifest line. No exception leaves it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/document_files.h"
#include "app/manifest.h"
#include "app/page_record.h"
#include "app/verify.h"
#include "veldrax.h"

namespace {

// The work of one call, on the heap: it holds the verifier's and the
// record's buffers as well as the conversion's.
struct FileJob {
    ConversionContext ctx;
    DocumentRecord record;
    TiffVerifier verifier;
    DocumentFiles files;
};

// The line handed to the caller, malloc'ed for veldrax_free.
veldrax_status giveRecord(char** record, const std::string& line, veldrax_status status) {
    // Without memory for the line the document's own outcome stands; the
    // record stays NULL.
    if (!record || line.empty()) return status;
    char* copy = static_cast<char*>(std::malloc(line.size() + 1));
    if (!copy) return status;
    std::memcpy(copy, line.c_str(), line.size() + 1);
    *record = copy;
    return status;
}

veldrax_status convertFile(const char* input, const char* output, unsigned flags, char** record) {
    if (record) *record = nullptr;
    if (!input) return VELDRAX_OPEN_INPUT;
    if (!output) return VELDRAX_OPEN_OUTPUT;
    const bool verify = (flags & VELDRAX_VERIFY) != 0;
    auto job = std::make_unique<FileJob>();
    job->record.digests = record != nullptr;
    if (verify) job->record.verifier = &job->verifier;
    job->record.workers = defaultCheckWorkers();
    job->files.record = &job->record;
    const auto line = [&](veldrax_status status, bool written) {
        if (!record) return std::string();
        const std::string failure = status == VELDRAX_VERIFY_FAILED ? readBackFailure(job->record)
                                                                     : std::string(veldrax_status_message(status));
        const std::string& target = job->files.targetName.empty() ? std::string(output) : job->files.targetName;
        return documentLine(input, output, target, status, failure, written, nullptr, job->record.pages, verify);
    };
    if (openDocumentInput(job->files, input) != VELDRAX_OK)
        return giveRecord(record, line(VELDRAX_OPEN_INPUT, false), VELDRAX_OPEN_INPUT);
    if (openDocumentOutput(job->files, output) != VELDRAX_OK) {
        closeDocumentFiles(job->files);
        return giveRecord(record, line(VELDRAX_OPEN_OUTPUT, false), VELDRAX_OPEN_OUTPUT);
    }
    attachRecord(job->ctx, job->record);
    const veldrax_status status = convertDocumentFiles(job->ctx, job->files);
    return giveRecord(record, line(status, job->files.committed), status);
}

}  // namespace

extern "C" {

veldrax_status veldrax_convert_file(const char* input_path, const char* output_path) {
    try {
        return convertFile(input_path, output_path, 0, nullptr);
    } catch (...) {
        return VELDRAX_NO_MEMORY;
    }
}

veldrax_status veldrax_convert_file_ex(const char* input_path, const char* output_path, unsigned flags,
                                       char** record) {
    try {
        return convertFile(input_path, output_path, flags, record);
    } catch (...) {
        return VELDRAX_NO_MEMORY;
    }
}

}  // extern "C"
