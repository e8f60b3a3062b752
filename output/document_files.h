// One document's files: the input opened for reading, the output written
// through a temporary file beside it that takes the output's name only when
// the document is kept, and closing both.
#pragma once

#include <string>

#include "core/driver.h"
#include "io/byte_stream.h"
#include "veldrax.h"

struct DocumentFiles {
    ByteStream in;
    ByteStream out;
    std::string targetName;     // the file the output name stands for, links followed
    std::string temporaryName;  // of a named temporary file; empty when there is none
    bool anonymous = false;     // written to an unnamed file in the output's folder
    bool outputExisted = false;
    bool sync = false;       // flush the output to the disk before its rename, and its folder after
    bool committed = false;  // the output name now holds what this document wrote
    int error = 0;           // errno of the open that failed
    std::string pdfTitle;    // a PDF's title, the input's file name (usePdf)
};

// Whether an output of this name is a PDF: its extension is .pdf in any
// letter case.
bool isPdfName(const char* name);
// Makes the conversion write a PDF/A-1b whose title is the input's file
// name and whose dates are SOURCE_DATE_EPOCH's when that is set to a number
// of seconds (so that a conversion can be repeated byte for byte), else the
// time of conversion.
void usePdf(ConversionContext& ctx, DocumentFiles& files, const char* inputPath);

// A FIFO blocks an open until a peer arrives and can hold no TIFF, whose
// directories are patched by seeking back: refused as input and as output.
bool isFifo(const char* name);
bool isDirectory(const char* name);

// Whether a new file could be created under `name`, found out by creating
// and removing a temporary file beside it: nothing ever appears under the
// name itself, which a kill between the two steps would otherwise leave
// there, empty.
// Returns 0, or the errno of the create that failed.
int canCreateBeside(const char* name);

// VELDRAX_OK, or VELDRAX_OPEN_INPUT for a name that cannot be opened for
// reading, a folder or a FIFO (which would block the open forever).
veldrax_status openDocumentInput(DocumentFiles& files, const char* path);
// VELDRAX_OK, or VELDRAX_OPEN_OUTPUT for a name that cannot receive a TIFF.
// A regular file or a new name is written to an unnamed file in the same
// folder (a named temporary file where the file system has none); anything
// else, or where no file can be made there, in place.
veldrax_status openDocumentOutput(DocumentFiles& files, const char* path);
// The road of one open document: the conversion (reporting to
// ctx.listener, when set), the input closed and the output flushed, the
// listener's last word, and then the one keep rule (keepsOutput): the
// output name takes the new file (with sync, it and its folder reach the
// disk first) or keeps what it held. The output is closed either way (an
// output in memory, standard output's, keeps its bytes for the caller to
// write when files.committed says they are kept). Returns the document's status; files.committed tells
// whether the name (or the memory) now holds what it wrote. A step of the
// commit that fails is a write error, after which the name holds what it
// held before. An output written in place holds what was written whatever
// happens.
[[nodiscard]] veldrax_status convertDocumentFiles(ConversionContext& ctx, DocumentFiles& files);
// Closes whatever is open and removes the temporary file, after a failed open.
void closeDocumentFiles(DocumentFiles& files);
