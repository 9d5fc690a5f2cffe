// The debug flow's two windows offscreen, and the main flow's inspect preparation: its window,
// the screens the view asks for, and an unknown name.

#include "LaunchHelperTestSupport.h"

#include <vel/apps/launchHelper/DebugFlow.h>
#include <vel/apps/launchHelper/LaunchHelperOptions.h>
#include <vel/apps/launchHelper/MainFlowImpl.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/windowing/IWindow.h>

#include <quarn/test/QtGuiApplication.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickView>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vel::foundation::utils::Singleton;

constexpr const char kQmlLoaderThread[] =
        "QtQml's loader thread hands its allocations to this thread through locks it cannot see";
constexpr const char kQueue[] = "inspect-test";

class DebugAndInspect : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
        qputenv("QT_QUICK_BACKEND", "software");
        QtGuiTest::SetUp();
        Singleton<vel::config::ConfigSystem>::create();
    }
    void TearDown() override {
        mFlow.reset();
        mParser.reset();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (Singleton<vel::config::ConfigSystem>::getMutableUnchecked() != nullptr)
            Singleton<vel::config::ConfigSystem>::destroy();
    }

    // A main flow whose component queue runs each task as it is pushed.
    vel::MainFlow& makeFlow() {
        std::vector<vel::foundation::WorkQueueParams> params;
        params.emplace_back(kQueue, [](vel::foundation::WorkItem&& item) { item.execute(); });
        vel::foundation::testing::initWorkQueueSystemForTests(params, kQueue);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        mArgv = std::make_unique<vel::apps::launch_test::Argv>(std::vector<std::string>{});
        mParser = std::make_unique<vel::foundation::CommandLineParser>(static_cast<int>(mArgv->pointers.size() - 1),
                                                                       mArgv->pointers.data());
        vel::apps::registerLaunchHelperCommandLineOptions(*mParser);
        mFlow = std::make_unique<vel::MainFlow>(*mParser, vel::foundation::WorkQueueHandle(kQueue), mMailbox);
        return *mFlow;
    }

    vel::foundation::testing::AssertRecorder mAsserts;
    vel::foundation::testing::RecordingServices mServices;
    vel::foundation::messaging::Mailbox mMailbox{"DebugAndInspect"};
    std::unique_ptr<vel::apps::launch_test::Argv> mArgv;
    std::unique_ptr<vel::foundation::CommandLineParser> mParser;
    std::unique_ptr<vel::MainFlow> mFlow;
};

// The layout aids are the flags 1, 2, 4 and 8; the ruler values go over in order; the control
// window sits 10 to the right of the start-up view and moves by the page's drag.
TEST_F(DebugAndInspect, TheControlWindowDrivesTheStartupViewsModel) {
    vel::apps::DebugFlow flow;
    flow.start();
    QQuickView& debug = flow.debugView();
    QQuickItem* root = debug.rootObject();
    ASSERT_NE(root, nullptr);
    ASSERT_NE(flow.launcherView(), nullptr);
    EXPECT_EQ(root->property("stage").toString(), "Connecting");
    auto& model = flow.flowInterface();
    EXPECT_EQ(model.stage(), "Connecting");

    root->setProperty("debugVerticalRulerEnabled", true);
    EXPECT_EQ(model.debugFlags(), 8u);
    for (const char* aid : {"debugLayoutOverlayEnabled", "debugContainerFillEnabled", "debugHorizontalRulerEnabled"})
        root->setProperty(aid, true);
    EXPECT_EQ(model.debugFlags(), 15u);
    root->setProperty("debugContainerFillEnabled", false);
    EXPECT_EQ(model.debugFlags(), 13u);

    root->setProperty("horizontalRulerValue", 120);
    root->setProperty("verticalRulerValue", 45);
    EXPECT_EQ(model.debugValues(), (QVariantList{120, 45}));
    root->setProperty("notificationTitle", "title_id");
    root->setProperty("notificationBody", "body_id");
    root->setProperty("stage", "Downloading");
    EXPECT_EQ(model.notificationTitleStrId(), "title_id");
    EXPECT_EQ(model.notificationBodyStrId(), "body_id");
    EXPECT_EQ(model.stage(), "Downloading");

    const auto placement = flow.launcherView()->getPlacement();
    EXPECT_EQ(debug.position(), QPoint(placement.x + placement.width + 10, placement.y));
    const QPoint before = debug.position();
    ASSERT_TRUE(QMetaObject::invokeMethod(root, "windowDragged", Q_ARG(int, 5), Q_ARG(int, -3)));
    EXPECT_EQ(debug.position(), before + QPoint(5, -3));
    EXPECT_TRUE(mAsserts.reports().empty());
}

