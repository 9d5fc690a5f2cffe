// The recovery flow over the test's service start and window, and the launch helper's two window
// delegates: their configurations, and their pages as the window service loads them (offscreen,
// and under Xvfb for the modal's drag).

#include <vel/apps/launchHelper/ModalViewDelegate.h>
#include <vel/apps/launchHelper/RecoveryFlow.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/windowing/IWindow.h>
#include <vel/services/windowing/QmlWindow.h>
#include <vel/services/windowing/WindowService.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vel::LauncherErrorCode;
using vel::LogSeverity;
namespace windowing = vel::services::windowing;

constexpr const char kQmlLoaderThread[] =
        "QtQml's loader thread hands its allocations to this thread through locks it cannot see";

// Runs the event loop in slices of at most 50 ms until the condition holds or 30 seconds have
// passed. The condition is tested before the first slice, so one that already holds returns
// without processing events, and once more at the end, so one met during the last slice still
// counts as success.
template <class Done>
bool spinUntil(Done done) {
    const QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// The flow with the test's service and window; the window seam keeps the delegate it was given.
class RecoveryFlowRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The flow keeps working with the parser and the seams below, so it is built here, after
        // the other members exist. Being declared last it is also destroyed first, while the
        // delegate, the parser and the recorders are still alive.
        mFlow = std::make_unique<vel::RecoveryFlow>(mParser, vel::foundation::WorkQueueHandle("recovery-test"));
        // The timing checks in the tests are multiples of this pause: one failed attempt gives at
        // least 100 ms, three give at least 300 ms. Change them together.
        mFlow->mRetryPause = 100ms;
        // Attempts take their answers from mAnswers in order, and any attempt past its end
        // succeeds. With one failure listed, attempt 0 fails and attempt 1 finds no entry and
        // returns Success.
        mFlow->mSeams.startService = [this](vel::apps::IpcClientLauncher&) {
            const size_t at = mStarts++;
            return at < mAnswers.size() ? mAnswers[at] : LauncherErrorCode::Success;
        };
        mFlow->mSeams.createWindow = [this](std::unique_ptr<windowing::IWindowDelegate> delegate,
                                            std::string_view name) {
            mNames.emplace_back(name);
            // Ownership moves to the fixture so the delegate outlives this call and a test can
            // raise its events as the page would. A delegate of another type leaves mDelegate
            // null, which the test asserts on before using it.
            mDelegate.reset(dynamic_cast<vel::RecoveryViewDelegate*>(delegate.release()));
            return windowing::WindowRef();
        };
        // Counting replaces ending the application, so a test can tell no quit from one quit and
        // carry on afterwards.
        mFlow->mSeams.quit = [this] { ++mQuits; };
    }
    // Messages of one severity in the order they were logged. Comparing the whole vector therefore
    // also fails on an extra or a missing line.
    std::vector<std::string> lines(LogSeverity severity) const {
        std::vector<std::string> out;
        for (const auto& line : mServices.logger.lines())
            if (line.severity == severity) out.push_back(line.message);
        return out;
    }
    std::vector<std::string> taxonomies() const {
        std::vector<std::string> out;
        for (const auto& event : mServices.telemetry.events()) out.push_back(event.getTaxonomy());
        return out;
    }

    vel::foundation::testing::AssertRecorder mAsserts;
    vel::foundation::testing::RecordingServices mServices;
    // The name has 17 characters and its terminator makes 18. It is a writable array because argv
    // holds char pointers that are not const; mArgv ends with the customary null entry, which the
    // count of 1 leaves out.
    char mArg0[18] = "QuarnLaunchHelper";
    char* mArgv[2] = {mArg0, nullptr};
    vel::foundation::CommandLineParser mParser{1, mArgv};
    std::vector<LauncherErrorCode> mAnswers;
    size_t mStarts = 0;
    int mQuits = 0;
    std::vector<std::string> mNames;
    std::unique_ptr<vel::RecoveryViewDelegate> mDelegate;
    std::unique_ptr<vel::RecoveryFlow> mFlow;
};

