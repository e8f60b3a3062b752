// veldrax_convert_memory_ex: a document in memory converted into a block
// handed to the caller, through the same road as a file (the record, the
// one keep rule), so that a program holding documents in memory gets
// verification and the manifest line too. No exception leaves it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/driver.h"
#include "output/document_files.h"
#include "proof/digest.h"
#include "proof/manifest.h"
#include "proof/page_record.h"
#include "veldrax.h"

namespace {

veldrax_status convertMemory(const void* input, size_t inputSize, unsigned flags, void** output, size_t* outputSize,
                             char** line) {
    if (line) *line = nullptr;
    if (output) *output = nullptr;
    if (outputSize) *outputSize = 0;
    if (!output || !outputSize) return VELDRAX_OPEN_OUTPUT;
    if (!input && inputSize > 0) return VELDRAX_OPEN_INPUT;
    static const uint8_t kNothing = 0;
    const uint8_t* bytes = input ? static_cast<const uint8_t*>(input) : &kNothing;
    const bool verify = (flags & VELDRAX_VERIFY) != 0;
    DocumentFiles files;
    openMemoryReader(files.in, bytes, input ? inputSize : 0);
    // The output is written straight into the block handed to the caller.
    MemoryOutput block;
    openMemoryWriter(files.out, block);
    auto ctx = std::make_unique<ConversionContext>();
    // Without a name, the PDF's title is empty.
    if (flags & VELDRAX_PDF) usePdf(*ctx, files, "");
    std::unique_ptr<DocumentRecord> record;
    veldrax_status status = VELDRAX_OK;
    if (verify || line) {
        record = std::make_unique<DocumentRecord>();
        record->digests = line != nullptr;
        record->verify = verify;
        record->workers = defaultCheckWorkers();
        if (line) {
            hashBytes(bytes, input ? inputSize : 0, record->inputSha256);
            record->inputBytes = static_cast<int64_t>(input ? inputSize : 0);
        }
        status = beginRecord(*record, *ctx, std::string());
    }
    if (status == VELDRAX_OK) status = convertDocumentFiles(*ctx, files);
    if (files.committed && block.size > 0) {
        *outputSize = block.size;
        void* kept = block.release();
        // Its room beyond the bytes goes back (shrinking moves nothing).
        if (void* fitted = std::realloc(kept, *outputSize)) kept = fitted;
        *output = kept;
    }
    if (line) {
        const std::string text = documentLine("-", "-", "-", status, files.committed, record.get(), verify);
        if (!text.empty()) {
            if (char* copy = static_cast<char*>(std::malloc(text.size() + 1))) {
                std::memcpy(copy, text.c_str(), text.size() + 1);
                *line = copy;
            }
        }
    }
    return status;
}

}  // namespace

extern "C" {

veldrax_status veldrax_convert_memory_ex(const void* input, size_t input_size, unsigned flags, void** output,
                                         size_t* output_size, char** record) {
    try {
        return convertMemory(input, input_size, flags, output, output_size, record);
    } catch (...) {
        if (output && *output) {
            std::free(*output);
            *output = nullptr;
        }
        if (output_size) *output_size = 0;
        return VELDRAX_NO_MEMORY;
    }
}

}  // extern "C"
