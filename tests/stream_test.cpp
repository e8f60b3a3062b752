// Byte streams over memory and files: reads, the end of the data, seeks,
// patches behind the written end, windows larger than the buffer, errors,
// and read errors as a conversion reports them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "core/driver.h"
#include "io/byte_stream.h"
#include "test_support.h"

namespace {

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return b;
}

// The same reads over a memory reader and a file reader.
void checkReader(ByteStream& in, const Bytes& data) {
    EXPECT_EQ(tellStream(in), 0);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(readByte(in), data[i]) << i;
    EXPECT_EQ(readByte(in), -1);
    EXPECT_EQ(readByte(in), -1);
    EXPECT_EQ(tellStream(in), static_cast<int64_t>(data.size()));
    EXPECT_EQ(seekStream(in, 0, SeekFrom::End), 0);
    EXPECT_EQ(tellStream(in), static_cast<int64_t>(data.size()));
    EXPECT_EQ(seekStream(in, 5, SeekFrom::Start), 0);
    EXPECT_EQ(readByte(in), data[5]);
    EXPECT_EQ(seekStream(in, -3, SeekFrom::End), 0);
    EXPECT_EQ(readByte(in), data[data.size() - 3]);
    // A negative target is refused and the stream stays where it was.
    const int64_t here = tellStream(in);
    EXPECT_EQ(seekStream(in, -1, SeekFrom::Start), -1);
    EXPECT_EQ(tellStream(in), here);
    // Past the end: reads give -1 and the position is kept.
    EXPECT_EQ(seekStream(in, static_cast<int64_t>(data.size()) + 100, SeekFrom::Start), 0);
    EXPECT_EQ(readByte(in), -1);
    EXPECT_EQ(tellStream(in), static_cast<int64_t>(data.size()) + 100);
    EXPECT_EQ(seekStream(in, 70000, SeekFrom::Start), 0);
    EXPECT_EQ(readByte(in), data[70000]);
    // Reads beside the stream leave it where it was: inside the window,
    // outside it, and across the end of the data.
    const struct { int64_t at; size_t want, got; } asides[] = {
        {70010, 8, 8}, {4, 8, 8}, {static_cast<int64_t>(data.size()) - 3, 8, 3}, {static_cast<int64_t>(data.size()), 8, 0}};
    for (const auto& a : asides) {
        uint8_t bytes[8] = {};
        ASSERT_EQ(readAt(in, a.at, bytes, a.want), a.got) << a.at;
        EXPECT_TRUE(std::equal(bytes, bytes + a.got, data.begin() + a.at)) << a.at;
        EXPECT_EQ(tellStream(in), 70001);
    }
    EXPECT_EQ(readByte(in), data[70001]);
}

TEST(ByteStream, MemoryAndFileReadersAgree) {
    const Bytes data = counting(3 * kStreamWindowSize + 123);
    ByteStream mem;
    openMemoryReader(mem, data.data(), data.size());
    checkReader(mem, data);

    TempDir dir;
    writeFile(dir.file("in.bin"), data);
    ByteStream file;
    ASSERT_EQ(openFileReader(file, dir.file("in.bin").c_str()), 1);
    checkReader(file, data);
    EXPECT_EQ(closeStream(file), 1);
    EXPECT_EQ(openFileReader(file, dir.file("missing.bin").c_str()), 0);
}

// Writes a long run, patches bytes near the start (flushed already) and near
// the end (still in the window), and appends after a seek to the end.
void writePattern(ByteStream& out) {
    const Bytes data = counting(2 * kStreamWindowSize + 17);
    for (size_t i = 0; i < 1000; ++i) writeByte(out, data[i]);
    writeBlock(out, data.data() + 1000, data.size() - 1000);
    EXPECT_EQ(tellStream(out), static_cast<int64_t>(data.size()));
    seekStream(out, 10, SeekFrom::Start);
    writeLongLE(out, 0xA1B2C3D4);
    EXPECT_EQ(tellStream(out), 14);
    seekStream(out, 0, SeekFrom::End);
    EXPECT_EQ(tellStream(out), static_cast<int64_t>(data.size()));
    writeWordLE(out, 0xBEEF);
    const Bytes tail = counting(64);
    writeBlock(out, tail.data(), tail.size());
    // Patches within the bytes still in the window: one in the middle, then
    // one that overwrites the last byte and goes on past the end.
    const int64_t end = tellStream(out);
    seekStream(out, end - 10, SeekFrom::Start);
    writeByte(out, 0x11);
    EXPECT_EQ(flushStream(out), 1);  // writing goes on where the patch stands
    writeByte(out, 0x12);
    EXPECT_EQ(tellStream(out), end - 8);
    EXPECT_EQ(seekStream(out, 0, SeekFrom::End), 0);
    EXPECT_EQ(tellStream(out), end);
    seekStream(out, end - 1, SeekFrom::Start);
    writeWordLE(out, 0x3322);
    writeByte(out, 0x44);
    EXPECT_EQ(tellStream(out), end + 2);
    seekStream(out, 0, SeekFrom::End);
    EXPECT_EQ(tellStream(out), end + 2);
}

