/*
 * Checks how a launch helper's main flow comes out of its constructor, how a start reports its
 * result, which requests are handed over in Tamber mode and what telemetry an executed request
 * sends. The fixture supplies a configuration store, a started post office and recorders for log
 * lines, telemetry and assertions. make() builds argument vector, parser and flow in that order,
 * each handed to the next. No case ticks the flow or serves its queue: they call it on the test
 * thread and read its fields directly.
 */
#include "LaunchHelperTestSupport.h"

#include <vel/apps/launchHelper/LaunchHelperOptions.h>

#include <vel/apps/launchHelper/MainFlowImpl.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/settings/Mode.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::foundation::utils::Singleton;

using vel::apps::launch_test::Argv;

// A flow over the launch helper's own option table, with a configuration store and the
// process's post office, so that a command-protocol request can be executed.
class MainFlowObject : public ::testing::Test {
protected:
    // The path override stands before the store is created, so a lookup of the application support
    // directory from then on lands in the case's own temporary directory. The post office is
    // shared by the whole process, so it is reset before it is started.
    void SetUp() override {
        vel::PlatformUtils::setSpecialPathOverrides({{vel::foundation::SpecialDirectory::ApplicationSupport, mData}});
        Singleton<vel::config::ConfigSystem>::create();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
    }
    void TearDown() override {
        // The flow was built from *mParser, and the parser from the pointers in mArgv, so they go
        // in that order. mArgv itself goes with the fixture, after both.
        mFlow.reset();
        mParser.reset();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    // The old flow is dropped before the arguments and parser it was built from are replaced. The
    // options are registered before the new flow exists, because its constructor already reads one
    // of them: -restartBgs shows in mRestartBgsRequested without any further call. The returned
    // reference holds until the next make().
    vel::MainFlow& make(std::vector<std::string> arguments) {
        mFlow.reset();
        mArgv = std::make_unique<Argv>(std::move(arguments));
        // The count given is one less than the number of pointers, so the last pointer is not
        // taken as an argument.
        mParser = std::make_unique<vel::foundation::CommandLineParser>(static_cast<int>(mArgv->pointers.size() - 1),
                                                                       mArgv->pointers.data());
        vel::apps::registerLaunchHelperCommandLineOptions(*mParser);
        mFlow = std::make_unique<vel::MainFlow>(*mParser, vel::foundation::WorkQueueHandle("MainFlowObject"), mMailbox);
        return *mFlow;
    }

    // Severity and text must both match exactly; each comparison adds 0 or 1.
    size_t logged(LogSeverity severity, const std::string& message) const {
        size_t n = 0;
        for (const auto& line : mServices.logger.lines()) n += line.severity == severity && line.message == message;
        return n;
    }

    // Members are destroyed in reverse order, so the two recorders declared first outlive the
    // mailbox, the parser and the flow below.
    vel::foundation::testing::AssertRecorder mAsserts;
    vel::foundation::testing::RecordingServices mServices;
    Quarn::Test::TempDir mRoot{"main-flow-object"};
    std::string mData = mRoot / "data";
    vel::foundation::messaging::Mailbox mMailbox{"MainFlowObject"};
    std::unique_ptr<Argv> mArgv;
    std::unique_ptr<vel::foundation::CommandLineParser> mParser;
    std::unique_ptr<vel::MainFlow> mFlow;
};

TEST_F(MainFlowObject, ConstructionGivesEveryMemberItsStartingValue) {
    for (const bool restart : {false, true}) {
        // The one argument of this case changes one field; each expectation after the next line is
        // the same with it and without it.
        auto& impl = make(restart ? std::vector<std::string>{"-restartBgs"} : std::vector<std::string>{}).impl();
        EXPECT_EQ(impl.mRestartBgsRequested, restart);
        EXPECT_EQ(impl.mLauncherError, vel::LauncherErrorCode::UnknownStartupFailure);
        EXPECT_EQ(static_cast<int32_t>(impl.mLauncherError), 3000);
        EXPECT_TRUE(impl.mClientLaunchEnabled);
        EXPECT_FALSE(impl.mClientRunning || impl.mRtpLaunchPending || impl.mNewStartupFlow ||
                     impl.mNonTamberActionInTamberMode || impl.mErrorDialogShowing || impl.mWaitingForRtpLaunch);
        EXPECT_TRUE(impl.mAuthCode.empty());
        EXPECT_EQ(impl.mBgsConnectAttempts, 0u);
        // The launcher exists, nothing else the flow owns does yet.
        EXPECT_NE(impl.mIpcClientLauncher, nullptr);
        EXPECT_EQ(impl.mFsm, nullptr);
        EXPECT_EQ(impl.mCommandProtocolController, nullptr);
        EXPECT_EQ(impl.mWindow, nullptr);
        EXPECT_EQ(impl.mRtpSplash, nullptr);
        EXPECT_EQ(impl.mDesktopMessageProxy, nullptr);
        EXPECT_FALSE(impl.mDeferredClose.has_value() || impl.mDeferredHide.has_value());
        EXPECT_TRUE(impl.mFlowInterface.stage().isEmpty());
        // The stopwatch has not been started yet, so it reads exactly zero rather than some small
        // time.
        EXPECT_EQ(impl.mSplashStopwatch.elapsed().count(), 0);
        // The game-launch watchdog: 60 s each, both deadlines never.
        EXPECT_EQ(impl.mWatchdogInterval, std::chrono::seconds(60));
        EXPECT_EQ(impl.mStatusCheckInterval, std::chrono::seconds(60));
        // "Never" is the clock's largest value. A comparison with the current time then needs no
        // separate flag for an unset deadline.
        EXPECT_EQ(impl.mDesktopStartDeadline.time_since_epoch().count(), std::numeric_limits<int64_t>::max());
        EXPECT_EQ(impl.mStatusCheckDeadline.time_since_epoch().count(), std::numeric_limits<int64_t>::max());
        EXPECT_FALSE(impl.mRtpLaunchTimer.isArmed() || impl.mRtpWatchdogTimer.isArmed());
    }
}

// A start that ends at once (here without a window) fires its result before the facade logs.
TEST_F(MainFlowObject, StartFiresTheFacadesResultEventThenLogs) {
    auto& flow = make({});
    // An empty window reference makes the start fail at once; the alert that goes with it is
    // replaced by a call that does nothing.
    flow.impl().mSeams.createWindow = [](auto&&...) { return vel::services::windowing::WindowRef(); };
    flow.impl().mSeams.showAppFilesCorruptedAlert = [] {};
    std::vector<vel::MainFlow::Result> results;
    flow.mResultEvent.addListener({[&](vel::MainFlow::Result result) {
                                       results.push_back(result);
                                       // The order is proved from inside the listener: no
                                       // completion line yet when the result arrives, exactly one
                                       // after start() has returned.
                                       EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper: main flow start completed"),
                                                 0u);
                                   },
                                   vel::foundation::Event<vel::MainFlow::Result>::nextId(),
                                   {}});
    flow.start();
    EXPECT_EQ(results, std::vector<vel::MainFlow::Result>{3});
    EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper: main flow start completed"), 1u);
}

