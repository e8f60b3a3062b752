// The manifest: one JSON line per document worked through, what it was, what
// became of it and the SHA-256 of its input, its output and each page's
// pixels, so that a migration can be proven again later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proof/digest.h"
#include "proof/page_record.h"
#include "veldrax.h"

struct ManifestEntry {
    std::string input;          // as given
    std::string inputPath;      // absolute
    std::string output;         // as given or built
    std::string outputWritten;  // the file written, links followed, absolute; empty for standard output
    bool done = false;
    std::string message;        // why it failed, without the newline; "" when done
    int64_t inputBytes = -1;    // -1: unreadable
    Sha256 inputSha256;
    int64_t outputBytes = -1;   // -1: nothing under the output name
    Sha256 outputSha256;
    int verified = -1;          // -1: not asked for; 0 or 1
    const std::vector<PageSummary>* pages = nullptr;
};

// The entry as one JSON object without a newline. A name that is not valid
// UTF-8 is written with U+FFFD for the bytes that are not, and its exact
// bytes in base64 under the same key with "_b64" appended. Empty when the
// line cannot be made (no memory).
std::string manifestLine(const ManifestEntry& entry);

// Opens FILE for appending (created if missing); -1 and errno on failure.
int openManifest(const char* path);
// Appends line and newline with one write(), so that processes sharing the
// file never interleave their lines. false on failure.
bool appendManifestLine(int fd, const std::string& line);

bool utf8Valid(const std::string& s);

// The line of a document worked through, the one place a line is made:
// `written` tells whether the output name now holds what it wrote; the
// record (null for a document that was never converted) gives the digests
// of the input, the output and the pages, and verification's message for a
// document it refused. verify: whether verification was asked for. Without
// a record the input is hashed here.
std::string documentLine(const std::string& input, const std::string& output, const std::string& outputWritten,
                         veldrax_status status, bool written, const DocumentRecord* record, bool verify);
