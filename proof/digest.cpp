// SHA-256 through OpenSSL's EVP interface.
#include "proof/digest.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

void DigestFree::operator()(evp_md_ctx_st* md) const { EVP_MD_CTX_free(md); }

void useCrypto() {
    // No configuration file and no error strings: neither is needed for
    // SHA-256, and loading them costs the process 2 MiB and a millisecond.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
}

std::string hexOf(const uint8_t* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string s(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        s[2 * i] = kHex[bytes[i] >> 4];
        s[2 * i + 1] = kHex[bytes[i] & 15];
    }
    return s;
}

bool hashBytes(const uint8_t* data, size_t size, Sha256& digest) {
    useCrypto();
    unsigned int length = 0;
    digest.present = EVP_Digest(data, size, digest.bytes, &length, EVP_sha256(), nullptr) == 1;
    return digest.present;
}

bool hashDescriptor(int fd, Sha256& digest, int64_t& bytes) {
    digest.present = false;
    bytes = -1;
    // A file open for writing only is read through a descriptor of its own.
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int own = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (own < 0) return false;
        const bool ok = hashDescriptor(own, digest, bytes);
        ::close(own);
        return ok;
    }
    useCrypto();
    std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
    constexpr size_t kBlock = 1 << 16;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBlock]);
    ok = ok && buffer;
    int64_t total = 0;
    while (ok) {
        const ssize_t n = ::pread(fd, buffer.get(), kBlock, static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        total += n;
        ok = EVP_DigestUpdate(md.get(), buffer.get(), static_cast<size_t>(n)) == 1;
    }
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(md.get(), digest.bytes, &length) != 1) return false;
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
    useCrypto();
    if (!digest.md) digest.md.reset(EVP_MD_CTX_new());
    digest.ok = digest.md && EVP_DigestInit_ex(digest.md.get(), EVP_sha256(), nullptr) == 1;
    return digest.ok;
}

void addPixelRows(PixelDigest& digest, const uint8_t* rows, size_t bytes) {
    if (digest.ok && bytes > 0) digest.ok = EVP_DigestUpdate(digest.md.get(), rows, bytes) == 1;
}

bool finishPixelDigest(PixelDigest& digest, uint8_t result[32]) {
    unsigned int length = 0;
    const bool ok = digest.ok && EVP_DigestFinal_ex(digest.md.get(), result, &length) == 1 && length == 32;
    digest.ok = false;
    return ok;
}
