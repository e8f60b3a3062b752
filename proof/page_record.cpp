// The conversion's record. While a page converts, each coded row leaves a
// fingerprint (when verifying); when the page is complete it is flushed and
// handed to a worker thread, which reads it back with libtiff while the next
// page converts. At most one page more than there are workers is in flight,
// and nothing of a page outlives its check but its digest, so memory stays
// flat whatever the page count. Outputs in memory, and tests that plant
// faults, are read back on the converting thread.
#include "proof/page_record.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "pcx/pcx.h"
#include "proof/pdf_verify.h"

// The pages being read back. Everything here is shared with the workers and
// read or written under the mutex, except a job while a worker holds it.
struct PageChecks {
    OutputSource source;
    Container container = Container::Tiff;
    std::mutex mutex;
    std::condition_variable work;  // a page waits, or the workers are to stop
    std::condition_variable done;  // a page was read back
    std::deque<std::unique_ptr<PageCheck>> queue;
    // Jobs read back, kept for the next pages with their storage: a job
    // made on one thread and freed on another would leave each thread's
    // heap a little more scattered with every page.
    std::vector<std::unique_ptr<PageCheck>> spare;
    size_t inFlight = 0;  // queued or being read
    bool stopping = false;
    std::vector<std::thread> threads;
    // Results: each page's digest into the record's pages (with digests;
    // the converting thread adds pages under the same lock), and the
    // failure of the lowest page that failed.
    std::vector<PageSummary>* pages = nullptr;
    std::vector<PdfPageRecord>* pdfPages = nullptr;  // each PDF page's image fingerprint
    PageCheck firstFailure;
    bool failed = false;

    ~PageChecks() { stop(); }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
    }

    // Under the mutex: the job's results into the shared ones.
    void settle(const PageCheck& job) {
        if (job.digest && pages && static_cast<size_t>(job.page) <= pages->size())
            std::memcpy((*pages)[static_cast<size_t>(job.page - 1)].pixelsSha256, job.pixelsSha256, 32);
        if (container == Container::Pdf && pdfPages && static_cast<size_t>(job.page) <= pdfPages->size())
            (*pdfPages)[static_cast<size_t>(job.page - 1)].imageFingerprint = job.imageFingerprint;
        if (!job.failure.empty() && (!failed || job.page < firstFailure.page)) {
            failed = true;
            firstFailure.page = job.page;
            firstFailure.failedRow = job.failedRow;
            firstFailure.failure = job.failure;
        }
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            std::unique_ptr<PageCheck> job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            check(*job);
            lock.lock();
            settle(*job);
            spare.push_back(std::move(job));
            --inFlight;
            done.notify_all();
        }
    }

    void check(PageCheck& job) const {
        if (container == Container::Pdf) checkPdfPage(source, job);
        else checkPage(source, job);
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
// flight.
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
    std::unique_ptr<Block> filling;  // the converting thread's
    size_t inFlight = 0;
    bool stopping = false;
    std::thread thread;
    // The hasher thread's own.
    PixelDigest digest;
    bool pageOpen = false;
    std::vector<uint8_t> pixels;
    // Results, under the mutex: each page's digest into the record's pages,
    // which the converting thread adds under the same lock.
    std::vector<PageSummary>* pages = nullptr;
    size_t pagesHashed = 0;
    bool failed = false;

    ~RowHasher() { stop(); }

    void start() { thread = std::thread([this] { run(); }); }

    void stop() {
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work.notify_all();
        thread.join();
    }

    void hashBlock(const Block& b) {
        const size_t n = b.rowBytes;
        if (!pageOpen) {
            if (!beginPixelDigest(digest)) {
                std::lock_guard<std::mutex> lock(mutex);
                failed = true;
                return;
            }
            pageOpen = true;
        }
        // The block's rows in the TIFF's form, one after another, hashed at
        // once: SHA-256 over whole blocks runs at twice its speed over rows.
        pixels.resize(b.forms.size() * n + 8);
        for (size_t i = 0; i < b.forms.size(); ++i) {
            const uint8_t* row = b.bytes.data() + i * n;
            uint8_t* to = pixels.data() + i * n;
            if (b.forms[i] == RowForm::White) {
                std::memset(to, 0, n);
                continue;
            }
            std::memcpy(to, row, n);
            if (b.forms[i] == RowForm::Changes) changesToPixels(to, n);
            reverseLineBits(to, n);
        }
        addPixelRows(digest, pixels.data(), b.forms.size() * n);
        if (!b.endsPage) return;
        std::array<uint8_t, 32> result{};
        finishPixelDigest(digest, result.data());
        pageOpen = false;
        std::lock_guard<std::mutex> lock(mutex);
        if (pagesHashed < pages->size()) std::memcpy((*pages)[pagesHashed].pixelsSha256, result.data(), 32);
        ++pagesHashed;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            std::unique_ptr<Block> block = std::move(queue.front());
            queue.pop_front();
            const bool skip = failed;
            lock.unlock();
            if (!skip) hashBlock(*block);
            lock.lock();
            spare.push_back(std::move(block));
            --inFlight;
            room.notify_all();
        }
    }

    void takeBlock(size_t n) {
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

    void addRow(const uint8_t* line, size_t n, RowForm form) {
        if (!filling) takeBlock(n);
        if (form != RowForm::White) std::memcpy(filling->bytes.data() + filling->forms.size() * n, line, n);
        filling->forms.push_back(form);
        if (filling->forms.size() == filling->rows) flushBlock(false);
    }

    void flushBlock(bool endsPage) {
        if (!filling && !endsPage) return;
        if (!filling) takeBlock(0);
        filling->endsPage = endsPage;
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(filling));
        ++inFlight;
        work.notify_one();
    }

    // Waits for every block handed over.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock, [&] { return inFlight == 0; });
    }
};