// Reached at the second attempt: one warning, a pause, then the window; each confirmation reports
// and asks the service; closing quits.
TEST_F(RecoveryFlowRun, AServiceReachedLateGetsTheWindowAndEachConfirmationIsSent) {
    mAnswers = {LauncherErrorCode::ServiceFailedToStart};
    const auto started = std::chrono::steady_clock::now();
    mFlow->start();
    // Only a lower bound is checked, so a slow machine cannot fail it. It also shows that the
    // pause is spent inside start(), which returns with the outcome already decided.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(mStarts, 2u);
    EXPECT_EQ(lines(LogSeverity::WARN),
              std::vector<std::string>{
                      "Attempt [1] to start and connect to background service failed with error code [3004]"});
    EXPECT_EQ(mNames, std::vector<std::string>{"LaunchHelperRecovery"});
    ASSERT_NE(mDelegate, nullptr);
    // This looks at the last line logged so far, so it has to come before the confirmations, which
    // log lines of their own.
    EXPECT_EQ(mServices.logger.lines().back().message,
              "Prompting user for confirmation before continuing with app cache clear");

    // Confirming twice shows that the event is not used up by the first call: two calls give four
    // telemetry events, a message followed by a cache clear each time.
    mDelegate->confirmCacheClear();
    mDelegate->confirmCacheClear();
    EXPECT_EQ(taxonomies(),
              (std::vector<std::string>{"message", "recovery.cache.clear", "message", "recovery.cache.clear"}));
    const auto events = mServices.telemetry.events();
    EXPECT_EQ(events[0].getParams().at("msg_id"), "clear_cache");
    EXPECT_EQ(events[1].getParams().at("srce"), "direct");
    size_t confirmed = 0;
    for (const auto& line : mServices.logger.lines()) confirmed += line.message == "User confirmed app cache clear";
    EXPECT_EQ(confirmed, 2u);
    // Confirming alone does not quit; the count goes from 0 to 1 only when the window is closed.
    EXPECT_EQ(mQuits, 0);
    mDelegate->closeWindow();
    EXPECT_EQ(mQuits, 1);
}

// Never reached: three warnings each followed by its pause, the error line, no window, and the
// application quits.
TEST_F(RecoveryFlowRun, AServiceNeverReachedEndsTheApplicationAfterThreeAttempts) {
    // The fourth answer is there to stay unused. A fourth attempt would take it, succeed and open
    // a window, which the checks on mStarts and mNames would catch.
    mAnswers = {LauncherErrorCode::FailedToConnectToTarget, LauncherErrorCode::ServiceDisabled,
                LauncherErrorCode::ServiceDisabled, LauncherErrorCode::Success};
    const auto started = std::chrono::steady_clock::now();
    mFlow->start();
    // Three pauses of 100 ms, so the flow also waits after the last failure, before it gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(mStarts, 3u);
    EXPECT_EQ(lines(LogSeverity::WARN),
              (std::vector<std::string>{
                      "Attempt [1] to start and connect to background service failed with error code [1006]",
                      "Attempt [2] to start and connect to background service failed with error code [3007]",
                      "Attempt [3] to start and connect to background service failed with error code [3007]"}));
    EXPECT_EQ(lines(LogSeverity::ERROR),
              std::vector<std::string>{
                      "Failed to start or connect to background service for recovery flow, can't continue."});
    EXPECT_TRUE(mNames.empty());
    EXPECT_EQ(mQuits, 1);
}

TEST(LaunchHelperDelegates, TheModalAndTheRecoveryWindowsConfigurations) {
    vel::ModalViewDelegate modal([] {}, "", "");
    auto* config = dynamic_cast<windowing::QmlWindowConfiguration*>(modal.getConfiguration());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->source, "qrc:/qml/SplashModal.qml");
    // The order is minimum width and height, maximum width and height, then width and height.
    // Equal limits and size, 396 by 142, are what keep the modal from being resized.
    EXPECT_EQ(std::vector<int>({config->minimumWidth, config->minimumHeight, config->maximumWidth,
                                config->maximumHeight, config->width, config->height}),
              std::vector<int>({396, 142, 396, 142, 396, 142}));
    EXPECT_EQ(config->windowFlags, 0x801);
    EXPECT_EQ(config->titleId, "LINK2QUARN_CONNECTING_MODAL_DESC");
    EXPECT_EQ(config->viewFlags, 0);

    vel::RecoveryViewDelegate recovery;
    config = dynamic_cast<windowing::QmlWindowConfiguration*>(recovery.getConfiguration());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->source, "qrc:/qml/launch/RecoveryView.qml");
    // In the same order as for the modal: the four limits are -1 and the size is 0 by 0, so the
    // modal's fixed size must not leak into this configuration.
    EXPECT_EQ(std::vector<int>({config->minimumWidth, config->minimumHeight, config->maximumWidth,
                                config->maximumHeight, config->width, config->height}),
              std::vector<int>({-1, -1, -1, -1, 0, 0}));
    EXPECT_EQ(config->windowFlags, 0x801);
    EXPECT_EQ(config->titleId, "Client_Window_Title");
    // qobject_cast goes through the meta-object chain and gives null if the base is missing from
    // it, while static_cast relies on the C++ inheritance alone. Equal results show that both
    // describe the same base.
    EXPECT_EQ(qobject_cast<windowing::QmlWindowDelegateBase*>(&recovery),
              static_cast<windowing::QmlWindowDelegateBase*>(&recovery));
}

TEST(LaunchHelperDelegates, TheModalsNotificationRunsItsCallbackWhenItHasOne) {
    int called = 0;
    vel::ModalViewDelegate modal([&] { ++called; }, "", "");
    modal.notifyDelegate();
    modal.notifyDelegate();
    EXPECT_EQ(called, 2);
    // A null callback is allowed. There is nothing to compare here; the test passes if the call
    // returns.
    vel::ModalViewDelegate none(nullptr, "", "");
    none.notifyDelegate();
}

