// The digests of proof: SHA-256 (OpenSSL's libcrypto) of files, of bytes,
// and of a page's pixels, the one pixel digest that the manifest records,
// verification computes and the audit checks again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/driver.h"

struct Sha256 {
    uint8_t bytes[32]{};
    bool present = false;
};

// A complete page as proof records it: what was written, and the digest of
// its pixels.
struct PageSummary {
    PageReport report;
    uint8_t pixelsSha256[32]{};
};

// SHA-256 and size of all that a descriptor reads from offset 0 (pread:
// the descriptor's position is left alone; one open for writing only is
// read through a descriptor of its own). false on a read error.
bool hashDescriptor(int fd, Sha256& digest, int64_t& bytes);
// The same for a file by name; false when it cannot be opened or read.
bool hashFile(const char* path, Sha256& digest, int64_t& bytes);
void hashBytes(const uint8_t* data, size_t size, Sha256& digest);
std::string hexOf(const uint8_t* bytes, size_t size);

struct SHA256state_st;
struct DigestFree {
    void operator()(SHA256state_st* state) const;
};

// A page's pixel digest: SHA-256 over its rows one after another, each as
// TIFF holds a WhiteIsZero row (the first pixel in the top bit, 1 = black,
// the bits past the width 0).
struct PixelDigest {
    std::unique_ptr<SHA256state_st, DigestFree> state;
};
// false without memory for its state.
[[nodiscard]] bool beginPixelDigest(PixelDigest& digest);
void addPixelRows(PixelDigest& digest, const uint8_t* rows, size_t bytes);
void finishPixelDigest(PixelDigest& digest, uint8_t result[32]);