// Each known screen on request; the error screens by their codes; a name in another letter case
// is unknown: reported, nothing shown.
TEST_F(DebugAndInspect, TheInspectFlowShowsTheScreensTheViewAsksFor) {
    auto& impl = makeFlow().impl();
    std::vector<std::string> names;
    impl.mSeams.createWindow = [&](std::unique_ptr<vel::services::windowing::IWindowDelegate> delegate,
                                   std::string_view name) {
        names.emplace_back(name);
        return vel::services::windowing::WindowService::createQmlWindow(std::move(delegate), name);
    };
    mFlow->initInspectFlow();
    EXPECT_EQ(names, std::vector<std::string>{"LaunchHelperInspect"});
    ASSERT_NE(impl.mWindow, nullptr);
    EXPECT_TRUE(impl.mWindow->isVisible());
    EXPECT_EQ(impl.mFlowInterface.stage(), "Applying");
    EXPECT_EQ(impl.mFsm, nullptr);

    impl.mFlowInterface.inspectSplashScreen("PersistentUpdateFailure");
    EXPECT_EQ(impl.mFlowInterface.stage(), "Querying");
    EXPECT_EQ(impl.mFlowInterface.leftButtonText(), "ERROR_MODAL_FAILED-UPDATE_BUTTON");
    EXPECT_EQ(impl.mFlowInterface.rightButtonText(), "CANCEL_BUTTON");
    EXPECT_EQ(impl.mFlowInterface.notificationTitleStrId(), "ERROR_MODAL_FAILED-UPDATE_TITLE");

    impl.mFlowInterface.inspectSplashScreen("InsufficientDiskSpace");
    EXPECT_EQ(impl.mFlowInterface.leftButtonText(), "BUTTON_RETRY");
    EXPECT_EQ(impl.mFlowInterface.rightButtonText(), "Close");
    impl.mFlowInterface.inspectSplashScreen("DownloadFailed");
    EXPECT_EQ(impl.mFlowInterface.stage(), "Notifying");
    EXPECT_EQ(impl.mFlowInterface.notificationTitleStrId(), "update_flow_download_failed");
    impl.mFlowInterface.inspectSplashScreen("Downloading");
    EXPECT_EQ(impl.mFlowInterface.stage(), "Downloading");
    impl.mFlowInterface.inspectSplashScreen("Applying");
    EXPECT_EQ(impl.mFlowInterface.stage(), "Applying");
    EXPECT_TRUE(mAsserts.reports().empty());

    const auto shown = mServices.telemetry.events().size();
    impl.mFlowInterface.inspectSplashScreen("applying");
    const auto reports = mAsserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "iter != kInspectErrorsMap.end()");
    EXPECT_EQ(reports[0].message, "[applying] is missing from default Errors map");
    EXPECT_EQ(impl.mFlowInterface.stage(), "Applying");
    EXPECT_EQ(mServices.telemetry.events().size(), shown) << "no prompt";
}

TEST_F(DebugAndInspect, AnInspectWindowThatCannotBeMadeEndsThePreparation) {
    auto& impl = makeFlow().impl();
    impl.mSeams.createWindow = [](auto&&...) { return vel::services::windowing::WindowRef(); };
    mFlow->initInspectFlow();
    ASSERT_EQ(mAsserts.reports().size(), 1u);
    EXPECT_EQ(mAsserts.reports()[0].condition, "mWindow");
    bool logged = false;
    for (const auto& line : mServices.logger.lines())
        logged |= line.message == "LaunchHelper error dialogs flow: unable to create window";
    EXPECT_TRUE(logged);
    EXPECT_TRUE(impl.mFlowInterface.stage().isEmpty());
}

}  // namespace
