// The updater's configuration record, and the host's shut-down hooks and posted triggers over a
// queue whose items the test runs itself.

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/updater/BgsConfig.h>
#include <vel/services/updater/UpdaterStateMachine.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using vel::LogSeverity;
using vel::foundation::utils::Singleton;
using vel::services::updater::UpdaterStateMachine;
namespace bgs = vel::services::updater::bgs;

class UpdaterHost : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1);
        Singleton<vel::config::ConfigSystem>::create();
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem(
                {vel::foundation::WorkQueueParams("kernel0", [this](vel::foundation::WorkItem&& item) {
                    std::lock_guard lock(mMutex);
                    mItems.push_back(std::move(item));
                })}));
        // The test's thread stands for the queue's.
        vel::foundation::setCurrentThreadQueue(vel::foundation::WorkQueueHandle("kernel0"));
    }
    void TearDown() override {
        vel::foundation::setCurrentThreadQueue(vel::foundation::WorkQueueHandle());
        {
            std::lock_guard lock(mMutex);
            mItems.clear();
        }
        vel::foundation::termWorkQueueSystem();
        Singleton<vel::config::ConfigSystem>::destroy();
        ::unsetenv("QUARN_MACHINE_ROOT");
    }
    // The names of the queued tasks, which then run.
    std::vector<std::string> runQueued() {
        std::deque<vel::foundation::WorkItem> now;
        {
            std::lock_guard lock(mMutex);
            now.swap(mItems);
        }
        std::vector<std::string> names;
        for (auto& item : now) {
            names.emplace_back(item.task.location().function);
            item.execute();
        }
        return names;
    }
    size_t logged(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    Quarn::Test::TempDir root{"quarn-updater"};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    std::mutex mMutex;
    std::deque<vel::foundation::WorkItem> mItems;  // guarded by mMutex
};

TEST_F(UpdaterHost, TheRecordNamesTheSharedTemporaryFolderWithoutMakingIt) {
    const bgs::Config first("fr-FR", "/opt/quarn/");
    const bgs::Config second("fr-FR", "/opt/quarn/");
    EXPECT_EQ(first.mLanguage, "fr-FR");
    EXPECT_EQ(first.mClientFolderPath, "/opt/quarn/");
    EXPECT_EQ(first.mStagingParentPath, vel::PlatformUtils::getSharedPath(".temp", nullptr, false));
    EXPECT_EQ(first.mStagingParentPath.rfind(root.path(), 0), 0u) << first.mStagingParentPath;
    EXPECT_NE(first.mStagingParentPath.find(".temp"), std::string::npos);
    EXPECT_EQ(second.mStagingParentPath, first.mStagingParentPath);
    struct stat info {};
    EXPECT_NE(::lstat(first.mStagingParentPath.c_str(), &info), 0);

    UpdaterStateMachine machine(first);
    EXPECT_EQ(machine.config().mStagingParentPath, first.mStagingParentPath);
    EXPECT_EQ(machine.config().mClientFolderPath, "/opt/quarn/");
}

// Triggers before onInit have no queue and do nothing; afterwards each is a task of its name, and
// the pre-termination hook acts once.
TEST_F(UpdaterHost, TriggersArePostedAndThePreTerminationActsOnce) {
    UpdaterStateMachine machine(bgs::Config("", "/opt/quarn/"));
    machine.pause();
    machine.handleClientConnected();
    machine.startUpdateCheckTimer();
    EXPECT_TRUE(runQueued().empty());

    machine.mCallbacks.launchDestagerCB = [](const vel::fs::Path&, bool, bool) {};
    machine.mCallbacks.updateCheckCompleteCB = [](bool) {};
    machine.mCallbacks.isLaunchHelperRunningCB = [] { return false; };
    machine.mCallbacks.hasPendingExternalActionCB = [] { return false; };
    machine.onInit(vel::foundation::WorkQueueHandle("kernel0"));
    machine.pause();
    machine.handleClientConnected();
    EXPECT_EQ(machine.pausesRun(), 0u);
    EXPECT_EQ(runQueued(), (std::vector<std::string>{"pause", "handleClientConnected"}));
    EXPECT_EQ(machine.pausesRun(), 1u);
    EXPECT_EQ(machine.clientConnectionsRun(), 1u);

    machine.onPreTerm();
    machine.onPreTerm();
    EXPECT_EQ(logged(LogSeverity::INFO, "Application stopping; pausing client updates"), 1u);
    EXPECT_EQ(runQueued(), std::vector<std::string>{"pause"});
    EXPECT_EQ(machine.pausesRun(), 2u);

    machine.onTerm();
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Service stopped event received. "), 1u);
    EXPECT_TRUE(runQueued().empty());
    EXPECT_TRUE(asserts.reports().empty());
}

// From another thread the timer start is posted to the machine's queue, where it reads the
// interval; zero or below leaves no timer.
TEST_F(UpdaterHost, ACheckIntervalOfZeroIsRefused) {
    UpdaterStateMachine machine(bgs::Config("", "/opt/quarn/"));
    machine.mCallbacks.launchDestagerCB = [](const vel::fs::Path&, bool, bool) {};
    machine.mCallbacks.updateCheckCompleteCB = [](bool) {};
    machine.mCallbacks.isLaunchHelperRunningCB = [] { return false; };
    machine.mCallbacks.hasPendingExternalActionCB = [] { return false; };
    machine.onInit(vel::foundation::WorkQueueHandle("kernel0"));
    Singleton<vel::config::ConfigSystem>::getMutable().set("qa.checkUpdatesIntervalInSeconds", 0,
                                                           vel::config::ConfigScope::App);
    std::thread([&] { machine.startUpdateCheckTimer(); }).join();
    EXPECT_EQ(logged(LogSeverity::WARN, "UpdateCheck interval negative or zero, disabling periodic update checks"), 0u);
    EXPECT_EQ(runQueued(), std::vector<std::string>{"startUpdateCheckTimer"});
    // Only a configurable build reads the setting; a release build keeps its 15 minutes.
    EXPECT_EQ(logged(LogSeverity::WARN, "UpdateCheck interval negative or zero, disabling periodic update checks"),
              vel::isConfigurableBuild ? 1u : 0u);
}

}  // namespace
