#include <quarn/io/Volumes.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/statvfs.h>

namespace {

using Quarn::IO::GetVolumeFreeSpace;

TEST(VolumeFreeSpace, EveryFormAnswersForTheSameVolume) {
    // /proc never has free blocks, so the figure holds still between the calls.
    struct statvfs st;
    ASSERT_EQ(statvfs("/proc", &st), 0);
    const auto expected = static_cast<int64_t>(st.f_bfree * st.f_frsize);
    EXPECT_EQ(GetVolumeFreeSpace("/proc"), expected);
    EXPECT_EQ(GetVolumeFreeSpace(u"/proc"), expected);
    EXPECT_EQ(GetVolumeFreeSpace(U"/proc"), expected);
    EXPECT_EQ(GetVolumeFreeSpace(L"/proc"), expected);
    EXPECT_GT(GetVolumeFreeSpace("/"), 0);
}

TEST(VolumeFreeSpace, FailuresAreMinusOne) {
    EXPECT_EQ(GetVolumeFreeSpace("/no/such/path/anywhere"), -1);
    EXPECT_EQ(GetVolumeFreeSpace(static_cast<const char*>(nullptr)), -1);
    // An existing folder spelled with 1024 bytes ("/./././...") is refused, not cut.
    std::string overlong = "/";
    while (overlong.size() < 1024) overlong += "./";
    overlong.resize(1024);
    struct statvfs probe;
    ASSERT_EQ(statvfs(overlong.c_str(), &probe), 0);
    EXPECT_EQ(GetVolumeFreeSpace(overlong.c_str()), -1);
    const std::u32string surrogate = {U'/', char32_t(0xD800)};
    EXPECT_EQ(GetVolumeFreeSpace(surrogate.c_str()), -1);
}

}  // namespace
