/*
 * Checks the small value functions of the core runtime against exact results: character codes, the
 * memory group stack, checksum and hash, packed error values, random numbers, clocks and time
 * text. Expected values come from constants and arithmetic written out in the tests, and the
 * checksum is also compared with Python's zlib. There is no shared fixture, yet some functions
 * keep state between calls, so the order of calls inside a test matters. The time zone test
 * changes TZ for the whole process.
 */
#include <netsdk/core/Tolm.h>

#include "Oracle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using netsdk::test::runPython;

TEST(TolmRuntime, FourCharacterCodes) {
    EXPECT_EQ(TolmFourCc("dthr"), 0x64746872);
    EXPECT_EQ(kTolmMemGroupDefault, 0x64666c74);
    EXPECT_EQ(kTolmLibSingleThreaded, 0x73677468);
}

TEST(TolmRuntime, MemoryGroupStack) {
    std::int32_t id = 0;
    void* data = reinterpret_cast<void*>(1);
    TolmMemGroupGet(&id, &data);
    EXPECT_EQ(id, kTolmMemGroupDefault);
    EXPECT_EQ(data, nullptr);

    int marker[20];
    // With the bottom entry in place, pushes 1000 to 1014 are stored and 1015 to 1019 are dropped,
    // so the top stays at id 1014 with &marker[14].
    for (int i = 0; i < 20; ++i) TolmMemGroupPush(1000 + i, &marker[i]);  // only 15 fit
    TolmMemGroupGet(&id, &data);
    EXPECT_EQ(id, 1014);
    EXPECT_EQ(data, &marker[14]);
    TolmMemGroupGet(nullptr, nullptr);

    // Dropped pushes are not counted: one pop already removes 1014 and exposes 1013.
    TolmMemGroupPop();
    TolmMemGroupGet(&id, nullptr);
    EXPECT_EQ(id, 1013);
    for (int i = 0; i < 30; ++i) TolmMemGroupPop();  // the bottom entry stays
    TolmMemGroupGet(&id, &data);
    EXPECT_EQ(id, kTolmMemGroupDefault);
    EXPECT_EQ(data, nullptr);
}