// The pages as the window service loads them.
class LaunchHelperPages : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
        // Qt Quick reads this when it picks its renderer, so it must be set before the first Quick
        // window is created. The software renderer needs no graphics hardware.
        qputenv("QT_QUICK_BACKEND", "software");
        QtGuiTest::SetUp();
    }
    void TearDown() override {
        window.reset();
        // Objects given to deleteLater() are destroyed only when their deferred delete event is
        // delivered, and no event loop runs after the test body. Delivering those events here,
        // once the window is released, finishes the destruction while the fixture's assert
        // recorder still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void open(std::unique_ptr<windowing::IWindowDelegate> delegate, const char* name) {
        window = windowing::WindowService::createQmlWindow(std::move(delegate), name);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(window->isInitialized());
        // The view is borrowed from the window and is valid only as long as the window is held.
        view = window->getQmlView()->getQuickView();
        ASSERT_NE(view->rootObject(), nullptr);
    }
    // The property is read as a URL. An empty one gives an empty string, and so does a name the
    // page does not have.
    std::string rootUrl(const char* property) const {
        return view->rootObject()->property(property).toUrl().toString().toStdString();
    }

    vel::foundation::testing::AssertRecorder asserts;
    windowing::WindowRef window;
    QQuickView* view = nullptr;
};

TEST_F(LaunchHelperPages, TheModalTakesOnlyThePathsItWasGiven) {
    Quarn::Test::TempDir dir("modal-page");
    // Only the path is made; no file is written. The test compares the URL the page received, not
    // a loaded picture.
    const std::string logo = dir / "logo.png";
    open(std::make_unique<vel::ModalViewDelegate>([] {}, "", logo), "LaunchHelper");
    EXPECT_EQ(view->size(), QSize(396, 142));
    EXPECT_EQ(view->minimumSize(), QSize(396, 142));
    EXPECT_EQ(view->maximumSize(), QSize(396, 142));
    EXPECT_EQ(view->flags(), Qt::WindowFlags(0x801));
    EXPECT_EQ(rootUrl("artworkSource"), "") << "left as the page sets it";
    // The plain path reaches the page as a local file URL, so the expected text is built by the
    // same conversion.
    EXPECT_EQ(rootUrl("logoSource"), QUrl::fromLocalFile(QString::fromStdString(logo)).toString().toStdString());
    EXPECT_TRUE(asserts.reports().empty());
}

// The recovery page's two signals reach the delegate's events; its confirm button asks, then
// closes.
TEST_F(LaunchHelperPages, TheRecoveryPagesSignalsFireTheDelegatesEvents) {
    auto delegate = std::make_unique<vel::RecoveryViewDelegate>();
    std::vector<std::string> fired;
    // The listeners are added before open(), because the delegate is moved into the window there
    // and this test has no pointer to it afterwards.
    delegate->mConfirmEvent.addListener({[&] { fired.push_back("confirm"); }, vel::foundation::Event<>::nextId(), {}});
    delegate->mCloseEvent.addListener({[&] { fired.push_back("close"); }, vel::foundation::Event<>::nextId(), {}});
    open(std::move(delegate), "LaunchHelperRecovery");
    // Invoking a QML signal by name emits it, and the call returns false if the page has no such
    // signal. The listeners run during the call, so the order in fired can be checked without
    // running the event loop.
    ASSERT_TRUE(QMetaObject::invokeMethod(view->rootObject(), "confirmCacheClear"));
    ASSERT_TRUE(QMetaObject::invokeMethod(view->rootObject(), "closeWindow"));
    EXPECT_EQ(fired, (std::vector<std::string>{"confirm", "close"}));
    EXPECT_TRUE(asserts.reports().empty());
}

// On a display the page's drag moves the window: (-4, 10) is 4 left and 10 down.
TEST_F(LaunchHelperPages, TheModalMovesByItsDragUnderXvfb) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    open(std::make_unique<vel::ModalViewDelegate>([] {}, "", ""), "LaunchHelper");
    view->setPosition(100, 100);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_EQ(view->size(), QSize(396, 142));
    // The starting point is read back after the window is exposed, since a display may place it
    // elsewhere than the 100, 100 asked for. From exactly there, the drag ends at 96, 110.
    const QPoint before = view->geometry().topLeft();
    ASSERT_TRUE(QMetaObject::invokeMethod(view->rootObject(), "windowDragged", Q_ARG(int, -4), Q_ARG(int, 10)));
    EXPECT_EQ(view->geometry().topLeft(), before + QPoint(-4, 10));
    // The check above reads the geometry straight after the signal. This one allows events from
    // the display to be processed while it waits for the position to match.
    ASSERT_TRUE(spinUntil([&] { return view->position() == before + QPoint(-4, 10); }));
    // Not resizable: its limits are its size.
    EXPECT_EQ(view->minimumSize(), view->maximumSize());
}

}  // namespace
