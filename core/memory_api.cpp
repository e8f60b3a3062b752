// The C interface's portable half: status messages, the version, and the
// conversion of a document in memory. Every call keeps its state in structs
// of its own (the buffers on the heap), so threads may convert at once; no
// exception leaves it.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/driver.h"
#include "core/memory_api.h"
#include "veldrax.h"

#ifndef VELDRAX_VERSION_STRING
#define VELDRAX_VERSION_STRING "0.0.0"
#endif

extern "C" {

const char* veldrax_status_message(veldrax_status status) {
    switch (status) {
        case VELDRAX_OK: return "";
        case VELDRAX_NOT_PCX: return "Input file is not in PCX or DCX format.\n";
        case VELDRAX_IN_COLOR: return "Input file is in color.\n";
        case VELDRAX_EMPTY_PAGE: return "Input file has an empty page.\n";
        case VELDRAX_PREMATURE_END: return "Premature end of file.\n";
        case VELDRAX_DECODING_ERROR: return "Decoding error at end of file.\n";
        case VELDRAX_NO_MEMORY: return "Insufficient memory to do conversion.\n";
        case VELDRAX_WRITE_ERROR: return "Error writing output file.\n";
        case VELDRAX_TOO_LARGE: return "Output file exceeds the TIFF size limit.\n";
        case VELDRAX_NO_PAGE: return "Input file has no pages.\n";
        case VELDRAX_OPEN_INPUT: return "The input file could not be opened for reading.\n";
        case VELDRAX_OPEN_OUTPUT: return "The output file could not be opened for writing.\n";
        case VELDRAX_VERIFY_FAILED: return "Verification failed.\n";
        case VELDRAX_READ_ERROR: return "Error reading input file.\n";
    }
    return "Unknown status.\n";
}

const char* veldrax_version(void) { return VELDRAX_VERSION_STRING; }

}  // extern "C"

veldrax_status convertMemoryWithin(const void* input, size_t input_size, void** tiff, size_t* tiff_size,
                                   size_t memoryLimit) {
    if (tiff) *tiff = nullptr;
    if (tiff_size) *tiff_size = 0;
    if (!tiff || !tiff_size) return VELDRAX_OPEN_OUTPUT;
    if (!input && input_size > 0) return VELDRAX_OPEN_INPUT;
    try {
        static const uint8_t kNothing = 0;
        ByteStream in;
        openMemoryReader(in, input ? static_cast<const uint8_t*>(input) : &kNothing, input ? input_size : 0);
        // The TIFF is written straight into the block handed to the caller.
        MemoryOutput bytes;
        bytes.limit = memoryLimit;
        ByteStream out;
        openMemoryWriter(out, bytes);
        auto ctx = std::make_unique<ConversionContext>();
        veldrax_status status = convertDocument(*ctx, in, out);
        // Bytes that could not all be kept are not the salvaged pages.
        const bool closed = closeStream(out) != 0;
        if (!closed && status == VELDRAX_OK) status = VELDRAX_WRITE_ERROR;
        if (!closed || !keepsOutput(status, ctx->driver.pagesCompleted, false)) bytes.clear();
        if (bytes.size > 0) {
            *tiff_size = bytes.size;
            void* block = bytes.release();
            // Its room beyond the bytes goes back (shrinking moves nothing).
            if (void* fitted = std::realloc(block, *tiff_size)) block = fitted;
            *tiff = block;
        }
        return status;
    } catch (...) {
        return VELDRAX_NO_MEMORY;
    }
}

extern "C" {

veldrax_status veldrax_convert_memory(const void* input, size_t input_size, void** tiff, size_t* tiff_size) {
    return convertMemoryWithin(input, input_size, tiff, tiff_size, SIZE_MAX);
}

void veldrax_free(void* tiff) { std::free(tiff); }

}  // extern "C"