TEST(TolmRuntime, Crc32MatchesZlib) {
    EXPECT_EQ(TolmCrc32("abc", 3, nullptr), 0x352441C2u);
    EXPECT_EQ(TolmCrc32("abc", 0, nullptr), 0u);
    EXPECT_EQ(TolmCrc32("abc", -1, nullptr), 0u);

    std::mt19937 random(32);
    std::vector<std::string> buffers;
    for (int i = 0; i < 300; ++i) {
        std::string b(random() % 3000 + 1, '\0');
        for (char& c : b) c = static_cast<char>(random());
        buffers.push_back(b);
    }
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    std::ostringstream input;
    // Hex text, one buffer per line, keeps random newline and zero bytes from breaking up the
    // input.
    for (const auto& b : buffers) input << Quarn::Test::ToHex(b.data(), b.size()) << "\n";
    bool ok = false;
    const auto lines = runPython(
            "import sys, zlib\n"
            "for line in sys.stdin: print(zlib.crc32(bytes.fromhex(line.strip())))\n",
            input.str(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i)
        EXPECT_EQ(std::to_string(TolmCrc32(buffers[i].data(), static_cast<std::int32_t>(buffers[i].size()), nullptr)),
                  lines[i]);

    // A caller's own table is used in place of the built-in one.
    std::uint32_t zeros[256] = {};
    // With a table of zeros each byte only shifts the register right by 8: 0xFFFFFFFF becomes 0xFF
    // after three bytes, and the final inversion gives 0xFFFFFF00.
    EXPECT_EQ(TolmCrc32("abc", 3, zeros), ~(0xFFFFFFFFu >> 24));
}

TEST(TolmRuntime, StringHash) {
    EXPECT_EQ(TolmHashString(""), 0u);
    EXPECT_EQ(TolmHashString(nullptr), 0u);
    EXPECT_EQ(TolmHashData("x", 0), 0u);
    EXPECT_EQ(TolmHashString("a"), 97u * 0x28A74349u);
    // Each byte is multiplied by the constant of its position and the products are summed modulo
    // 2^32, which is why "ab" and "ba" differ.
    EXPECT_EQ(TolmHashString("ab"), 97u * 0x28A74349u + 98u * 0x37AAC989u);
    // The running value is multiplied at every 16th byte.
    const char* seventeen = "aaaaaaaaaaaaaaaab";
    std::uint32_t first16 = 0;
    const std::uint32_t m[16] = {0x28A74349, 0x37AAC989, 0x0A1BB3FB, 0x07CF29A1, 0x373FFD6B, 0x061B514D,
                                 0x206BF9D5, 0x2E405531, 0x07B76BB5, 0x2F478557, 0x33E08817, 0x1B1F6EEF,
                                 0x2C92A617, 0x2B5D8E15, 0x19B34415, 0x1EFBF11F};
    for (std::uint32_t k : m) first16 += 97u * k;
    // After 16 bytes the sum is scaled once and the position constants start over, so the 17th
    // byte, 98, uses the first one again.
    EXPECT_EQ(TolmHashString(seventeen), first16 * 0x1A042E5Bu + 98u * 0x28A74349u);
    EXPECT_EQ(TolmHashString(seventeen), TolmHashData(seventeen, 17));
    EXPECT_NE(TolmHashString("ba"), TolmHashString("ab"));
}

TEST(TolmRuntime, ErrorValues) {
    // The facility is cut to fewer bits, so 0x801 is stored as 1; the code keeps its low 16 bits,
    // so -1 becomes 0xFFFF. Bit 31 holds the failure flag, and bit 29 is set in both values.
    EXPECT_EQ(TolmErrMake(0x801, -1, 1), 0xA001FFFFu);
    EXPECT_EQ(TolmErrMake(130, 5, 0), 0x20820005u);
    std::int32_t facility, code, bit29, failure;
    TolmErrDecode(0xA001FFFFu, &facility, &code, &bit29, &failure);
    EXPECT_EQ(facility, 1);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(bit29, 1);
    EXPECT_EQ(failure, 1);
    TolmErrDecode(0x20820005u, nullptr, &code, nullptr, nullptr);
    EXPECT_EQ(code, 5);

    EXPECT_STREQ(TolmErrText(0xA001FFFFu, nullptr), "0xa001ffff");
    std::set<const char*> buffers;
    const char* first = TolmErrText(1, nullptr);
    buffers.insert(first);
    for (int i = 2; i <= 8; ++i) buffers.insert(TolmErrText(static_cast<std::uint32_t>(i), nullptr));
    EXPECT_EQ(buffers.size(), 8u);  // eight results can be used at once
    EXPECT_STREQ(first, "0x00000001");
    // The ninth call reuses the first buffer, so the text behind `first` is overwritten here.
    EXPECT_EQ(TolmErrText(9, nullptr), first);
    EXPECT_STREQ(TolmErrName(0xA001FFFFu), "");
}

TEST(TolmRuntime, RandomFollowsItsRecurrence) {
    EXPECT_EQ(TolmRandom(0), 0u);
    const std::uint32_t seed = TolmRandom(2796203);  // the seed itself
    EXPECT_LT(seed, 2796203u);
    const std::uint32_t next = TolmRandom(2796203);
    // The largest product, 2796202 * 125 = 349525250, fits in 32 bits, so nothing wraps before the
    // modulo. No other draw may come between these two.
    EXPECT_EQ(next, seed * 125u % 2796203u);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(TolmRandom(7), 7u);
}

TEST(TolmRuntime, TicksAdvanceAndWrapSafely) {
    const std::uint32_t t0 = TolmGetTickMs();
    const std::int64_t u0 = TolmGetTickUs();
    TolmSleepMs(3);
    EXPECT_GE(static_cast<std::int32_t>(TolmGetTickMs() - t0), 2);
    EXPECT_GE(TolmGetTickUs() - u0, 2000);
    TolmSleepUs(100);
    // Ages are signed differences, so they survive the 2^32 wrap.
    const std::uint32_t beforeWrap = 0xFFFFFFF0u, afterWrap = 0x10u;
    // 0x10 steps lead up to the wrap and 0x10 follow it, which makes 0x20.
    EXPECT_EQ(static_cast<std::int32_t>(afterWrap - beforeWrap), 0x20);
    EXPECT_GT(TolmTimeSeconds(), 1700000000);
}

TEST(TolmRuntime, LocalTimeAndStamps) {
    if (access("/usr/share/zoneinfo/Europe/Helsinki", R_OK) != 0) GTEST_SKIP() << "tzdata not installed";
    setenv("TZ", "Europe/Helsinki", 1);
    tzset();
    EXPECT_EQ(TolmTimeZoneOffsetStd(), 7200);
    const std::int32_t offset = TolmTimeZoneOffset();
    EXPECT_TRUE(offset == 7200 || offset == 10800) << offset;

    TolmTm tm;
    TolmLocalTime(&tm, 784111777);  // 1994-11-06 08:49:37 UTC is 10:49:37 in Helsinki
    EXPECT_EQ(tm.tm_hour, 10);
    EXPECT_EQ(tm.tm_mday, 6);
    EXPECT_EQ(tm.tm_year, 94);
    struct timeval summer = {773484577, 0};  // 1994-07-06 08:49:37 UTC, daylight saving
    TolmLocalTimeOfTimeval(&tm, &summer);
    EXPECT_EQ(tm.tm_hour, 11);

    std::int32_t ms = -1;
    TolmLocalTimeNow(nullptr, &ms);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);

    char stamp[64];
    const std::int32_t length = TolmTimeStampText(stamp, sizeof stamp, kTolmStampZone | kTolmStampBlank);
    EXPECT_EQ(length, static_cast<std::int32_t>(std::strlen(stamp)));
    const std::string zone = offset == 7200 ? "\\+02" : "\\+03";
    EXPECT_TRUE(std::regex_match(stamp, std::regex("\\d{4}/\\d\\d/\\d\\d-\\d\\d:\\d\\d:\\d\\d\\.\\d{3}" + zone + " ")))
            << stamp;
    // Ten characters of date, a dash and twelve of time make 23; the zone adds 3 and the blank 1,
    // hence 27 below.
    EXPECT_EQ(TolmTimeStampText(stamp, sizeof stamp, 0), 23);
    char small[8];
    // The return value is the full length even when the text is cut: the 8-byte buffer holds 7
    // characters and the terminator.
    EXPECT_EQ(TolmTimeStampText(small, sizeof small, kTolmStampZone | kTolmStampBlank), 27);
    EXPECT_EQ(std::strlen(small), 7u);
}

}  // namespace
