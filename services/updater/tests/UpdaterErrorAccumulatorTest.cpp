// The persistent failure counts: thresholds, telemetry, the handler, the stored counts across a
// reload of machine.ini, and the host's reaction at the threshold.

#include "UpdaterTestHost.h"

#include <vel/domain/settings/MachineSettings.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/services/updater/UpdaterErrorAccumulator.h>

namespace {

using namespace updater_test;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::domain::messages::update::PersistentUpdaterError;
using vel::services::updater::UpdaterErrorAccumulator;

class UpdaterErrorCounts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1), 0);
        freshStore();
        vel::domain::settings::machine::createMachineSettingsFile();
    }
    void TearDown() override {
        Singleton<ConfigSystem>::destroy();
        ::unsetenv("QUARN_MACHINE_ROOT");
    }
    // A store as a new process has it: machine.ini loaded, machine changes saved.
    ConfigSystem& freshStore() {
        if (Singleton<ConfigSystem>::getMutableUnchecked() != nullptr) Singleton<ConfigSystem>::destroy();
        ConfigSystem& config = Singleton<ConfigSystem>::create();
        vel::domain::settings::machine::loadMachineSettingsToConfigSys();
        config.onChanged().addListener({vel::domain::settings::machine::saveOnMachineScopeChange,
                                        ConfigSystem::ChangedEvent::nextId(),
                                        {__FILE__, "test", __LINE__}});
        config.set("qa.updateBucket", "37", ConfigScope::App);
        config.set("machine.updateBucket", "37", ConfigScope::Machine);
        return config;
    }
    ConfigSystem& config() { return Singleton<ConfigSystem>::getMutable(); }
    std::vector<std::string> thresholdEvents(size_t from) const {
        std::vector<std::string> out;
        const auto events = services.telemetry.events();
        for (size_t i = from; i < events.size(); ++i) {
            const auto& e = events[i];
            if (e.getTaxonomy() != "updt.thrs.erro") continue;
            out.push_back(e.getParams().dump());
        }
        return out;
    }
    static std::string event(const std::string& kind, const std::string& severity, int count) {
        return nlohmann::json{
                {"estr", kind}, {"esev", severity}, {"emsg", std::to_string(count)}, {"update_bucket", "37"}}
                .dump();
    }

    Quarn::Test::TempDir root{"quarn-updater-counts"};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
};

TEST_F(UpdaterErrorCounts, ThresholdTable) {
    struct Row {
        const char* name;
        PersistentUpdaterError kind;
        std::optional<int> threshold;
        std::vector<std::string> severities;  // one failure each
        int handlerCalls;
    };
    const Row rows[] = {
            {"no threshold",
             PersistentUpdaterError::UpdaterSignature,
             std::nullopt,
             {"warning", "warning", "warning"},
             0},
            {"threshold 2", PersistentUpdaterError::UpdaterSignature, 2, {"warning", "fatal", "fatal"}, 2},
            {"threshold 0", PersistentUpdaterError::VededuzivUpgrade, 0, {"warning", "warning"}, 0},
            {"threshold -1", PersistentUpdaterError::VededuzivVersion, -1, {"warning"}, 0},
            {"threshold 1", PersistentUpdaterError::VededuzivVersion, 1, {"fatal", "fatal"}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t from = services.telemetry.events().size();
        services.logger.clear();
        freshStore();
        const std::string name(vel::domain::messages::update::toString(row.kind));
        const std::string countKey = "machine.updaterErrorCount." + name;
        config().set(countKey, 0, ConfigScope::Machine);
        if (row.threshold) config().set("updater.errorCountThreshold." + name, *row.threshold, ConfigScope::App);
        UpdaterErrorAccumulator accumulator;
        std::vector<int> seenByHandler;
        accumulator.notificationCallback() = [&] { seenByHandler.push_back(config().get<int32_t>(countKey, -1)); };
        std::vector<std::string> want;
        for (size_t i = 0; i < row.severities.size(); ++i) {
            accumulator.reportEvent(row.kind);
            want.push_back(event(name, row.severities[i], static_cast<int>(i + 1)));
            EXPECT_EQ(config().get<int32_t>(countKey, 0), static_cast<int>(i + 1));
        }
        EXPECT_EQ(thresholdEvents(from), want);
        ASSERT_EQ(static_cast<int>(seenByHandler.size()), row.handlerCalls);
        // The count is written after the handler: it reads the previous one.
        for (size_t i = 0; i < seenByHandler.size(); ++i) {
            EXPECT_EQ(seenByHandler[i], static_cast<int>(row.severities.size() - seenByHandler.size() + i));
        }
        if (row.threshold == 2) {
            size_t warns = 0;
            for (const auto& line : services.logger.lines()) {
                warns += line.severity == vel::LogSeverity::WARN &&
                         line.message == "updater.signature error threshold[2] reached[2]";
            }
            EXPECT_EQ(warns, 1u);
        }
    }
}

TEST_F(UpdaterErrorCounts, CountsSurviveAReloadAndResetStartsAgain) {
    {
        UpdaterErrorAccumulator accumulator;
        accumulator.notificationCallback() = [] {};
        accumulator.reportEvent(PersistentUpdaterError::VededuzivVersion);
        accumulator.reportEvent(PersistentUpdaterError::VededuzivVersion);
        accumulator.reportEvent(PersistentUpdaterError::UpdaterSignature);
    }
    const std::string ini = Quarn::Test::ReadFile(vel::PlatformUtils::getMachineIniPath());
    EXPECT_NE(ini.find("machine.updatererrorcount.vededuziv.version=2"), std::string::npos) << ini;

    freshStore();
    EXPECT_EQ(config().get<int32_t>("machine.updaterErrorCount.vededuziv.version", 0), 2);
    UpdaterErrorAccumulator accumulator;
    accumulator.notificationCallback() = [] {};
    accumulator.reportEvent(PersistentUpdaterError::VededuzivVersion);
    EXPECT_EQ(config().get<int32_t>("machine.updaterErrorCount.vededuziv.version", 0), 3);
    accumulator.resetEvent(PersistentUpdaterError::UpdaterSignature);
    accumulator.reportEvent(PersistentUpdaterError::UpdaterSignature);
    EXPECT_EQ(config().get<int32_t>("machine.updaterErrorCount.updater.signature", 0), 1);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(UpdaterErrorCounts, HandlerMisuseIsReported) {
    UpdaterErrorAccumulator accumulator;
    config().set("updater.errorCountThreshold.updater.signature", 1, ConfigScope::App);
    // No handler yet: reported, and the count is still written.
    accumulator.reportEvent(PersistentUpdaterError::UpdaterSignature);
    EXPECT_EQ(asserts.count("`NotificationCallback` called before being set, callsite:[:reportEvent:38]"), 1u);
    EXPECT_EQ(config().get<int32_t>("machine.updaterErrorCount.updater.signature", 0), 1);

    int first = 0;
    int second = 0;
    accumulator.notificationCallback() = [&] { ++first; };
    accumulator.notificationCallback() = [&] { ++second; };
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].level, vel::foundation::AssertLevel::Error);
    EXPECT_EQ(reports[1].condition, "mCallback == nullptr");
    EXPECT_EQ(reports[1].message,
              "`NotificationCallback` only supports one handler at a time, call `replace` to intentionally reassign");
    accumulator.reportEvent(PersistentUpdaterError::UpdaterSignature);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

using UpdaterThresholdReaction = UpdaterFixture;

TEST_F(UpdaterThresholdReaction, ErrorDialogOnlyForARequiredUpdate) {
    auto& clock = Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>();
    clock.time = vel::SystemTimePoint(std::chrono::seconds(3'000'000'000));
    config().set("updater.errorCountThreshold.updater.signature", 1, vel::config::ConfigScope::App);
    config().set("machine.updateBucket", "37", vel::config::ConfigScope::Machine);
    struct Row {
        const char* name;
        NewUpdateInfo record;
        bool dialog;
    };
    const Row rows[] = {
            {"required", offer(update::UpdateType::Minimum, 4'000'000'000), true},
            {"blocking", offer(update::UpdateType::Minimum, 2'000'000'000), true},
            {"recommended", offer(update::UpdateType::Recommended), false},
            {"none", offer(update::UpdateType::None), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        probe->clear();
        TestHost& h = makeHost();
        h.setUpdateInfoForTests(row.record, false);
        h.errorAccumulator().reportEvent(PersistentUpdaterError::UpdaterSignature);
        // A marker broadcast after it: once it arrived, so did the dialog it follows.
        h.mCallbacks.stepCompleteCB(update::Step::UpdateCheck, update::Status::UpdateIdle);
        ASSERT_TRUE(waitUntil([&] { return !probe->seen().empty() && probe->seen().back().rfind("step", 0) == 0; }));
        const auto seen = probe->seen();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "dialog 110"), row.dialog ? 1 : 0);
        EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Persistent update error detected, threshold reached") > 0, true);
        resetHost();
    }
    EXPECT_TRUE(asserts.reports().empty());
    Singleton<vel::IClock>::destroy();
}

}  // namespace
