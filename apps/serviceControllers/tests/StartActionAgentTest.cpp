// The start action on a temporary machine root with the stand-in agent connected: each stored
// value consumed once, the cache folders emptied with their keep lists, and the restart request
// delivered to the agent before the service stops (or the service kept when it never goes).

#include <vel/apps/serviceControllers/StartActionHandler.h>
#include <vel/apps/serviceControllers/SuiteUtils.h>
#include <vel/domain/messages/application/VersionMessages.h>

#include "AgentFixture.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace vel::apps::test {
namespace {

namespace application = vel::domain::messages::application;

// The service component's part: every LaunchAppInfo broadcast goes to the agent through the
// restart watch, on the broadcasting thread.
class AgentForwarding {
public:
    AgentForwarding(BackgroundAgentController& controller, RestartRequestWatch& watch) : mMailbox("Forwarding Inbox") {
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
        mMailbox.subscribe(ConcreteMessage<application::LaunchAppInfo>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [&controller, &watch](const MessagePtr& m) { watch.forward(controller, m); },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
        mMailbox.registerMailbox();
    }

private:
    vel::foundation::messaging::Mailbox mMailbox;
};

class StartActionOnTheAgent : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped()) return;
        connectAgent();
        if (HasFatalFailure()) return;
        suite.setAgent(controller.get());
        forwarding = std::make_unique<AgentForwarding>(*controller, watch);
    }
    void TearDown() override {
        forwarding.reset();
        suite.resetAgent();
        AgentFixture::TearDown();
    }
    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }
    void store(int32_t action, bool clearing) {
        config().set<int32_t>("machine.bgsStartAction", action, vel::config::ConfigScope::Machine);
        config().set<bool>("flags.enableAppCacheClearing", clearing, vel::config::ConfigScope::App);
    }
    // The service's tick: the controller, then the stop when the watch says so. The service's
    // stop ends the controller, and with it the client, before the process goes.
    void serviceTick() {
        tick();
        if (controller && watch.stopDue()) {
            forwarding.reset();
            suite.resetAgent();
            controller.reset();
            note("service stop");
        }
    }

    SuiteUtils suite;
    RestartRequestWatch watch;
    std::unique_ptr<AgentForwarding> forwarding;
};

const application::LaunchAppInfo kClearingRestart{application::AppId::LaunchHelper, {"-restartBgs", "-clearUserCache"}};

std::string restartReceipt() {
    auto packed = std::make_shared<const ConcreteMessage<application::LaunchAppInfo>>(kClearingRestart)->serialize(0);
    return "agent received " + packed.peekUnchecked().typeName + " " +
           Quarn::Test::ToHex(packed.peekUnchecked().payload);
}

TEST_F(StartActionOnTheAgent, EachStoredValueIsConsumedOnce) {
    const struct {
        int32_t stored;
        bool clearing;
        StartActionResult result;
    } cases[] = {
            {0, true, StartActionResult::None},
            {1, false, StartActionResult::None},
            {7, true, StartActionResult::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        StartActionHandler handler(&suite);
        store(c.stored, c.clearing);
        ASSERT_TRUE(handler.canHandleStartAction());
        EXPECT_EQ(handler.handleOnStartAction(), c.result);
        EXPECT_EQ(config().get<int32_t>("machine.bgsStartAction", -1), 0);
        EXPECT_FALSE(handler.canHandleStartAction());
    }
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "Ignoring request to clear app cache (due to config setting)"), 1u);
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "Invalid or unhandled start action value[7]"), 1u);
    EXPECT_TRUE(controller->pendingTasks().empty());
}

TEST_F(StartActionOnTheAgent, ClearingKeepsItsListsAndTheAgentHasTheRestartBeforeTheServiceStops) {
    namespace fs = std::filesystem;
    const std::string ambrel = support + "/Ambrel";
    const std::string common = vel::PlatformUtils::getCommonAppPath("", nullptr, false);
    const std::string outside = dir / "outside";
    ASSERT_FALSE(common.empty());
    for (const std::string& folder : {ambrel + "/Installer Data", ambrel + "/cache", common + "/Logs",
                                      common + "/InstallData/game", common + "/cache/deep", outside}) {
        fs::create_directories(folder);
    }
    for (const std::string& file :
         {ambrel + "/Installer Data/i", ambrel + "/cache/c", ambrel + "/top", common + "/Logs/l.log",
          common + "/InstallData/game/d", common + "/cache/deep/x", common + "/settings.json", outside + "/kept"}) {
        Quarn::Test::WriteFile(file, "x");
    }
    fs::create_directory_symlink(outside, common + "/linked");

    store(1, true);
    StartActionHandler handler(&suite);
    ASSERT_TRUE(handler.canHandleStartAction());
    ASSERT_EQ(handler.handleOnStartAction(), StartActionResult::RestartPending);
    watch.await();
    EXPECT_EQ(config().get<int32_t>("machine.bgsStartAction", -1), 0);
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "Clearing app cache"), 1u);

    const auto names = [](const std::string& folder) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
        return found;
    };
    EXPECT_EQ(names(ambrel), (std::set<std::string>{"Installer Data"}));
    EXPECT_TRUE(fs::exists(ambrel + "/Installer Data/i"));
    EXPECT_EQ(names(common), (std::set<std::string>{"Logs", "InstallData"}));
    EXPECT_TRUE(fs::exists(common + "/Logs/l.log"));
    EXPECT_TRUE(fs::exists(common + "/InstallData/game/d"));
    EXPECT_TRUE(fs::exists(outside + "/kept"));

    ASSERT_TRUE(tickUntil([&] {
        serviceTick();
        const auto lines = logLines();
        return std::find(lines.begin(), lines.end(), "service stop") != lines.end();
    })) << Quarn::Test::ReadFile(log);
    const auto lines = logLines();
    const auto request = std::find(lines.begin(), lines.end(), restartReceipt());
    ASSERT_NE(request, lines.end()) << Quarn::Test::ReadFile(log);
    EXPECT_LT(request - lines.begin(), std::find(lines.begin(), lines.end(), "service stop") - lines.begin());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "service stop"), 1);
}

TEST_F(StartActionOnTheAgent, ARestartRequestDroppedAtItsDeadlineKeepsTheServiceRunning) {
    ScopedFixedClock fixed;
    store(1, true);
    StartActionHandler handler(&suite);
    ASSERT_EQ(handler.handleOnStartAction(), StartActionResult::RestartPending);
    watch.await();
    // Expired before the tick that would send it: dropped, also with the agent connected.
    fixed.clock.time += std::chrono::microseconds(kAgentTaskLifetimeUs);
    for (int i = 0; i < 5; ++i) serviceTick();
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "Restart request was not delivered to the background agent"), 1u);
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "service stop"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), restartReceipt()), 0);
    ASSERT_TRUE(controller);
    EXPECT_TRUE(controller->isAgentConnected());
}

}  // namespace
}  // namespace vel::apps::test
