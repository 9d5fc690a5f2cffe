#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace vel::config;
using vel::foundation::testing::AssertRecorder;

// Records every change notification.
struct Changes {
    explicit Changes(ConfigSystem& config) {
        config.onChanged().addListener(
                {[this](ConfigScope scope, const std::string& key) { seen.emplace_back(scope, key); }, 1,
                 VEL_SOURCE_LOCATION});
    }
    std::vector<std::pair<ConfigScope, std::string>> seen;
};

// Turns developer mode on for one scope.
struct DeveloperModeOn {
    DeveloperModeOn() { vel::gDeveloperMode = true; }
    ~DeveloperModeOn() { vel::gDeveloperMode = false; }
};

using Value = std::variant<std::string, bool, int32_t, uint32_t, int64_t, uint64_t, float, double>;

TEST(ConfigSystem, TypedReads) {
    struct Case {
        const char* base;      // null: absent
        const char* override;  // null: absent
        Value defaultValue;
        Value expected;
    };
    const Case cases[] = {
            {"base", "over", std::string("d"), std::string("over")},
            {"base", nullptr, std::string("d"), std::string("base")},
            {nullptr, nullptr, std::string("d"), std::string("d")},
            {"False", nullptr, false, true},
            {"no", nullptr, false, true},
            {"off", nullptr, false, true},
            {"0", nullptr, true, false},
            {"false", nullptr, true, false},
            {"", nullptr, true, true},
            {"1", "0", true, false},
            {nullptr, nullptr, true, true},
            {"abc", nullptr, int32_t(7), int32_t(0)},
            {"", nullptr, int32_t(7), int32_t(0)},
            {" 5", nullptr, int32_t(7), int32_t(0)},
            {"+5", nullptr, int32_t(7), int32_t(0)},
            {"-3", nullptr, int32_t(7), int32_t(-3)},
            {"12abc", nullptr, int32_t(7), int32_t(12)},
            {"007", nullptr, int32_t(7), int32_t(7)},
            {"2147483648", nullptr, int32_t(7), int32_t(0)},
            {"-3", nullptr, uint32_t(7), uint32_t(0)},
            {"4294967296", nullptr, uint32_t(7), uint32_t(0)},
            {"4294967295", nullptr, uint32_t(7), uint32_t(4294967295u)},
            {nullptr, nullptr, uint32_t(7), uint32_t(7)},
            {"-9223372036854775808", nullptr, int64_t(7), int64_t(INT64_MIN)},
            {"18446744073709551615", nullptr, uint64_t(7), UINT64_MAX},
            {" 2.5x", nullptr, 1.0, 2.5},
            {"x", nullptr, 1.0, 0.0},
            {"1e400", nullptr, 1.0, 0.0},
            {"0.25", nullptr, 1.0f, 0.25f},
            {"1e300", nullptr, 1.0f, std::numeric_limits<float>::infinity()},
    };
    for (const Case& c : cases) {
        ConfigSystem config;
        if (c.base != nullptr) {
            config.set("Some.Key", std::string(c.base), ConfigScope::App);
        }
        if (c.override != nullptr) {
            config.set("some.KEY", std::string(c.override), ConfigScope::App, true);
        }
        const Value got = std::visit([&](const auto& fallback) -> Value { return config.get("SOME.key", fallback); },
                                     c.defaultValue);
        EXPECT_EQ(got, c.expected) << (c.base ? c.base : "(absent)") << " / " << (c.override ? c.override : "(none)")
                                   << " as type " << c.defaultValue.index();
    }
}

TEST(ConfigSystem, ListAndLowerCaseReads) {
    AssertRecorder recorder;
    ConfigSystem config;
    const std::vector<std::string> fallback = {"x"};
    config.set("list", " a , b,,c ,", ConfigScope::App);
    EXPECT_EQ(config.get("LIST", fallback, ","), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(config.get("absent", fallback, ","), fallback);
    config.set("empty", "", ConfigScope::App);
    EXPECT_EQ(config.get("empty", fallback, ","), fallback);
    EXPECT_TRUE(recorder.reports().empty());
    EXPECT_EQ(config.get("list", fallback, nullptr), fallback);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "customDelimiter");

    config.set("Name", "MiXeD", ConfigScope::User);
    EXPECT_EQ(config.getLowerCase("name", "D"), "mixed");
    EXPECT_EQ(config.getLowerCase("none", "D"), "d");
}

