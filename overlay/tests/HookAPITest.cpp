#include <hook/HookAPI.h>
#include <hook/MachOverride.h>
#include <logger/ZelLogger.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "hook/HookTargets.h"

namespace {

std::vector<uint8_t> Copy(const void* at, size_t n) {
    const auto* p = static_cast<const uint8_t*>(at);
    return {p, p + n};
}

void* gSlot = nullptr;
long Replacement(long* pair) { return reinterpret_cast<HookTarget>(gSlot)(pair) + 1000; }
const void* kReplacement = reinterpret_cast<const void*>(&Replacement);

std::string ExecutableName() {
    const std::string self = Quarn::Test::SelfPath();
    return self.substr(self.rfind('/') + 1);
}

// The overlay log of the test, read once the logger has written everything.
class HookByName : public ::testing::Test {
protected:
    void SetUp() override {
        auto* logger = new ZelLogger("Zel");
        logger->enableLogging(true);
        ZelLogger::setInstance(logger);
        logger->startAsyncMode();
    }
    void TearDown() override { ZelLogger::setInstance(nullptr); }
    std::string log() {
        ZelLogger::setInstance(nullptr);
        return Quarn::Test::ReadFile(
                mDir / ("data/Ambrel/Logs/Zel_Log." + ExecutableName() + "_" + std::to_string(::getpid()) + ".txt"));
    }

    Quarn::Test::TempDir mDir{"zel-hook"};
    Quarn::Test::ScopedEnv mHome{"HOME", mDir.path()};
    Quarn::Test::ScopedEnv mData{"XDG_DATA_HOME", mDir / "data"};
};

TEST_F(HookByName, HookCallAndUnhookThroughAModuleAndTheDefaultScope) {
    for (const char* module : {static_cast<const char*>(nullptr), "libzel_hook_targets.so"}) {
        SCOPED_TRACE(module != nullptr ? module : "default scope");
        const std::vector<uint8_t> before = Copy(reinterpret_cast<void*>(hk_frame), 16);
        gSlot = nullptr;
        ASSERT_TRUE(AmbrelZel::HookAPI(module, "hk_frame", kReplacement, &gSlot));
        long pair[2] = {100, 0};
        EXPECT_EQ(hk_frame(pair), 1101);
        // A second hook on the filled slot fails and leaves the function as the first left it.
        const std::vector<uint8_t> hooked = Copy(reinterpret_cast<void*>(hk_frame), 16);
        void* const filled = gSlot;
        EXPECT_FALSE(AmbrelZel::HookAPI(module, "hk_frame", kReplacement, &gSlot));
        EXPECT_EQ(gSlot, filled);
        EXPECT_EQ(Copy(reinterpret_cast<void*>(hk_frame), 16), hooked);
        ASSERT_TRUE(AmbrelZel::UnhookAPI(module, "hk_frame", &gSlot));
        EXPECT_EQ(gSlot, filled);
        EXPECT_EQ(Copy(reinterpret_cast<void*>(hk_frame), 16), before);
        EXPECT_EQ(hk_frame(pair), 101);
    }
    const std::string text = log();
    EXPECT_NE(text.find("Do 'hk_frame'"), std::string::npos) << text;
    EXPECT_NE(text.find("Undo 'hk_frame'"), std::string::npos) << text;
}

TEST_F(HookByName, UnhookThroughAJumpChainRestoresItsTarget) {
    const std::vector<uint8_t> before = Copy(reinterpret_cast<void*>(hk_chain_target), 16);
    gSlot = nullptr;
    ASSERT_TRUE(AmbrelZel::HookAPI(nullptr, "hk_chain_e9", kReplacement, &gSlot));
    long pair[2] = {100, 0};
    EXPECT_EQ(hk_chain_e9(pair), 1120);
    ASSERT_TRUE(AmbrelZel::UnhookAPI(nullptr, "hk_chain_e9", &gSlot));
    EXPECT_EQ(Copy(reinterpret_cast<void*>(hk_chain_target), 16), before);
    EXPECT_EQ(hk_chain_e9(pair), 120);
}

void* gOtherSlot = nullptr;
long OtherReplacement(long* pair) { return reinterpret_cast<HookTarget>(gOtherSlot)(pair) + 20000; }

// Another tool's hook placed over ours (its engine follows our jump and patches our island): our
// unhook leaves both, with one WARN; once the other is gone ours comes out.
TEST_F(HookByName, UnhookLeavesAHookPlacedOverOursInPlace) {
    const std::vector<uint8_t> before = Copy(reinterpret_cast<void*>(hk_frame), 16);
    gSlot = nullptr;
    gOtherSlot = nullptr;
    ASSERT_TRUE(AmbrelZel::HookAPI(nullptr, "hk_frame", kReplacement, &gSlot));
    ASSERT_EQ(mach_override_ptr(reinterpret_cast<void*>(hk_frame), reinterpret_cast<const void*>(&OtherReplacement),
                                &gOtherSlot),
              0);
    long pair[2] = {100, 0};
    EXPECT_EQ(hk_frame(pair), 21101);
    EXPECT_FALSE(AmbrelZel::UnhookAPI(nullptr, "hk_frame", &gSlot));
    EXPECT_EQ(hk_frame(pair), 21101);
    ASSERT_EQ(mach_reverse_override_ptr(reinterpret_cast<void*>(hk_frame), gOtherSlot), 0);
    ASSERT_TRUE(AmbrelZel::UnhookAPI(nullptr, "hk_frame", &gSlot));
    EXPECT_EQ(Copy(reinterpret_cast<void*>(hk_frame), 16), before);
    EXPECT_EQ(hk_frame(pair), 101);
    const std::string text = log();
    const std::regex warn("WARN.*'hk_frame' was hooked again over our hook: left in place");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), warn), std::sregex_iterator()), 1) << text;
}

