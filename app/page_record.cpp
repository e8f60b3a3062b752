// The conversion's listener. While a page converts, each coded row leaves a
// fingerprint (when verifying); when the page is complete it is flushed and
// handed to a worker thread, which reads it back with libtiff while the next
// page converts. At most one page more than there are workers is in flight,
// so memory stays flat whatever the page count. Outputs in memory, and
// tests that plant faults, are read back on the converting thread.
#include "app/page_record.h"

#include <condition_variable>
#include <string>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "app/manifest.h"
#include "app/verify.h"
#include "pcx/pcx.h"

struct PageChecks {
    OutputSource source;
    TiffVerifier own;             // the failures of pages read for their digest alone
    TiffVerifier* verifier = nullptr;
    std::vector<std::unique_ptr<PageCheck>> jobs;  // every complete page of the document
    std::mutex mutex;
    std::condition_variable work;  // a page waits, or the workers are to stop
    std::condition_variable done;  // a page was read back
    std::deque<PageCheck*> queue;
    size_t inFlight = 0;           // queued or being read
    bool stopping = false;
    bool collected = false;        // the results are in the record
    std::vector<std::thread> threads;

    ~PageChecks() { stop(); }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
        stopping = false;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            PageCheck* job = queue.front();
            queue.pop_front();
            lock.unlock();
            checkPage(source, *job);
            job->fingerprints = std::vector<uint64_t>();
            lock.lock();
            --inFlight;
            done.notify_all();
        }
    }

    // Waits until every page handed over has been read back.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return inFlight == 0; });
    }
};

// Without read-back, a page's digest is taken of the coded rows themselves,
// on one thread of its own: rows go to it in blocks, in order, and it turns
// them into the TIFF's form and hashes them. At most a few blocks are in
// flight. A thread beside it hashes the input file.
struct RowHasher {
    // Blocks large enough that the two threads rarely wait for each other.
    static constexpr size_t kBlockBytes = 256 * 1024;
    static constexpr size_t kBlocksInFlight = 3;
    struct Block {
        std::vector<uint8_t> bytes;
        std::vector<RowForm> forms;
        size_t rowBytes = 0;
        size_t rows = 0;  // room for
        bool endsPage = false;
    };
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable room;
    std::deque<std::unique_ptr<Block>> queue;
    std::vector<std::unique_ptr<Block>> spare;
    std::unique_ptr<Block> filling;
    size_t inFlight = 0;
    bool stopping = false;
    std::thread thread;
    std::thread inputThread;
    // Hasher thread's own.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{nullptr, EVP_MD_CTX_free};
    bool pageOpen = false;
    std::vector<uint8_t> pixels;
    // Results, under the mutex.
    std::vector<std::array<uint8_t, 32>> digests;
    std::string inputPath;
    Sha256 inputSha256;
    int64_t inputBytes = -1;
    bool failed = false;

    ~RowHasher() { stop(); }

    void start(const std::string& input) {
        inputPath = input;
        inputSha256 = Sha256();
        inputBytes = -1;
        digests.clear();
        failed = false;
        useCrypto();
        md.reset(EVP_MD_CTX_new());
        if (!md) failed = true;
        thread = std::thread([this] { run(); });
        // The input is hashed beside the rows: before them it would hold
        // the conversion back until it is done.
        if (!inputPath.empty()) inputThread = std::thread([this] { hashInput(); });
    }

    void stop() {
        if (inputThread.joinable()) inputThread.join();
        if (!thread.joinable()) return;
        flushBlock(false);
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work.notify_all();
        thread.join();
        stopping = false;
    }

    void hashInput() {
        Sha256 digest;
        int64_t bytes = -1;
        hashFile(inputPath.c_str(), digest, bytes);
        std::lock_guard<std::mutex> lock(mutex);
        inputSha256 = digest;
        inputBytes = bytes;
    }

