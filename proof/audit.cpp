// Reads a manifest line by line (nlohmann/json), opens each converted
// document's output with libtiff and recomputes every page's pixel digest.
#include "proof/audit.h"

#include <openssl/evp.h>
#include <tiffio.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proof/digest.h"
#include "proof/manifest.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A name as the manifest holds it, back to its bytes.
std::string nameOf(const Json& line, const char* key) {
    const std::string b64key = std::string(key) + "_b64";
    if (line.contains(b64key) && line[b64key].is_string()) {
        const std::string b64 = line[b64key].get<std::string>();
        std::string bytes(b64.size() / 4 * 3 + 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        if (n < 0) return std::string();
        size_t pad = 0;
        if (!b64.empty() && b64.back() == '=') pad = b64.size() >= 2 && b64[b64.size() - 2] == '=' ? 2 : 1;
        bytes.resize(static_cast<size_t>(n) - pad);
        return bytes;
    }
    return line.contains(key) && line[key].is_string() ? line[key].get<std::string>() : std::string();
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// SHA-256 of the current page's rows, 1 = black, bits past the width 0.
bool pixelDigest(TIFF* tif, std::string& hex) {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (bits != 1 || samples != 1 || width == 0) return false;
    const size_t rowBytes = (width + 7) / 8;
    const tmsize_t scanline = TIFFScanlineSize(tif);
    if (scanline < static_cast<tmsize_t>(rowBytes)) return false;
    std::vector<uint8_t> row(static_cast<size_t>(scanline));
    const uint8_t lastMask = static_cast<uint8_t>(0xFF00u >> (width % 8 == 0 ? 8 : width % 8));
    const bool invert = photometric == PHOTOMETRIC_MINISBLACK;
    PixelDigest md;
    if (!beginPixelDigest(md)) return false;
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return false;
        if (invert)
            for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
        row[rowBytes - 1] &= lastMask;
        addPixelRows(md, row.data(), rowBytes);
    }
    uint8_t digest[32];
    finishPixelDigest(md, digest);
    hex = hexOf(digest, 32);
    return true;
}

struct Totals {
    long documents = 0, pages = 0, intact = 0, changed = 0, missing = 0, inputsChanged = 0;
};

void auditDocument(const Json& line, const fs::path& base, bool checkInputs, Totals& t) {
    const std::string shown = line.value("output", std::string("?"));
    std::string name = nameOf(line, "output_written");
    if (name.empty()) name = nameOf(line, "output");
    const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : base / name;
    const Json pages = line.contains("pages") && line["pages"].is_array() ? line["pages"] : Json::array();
    ++t.documents;
    t.pages += static_cast<long>(pages.size());
    if (checkInputs) {
        std::string input = nameOf(line, "input_path");
        if (input.empty()) input = nameOf(line, "input");
        const fs::path in = fs::path(input).is_absolute() ? fs::path(input) : base / input;
        Sha256 digest;
        int64_t bytes = 0;
        if (!hashFile(in.c_str(), digest, bytes)) {
            std::printf("%s: input missing\n", line.value("input", std::string("?")).c_str());
            ++t.inputsChanged;
        } else if (hexOf(digest.bytes, 32) != line.value("input_sha256", std::string())) {
            std::printf("%s: input changed\n", line.value("input", std::string("?")).c_str());
            ++t.inputsChanged;
        }
    }
    std::error_code ec;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    std::unique_ptr<TIFF, TiffCloser> tif(fs::exists(path, ec) ? TIFFOpenExt(path.c_str(), "rm", options) : nullptr);
    TIFFOpenOptionsFree(options);
    if (!tif) {
        std::printf("%s: %s\n", shown.c_str(), fs::exists(path, ec) ? "unreadable" : "missing");
        t.missing += static_cast<long>(pages.size());
        return;
    }
    long bad = 0;
    size_t k = 0;
    for (; k < pages.size(); ++k) {
        if (k > 0 && !TIFFReadDirectory(tif.get())) break;
        std::string now;
        const std::string was = pages[k].value("pixels_sha256", std::string());
        if (!pixelDigest(tif.get(), now)) {
            std::printf("%s: page %zu unreadable\n", shown.c_str(), k + 1);
            ++t.changed;
            ++bad;
        } else if (now != was) {
            std::printf("%s: page %zu pixels differ: %s, recorded %s\n", shown.c_str(), k + 1, now.c_str(), was.c_str());
            ++t.changed;
            ++bad;
        } else {
            ++t.intact;
        }
    }
    if (k < pages.size()) {
        std::printf("%s: pages %zu to %zu missing\n", shown.c_str(), k + 1, pages.size());
        t.missing += static_cast<long>(pages.size() - k);
        ++bad;
    }
    if (bad == 0 && line.contains("output_sha256")) {
        Sha256 digest;
        int64_t bytes = 0;
        if (hashFile(path.c_str(), digest, bytes) && hexOf(digest.bytes, 32) != line["output_sha256"].get<std::string>())
            std::printf("%s: rewritten, pixels intact\n", shown.c_str());
    }
}

}  // namespace

int runAudit(const char* manifestPath, bool checkInputs) {
    std::ifstream in(manifestPath, std::ios::binary);
    if (!in) {
        const int error = errno;
        std::fprintf(stderr, "File %s could not be opened for input!\n", manifestPath);
        if (error > 0) std::fprintf(stderr, "Reason: %s.\n", std::strerror(error));
        return 1;
    }
    const fs::path base = fs::path(manifestPath).parent_path();
    Totals t;
    std::string text;
    long number = 0;
    bool unreadable = false;
    try {
        while (std::getline(in, text)) {
            ++number;
            if (text.empty()) continue;
            const Json line = Json::parse(text, nullptr, false);
            if (line.is_discarded() || !line.is_object()) {
                std::printf("%s: line %ld is not a manifest line\n", manifestPath, number);
                unreadable = true;
                continue;
            }
            if (line.value("result", std::string()) != "done") continue;
            if (!line.contains("output_written") && line.value("output", std::string()) == "-") {
                std::printf("-: written to standard output, not checked\n");
                continue;
            }
            auditDocument(line, base, checkInputs, t);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Audit of %s failed: %s\n", manifestPath, e.what());
        return 1;
    }
    std::printf("%ld documents, %ld pages: %ld intact, %ld changed, %ld missing\n", t.documents, t.pages, t.intact,
                t.changed, t.missing);
    const bool allIntact = !unreadable && t.changed == 0 && t.missing == 0 && t.inputsChanged == 0;
    return allIntact ? 0 : 4;
}