// initMainFlow builds the stopped machine, takes the request and shows "Connecting"; a launch,
// library or store request of a store other than Steam goes straight to the service in Tamber
// mode.
TEST_F(MainFlowObject, InitMainFlowDecidesTheTamberHandOverOnce) {
    const std::string detected =
            "Detected non-Tamber action while in Tamber mode. Action will be forwarded directly to BGS to facilitate "
            "migration";
    struct Case {
        std::vector<std::string> arguments;
        bool tamber;
        bool handOver;
    };
    // Three things decide a row: the mode, the kind of request and its platform. Steam is
    // recognised in any letter case, so "Steam" and "STEAM" both stay. The last row repeats the
    // first request in normal mode and also leaves the process in that mode.
    const Case cases[] = {
            {{"ambrel2://game/launch?id=OFR.1&contextType=OFFER"}, true, true},
            {{"ambrel2://library/open"}, true, true},
            {{"ambrel2://store/open"}, true, true},
            {{"-launchHelperArgument=ambrel2://store/checkout?id=OFR.2"}, true, true},
            {{"link2quarn://launchgame/12?platform=epic"}, true, true},
            {{"link2quarn://launchgame/12?platform=Steam"}, true, false},
            {{"link2quarn://launchgame/12?platform=STEAM"}, true, false},
            {{"quarnconnect.microsoft://launch?version=2&port=4000"}, true, false},
            {{}, true, false},
            {{"ambrel2://game/launch?id=OFR.1&contextType=OFFER"}, false, false},
    };
    for (const Case& c : cases) {
        const std::string name = c.arguments.empty() ? "(none)" : c.arguments.front();
        // The mode outlives the flow of a row, so each row sets it, one way or the other, before
        // initMainFlow takes its decision.
        if (c.tamber) vel::services::settings::setTamberMode();
        else vel::services::settings::setNormalMode();
        mServices.logger.clear();
        auto& flow = make(c.arguments);
        flow.initMainFlow();
        auto& impl = flow.impl();
        ASSERT_NE(impl.mFsm, nullptr);
        EXPECT_FALSE(impl.isStateMachineRunning());
        ASSERT_NE(impl.mCommandProtocolController, nullptr) << name;
        // The controller holds every request given, whether it is handed over or not.
        EXPECT_EQ(impl.mCommandProtocolController->hasPendingAction(), !c.arguments.empty()) << name;
        EXPECT_EQ(impl.mNonTamberActionInTamberMode, c.handOver) << name;
        EXPECT_EQ(logged(LogSeverity::INFO, detected), c.handOver ? 1u : 0u) << name;
        EXPECT_EQ(impl.mFlowInterface.stage(), QStringLiteral("Connecting")) << name;
    }
}

// Each request the controller executes reports the launch start before it goes out.
TEST_F(MainFlowObject, AnExecutedRequestSendsTheLaunchStartTelemetry) {
    // Two ids in one request give one event, and its id_list keeps them joined by the comma as
    // they came.
    auto& flow = make({"ambrel2://game/launch?id=OFR.1,OFR.2&contextType=OFFER"});
    flow.initMainFlow();
    auto starts = [this] {
        std::vector<vel::foundation::TelemetryEvent> out;
        for (const auto& event : mServices.telemetry.events())
            if (event.getTaxonomy() == "game.launch.strt") out.push_back(event);
        return out;
    };
    EXPECT_TRUE(starts().empty());
    // Taking the request in initMainFlow sent nothing, as the check above shows. Telling the
    // controller that the start-up flow is completed is what executes it.
    flow.impl().mCommandProtocolController->handleStartupFlowCompleted();
    const auto events = starts();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getParams().at("id_list"), "OFR.1,OFR.2");
    EXPECT_EQ(events[0].getParams().at("title_launch_source"), "rtp_launch");
}

}  // namespace
