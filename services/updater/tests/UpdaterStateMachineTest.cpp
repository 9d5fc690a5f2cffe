// The update state machine's begin-update codes, in the order its conditions are tested.

#include <vel/services/updater/UpdaterStateMachine.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace update = vel::domain::messages::update;
using vel::foundation::utils::Singleton;
using vel::services::updater::UpdateRecord;
using vel::services::updater::UpdaterStateMachine;

UpdateRecord offer(update::UpdateType type) {
    UpdateRecord r;
    r.valid = true;
    r.type = type;
    r.version = "10.2.0";
    r.hasTexts = true;
    r.source = update::UpdateInfoSource::Cache;
    r.activationTime = vel::SystemTimePoint(std::chrono::hours(24 * 365 * 100));
    return r;
}

TEST(UpdaterStateMachine, BeginUpdateCodesInTheirOrder) {
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    Singleton<vel::config::ConfigSystem>::create();
    auto& config = Singleton<vel::config::ConfigSystem>::getMutable();

    struct Row {
        const char* name;
        bool disabled;
        bool started;
        UpdateRecord record;
        bool pendingAction;
        int32_t threshold;
        bool autoUpdate;
        int32_t code;
    };
    UpdateRecord noVersion = offer(update::UpdateType::Recommended);
    noVersion.version.clear();
    const std::vector<Row> rows = {
            {"disabled before all", true, false, UpdateRecord{}, true, 1, false, vel::isConfigurableBuild ? 2 : 3},
            {"not started", false, false, offer(update::UpdateType::Recommended), false, 0, true, 3},
            {"nothing usable", false, true, noVersion, true, 0, true, 6},
            {"external action before a recommended update", false, true, offer(update::UpdateType::Recommended), true,
             0, true, 8},
            {"a required update is not held by one", false, true, offer(update::UpdateType::Minimum), true, 0, true, 1},
            {"threshold 1 reached by no failure: not", false, true, offer(update::UpdateType::Recommended), false, 1,
             true, 1},
            {"automatic updates off, not accepted", false, true, offer(update::UpdateType::Recommended), false, 0,
             false, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdaterStateMachine machine(vel::services::updater::bgs::Config("en-US", "/opt/quarn/"));
        machine.mCallbacks.hasPendingExternalActionCB = [&] { return row.pendingAction; };
        machine.setStartedForTests(row.started);
        machine.setUpdateRecordForTests(row.record, false);
        config.set("qa.disableAppUpdates", row.disabled, vel::config::ConfigScope::App);
        config.set("updater.failureCountThreshold", row.threshold, vel::config::ConfigScope::Cloud);
        config.set("machine.autoUpdate", row.autoUpdate, vel::config::ConfigScope::Machine);
        EXPECT_EQ(machine.beginUpdate(), row.code);
        EXPECT_EQ(machine.isUpdateApproved(), row.code == 1);
        if (row.code == 7) {
            machine.acceptUpdate();
            EXPECT_EQ(machine.beginUpdate(), 1);
        }
    }
    EXPECT_TRUE(asserts.reports().empty());
    Singleton<vel::config::ConfigSystem>::destroy();
}

}  // namespace