TEST(ConfigSystem, NotifiesOnlyOnAnEffectiveChange) {
    struct Step {
        const char* what;
        std::function<void(ConfigSystem&)> write;
        std::vector<std::pair<ConfigScope, std::string>> notified;
    };
    const Step steps[] = {
            {"a new key, in the writer's spelling",
             [](ConfigSystem& c) { c.set("App.Mixed", 1, ConfigScope::App); },
             {{ConfigScope::App, "App.Mixed"}}},
            {"the same value twice",
             [](ConfigSystem& c) {
                 c.set("App.Mixed", 1, ConfigScope::App);
                 c.set("app.mixed", 1, ConfigScope::User);
             },
             {{ConfigScope::App, "App.Mixed"}}},
            {"42 over the text 042",
             [](ConfigSystem& c) {
                 c.set("n", "042", ConfigScope::App);
                 c.set("n", 42, ConfigScope::App);
             },
             {{ConfigScope::App, "n"}}},
            {"a base write under an override holding the same text",
             [](ConfigSystem& c) {
                 c.set("o", "over", ConfigScope::App, true);
                 c.set("o", "over", ConfigScope::Machine);
             },
             {{ConfigScope::App, "o"}}},
            {"a different base value under an override",
             [](ConfigSystem& c) {
                 c.set("p", "over", ConfigScope::App, true);
                 c.set("p", "base", ConfigScope::Machine);
             },
             {{ConfigScope::App, "p"}, {ConfigScope::Machine, "p"}}},
            {"setAll with no pairs and Cloud", [](ConfigSystem& c) { c.setAll(vel::KVPs(), ConfigScope::Cloud); }, {}},
            {"clearOverrides",
             [](ConfigSystem& c) {
                 c.set("q", "over", ConfigScope::App, true);
                 c.clearOverrides();
             },
             {{ConfigScope::App, "q"}}},
            {"a boolean true over the text True",
             [](ConfigSystem& c) {
                 c.set("b", "True", ConfigScope::App);
                 c.set("b", true, ConfigScope::App);
             },
             {{ConfigScope::App, "b"}}},
    };
    for (const Step& step : steps) {
        ConfigSystem config;
        Changes changes(config);
        step.write(config);
        EXPECT_EQ(changes.seen, step.notified) << step.what;
    }
}

TEST(ConfigSystem, CloudFlagAndScopes) {
    AssertRecorder recorder;
    ConfigSystem config;
    EXPECT_EQ(config.get("k", 3, true), 3);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "mCloudConfigLoaded");
    EXPECT_EQ(recorder.reports()[0].message, "Cloud config is not loaded");
    EXPECT_EQ(recorder.reports()[0].function, "get");
    config.setAll(vel::KVPs(), ConfigScope::Cloud);
    config.get("k", 3, true);
    EXPECT_EQ(recorder.reports().size(), 1u);

    config.set("machine.A", "1", ConfigScope::Machine);
    config.set("machine.b", "2", ConfigScope::Machine);
    config.set("app.only", "x", ConfigScope::App, true);
    config.set("machine.b", "3", ConfigScope::App, true);
    const vel::KVPs machine = config.filterByScope(ConfigScope::Machine);
    EXPECT_EQ(machine.pairs, (vel::KVPs::Pairs{{"machine.a", "1"}, {"machine.b", "3"}}));
    EXPECT_EQ(config.filterByScope(ConfigScope::App).pairs, (vel::KVPs::Pairs{{"app.only", "x"}, {"machine.b", "3"}}));
    config.clearOverrides();
    EXPECT_FALSE(config.hasOverride("APP.only"));
    EXPECT_EQ(config.filterByScope(ConfigScope::App).pairs, (vel::KVPs::Pairs{{"machine.b", "2"}}));
    EXPECT_EQ(config.get("machine.b", std::string()), "2");

    std::vector<std::string> keys = config.getKeysStartingWith("MACHINE.");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"machine.a", "machine.b"}));

    // A scope outside the seven is reported and writes nothing.
    config.set("bad.scope", 1, static_cast<ConfigScope>(7));
    EXPECT_FALSE(config.hasKey("bad.scope"));
    EXPECT_TRUE(config.filterByScope(static_cast<ConfigScope>(-1)).pairs.empty());
    EXPECT_EQ(recorder.countContaining("invalid configuration scope"), 2u);

    config.removeScopeKeysWithPrefix(ConfigScope::Machine, "Machine.A");
    EXPECT_FALSE(config.hasKey("machine.a"));
    EXPECT_TRUE(config.hasKey("machine.b"));
    EXPECT_EQ(config.filterByScope(ConfigScope::Machine).pairs, (vel::KVPs::Pairs{{"machine.b", "2"}}));
}

