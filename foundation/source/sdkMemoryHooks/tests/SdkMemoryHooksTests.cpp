/*
 * Checks the limits of the memory hooks: sizes of 0 and below give null, null can be freed, and a
 * block can be written over its whole length.
 */
#include <vel/foundation/memory/SdkMemoryHooks.h>

#include <gtest/gtest.h>

#include <cstring>

namespace vel::foundation {
namespace {

TEST(SdkMemoryHooks, SizeZeroOrNegativeGivesNull) {
    EXPECT_EQ(sdkMemAlloc(0, 0x64746872, 0, nullptr), nullptr);
    EXPECT_EQ(sdkMemAlloc(-1, 0x64746872, 0, nullptr), nullptr);
    sdkMemFree(nullptr, 0x64746872, 0, nullptr);
}

TEST(SdkMemoryHooks, BlockIsUsableAndFreed) {
    int marker = 0;
    auto* p = static_cast<unsigned char*>(sdkMemAlloc(100, 0x64736f63, 0x64666c74, &marker));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xA5, 100);
    // Index 99 is the last of the 100 bytes.
    EXPECT_EQ(p[99], 0xA5);
    sdkMemFree(p, 0x64736f63, 0x64666c74, &marker);
}

}  // namespace
}  // namespace vel::foundation
