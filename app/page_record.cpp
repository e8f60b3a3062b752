// The conversion's listener: every coded row turned into the pixels the TIFF
// holds, hashed with SHA-256 (OpenSSL) for the manifest and fingerprinted
// for the verifier, which checks each page when it completes.
#include "app/page_record.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "app/verify.h"

struct DocumentRecord::HashState {
    EVP_MD_CTX* md = nullptr;
};

namespace {

constexpr std::array<uint8_t, 256> makeReversed() {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        int r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r |= 0x80 >> i;
        t[static_cast<size_t>(b)] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kReversed = makeReversed();

void freeHash(DocumentRecord::HashState* h) {
    if (h) EVP_MD_CTX_free(h->md);
    delete h;
}

void onBeginPage(void* user, const PageReport& page) {
    DocumentRecord& r = *static_cast<DocumentRecord*>(user);
    r.fingerprints.clear();
    r.row.assign(static_cast<size_t>(page.width / 8), 0);
    if (r.digests && r.status == VELDRAX_OK && EVP_DigestInit_ex(r.hash->md, EVP_sha256(), nullptr) != 1)
        r.status = VELDRAX_NO_MEMORY;
}

void onRow(void* user, const uint8_t* line, int32_t bytes, RowForm form) {
    DocumentRecord& r = *static_cast<DocumentRecord*>(user);
    rowPixels(line, bytes, form, r.row.data());
    if (r.digests) EVP_DigestUpdate(r.hash->md, r.row.data(), static_cast<size_t>(bytes));
    if (r.verifier) r.fingerprints.push_back(rowFingerprint(r.row.data(), static_cast<size_t>(bytes)));
}

veldrax_status onEndPage(void* user, const PageReport& page, ByteStream& out) {
    DocumentRecord& r = *static_cast<DocumentRecord*>(user);
    if (r.status != VELDRAX_OK) return r.status;
    PageSummary summary;
    summary.report = page;
    if (r.digests) {
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(r.hash->md, summary.pixelsSha256, &length) != 1) return VELDRAX_NO_MEMORY;
    }
    if (r.verifier) {
        const veldrax_status checked = verifyPage(*r.verifier, out, summary, r.fingerprints);
        if (checked != VELDRAX_OK) return checked;
    }
    r.pages.push_back(summary);
    return VELDRAX_OK;
}

veldrax_status onEndDocument(void* user, ByteStream& out) {
    DocumentRecord& r = *static_cast<DocumentRecord*>(user);
    if (r.status != VELDRAX_OK) return r.status;
    return r.verifier ? verifyDocument(*r.verifier, out, r.pages) : VELDRAX_OK;
}

}  // namespace

void rowPixels(const uint8_t* line, int32_t bytes, RowForm form, uint8_t* pixels) {
    const size_t n = static_cast<size_t>(bytes);
    if (form == RowForm::White) {
        std::memset(pixels, 0, n);
    } else if (form == RowForm::Pixels) {
        for (size_t i = 0; i < n; ++i) pixels[i] = kReversed[line[i]];
    } else {
        // Changes to pixels: a running parity, each byte's first pixel in its lowest bit.
        unsigned before = 0;
        for (size_t i = 0; i < n; ++i) {
            unsigned p = line[i];
            p ^= p << 1;
            p ^= p << 2;
            p ^= p << 4;
            p = (p ^ (before ? 0xFFu : 0u)) & 0xFFu;
            before = p >> 7;
            pixels[i] = kReversed[p];
        }
    }
}

uint64_t rowFingerprint(const uint8_t* pixels, size_t bytes) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, pixels + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, pixels + i, bytes - i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

void attachRecord(ConversionContext& ctx, DocumentRecord& record) {
    record.pages.clear();
    record.fingerprints.clear();
    record.status = VELDRAX_OK;
    if (record.digests && !record.hash) {
        record.hash = {new (std::nothrow) DocumentRecord::HashState, freeHash};
        if (!record.hash || !(record.hash->md = EVP_MD_CTX_new())) record.status = VELDRAX_NO_MEMORY;
    }
    if (record.verifier) resetVerifier(*record.verifier);
    // Rows are looked at only for a digest or a check.
    const bool rows = record.digests || record.verifier;
    ctx.observer = ConversionObserver{&record, onBeginPage, rows ? onRow : nullptr, onEndPage, onEndDocument};
}