    void hashBlock(const Block& b) {
        const size_t n = b.rowBytes;
        if (!pageOpen && !b.forms.empty()) {
            pageOpen = EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
            if (!pageOpen) failed = true;
        }
        // The block's rows in the TIFF's form, one after another, hashed at
        // once: SHA-256 over whole blocks runs at twice its speed over rows.
        pixels.resize(b.forms.size() * n + 8);
        for (size_t i = 0; i < b.forms.size() && pageOpen; ++i) {
            const uint8_t* row = b.bytes.data() + i * n;
            uint8_t* to = pixels.data() + i * n;
            if (b.forms[i] == RowForm::White) {
                std::memset(to, 0, n);
            } else if (b.forms[i] == RowForm::Changes) {
                std::memcpy(to, row, n);
                changesToPixels(to, n);
                reverseBytes(to, to, n);
            } else {
                reverseBytes(row, to, n);
            }
        }
        if (pageOpen) EVP_DigestUpdate(md.get(), pixels.data(), b.forms.size() * n);
        if (b.endsPage) {
            std::array<uint8_t, 32> digest{};
            unsigned int length = 0;
            if (!pageOpen) pageOpen = EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
            if (!pageOpen || EVP_DigestFinal_ex(md.get(), digest.data(), &length) != 1) failed = true;
            pageOpen = false;
            std::lock_guard<std::mutex> lock(mutex);
            digests.push_back(digest);
        }
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            std::unique_ptr<Block> block = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            if (!failed) hashBlock(*block);
            lock.lock();
            spare.push_back(std::move(block));
            --inFlight;
            room.notify_all();
        }
    }

    void addRow(const uint8_t* line, size_t n, RowForm form) {
        if (!filling) {
            std::unique_lock<std::mutex> lock(mutex);
            room.wait(lock, [&] { return inFlight < kBlocksInFlight; });
            if (!spare.empty()) {
                filling = std::move(spare.back());
                spare.pop_back();
            } else {
                filling = std::make_unique<Block>();
            }
            filling->forms.clear();
            filling->endsPage = false;
            filling->rowBytes = n;
            filling->rows = std::max<size_t>(1, kBlockBytes / (n ? n : 1));
            filling->bytes.resize(filling->rows * n);
        }
        if (form != RowForm::White) std::memcpy(filling->bytes.data() + filling->forms.size() * n, line, n);
        filling->forms.push_back(form);
        if (filling->forms.size() == filling->rows) flushBlock(false);
    }

    void flushBlock(bool endsPage) {
        if (!filling && !endsPage) return;
        if (!filling) {
            std::unique_lock<std::mutex> lock(mutex);
            room.wait(lock, [&] { return inFlight < kBlocksInFlight; });
            filling = std::make_unique<Block>();
        }
        filling->endsPage = endsPage;
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(filling));
        ++inFlight;
        work.notify_one();
    }
};