namespace {

bool isRegularFile(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool addPage(std::vector<PageSummary>& pages, const PageSummary& page) {
    try {
        pages.push_back(page);
        return true;
    } catch (...) {
        return false;
    }
}

// The page's entry for the final check, its shape shared with the pages
// before it of the same size and resolution.
bool addPdfPage(TiffVerifier& v, const PageReport& page) {
    const PdfPageShape shape{page.width, page.height, page.xResolution, page.yResolution};
    const auto same = [&](const PdfPageShape& s) {
        return s.width == shape.width && s.height == shape.height && s.xResolution == shape.xResolution &&
               s.yResolution == shape.yResolution;
    };
    try {
        size_t at = v.pdfShapes.size();
        if (!v.pdfPages.empty() && same(v.pdfShapes[v.pdfPages.back().shape])) at = v.pdfPages.back().shape;
        else at = static_cast<size_t>(std::find_if(v.pdfShapes.begin(), v.pdfShapes.end(), same) - v.pdfShapes.begin());
        if (at == v.pdfShapes.size()) v.pdfShapes.push_back(shape);
        PdfPageRecord record;
        record.imageBytes = static_cast<uint32_t>(page.imageBytes);
        record.shape = static_cast<uint32_t>(at);
        v.pdfPages.push_back(record);
        return true;
    } catch (...) {
        return false;
    }
}

bool readsBackHere(const DocumentRecord& r, const ByteStream& out) {
    return r.workers == 0 || out.backend == StreamBackend::Memory;
}

}  // namespace

DocumentRecord::DocumentRecord() = default;
DocumentRecord::~DocumentRecord() {
    if (inputThread.joinable()) inputThread.join();
}

void DocumentRecord::beginPage(const PageReport& page) {
    if (!verify) return;
    fingerprints.clear();
    fingerprints.reserve(static_cast<size_t>(page.height));
    const size_t bytes = static_cast<size_t>(page.width / 8);
    rowStorage.assign(bytes + 8, 0);
    whiteFingerprint = rowFingerprint(rowStorage.data(), bytes);
}

void DocumentRecord::row(const uint8_t* line, int32_t bytes, RowForm form) {
    const size_t n = static_cast<size_t>(bytes);
    if (hasher) {
        hasher->addRow(line, n, form);
        return;
    }
    if (!verify) return;
    uint64_t print = whiteFingerprint;
    if (form == RowForm::Pixels) {
        print = rowFingerprint(line, n);
    } else if (form == RowForm::Changes) {
        std::memcpy(rowStorage.data(), line, n);
        changesToPixels(rowStorage.data(), n);
        print = rowFingerprint(rowStorage.data(), n);
    }
    fingerprints.push_back(print);
}

veldrax_status DocumentRecord::endPage(const PageReport& page, ByteStream& out) {
    if (failure != VELDRAX_OK) return failure;
    PageSummary summary;
    summary.report = page;
    ++pagesRecorded;
    if (!checks) {
        if (hasher) {
            {
                std::lock_guard<std::mutex> lock(hasher->mutex);
                if (!addPage(pages, summary)) return failure = VELDRAX_NO_MEMORY;
            }
            hasher->flushBlock(true);
        }
        return VELDRAX_OK;
    }
    if (!flushStream(out)) return VELDRAX_WRITE_ERROR;
    PageChecks& c = *checks;
    std::unique_ptr<PageCheck> job;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.spare.empty()) {
            job = std::move(c.spare.back());
            c.spare.pop_back();
        }
    }
    if (!job) job = std::make_unique<PageCheck>();
    job->failure.clear();
    job->failedRow = 0;
    job->page = page.pageIndex + 1;
    job->report = page;
    job->digest = digests;
    job->fingerprints.swap(fingerprints);
    if (container == Container::Pdf) {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!addPdfPage(verifier, page)) return failure = VELDRAX_NO_MEMORY;
    } else {
        verifier.directoryOffsets.push_back(page.directoryOffset);
    }
    if (verifier.plantFault) verifier.plantFault(verifier.plantUser, out, job->page);
    if (readsBackHere(*this, out)) {
        c.source = sourceOf(out);
        std::lock_guard<std::mutex> lock(c.mutex);
        if (digests && !addPage(pages, summary)) return failure = VELDRAX_NO_MEMORY;
        c.check(*job);
        c.settle(*job);
        c.spare.push_back(std::move(job));
        return c.failed ? VELDRAX_VERIFY_FAILED : VELDRAX_OK;
    }
    std::unique_lock<std::mutex> lock(c.mutex);
    if (c.threads.empty()) {
        c.source = sourceOf(out);
        for (unsigned i = 0; i < workers; ++i) c.threads.emplace_back([&c] { c.run(); });
    }
    if (digests && !addPage(pages, summary)) return failure = VELDRAX_NO_MEMORY;
    c.queue.push_back(std::move(job));
    ++c.inFlight;
    c.work.notify_one();
    // Room for the next page: no more pages in flight than workers and one.
    c.done.wait(lock, [&] { return c.inFlight <= workers; });
    return c.failed ? VELDRAX_VERIFY_FAILED : VELDRAX_OK;
}

