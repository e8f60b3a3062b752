// One document's files: the input opened for reading, the output for
// writing, the conversion between them, and closing both.
#pragma once

#include "app/driver.h"
#include "io/byte_stream.h"
#include "veldrax.h"

struct DocumentFiles {
    ByteStream in;
    ByteStream out;
};

// VELDRAX_OK, or VELDRAX_OPEN_INPUT for a name that cannot be opened for
// reading, a folder or a FIFO (which would block the open forever).
veldrax_status openDocumentInput(DocumentFiles& files, const char* path);
// VELDRAX_OK, or VELDRAX_OPEN_OUTPUT for a name that cannot receive a TIFF.
veldrax_status openDocumentOutput(DocumentFiles& files, const char* path);
// Converts the open document, closes both files and returns the outcome.
veldrax_status convertDocumentFiles(ConversionContext& ctx, DocumentFiles& files);
// Closes whatever is open, after a failed open.
void closeDocumentFiles(DocumentFiles& files);
