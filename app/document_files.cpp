// Opening, converting and closing the files of one document.
#include "app/document_files.h"

#include <filesystem>
#include <system_error>

namespace {

bool isDirectory(const char* name) {
    std::error_code ec;
    return std::filesystem::is_directory(name, ec);
}

bool isFifo(const char* name) {
    std::error_code ec;
    return std::filesystem::is_fifo(name, ec);
}

}  // namespace

veldrax_status openDocumentInput(DocumentFiles& files, const char* path) {
    // fopen accepts a directory on Linux, and waits forever on a FIFO.
    if (isDirectory(path) || isFifo(path) || !openFileReader(files.in, path)) return VELDRAX_OPEN_INPUT;
    return VELDRAX_OK;
}

veldrax_status openDocumentOutput(DocumentFiles& files, const char* path) {
    // A FIFO can hold no TIFF, whose directories are patched by seeking back.
    if (isFifo(path) || !openFileWriter(files.out, path)) return VELDRAX_OPEN_OUTPUT;
    return VELDRAX_OK;
}

veldrax_status convertDocumentFiles(ConversionContext& ctx, DocumentFiles& files) {
    int converted = convertDocument(ctx, files.in, files.out);
    closeStream(files.in);
    if (!closeStream(files.out) && converted) {
        ctx.status = VELDRAX_WRITE_ERROR;
        converted = 0;
    }
    return converted ? VELDRAX_OK : ctx.status;
}

void closeDocumentFiles(DocumentFiles& files) {
    closeStream(files.in);
    closeStream(files.out);
}
