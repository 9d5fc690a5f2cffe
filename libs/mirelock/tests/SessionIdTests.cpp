// The process's session id: its CRC-64/WE digits checked against a bitwise CRC written in
// python3, the Unix time behind them, the MAC texts the SDK may give, and one id for every
// manager of the process, also when two are made at once on two threads.
#include "ManagerTestKit.h"

#include <quarn/test/TestKit.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace Quarn::Mirelock {
namespace {

// CRC-64/WE bit by bit, its parameters checked on the standard check input first; one hex
// line of bytes in, one CRC out.
constexpr const char* kCrc64We = R"PY(
import sys
def crc64we(data):
    crc = 0xFFFFFFFFFFFFFFFF
    for byte in data:
        crc ^= byte << 56
        for _ in range(8):
            crc = ((crc << 1) ^ 0x42F0E1EBA9EA3693) if crc >> 63 else crc << 1
            crc &= 0xFFFFFFFFFFFFFFFF
    return crc ^ 0xFFFFFFFFFFFFFFFF
assert crc64we(b'123456789') == 0x62EC59E3F1A4F00A
for line in sys.stdin:
    print('%016x' % crc64we(bytes.fromhex(line.strip())))
)PY";

const char* gMacText = "";
const char* HeldMacText() { return gMacText; }
std::atomic<uint32_t> gRandom{0};
std::atomic<uint32_t> gRandomBound{0};
std::atomic<int> gRandomCalls{0};
uint32_t HeldRandom(uint32_t bound) {
    gRandomBound = bound;
    ++gRandomCalls;
    return gRandom.load();
}
// A new number for every call.
uint32_t CountingRandom(uint32_t bound) {
    ++gRandomCalls;
    return gRandom.fetch_add(1) % bound;
}

class SessionIdTest : public ::testing::Test {
public:
    void SetUp() override {
        Kit::gHeldTick = 0x89ABCDEF;
        gRandom = 0x12345678;
        gRandomCalls = 0;
        SetTickSource(&Kit::HeldTick);
        SetMacTextSource(&HeldMacText);
        SetRandomSource(&HeldRandom);
        config.mpAllocator = &allocator;
        config.mUpload = false;
        MirelockMgrBase::SetSessionId("");
    }
    void TearDown() override {
        SetTickSource(nullptr);
        SetMacTextSource(nullptr);
        SetRandomSource(nullptr);
        MirelockMgrBase::SetSessionId("");
        EXPECT_EQ(allocator.Outstanding(), 0);
    }

    // The id a report of this manager carries.
    static std::string IdOf(MirelockMgr& manager) {
        CrashData crash;
        manager.ReportCrashData(crash);
        return crash.mSessionId.Get();
    }

    Quarn::Test::TestAllocator allocator;
    MirelockConfig config = Kit::MakeConfig();
};

bool IsLowerHex(const std::string& text) {
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

std::string LittleEndianHex(uint64_t value, int bytes) {
    std::string hex;
    char pair[3];
    for (int i = 0; i < bytes; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
        hex += pair;
    }
    return hex;
}

struct MacCase {
    const char* name;
    const char* text;
    uint64_t number;  // what the id is made of
};

const MacCase kMacCases[] = {
        {"SdkForm", "$0123456789ab", 0x0123456789abULL},
        {"HighDigits", "$fedcba987654", 0xfedcba987654ULL},
        // The SDK gives "" when it reads no address.
        {"Empty", "", 0},
        {"Short", "$12", 0},
        {"Longer", "$0123456789abcdef", 0x0123456789abULL},
        {"NotHex", "$0123456789xy", 0},
        {"NoDollar", "0123456789ab", 0},
};

using SessionIdOracle = SessionIdTest;

TEST_F(SessionIdOracle, FirstSixteenDigitsAreTheCrc64WeOfMacTickAndRandom) {
    MirelockMgr manager(config);
    std::string input;
    std::vector<std::string> ids;
    for (const MacCase& c : kMacCases) {
        gMacText = c.text;
        char id[BugData::kSessionIdCapacity];
        std::memset(id, 'x', sizeof id);
        const auto before = static_cast<uint32_t>(std::time(nullptr));
        manager.GenerateSessionId(id);
        const auto after = static_cast<uint32_t>(std::time(nullptr));
        const std::string text = id;
        ASSERT_EQ(text.size(), 24u) << c.name;
        EXPECT_TRUE(IsLowerHex(text)) << c.name << ": " << text;
        // The low 32 bits of the Unix time.
        const auto seconds = static_cast<uint32_t>(std::stoul(text.substr(16), nullptr, 16));
        EXPECT_TRUE(seconds - before <= after - before) << c.name;
        ids.push_back(text.substr(0, 16));
        input += LittleEndianHex(c.number, 8) + LittleEndianHex(Kit::gHeldTick, 4) + LittleEndianHex(gRandom, 4) + "\n";
    }
    EXPECT_EQ(gRandomBound.load(), 0xFFFFFFFFu);
    const Quarn::Test::CommandResult crc = Quarn::Test::RunPython(kCrc64We, {}, input);
    ASSERT_TRUE(crc.ok()) << crc.err;
    EXPECT_EQ(Quarn::Test::Lines(crc.out), ids);
    gMacText = "";
}

TEST_F(SessionIdTest, MadeByTheFirstManagerAndKeptByTheNext) {
    gMacText = "$0123456789ab";
    auto first = std::make_unique<MirelockMgr>(config);
    const std::string id = IdOf(*first);
    ASSERT_EQ(id.size(), 24u);
    EXPECT_TRUE(IsLowerHex(id)) << id;
    char expected[BugData::kSessionIdCapacity];
    first->GenerateSessionId(expected);
    EXPECT_EQ(id.substr(0, 16), std::string(expected).substr(0, 16));

    // Other sources would make another id: a second manager keeps the first.
    Kit::gHeldTick = 1;
    gRandom = 2;
    gRandomCalls = 0;
    auto second = std::make_unique<MirelockMgr>(config);
    EXPECT_EQ(gRandomCalls.load(), 0);
    EXPECT_EQ(IdOf(*second), id);
    EXPECT_EQ(IdOf(*first), id);

    // Set by the host: a text (32 characters at most) or a number.
    MirelockMgrBase::SetSessionId(std::string(40, 'k').c_str());
    EXPECT_EQ(IdOf(*second), std::string(32, 'k'));
    MirelockMgrBase::SetSessionId(uint64_t{18446744073709551615ULL});
    EXPECT_EQ(IdOf(*first), "18446744073709551615");
    MirelockMgrBase::SetSessionId(static_cast<const char*>(nullptr));
    EXPECT_EQ(IdOf(*first), "18446744073709551615");
}

TEST_F(SessionIdTest, TwoManagersMadeAtOnceOnTwoThreadsShareOneId) {
    SetRandomSource(&CountingRandom);
    for (int round = 0; round < 20; ++round) {
        MirelockMgrBase::SetSessionId("");
        gRandomCalls = 0;
        std::atomic<int> ready{0};
        std::string ids[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                auto manager = std::make_unique<MirelockMgr>(config);
                ids[t] = IdOf(*manager);
            });
        }
        for (std::thread& thread : threads) thread.join();
        ASSERT_EQ(ids[0].size(), 24u) << round;
        EXPECT_EQ(ids[0], ids[1]) << round;
        EXPECT_EQ(gRandomCalls.load(), 1) << round;
    }
}

}  // namespace
}  // namespace Quarn::Mirelock
