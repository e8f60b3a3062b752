// veldrax_convert_memory from a library of the conversion objects alone,
// without the file code: the portable half of the C interface works by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace
