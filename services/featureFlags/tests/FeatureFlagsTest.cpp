#include <vel/services/featureFlags/FeatureFlags.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/foundation/testing/FixedClock.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace flags = vel::services::featureFlags;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::FixedClock;
using vel::foundation::testing::LogLine;
using vel::foundation::testing::RecordingLogger;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;

constexpr char kExposure[] = "statsig::gate_exposure";
constexpr char kEarlyRead[] = "expr.flag.erro";
constexpr std::int64_t kNowMicros = 1'800'000'123'456'789;

std::vector<TelemetryEvent> eventsNamed(const std::vector<TelemetryEvent>& events, const std::string& taxonomy) {
    std::vector<TelemetryEvent> found;
    for (const auto& event : events)
        if (event.getTaxonomy() == taxonomy) found.push_back(event);
    return found;
}

std::vector<std::string> messages(const std::vector<LogLine>& lines, vel::LogSeverity severity) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.severity == severity) found.push_back(line.message);
    return found;
}

// The process's flags and the names and exposures they remember live as long as the process:
// every test uses names of its own.
class FeatureFlags : public ::testing::Test {
protected:
    void SetUp() override { mConfig = &Singleton<ConfigSystem>::create(); }
    void TearDown() override { Singleton<ConfigSystem>::destroy(); }
    void loaded() { mConfig->set("experimentSystemStatus", "loaded", ConfigScope::Experiment); }
    std::vector<TelemetryEvent> events(const std::string& taxonomy) const {
        return eventsNamed(mServices.telemetry.events(), taxonomy);
    }

    RecordingServices mServices;
    ConfigSystem* mConfig = nullptr;
};

TEST(FeatureFlagsWithoutStore, DefaultsAnswerAndNothingIsReportedOrWritten) {
    RecordingServices services;
    EXPECT_TRUE(flags::isFeatureEnabled("no_store_flag", true));
    EXPECT_FALSE(flags::isFeatureEnabled("no_store_flag", false));
    const flags::FeatureValue fv = flags::getFeatureValue("no_store_flag", true);
    EXPECT_TRUE(fv.value);
    EXPECT_FALSE(fv.isLoaded);
    flags::setManualOffline(true);
    EXPECT_FALSE(flags::isManualOffline());
    flags::clearSilentStartInProgress("tray");
    EXPECT_TRUE(services.telemetry.events().empty());
    EXPECT_TRUE(services.logger.lines().empty());
}

TEST_F(FeatureFlags, AReadBeforeLoadingIsReportedOnceAndWarnedEachTime) {
    mConfig->set("features.early_flag", "1", ConfigScope::Experiment);
    EXPECT_TRUE(flags::getFeatureValue("early_flag", false).value);
    mConfig->set("experimentSystemStatus", "refreshing", ConfigScope::Experiment);
    const flags::FeatureValue second = flags::getFeatureValue("early_flag", false);
    EXPECT_FALSE(second.isLoaded);
    EXPECT_EQ(second.experimentsStatus, "refreshing");
    // Names count as written: another spelling is reported on its own.
    EXPECT_FALSE(flags::getFeatureValue("Early_Unset", false).value);

    const auto reports = events(kEarlyRead);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].getParams(),
              (nlohmann::json{{"flag", "early_flag"}, {"emsg", "Flag not loaded, default [false]"}}));
    EXPECT_EQ(reports[1].getParams()["flag"], "Early_Unset");
    const std::string warning = "Experiment [early_flag] with value [true] is being read before being fully loaded ";
    EXPECT_EQ(messages(mServices.logger.lines(), vel::LogSeverity::WARN),
              (std::vector<std::string>{
                      warning + "(ExperimentsStatus=[])", warning + "(ExperimentsStatus=[refreshing])",
                      "Experiment [Early_Unset] with value [false] is being read before being fully loaded "
                      "(ExperimentsStatus=[refreshing])"}));

    mServices.logger.clear();
    loaded();
    const flags::FeatureValue after = flags::getFeatureValue("early_flag", false);
    EXPECT_TRUE(after.isLoaded);
    EXPECT_EQ(after.experimentsStatus, "loaded");
    EXPECT_TRUE(flags::getFeatureValue("loaded_but_unset", true).value);
    EXPECT_TRUE(mServices.logger.lines().empty());
    EXPECT_EQ(events(kEarlyRead).size(), 2u);
    EXPECT_TRUE(events(kExposure).empty());
}

TEST_F(FeatureFlags, AnExposureIsReportedOncePerUserGateAndValue) {
    Singleton<vel::IClock>::createDerived<FixedClock>(kNowMicros);
    loaded();
    mConfig->set("user.userId", "u1", ConfigScope::User);
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* flag;
        bool reported;
    };
    const Step steps[] = {
            {"first read", [] {}, "Exposed_Gate", true},
            {"same again", [] {}, "Exposed_Gate", false},
            {"other letter case", [] {}, "exposed_gate", false},
            {"value changed", [&] { mConfig->set("features.exposed_gate", "true", ConfigScope::Experiment); },
             "EXPOSED_GATE", true},
            {"another user", [&] { mConfig->set("user.userId", "u2", ConfigScope::User); }, "exposed_gate", true},
            {"back to the first user", [&] { mConfig->set("user.userId", "u1", ConfigScope::User); }, "exposed_gate",
             false},
    };
    size_t expected = 0;
    for (const Step& step : steps) {
        step.change();
        (void)flags::isFeatureEnabled(step.flag, false);
        expected += step.reported ? 1 : 0;
        EXPECT_EQ(events(kExposure).size(), expected) << step.name;
    }
    (void)flags::getFeatureValue("never_exposed", false);

    const auto exposures = events(kExposure);
    ASSERT_EQ(exposures.size(), 3u);
    EXPECT_EQ(exposures[0].getParams(),
              (nlohmann::json{{"gate", "exposed_gate"}, {"gateValue", "false"}, {"time", "1800000123000"}}));
    EXPECT_EQ(exposures[1].getParams()["gateValue"], "true");
    for (const auto& exposure : exposures) {
        ASSERT_TRUE(exposure.getParams()["gateValue"].is_string());
        EXPECT_EQ(std::stoll(exposure.getParams()["time"].get<std::string>()) % 1000, 0);
    }
    EXPECT_TRUE(events(kEarlyRead).empty());
    Singleton<vel::IClock>::destroy();
}

// A sender that reads a flag while it sends: the module's locks are free by then.
class FlagReadingTelemetry : public vel::foundation::testing::RecordingTelemetry {
public:
    void logTelemetryEvent(const TelemetryEvent& event) override {
        RecordingTelemetry::logTelemetryEvent(event);
        (void)flags::isFeatureEnabled("read_by_sender", false);
    }
};

TEST(FeatureFlagsSender, ASenderThatReadsAFlagReturns) {
    Singleton<vel::ILogger>::createDerived<RecordingLogger>();
    auto& telemetry = Singleton<vel::foundation::ITelemetry>::createDerived<FlagReadingTelemetry>();
    Singleton<ConfigSystem>::create();
    EXPECT_TRUE(flags::isFeatureEnabled("read_while_sending", true));
    const auto all = telemetry.events();
    EXPECT_EQ(eventsNamed(all, kEarlyRead).size(), 2u);
    EXPECT_EQ(eventsNamed(all, kExposure).size(), 2u);
    Singleton<ConfigSystem>::destroy();
    Singleton<vel::foundation::ITelemetry>::destroy();
    Singleton<vel::ILogger>::destroy();
}

TEST_F(FeatureFlags, ManualOfflineFollowsThePersistenceFlag) {
    loaded();
    mConfig->set("features.connectivity_experience_ux", "1", ConfigScope::Cloud);
    EXPECT_TRUE(flags::isFeatureEnabled("connectivity_experience_ux", false));

    flags::setManualOffline(true);
    EXPECT_TRUE(mConfig->get<bool>("app.manualOffline", false));
    EXPECT_TRUE(mConfig->hasOverride("app.manualOffline"));
    EXPECT_TRUE(flags::isManualOffline());

    // With persistence on, the user key is read, and written into the base layer.
    mConfig->set("features.connectivity_experience_persistence", "true", ConfigScope::Cloud);
    EXPECT_FALSE(flags::isManualOffline());
    flags::setManualOffline(true);
    EXPECT_TRUE(mConfig->get<bool>("user.manualOffline", false));
    EXPECT_FALSE(mConfig->hasOverride("user.manualOffline"));
    EXPECT_TRUE(flags::isManualOffline());

    EXPECT_EQ(messages(mServices.logger.lines(), vel::LogSeverity::INFO),
              (std::vector<std::string>{"Setting manual offline flag [true]", "Setting manual offline flag [true]"}));
}