TEST(ConfigSystem, ListenerMayUseTheStoreAgain) {
    ConfigSystem config;
    std::vector<std::string> seen;
    config.onChanged().addListener({[&](ConfigScope, const std::string& key) {
                                        seen.push_back(key + "=" + config.get("mirror", std::string("-")));
                                        if (key == "first") {
                                            config.set("second", 2, ConfigScope::App);
                                        }
                                    },
                                    1, VEL_SOURCE_LOCATION});
    // Another thread writes too; the recursive lock only serves the writer.
    std::thread other([&] { config.set("mirror", "m", ConfigScope::App); });
    other.join();
    config.set("first", 1, ConfigScope::App);
    EXPECT_EQ(seen, (std::vector<std::string>{"mirror=m", "first=m", "second=m"}));
}

TEST(ConfigSystem, LoadingAndTheDeveloperOnlyDump) {
    Quarn::Test::TempDir dir;
    const std::string file = dir / "settings.cfg";
    Quarn::Test::WriteFile(file, "# note\nplain = 1\n[Sec]\nName = \"v\"\nflag = true\n");
    {
        AssertRecorder recorder;
        vel::foundation::testing::RecordingServices services;
        ConfigSystem config;
        const std::string missing = dir / "missing.cfg";
        auto failed = config.loadFile(missing, false, ConfigScope::App);
        ASSERT_TRUE(failed.isError());
        EXPECT_EQ(failed.unwrapErrorUnchecked(), "Unable to open file: [" + missing + "] ! No such file or directory");
        ASSERT_TRUE(config.loadFile(file, true, ConfigScope::Machine).isOk());
        EXPECT_TRUE(config.hasOverride("sec.name"));
        EXPECT_EQ(config.get("SEC.NAME", std::string()), "v");
        EXPECT_TRUE(config.get("sec.flag", false));
        EXPECT_EQ(config.filterByScope(ConfigScope::Machine).pairs.size(), 3u);
        std::istringstream stream("streamed = yes\n");
        config.loadStream(stream);
        EXPECT_EQ(config.filterByScope(ConfigScope::App).pairs, (vel::KVPs::Pairs{{"streamed", "yes"}}));
        EXPECT_EQ(config.getSettingsDump(), "");
        EXPECT_TRUE(recorder.reports().empty());
    }
    {
        DeveloperModeOn developer;
        ConfigSystem config;
        ASSERT_TRUE(config.loadFile(dir / "missing.cfg", false, ConfigScope::App).isError());
        EXPECT_EQ(config.getSettingsDump(), "");
        Quarn::Test::WriteFile(file, "Key = v\n");
        ASSERT_TRUE(config.loadFile(file, false, ConfigScope::App).isOk());
        config.set("Flag", true, ConfigScope::User);
        EXPECT_EQ(config.getSettingsDump(),
                  "\nSettings from: " + file + "\n" + std::string(48, '=') + "\nKey = v\nFlag = 1\n");
    }
}

}  // namespace
