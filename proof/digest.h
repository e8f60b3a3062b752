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

// Sets OpenSSL up for what the digests need, once (any thread may call it).
void useCrypto();

// SHA-256 and size of all that a descriptor reads from offset 0 (pread:
// the descriptor's position is left alone). false on a read error.
bool hashDescriptor(int fd, Sha256& digest, int64_t& bytes);
// The same for a file by name; false when it cannot be opened or read.
bool hashFile(const char* path, Sha256& digest, int64_t& bytes);
bool hashBytes(const uint8_t* data, size_t size, Sha256& digest);
std::string hexOf(const uint8_t* bytes, size_t size);

struct evp_md_ctx_st;
struct DigestFree {
    void operator()(evp_md_ctx_st* md) const;
};

// A page's pixel digest: SHA-256 over its rows one after another, each as
// TIFF holds a WhiteIsZero row (the first pixel in the top bit, 1 = black,
// the bits past the width 0).
struct PixelDigest {
    std::unique_ptr<evp_md_ctx_st, DigestFree> md;
    bool ok = false;
};
bool beginPixelDigest(PixelDigest& digest);
void addPixelRows(PixelDigest& digest, const uint8_t* rows, size_t bytes);
// false when any step failed.
bool finishPixelDigest(PixelDigest& digest, uint8_t result[32]);