Bytes expectedPattern() {
    Bytes data = counting(2 * kStreamWindowSize + 17);
    data[10] = 0xD4, data[11] = 0xC3, data[12] = 0xB2, data[13] = 0xA1;
    data.push_back(0xEF);
    data.push_back(0xBE);
    const Bytes tail = counting(64);
    data.insert(data.end(), tail.begin(), tail.end());
    data[data.size() - 10] = 0x11;
    data[data.size() - 9] = 0x12;
    data.back() = 0x22;
    data.push_back(0x33);
    data.push_back(0x44);
    return data;
}

TEST(ByteStream, MemoryAndFileWritersAgree) {
    Bytes memory;
    ByteStream mem;
    openMemoryWriter(mem, memory);
    writePattern(mem);
    EXPECT_EQ(closeStream(mem), 1);
    EXPECT_EQ(memory, expectedPattern());

    TempDir dir;
    ByteStream file;
    ASSERT_EQ(openFileWriter(file, dir.file("out.bin").c_str()), 1);
    writePattern(file);
    EXPECT_EQ(closeStream(file), 1);
    EXPECT_EQ(readFile(dir.file("out.bin")), expectedPattern());
}

TEST(ByteStream, WriteErrorsStickAndCloseReportsThem) {
    TempDir dir;
    const std::string full = dir.file("full");
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "mknod needs root";
    ByteStream out;
    ASSERT_EQ(openFileWriter(out, full.c_str()), 1);
    writeByte(out, 1);
    EXPECT_EQ(flushStream(out), 0);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(closeStream(out), 0);
}

// A stream destroyed while still open closes its file.
TEST(ByteStream, ADestroyedStreamClosesItsFile) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    writeFile(path, counting(100));
    auto openDescriptors = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
        return n;
    };
    const int before = openDescriptors();
    {
        ByteStream in;
        ASSERT_EQ(openFileReader(in, path.c_str()), 1);
        ByteStream out;
        ASSERT_EQ(openFileWriter(out, dir.file("out.bin").c_str()), 1);
        EXPECT_EQ(openDescriptors(), before + 2);
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Reads that fail stick in `failed`: one the system refuses (a directory
// opened as a file reads EISDIR), and a file that another process cuts
// below the size the reader found; a file read to its own end has not failed.
TEST(StreamReadErrors, FailedReadsStick) {
    TempDir dir;
    ByteStream in;
    ASSERT_EQ(openFileReader(in, dir.path.c_str()), 1);
    EXPECT_EQ(readByte(in), -1);
    EXPECT_TRUE(in.failed);
    closeStream(in);

    const std::string path = dir.file("cut.bin");
    const Bytes data = counting(2 * kStreamWindowSize);
    const size_t kept = kStreamWindowSize + 10;
    for (const bool cut : {false, true}) {
        writeFile(path, data);
        ASSERT_EQ(openFileReader(in, path.c_str()), 1);
        ASSERT_EQ(seekStream(in, 0, SeekFrom::End), 0);
        ASSERT_EQ(seekStream(in, 0, SeekFrom::Start), 0);
        if (cut) {
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kept)), 0);
        }
        const size_t readable = cut ? kept : data.size();
        for (size_t i = 0; i < readable; ++i) ASSERT_EQ(readByte(in), data[i]) << i;
        EXPECT_EQ(readByte(in), -1);
        EXPECT_EQ(in.failed, cut) << "cut " << cut;
        closeStream(in);
    }
}

// A conversion whose input cannot be read says so, not that the data ended
// early or is no PCX.
TEST(StreamReadErrors, AConversionReportsAReadErrorAsSuch) {
    TempDir dir;
    // Noise codes to more than a window of data, so that the page is read
    // in several refills.
    const std::string page = dir.file("page.pcx");
    const Bytes pcx = pcxFromBitmap(noiseBitmap(1728, 1000, 500, 5));
    ASSERT_GT(pcx.size(), 2 * kStreamWindowSize);
    writeFile(page, pcx);
    struct Case {
        const char* name;
        std::string input;
        off_t cutTo;  // the input's size once the first page has begun; -1: not cut
        veldrax_status status;
    };
    const Case cases[] = {
        {"a whole page", page, -1, VELDRAX_OK},
        {"a directory", dir.path, -1, VELDRAX_READ_ERROR},
        {"cut in its second window", page, static_cast<off_t>(kStreamWindowSize + 1000), VELDRAX_READ_ERROR},
    };
    for (const Case& c : cases) {
        writeFile(page, pcx);
        ByteStream in;
        ASSERT_EQ(openFileReader(in, c.input.c_str()), 1) << c.name;
        Bytes output;
        ByteStream out;
        openMemoryWriter(out, output);
        auto ctx = std::make_unique<ConversionContext>();
        // Cuts the input once the first page has begun.
        struct Cutter final : ConversionListener {
            const Case* running = nullptr;
            void beginPage(const PageReport&) override {
                if (running->cutTo >= 0) {
                    ASSERT_EQ(truncate(running->input.c_str(), running->cutTo), 0);
                }
            }
            void row(const uint8_t*, int32_t, RowForm) override {}
            veldrax_status endPage(const PageReport&, ByteStream&) override { return VELDRAX_OK; }
            veldrax_status finishDocument(ByteStream&, veldrax_status status, int32_t) override { return status; }
        } cutter;
        cutter.running = &c;
        ctx->listener = &cutter;
        const veldrax_status status = convertDocument(*ctx, in, out);
        EXPECT_EQ(status, c.status) << c.name << ": " << veldrax_status_message(status);
        closeStream(out);
        closeStream(in);
    }
}

}  // namespace