unsigned defaultCheckWorkers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores <= 2 ? 1 : (cores - 1 < 3 ? cores - 1 : 3);
}

veldrax_status beginRecord(DocumentRecord& record, ConversionContext& ctx, const std::string& inputPath) {
    ctx.listener = &record;
    record.container = ctx.container;
    if (record.verify) {
        record.checks.reset(new (std::nothrow) PageChecks);
        if (!record.checks) return record.failure = VELDRAX_NO_MEMORY;
        record.checks->pages = &record.pages;
        record.checks->pdfPages = &record.verifier.pdfPages;
        record.checks->container = record.container;
    } else if (record.digests) {
        record.hasher.reset(new (std::nothrow) RowHasher);
        if (!record.hasher) return record.failure = VELDRAX_NO_MEMORY;
        record.hasher->pages = &record.pages;
        record.hasher->start();
    }
    // The input is hashed beside the conversion: before it, it would hold
    // the conversion back until it is done.
    if (record.digests && !inputPath.empty()) {
        record.inputPath = inputPath;
        record.inputThread = std::thread([&record] {
            record.inputRead = hashFile(record.inputPath.c_str(), record.inputSha256, record.inputBytes);
        });
    }
    return VELDRAX_OK;
}

veldrax_status DocumentRecord::finishDocument(ByteStream& out, veldrax_status status, int32_t pagesCompleted) {
    DocumentRecord& r = *this;
    if (r.inputThread.joinable()) r.inputThread.join();
    veldrax_status proof = r.failure;
    if (r.hasher) {
        RowHasher& h = *r.hasher;
        h.flushBlock(false);
        h.drain();
        h.stop();
        if (h.failed && proof == VELDRAX_OK) proof = VELDRAX_NO_MEMORY;
        r.hasher.reset();
    }
    if (r.checks) {
        PageChecks& c = *r.checks;
        c.drain();
        c.stop();
        if (c.failed) {
            recordFailure(r.verifier, c.firstFailure);
            proof = VELDRAX_VERIFY_FAILED;
        } else if (pagesCompleted > 0 && proof == VELDRAX_OK && status != VELDRAX_WRITE_ERROR) {
            const size_t pages = static_cast<size_t>(pagesCompleted);
            // A failed PDF's complete pages end with a trailer of their own,
            // written by the core: the same check as a whole document's.
            const veldrax_status read = r.container == Container::Pdf
                                            ? verifyPdfDocument(r.verifier, out, pages)
                                            : verifyDocument(r.verifier, out, pages, status != VELDRAX_OK);
            if (read != VELDRAX_OK) proof = VELDRAX_VERIFY_FAILED;
        }
        r.checks.reset();
    }
    // A digest that could not be taken is no digest of another input: the
    // document fails as unread.
    if (r.digests && !r.inputPath.empty() && !r.inputRead && proof == VELDRAX_OK) proof = VELDRAX_READ_ERROR;
    if (proof == VELDRAX_VERIFY_FAILED) status = proof;
    else if (status == VELDRAX_OK) status = proof;
    if (r.digests && status != VELDRAX_VERIFY_FAILED) {
        const OutputSource source = sourceOf(out);
        if (source.inMemory) {
            hashBytes(source.bytes, source.size, r.outputSha256);
            r.outputBytes = static_cast<int64_t>(source.size);
        } else if (isRegularFile(source.fd) && !hashDescriptor(source.fd, r.outputSha256, r.outputBytes)) {
            // A file that cannot be read back is not known to hold the pages.
            if (status == VELDRAX_OK) status = VELDRAX_WRITE_ERROR;
        }
    }
    return status;
}

std::string readBackFailure(const DocumentRecord& record) { return verificationMessage(record.verifier); }