TEST_F(FeatureFlags, SilentStartIsClearedOnlyWhereItIsOnAndEnabled) {
    struct Case {
        const char* name;
        bool startOnBoot, osInProgress, silentEnabled, inProgress;
        const char* reason;
        std::vector<std::string> logged;
    };
    const std::string os = "Silent start OS: cleared app.silentStartOs.inProgress due to explicit foreground intent";
    const std::string plain = "Silent start: cleared app.silentStart.inProgress due to explicit foreground intent";
    const Case cases[] = {
            {"both", true, true, true, true, "tray", {os + " [tray]", plain + " [tray]"}},
            {"no reason", true, true, true, true, "", {os, plain}},
            {"start on boot off", false, true, true, true, "x", {plain + " [x]"}},
            {"silent start off", true, true, false, true, "x", {os + " [x]"}},
            {"nothing in progress", true, false, true, false, "x", {}},
    };
    for (const Case& c : cases) {
        mServices.logger.clear();
        mConfig->set<bool>("flags.enableStartOnBoot", c.startOnBoot, ConfigScope::App);
        mConfig->set<bool>("app.silentStart.enabled", c.silentEnabled, ConfigScope::App);
        mConfig->set<bool>("app.silentStartOs.inProgress", c.osInProgress, ConfigScope::App);
        mConfig->set<bool>("app.silentStart.inProgress", c.inProgress, ConfigScope::App);
        flags::clearSilentStartInProgress(c.reason);
        EXPECT_EQ(mConfig->get<bool>("app.silentStartOs.inProgress", true), c.osInProgress && !c.startOnBoot) << c.name;
        EXPECT_EQ(mConfig->get<bool>("app.silentStart.inProgress", true), c.inProgress && !c.silentEnabled) << c.name;
        EXPECT_EQ(messages(mServices.logger.lines(), vel::LogSeverity::INFO), c.logged) << c.name;
    }
}

// Each case in a child of its own: the answer is settled once per process.
TEST(FeatureFlagsPipeIpc, TheFirstAnswerHoldsForTheProcess) {
    const std::string own = "qa." + vel::foundation::getExecutableName() + ".usePipeIpcBackend";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> keys;
        bool developerMode;
        bool expected;
        bool inRelease;  // where the "qa." keys are not read
    };
    const Case cases[] = {
            {"own key first",
             {{own, "1"}, {"qa.usePipeIpcBackend", "0"}, {"features.pipe_ipc_backend", "0"}},
             false,
             true,
             false},
            {"then the general key",
             {{"qa.usePipeIpcBackend", "0"}, {"features.pipe_ipc_backend", "1"}},
             true,
             false,
             true},
            {"then the flag", {{"features.pipe_ipc_backend", "1"}}, false, true, true},
            {"an empty key reads the developer mode",
             {{own, ""}, {"features.pipe_ipc_backend", "0"}},
             true,
             true,
             false},
            {"nothing: developer mode on", {}, true, true, true},
            {"nothing: developer mode off", {}, false, false, false},
    };
    for (const Case& c : cases) {
        const bool expected = vel::isConfigurableBuild ? c.expected : c.inRelease;
        const int status = Quarn::Test::RunInChild([&] {
            vel::gDeveloperMode = c.developerMode;
            ConfigSystem& config = Singleton<ConfigSystem>::create();
            config.set("experimentSystemStatus", "loaded", ConfigScope::Experiment);
            for (const auto& [key, value] : c.keys) config.set(key, value, ConfigScope::App);
            const bool first = flags::usePipeIpcBackend();
            // Later changes are not seen.
            for (const auto& [key, value] : c.keys) config.set(key, first ? "0" : "1", ConfigScope::App, true);
            vel::gDeveloperMode = !c.developerMode;
            const bool second = flags::usePipeIpcBackend();
            Singleton<ConfigSystem>::destroy();
            return (first == expected ? 0 : 1) | (second == first ? 0 : 2);
        });
        EXPECT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << " (1: wrong answer, 2: answer changed)";
    }
}

}  // namespace