namespace {

void freeChecks(PageChecks* checks) { delete checks; }
void freeHasher(RowHasher* hasher) { delete hasher; }

void onBeginPage(void* user, const PageReport& page) {
    DocumentRecord& r = *static_cast<DocumentRecord*>(user);
    r.fingerprints.clear();
    const size_t bytes = static_cast<size_t>(page.width / 8);
    r.row.assign(bytes + 8, 0);
    r.whiteFingerprint = rowFingerprint(r.row.data(), bytes);
}

void onRowHashed(void* user, const uint8_t* line, int32_t bytes, RowForm form) {
    static_cast<DocumentRecord*>(user)->hasher->addRow(line, static_cast<size_t>(bytes), form);
}

void onRow(void* user, const uint8_t* line, int32_t bytes, RowForm form) {
    DocumentRecord& r = *static_cast<DocumentRecord*>(user);
    const size_t n = static_cast<size_t>(bytes);
    uint64_t print = r.whiteFingerprint;
    if (form == RowForm::Pixels) {
        print = rowFingerprint(line, n);
    } else if (form == RowForm::Changes) {
        std::memcpy(r.row.data(), line, n);
        changesToPixels(r.row.data(), n);
        print = rowFingerprint(r.row.data(), n);
    }
    r.fingerprints.push_back(print);
}

bool readsBackHere(const DocumentRecord& r, const ByteStream& out) {
    return r.workers == 0 || out.backend == StreamBackend::Memory || (r.verifier && r.verifier->plantFault);
}

veldrax_status onEndPage(void* user, const PageReport& page, ByteStream& out) {
    DocumentRecord& r = *static_cast<DocumentRecord*>(user);
    if (r.status != VELDRAX_OK) return r.status;
    PageSummary summary;
    summary.report = page;
    PageChecks* checks = r.checks.get();
    if (!checks) {
        if (r.hasher) r.hasher->flushBlock(true);
        r.pages.push_back(summary);
        return VELDRAX_OK;
    }
    if (!flushStream(out)) return VELDRAX_WRITE_ERROR;
    auto job = std::make_unique<PageCheck>();
    job->page = page.pageIndex + 1;
    job->directoryOffset = page.directoryOffset;
    job->width = page.width;
    job->height = page.height;
    job->xResolution = page.xResolution;
    job->yResolution = page.yResolution;
    job->digest = r.digests;
    if (r.verifier) job->fingerprints.swap(r.fingerprints);
    PageCheck* check = job.get();
    r.pages.push_back(summary);
    if (readsBackHere(r, out)) {
        if (r.verifier && r.verifier->plantFault) r.verifier->plantFault(r.verifier->plantUser, out, check->page);
        checks->source = sourceOf(out);
        checks->jobs.push_back(std::move(job));
        if (checkPage(checks->source, *check) != VELDRAX_OK) {
            recordFailure(*checks->verifier, *check);
            return VELDRAX_VERIFY_FAILED;
        }
        return VELDRAX_OK;
    }
    std::unique_lock<std::mutex> lock(checks->mutex);
    if (checks->threads.empty()) {
        checks->source = sourceOf(out);
        for (unsigned i = 0; i < r.workers; ++i) checks->threads.emplace_back([checks] { checks->run(); });
    }
    checks->jobs.push_back(std::move(job));
    checks->queue.push_back(check);
    ++checks->inFlight;
    checks->work.notify_one();
    // Room for the next page: no more pages in flight than workers and one.
    checks->done.wait(lock, [&] { return checks->inFlight <= r.workers; });
    for (const auto& j : checks->jobs)
        if (!j->failure.empty()) return VELDRAX_VERIFY_FAILED;
    return VELDRAX_OK;
}

// Every page read back: digests into the summaries, the first failure into
// the verifier.
veldrax_status collect(DocumentRecord& r) {
    if (r.hasher) {
        RowHasher& h = *r.hasher;
        h.stop();
        for (size_t i = 0; i < h.digests.size() && i < r.pages.size(); ++i)
            std::memcpy(r.pages[i].pixelsSha256, h.digests[i].data(), 32);
        r.inputSha256 = h.inputSha256;
        r.inputBytes = h.inputBytes;
        return h.failed ? VELDRAX_NO_MEMORY : VELDRAX_OK;
    }
    PageChecks* checks = r.checks.get();
    if (!checks) return VELDRAX_OK;
    checks->drain();
    if (checks->collected) return checks->verifier->failure.empty() ? VELDRAX_OK : VELDRAX_VERIFY_FAILED;
    checks->collected = true;
    veldrax_status status = VELDRAX_OK;
    for (size_t i = 0; i < checks->jobs.size() && i < r.pages.size(); ++i) {
        const PageCheck& job = *checks->jobs[i];
        std::memcpy(r.pages[i].pixelsSha256, job.pixelsSha256, sizeof job.pixelsSha256);
        if (!job.failure.empty()) {
            recordFailure(*checks->verifier, job);
            status = VELDRAX_VERIFY_FAILED;
        } else {
            checks->verifier->directoryOffsets.push_back(job.directoryOffset);
        }
    }
    return status;
}

veldrax_status onEndDocument(void* user, ByteStream& out) {
    DocumentRecord& r = *static_cast<DocumentRecord*>(user);
    if (r.status != VELDRAX_OK) return r.status;
    const veldrax_status status = collect(r);
    if (status != VELDRAX_OK) return status;
    if (r.checks) r.checks->stop();
    return r.verifier ? verifyDocument(*r.verifier, out, r.pages) : VELDRAX_OK;
}

}  // namespace

DocumentRecord::DocumentRecord() = default;

unsigned defaultCheckWorkers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores <= 2 ? 1 : (cores - 1 < 3 ? cores - 1 : 3);
}

void attachRecord(ConversionContext& ctx, DocumentRecord& record) {
    record.pages.clear();
    record.fingerprints.clear();
    record.status = VELDRAX_OK;
    record.inputSha256 = Sha256();
    record.inputBytes = -1;
    const bool readBack = record.verifier != nullptr;
    const bool hashRows = record.digests && !readBack;
    if (hashRows) {
        if (!record.hasher) record.hasher = {new (std::nothrow) RowHasher, freeHasher};
        if (record.hasher) record.hasher->start(record.inputPath);
        else record.status = VELDRAX_NO_MEMORY;
    }
    if (readBack) {
        if (record.checks) {
            record.checks->stop();
            record.checks->jobs.clear();
            record.checks->queue.clear();
            record.checks->inFlight = 0;
            record.checks->collected = false;
        } else {
            record.checks = {new (std::nothrow) PageChecks, freeChecks};
            if (!record.checks) record.status = VELDRAX_NO_MEMORY;
        }
        if (record.checks) {
            record.checks->verifier = record.verifier ? record.verifier : &record.checks->own;
            resetVerifier(*record.checks->verifier);
        }
    }
    // Rows are looked at only for the check.
    decltype(ConversionObserver::row) row = nullptr;
    if (readBack) row = onRow;
    else if (hashRows && record.hasher) row = onRowHashed;
    ctx.observer = ConversionObserver{&record, readBack ? onBeginPage : nullptr, row, onEndPage, onEndDocument};
}

std::string readBackFailure(const DocumentRecord& record) {
    return record.checks ? verificationMessage(*record.checks->verifier) : std::string();
}

void finishRecord(DocumentRecord& record) {
    collect(record);
    if (record.checks) record.checks->stop();
}
