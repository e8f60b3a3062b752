// veldrax_convert_memory from a library of the conversion objects alone,
// without the file code: the portable half of the C interface works by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/memory_api.h"
#include "veldrax.h"

namespace {

std::vector<unsigned char> sample(const char* name) {
    std::ifstream in(std::string(VELDRAX_SOURCE_DIR) + "/samples/" + name, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(MemoryApi, ConvertsWithoutTheFileCode) {
    for (const char* name : {"fax.dcx", "memo.pcx"}) {
        const std::vector<unsigned char> document = sample(name);
        ASSERT_FALSE(document.empty()) << name;
        void* tiff = nullptr;
        size_t size = 0;
        EXPECT_EQ(veldrax_convert_memory(document.data(), document.size(), &tiff, &size), VELDRAX_OK) << name;
        ASSERT_NE(tiff, nullptr);
        EXPECT_GT(size, 8u);
        EXPECT_EQ(std::memcmp(tiff, "II*\0", 4), 0);
        veldrax_free(tiff);
    }
    void* tiff = &tiff;
    size_t size = 1;
    EXPECT_EQ(veldrax_convert_memory("no document", 11, &tiff, &size), VELDRAX_NOT_PCX);
    EXPECT_EQ(tiff, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(veldrax_status_message(VELDRAX_NO_PAGE), "Input file has no pages.\n");
}

// The sample fax's pages eight times over: an output of several stream windows.
std::vector<unsigned char> longFax() {
    const std::vector<unsigned char> fax = sample("fax.dcx");
    const auto entry = [&](size_t k) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | fax[4 + 4 * k + static_cast<size_t>(i)];
        return static_cast<size_t>(v);
    };
    std::vector<std::vector<unsigned char>> pages;
    for (size_t k = 0; entry(k) != 0; ++k) {
        const size_t end = entry(k + 1) ? entry(k + 1) : fax.size();
        pages.emplace_back(fax.begin() + static_cast<long>(entry(k)), fax.begin() + static_cast<long>(end));
    }
    const size_t count = 8 * pages.size();
    std::vector<unsigned char> dcx = {0xB1, 0x68, 0xDE, 0x3A};
    size_t at = 4 + 4 * (count + 1);
    for (size_t i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) dcx.push_back(static_cast<unsigned char>(at >> (8 * b)));
        at += pages[i % pages.size()].size();
    }
    dcx.insert(dcx.end(), 4, 0);
    for (size_t i = 0; i < count; ++i) dcx.insert(dcx.end(), pages[i % pages.size()].begin(), pages[i % pages.size()].end());
    return dcx;
}

TEST(MemoryApi, AWriteThatFailsLeavesNoBuffer) {
    // Output memory that runs out at the end, or midway, is a write error;
    // what was kept is no TIFF to hand over, not even the pages before.
    const std::vector<unsigned char> fax = longFax();
    void* whole = nullptr;
    size_t wholeSize = 0;
    ASSERT_EQ(veldrax_convert_memory(fax.data(), fax.size(), &whole, &wholeSize), VELDRAX_OK);
    veldrax_free(whole);
    for (const size_t limit : {wholeSize - 1, wholeSize / 2, size_t{100}}) {
        void* tiff = &tiff;
        size_t size = 1;
        EXPECT_EQ(convertMemoryWithin(fax.data(), fax.size(), &tiff, &size, limit), VELDRAX_WRITE_ERROR) << limit;
        EXPECT_EQ(tiff, nullptr) << limit;
        EXPECT_EQ(size, 0u) << limit;
        veldrax_free(tiff);
    }
    // At exactly its size it fits.
    void* tiff = nullptr;
    size_t size = 0;
    EXPECT_EQ(convertMemoryWithin(fax.data(), fax.size(), &tiff, &size, wholeSize), VELDRAX_OK);
    EXPECT_EQ(size, wholeSize);
    veldrax_free(tiff);
}

}  // namespace
