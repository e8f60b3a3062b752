// Manifest lines with nlohmann/json; names that are not UTF-8 also in base64.
#include "proof/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "veldrax.h"

namespace {

using Json = nlohmann::ordered_json;

// Room for one page's text in the line: its numbers at their widest, the
// digest, and the keys.
constexpr size_t kPageTextBytes = 256;

// One page of the line's "pages" array (the i-th: a comma before all but
// the first) into `text`; returns its length.
size_t pageText(const PageSummary& p, size_t i, char* text) {
    int n = std::snprintf(text, kPageTextBytes, "%s{\"width\":%d,\"height\":%d,\"xres\":%d,\"yres\":%d,\"pixels_sha256\":\"",
                          i ? "," : "", p.report.width, p.report.height, p.report.xResolution, p.report.yResolution);
    const std::string hex = hexOf(p.pixelsSha256, 32);
    std::memcpy(text + n, hex.data(), hex.size());
    n += static_cast<int>(hex.size());
    text[n++] = '"';
    if (p.report.rowsDecoded < p.report.height)
        n += std::snprintf(text + n, kPageTextBytes - static_cast<size_t>(n), ",\"rows_decoded\":%d", p.report.rowsDecoded);
    text[n++] = '}';
    return static_cast<size_t>(n);
}

// A name as JSON: itself when it is UTF-8, else a readable form and its bytes.
void putName(Json& object, const char* key, const std::string& name) {
    if (utf8Valid(name)) {
        object[key] = name;
        return;
    }
    std::string shown;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x80) shown += c;
        else shown += "\xEF\xBF\xBD";  // U+FFFD
    }
    object[key] = shown;
    std::string b64(4 * ((name.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
    object[std::string(key) + "_b64"] = b64;
}

// A name that finds the file from any folder, so that a manifest can be
// audited from anywhere; the folders of the name are not resolved.
std::string absoluteName(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(name, ec);
    return ec ? name : path.lexically_normal().string();
}

}  // namespace

bool utf8Valid(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        size_t len;
        unsigned min;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; }
        else return false;
        if (i + len > n) return false;
        unsigned cp = c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string manifestLine(const ManifestEntry& e) {
    try {
        Json j;
        putName(j, "input", e.input);
        if (!e.inputPath.empty()) putName(j, "input_path", e.inputPath);
        putName(j, "output", e.output);
        if (!e.outputWritten.empty()) putName(j, "output_written", e.outputWritten);
        j["result"] = e.done ? "done" : "failed";
        j["message"] = e.message;
        if (e.inputBytes >= 0) j["input_bytes"] = e.inputBytes;
        if (e.inputSha256.present) j["input_sha256"] = hexOf(e.inputSha256.bytes, 32);
        if (e.outputBytes >= 0) j["output_bytes"] = e.outputBytes;
        if (e.outputSha256.present) j["output_sha256"] = hexOf(e.outputSha256.bytes, 32);
        if (e.verified >= 0) j["verified"] = e.verified == 1;
        j["veldrax"] = veldrax_version();
        // The pages are written as text straight into the line, which is
        // sized once, exactly: a JSON tree of thousands of pages would take
        // several times the line's own size.
        std::string line = j.dump();
        const size_t count = e.pages ? e.pages->size() : 0;
        char text[kPageTextBytes];
        size_t size = line.size() + 11;
        for (size_t i = 0; i < count; ++i) size += pageText((*e.pages)[i], i, text);
        line.reserve(size);
        line.pop_back();  // the closing brace
        line += ",\"pages\":[";
        for (size_t i = 0; i < count; ++i) line.append(text, pageText((*e.pages)[i], i, text));
        line += "]}";
        return line;
    } catch (...) {
        return std::string();
    }
}

int openManifest(const char* path) { return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }

bool appendManifestLine(int fd, const std::string& line) {
    // One write of the line and its newline: O_APPEND places it whole at
    // the end of a local file. A short write leaves a cut line, which is
    // reported as a failure.
    char newline = '\n';
    struct iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
    for (;;) {
        const ssize_t n = ::writev(fd, parts, 2);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(line.size() + 1);
    }
}

std::string documentLine(const std::string& input, const std::string& output, const std::string& outputWritten,
                         veldrax_status status, bool written, const DocumentRecord* record, bool verify) {
    ManifestEntry e;
    e.input = input;
    // "-" names no file (standard output, or a document in memory).
    if (input != "-") e.inputPath = absoluteName(input);
    e.output = output;
    // Standard output leaves no file to find again.
    if (outputWritten != "-") e.outputWritten = absoluteName(outputWritten);
    e.done = status == VELDRAX_OK;
    e.message = status == VELDRAX_VERIFY_FAILED && record ? readBackFailure(*record)
                                                           : std::string(veldrax_status_message(status));
    while (!e.message.empty() && e.message.back() == '\n') e.message.pop_back();
    if (record && record->inputSha256.present) {
        e.inputSha256 = record->inputSha256;
        e.inputBytes = record->inputBytes;
    } else if (!record) {
        hashFile(input.c_str(), e.inputSha256, e.inputBytes);
    }
    if (written && record && record->outputSha256.present) {
        e.outputSha256 = record->outputSha256;
        e.outputBytes = record->outputBytes;
    }
    if (verify) e.verified = e.done ? 1 : 0;
    if (record) e.pages = &record->pages;
    return manifestLine(e);
}
