#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vel::domain::messages::update {
namespace {

using foundation::AssertLevel;
using foundation::testing::AssertRecorder;

// Runs before any other call of the parser in this binary, so the threads race its first call.
TEST(UpdateTypeParser, ThreadsRacingTheFirstCallAgree) {
    constexpr int kThreads = 8;
    const std::vector<std::string> texts = {"MINIMUM", "Recommended", "none", "unknown"};
    std::latch start(kThreads);
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (const auto& text : texts) {
                auto parsed = parseUpdateType(text);
                seen[t].push_back(parsed.isOk() ? std::string(toString(parsed.peekUnchecked()))
                                                : parsed.peekErrorUnchecked());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const std::vector<std::string> expected = {"minimum", "recommended", "none", "Unknown update type value [unknown]"};
    for (const auto& answers : seen) EXPECT_EQ(answers, expected);
}

TEST(UpdateTypeParser, NamesInAnyCaseAndNothingElse) {
    struct Case {
        std::string text;
        bool ok;
        UpdateType type;
    };
    const std::vector<Case> cases = {
            {"MINIMUM", true, UpdateType::Minimum},
            {"Recommended", true, UpdateType::Recommended},
            {"none", true, UpdateType::None},
            {"nOnE", true, UpdateType::None},
            {"unknown", false, {}},
            {"", false, {}},
            {"minimum ", false, {}},
            {"recommend", false, {}},
            {"2", false, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parseUpdateType(c.text);
        ASSERT_EQ(parsed.isOk(), c.ok) << "[" << c.text << "]";
        if (c.ok) {
            EXPECT_EQ(parsed.peekUnchecked(), c.type) << c.text;
        } else {
            EXPECT_EQ(parsed.peekErrorUnchecked(), "Unknown update type value [" + c.text + "]");
        }
    }
}

TEST(UpdateTexts, EveryEnumeratorAndWhatLiesOutside) {
    // Each table in value order.
    const std::vector<std::string_view> states = {"Unknown", "None", "Available", "Staged", "Required", "Blocking"};
    const std::vector<std::string_view> sources = {"Unknown", "Disabled", "Cache", "Network", "Offline"};
    const std::vector<std::string_view> statuses = {"UpdateError",
                                                    "UpdateCancelled",
                                                    "UpdatePaused",
                                                    "UpdateIdle",
                                                    "UpdateChecking",
                                                    "UpdateDownloading",
                                                    "UpdateDownloaded",
                                                    "UpdateStaging",
                                                    "UpdateStaged",
                                                    "UpdateDestaging",
                                                    "UpdateRestarting",
                                                    "UpdateComplete",
                                                    "UpdateInsufficientDiskSpace"};
    const std::vector<std::string_view> steps = {"UpdateCheck", "Download", "Stage", "Destage"};
    const std::vector<std::string_view> types = {"none", "recommended", "minimum", "unknown"};
    const std::vector<std::string_view> errors = {"vededuziv.upgrade", "vededuziv.version", "updater.signature"};

    struct Case {
        std::string name;
        std::function<std::string_view()> text;
        std::string_view expected;
        std::string report;  // the one Error report, if any
    };
    std::vector<Case> cases;
    const auto add = [&](const char* kind, const auto& texts, auto cast) {
        for (int32_t v = 0; v < static_cast<int32_t>(texts.size()); ++v) {
            cases.push_back(
                    {std::string(kind) + " " + std::to_string(v), [=] { return toString(cast(v)); }, texts[v], ""});
        }
    };
    add("State", states, [](int32_t v) { return static_cast<State>(v); });
    add("UpdateInfoSource", sources, [](int32_t v) { return static_cast<UpdateInfoSource>(v); });
    add("Status", statuses, [](int32_t v) { return static_cast<Status>(v); });
    add("Step", steps, [](int32_t v) { return static_cast<Step>(v); });
    add("UpdateType", types, [](int32_t v) { return static_cast<UpdateType>(v); });
    add("PersistentUpdaterError", errors, [](int32_t v) { return static_cast<PersistentUpdaterError>(v); });
    const std::vector<Case> outside = {
            {"State 6", [] { return toString(static_cast<State>(6)); }, "Invalid", "Invalid `State` value[6]"},
            {"State -1", [] { return toString(static_cast<State>(-1)); }, "Invalid", "Invalid `State` value[-1]"},
            {"UpdateInfoSource 5", [] { return toString(static_cast<UpdateInfoSource>(5)); }, "Invalid",
             "Invalid `UpdateInfoSource` value[5]"},
            {"Status -1", [] { return toString(static_cast<Status>(-1)); }, "Invalid", "Invalid `Status` value[-1]"},
            {"Status 13", [] { return toString(static_cast<Status>(13)); }, "Invalid", "Invalid `Status` value[13]"},
            {"Step 4", [] { return toString(static_cast<Step>(4)); }, "Invalid", "Invalid `Step` value[4]"},
            {"Step INT32_MIN", [] { return toString(static_cast<Step>(INT32_MIN)); }, "Invalid",
             "Invalid `Step` value[-2147483648]"},
            {"UpdateType -1", [] { return toString(static_cast<UpdateType>(-1)); }, "unknown", ""},
            {"UpdateType 4", [] { return toString(static_cast<UpdateType>(4)); }, "unknown", ""},
            {"PersistentUpdaterError 3", [] { return toString(static_cast<PersistentUpdaterError>(3)); }, "unknown",
             "Unknown value[3]"},
            {"PersistentUpdaterError -1", [] { return toString(static_cast<PersistentUpdaterError>(-1)); }, "unknown",
             "Unknown value[-1]"},
    };
    cases.insert(cases.end(), outside.begin(), outside.end());

    AssertRecorder asserts;
    for (const auto& c : cases) {
        asserts.clear();
        EXPECT_EQ(c.text(), c.expected) << c.name;
        const auto reports = asserts.reports();
        if (c.report.empty()) {
            EXPECT_TRUE(reports.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].level, AssertLevel::Error) << c.name;
        EXPECT_EQ(reports[0].condition, "kUnconditionalAssert") << c.name;
        EXPECT_EQ(reports[0].function, "toString") << c.name;
        EXPECT_EQ(reports[0].message, c.report) << c.name;
    }
}

}  // namespace
}  // namespace vel::domain::messages::update
