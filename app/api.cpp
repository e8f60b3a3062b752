// The C interface: one document per call, its whole state on the stack.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/document_files.h"
#include "app/driver.h"
#include "veldrax.h"

#ifndef VELDRAX_VERSION_STRING
// Used only when the build has not already defined the macro, so a version set there wins.
#define VELDRAX_VERSION_STRING "0.0.0"
#endif

extern "C" {

// Returns string literals, which the caller must not free. Each message but the empty one for
// success ends in a newline, so it can be printed as it stands.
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
    // Reached only by a value that matches no case, which a C caller can pass as a plain integer.
    return "Unknown status.\n";
}

const char* veldrax_version(void) { return VELDRAX_VERSION_STRING; }

veldrax_status veldrax_convert_file(const char* input_path, const char* output_path) {
    if (!input_path) return VELDRAX_OPEN_INPUT;
    if (!output_path) return VELDRAX_OPEN_OUTPUT;
    DocumentFiles files;
    if (openDocumentInput(files, input_path) != VELDRAX_OK) return VELDRAX_OPEN_INPUT;
    if (openDocumentOutput(files, output_path) != VELDRAX_OK) {
        // The input is already open at this point and would leak on a bare return.
        closeDocumentFiles(files);
        return VELDRAX_OPEN_OUTPUT;
    }
    ConversionContext ctx;
    // Both files are closed inside this call, on success and on failure alike.
    return convertDocumentFiles(ctx, files);
}

// A failure can still hand over a TIFF: if the third page fails after two were completed, the
// status is the error while *tiff holds the bytes written. The caller must therefore free *tiff
// whatever the status.
veldrax_status veldrax_convert_memory(const void* input, size_t input_size, void** tiff, size_t* tiff_size) {
    // Cleared before any check, so an early return leaves NULL and 0 rather than stale values.
    if (tiff) *tiff = nullptr;
    if (tiff_size) *tiff_size = 0;
    if (!tiff || !tiff_size) return VELDRAX_OPEN_OUTPUT;
    if (!input && input_size > 0) return VELDRAX_OPEN_INPUT;
    static const uint8_t kNothing = 0;
    ByteStream in;
    // A NULL input of size 0 is read as an empty document through a valid address.
    openMemoryReader(in, input ? static_cast<const uint8_t*>(input) : &kNothing, input ? input_size : 0);
    std::vector<uint8_t> bytes;
    ByteStream out;
    openMemoryWriter(out, bytes);
    ConversionContext ctx;
    int converted = convertDocument(ctx, in, out);
    if (!closeStream(out)) {
        // Bytes that could not all be kept are not the salvaged pages: none.
        bytes.clear();
        // An earlier conversion error keeps its own status; only a success becomes a write error.
        if (converted) ctx.status = VELDRAX_WRITE_ERROR;
        converted = 0;
    }
    // A document that failed before completing a page wrote no valid TIFF.
    if (!converted && ctx.driver.pagesCompleted == 0) bytes.clear();
    if (!bytes.empty()) {
        // The vector dies on return, so the caller gets a malloc'ed copy that veldrax_free can
        // release.
        void* buffer = std::malloc(bytes.size());
        if (!buffer) return VELDRAX_NO_MEMORY;
        std::memcpy(buffer, bytes.data(), bytes.size());
        *tiff = buffer;
        *tiff_size = bytes.size();
    }
    return converted ? VELDRAX_OK : ctx.status;
}

// NULL is accepted, as std::free ignores it.
void veldrax_free(void* tiff) { std::free(tiff); }

}  // extern "C"
