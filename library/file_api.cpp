// The C interface's file half: a document converted from one file into
// another through the output files' rules (unnamed file, link or rename,
// old outputs kept), optionally verified and recorded as a manifest line.
// No exception leaves it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/driver.h"
#include "output/document_files.h"
#include "proof/manifest.h"
#include "proof/page_record.h"
#include "veldrax.h"

namespace {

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

veldrax_status convertFile(const char* input, const char* output, unsigned flags, char** line) {
    if (line) *line = nullptr;
    if (!input) return VELDRAX_OPEN_INPUT;
    if (!output) return VELDRAX_OPEN_OUTPUT;
    const bool verify = (flags & VELDRAX_VERIFY) != 0;
    DocumentFiles files;
    std::unique_ptr<DocumentRecord> record;
    if (verify || line) {
        record = std::make_unique<DocumentRecord>();
        record->digests = line != nullptr;
        record->verify = verify;
        record->workers = defaultCheckWorkers();
    }
    const auto finish = [&](veldrax_status status, bool written, const DocumentRecord* r) {
        if (!line) return status;
        const std::string& target = files.targetName.empty() ? std::string(output) : files.targetName;
        return giveRecord(line, documentLine(input, output, target, status, written, r, verify), status);
    };
    if (openDocumentInput(files, input) != VELDRAX_OK) return finish(VELDRAX_OPEN_INPUT, false, nullptr);
    if (openDocumentOutput(files, output) != VELDRAX_OK) {
        closeDocumentFiles(files);
        return finish(VELDRAX_OPEN_OUTPUT, false, nullptr);
    }
    auto ctx = std::make_unique<ConversionContext>();
    if (flags & VELDRAX_PDF) usePdf(*ctx, files, input);
    veldrax_status status = record ? beginRecord(*record, *ctx, input) : VELDRAX_OK;
    if (status == VELDRAX_OK) status = convertDocumentFiles(*ctx, files);
    else closeDocumentFiles(files);
    return finish(status, files.committed, record.get());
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