struct Refusal {
    const char* name;
    const char* module;
    const char* symbol;
    bool fillSlot;
    bool unhook;
    const char* logged;  // a WARN or telemetry text that must be in the log
    bool telemetry;      // whether a telemetry line is sent
};

TEST_F(HookByName, RefusalsAndTheirReports) {
    const std::vector<Refusal> rows = {
            {"module that cannot be opened", "/nonexistent/libnothing.so", "hk_frame", false, false,
             "WARN\t.*Unable to open module '/nonexistent/libnothing.so' for 'hk_frame'", false},
            {"missing symbol", nullptr, "hk_missing", false, false, "WARN\t.*Unable to find 'hk_missing'", false},
            {"empty slot cannot be unhooked", nullptr, "hk_frame", false, true, "Undo 'hk_frame'", false},
            {"refused prologue", nullptr, "hk_rip_load", false, false,
             "TelemetryMsg: fcn=2, ctxt=2, renderer:OPENGL,  msg:Failed to hook 'hk_rip_load' \\(0xf8000001\\)", true},
    };
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        const std::vector<uint8_t> before = Copy(reinterpret_cast<void*>(hk_frame), 16);
        void* slot = nullptr;
        if (row.unhook) {
            EXPECT_FALSE(AmbrelZel::UnhookAPI(row.module, row.symbol, &slot));
            EXPECT_FALSE(AmbrelZel::UnhookAPI(row.module, row.symbol, nullptr));
        } else {
            EXPECT_FALSE(AmbrelZel::HookAPI(row.module, row.symbol, kReplacement, &slot));
        }
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(Copy(reinterpret_cast<void*>(hk_frame), 16), before);
        const std::string text = log();
        EXPECT_TRUE(std::regex_search(text, std::regex(row.logged))) << text;
        EXPECT_EQ(text.find("TelemetryMsg") != std::string::npos, row.telemetry) << text;
    }
    EXPECT_FALSE(AmbrelZel::HookAPI(nullptr, nullptr, kReplacement, nullptr));
    EXPECT_FALSE(AmbrelZel::HookAPI(nullptr, "hk_frame", nullptr, nullptr));
}

// Under a gathering a refused prologue is named there and sent nowhere; after it, reported again.
TEST_F(HookByName, ARefusalWhileGatheringIsNamedNotSent) {
    void* slot = nullptr;
    {
        AmbrelZel::UnpatchedHooks unpatched;
        EXPECT_FALSE(AmbrelZel::HookAPI(nullptr, "hk_rip_load", kReplacement, &slot));
        {
            AmbrelZel::UnpatchedHooks inner;
            EXPECT_FALSE(AmbrelZel::HookAPI(nullptr, "hk_rip_load", kReplacement, &slot));
            EXPECT_EQ(inner.names(), "hk_rip_load");
        }
        EXPECT_FALSE(AmbrelZel::HookAPI(nullptr, "hk_missing", kReplacement, &slot));
        EXPECT_EQ(unpatched.names(), "hk_rip_load");
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_FALSE(AmbrelZel::HookAPI(nullptr, "hk_rip_load", kReplacement, &slot));
    const std::string text = log();
    const std::regex sent("TelemetryMsg: .*Failed to hook 'hk_rip_load'");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), sent), std::sregex_iterator()), 1) << text;
}

TEST(HookByNameProcesses, ANameThatResolvesIntoLibZelIsFilledFromTheNextDefinition) {
    const auto probe = Quarn::Test::RunCommand({ZEL_HOOK_PROBE, "interposed"});
    ASSERT_TRUE(probe.ok()) << probe.out << probe.err;
    EXPECT_EQ(probe.out, "ok slot=1 real=41 interposer=1001 unchanged=1 unhook=1 again=0\n");
}

// Steam's overlay is seen whether it is preloaded before or after libZel's interposer.
TEST(HookByNameProcesses, IsSteamRunningFindsGameOverlayRendererInTheDefaultScope) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string("ASAN_OPTIONS=") +
                                    (asan != nullptr && *asan ? std::string(asan) + ":" : "") +
                                    "verify_asan_link_order=0";
    const std::string standin = ZEL_STANDIN;
    const std::string steam = ZEL_STEAM_STANDIN;
    const std::vector<std::pair<std::string, std::string>> rows = {
            {"", "0\n"},
            {standin, "0\n"},
            {steam, "1\n"},
            {steam + ":" + standin, "1\n"},
            {standin + ":" + steam, "1\n"},
    };
    for (const auto& [preload, expected] : rows) {
        SCOPED_TRACE("LD_PRELOAD=" + preload);
        const auto probe =
                Quarn::Test::RunCommand({"env", "LD_PRELOAD=" + preload, asanOptions, ZEL_HOOK_PROBE, "steam"});
        ASSERT_TRUE(probe.ok()) << probe.out << probe.err;
        EXPECT_EQ(probe.out, expected);
    }
}

}  // namespace
