// SHA-256 with libcrypto's plain SHA-256 functions. Its EVP interface would
// bring OpenSSL's provider and module loader along, and with it glibc's
// dlopen and resolver into a statically linked program, for no gain: the
// digest is the same code either way.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "proof/digest.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <new>

// Computes SHA-256 over a buffer in one go, over a file read in blocks, and over a page's rows as
// they arrive. Hashing by name opens the file and hands its descriptor on, so both ways give the
// same digest and size. A page digest keeps its state between calls: begin must succeed before
// rows are added, and finish closes that page.
void DigestFree::operator()(SHA256state_st* state) const { delete state; }

std::string hexOf(const uint8_t* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string s(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xAF becomes "af".
        s[2 * i] = kHex[bytes[i] >> 4];
        s[2 * i + 1] = kHex[bytes[i] & 15];
    }
    return s;
}

void hashBytes(const uint8_t* data, size_t size, Sha256& digest) {
    // Not SHA256(): in OpenSSL 3 the one-shot call goes through EVP.
    SHA256_CTX state;
    SHA256_Init(&state);
    SHA256_Update(&state, data, size);
    SHA256_Final(digest.bytes, &state);
    digest.present = true;
}

bool hashDescriptor(int fd, Sha256& digest, int64_t& bytes) {
    digest.present = false;
    bytes = -1;
    // pread fails on a write-only descriptor, so the same file is opened again for reading through
    // /proc. The new descriptor is read-only, so the recursion stops after one level.
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int own = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (own < 0) return false;
        const bool ok = hashDescriptor(own, digest, bytes);
        ::close(own);
        return ok;
    }
    constexpr size_t kBlock = 1 << 16;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBlock]);
    if (!buffer) return false;
    SHA256_CTX state;
    SHA256_Init(&state);
    int64_t total = 0;
    for (;;) {
        // The running total is the offset, so a short read simply continues where it ended; only a
        // read of 0 ends the loop.
        const ssize_t n = ::pread(fd, buffer.get(), kBlock, static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        total += n;
        SHA256_Update(&state, buffer.get(), static_cast<size_t>(n));
    }
    SHA256_Final(digest.bytes, &state);
    // Set only once the end is reached: a failure midway leaves present false and bytes at -1.
    digest.present = true;
    bytes = total;
    return true;
}

bool hashFile(const char* path, Sha256& digest, int64_t& bytes) {
    digest.present = false;
    bytes = -1;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = hashDescriptor(fd, digest, bytes);
    ::close(fd);
    return ok;
}

bool beginPixelDigest(PixelDigest& digest) {
    // The state is allocated once and reused; SHA256_Init restarts it for each page.
    if (!digest.state) digest.state.reset(new (std::nothrow) SHA256_CTX);
    if (!digest.state) return false;
    SHA256_Init(digest.state.get());
    return true;
}

void addPixelRows(PixelDigest& digest, const uint8_t* rows, size_t bytes) {
    SHA256_Update(digest.state.get(), rows, bytes);
}

void finishPixelDigest(PixelDigest& digest, uint8_t result[32]) { SHA256_Final(result, digest.state.get()); }
