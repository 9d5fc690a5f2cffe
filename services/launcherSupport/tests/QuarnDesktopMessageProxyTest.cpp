// The proxy against a real splash window on the offscreen platform, its broadcasts seen by a
// subscriber on the broadcasting thread.
#include "SplashTestSupport.h"

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/launcherSupport/QuarnDesktopMessageProxy.h>
#include <vel/services/launcherSupport/SplashWidget.h>
#include <vel/services/launcherSupport/SplashWindow.h>

#include <QTest>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

namespace ui = vel::domain::messages::ui;
namespace update = vel::domain::messages::update;
using vel::LogSeverity;
using vel::foundation::messaging::MessageHandler;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::messaging::SubscriptionType;
using vel::services::launcherSupport::QuarnDesktopMessageProxy;
using vel::services::launcherSupport::SplashWidget;
using vel::services::launcherSupport::SplashWindow;

// Every message of the three types the proxy broadcasts, as "<name> <fields>", in order.
class Subscriber {
public:
    // Every handler is recorded before registerMailbox() runs, so the mailbox is complete by the
    // time it joins the post office. The listener processes a message as soon as it reaches the
    // inbox, which is why a test can read seen() right after the call that broadcasts, without
    // pumping events.
    Subscriber() : mMailbox("Splash test inbox") {
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
        record<ui::SplashErrorDialogShowing>([](const auto& m) { return "Showing " + std::to_string(m.dialogId); });
        record<ui::SplashErrorDialogButtonPressed>([](const auto& m) {
            return "Pressed " + std::to_string(m.dialogId) + " " + std::to_string(m.buttonIndex);
        });
        record<ui::StartupUiUserAcknowledged>([](const auto& m) { return "Acknowledged " + std::to_string(m.action); });
        mMailbox.registerMailbox();
    }
    // Returns a copy made under the lock, so a test compares a fixed list even if another message
    // arrives meanwhile.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mSeen.clear();
    }

private:
    // Subscribes to one payload type by its hash and stores what describe makes of each message.
    // All three types append to the same list, so the list also proves the order between different
    // types.
    template <class M, class F>
    void record(F describe) {
        mMailbox.subscribe(vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                           MessageHandler(
                                   [this, describe](const MessagePtr& m) {
                                       // The handler runs on whichever thread broadcasts, while
                                       // the test reads the list from its own thread.
                                       std::lock_guard lock(mMutex);
                                       mSeen.push_back(describe(*m->get<M>()));
                                   },
                                   VEL_SOURCE_LOCATION),
                           SubscriptionType::Shared);
    }

    vel::foundation::messaging::Mailbox mMailbox;
    mutable std::mutex mMutex;
    std::vector<std::string> mSeen;
};

// Gives each test a started post office, a subscriber and a running splash window with the proxy
// on top. The calls go to the proxy, and the results are read from the widget and from the
// subscriber's list.
class SplashProxy : public ::testing::Test {
protected:
    void SetUp() override {
        splashtest::application();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        // The subscriber registers a mailbox in its constructor, so it can be made only after the
        // post office has started.
        subscriber = std::make_unique<Subscriber>();
        ASSERT_TRUE(window.start("", true, false, ""));
        // Fetched once here and not updated later. After a test stops the window it has to ask
        // window.widgetForTests() instead of using this pointer.
        widget = window.widgetForTests();
        ASSERT_NE(widget, nullptr);
    }
    void TearDown() override {
        // Goes in the reverse order of SetUp: the window stops first, then the subscriber leaves
        // while the post office it registered with still exists, and the post office is reset
        // last.
        window.stop();
        subscriber.reset();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
    }

    // Presses the error button with this zero-based index at its centre. The button's rectangle is
    // known only after painting, so the widget is painted first.
    void click(size_t index) {
        (void)widget->grab();  // paints also where the platform shows nothing
        // A fatal check ends only this helper, not the test that called it, so the checks after a
        // click still run.
        ASSERT_GT(widget->errorButtons().size(), index);
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->errorButtons()[index].rect.center());
    }

    vel::foundation::testing::RecordingServices services;
    std::unique_ptr<Subscriber> subscriber;
    // Declared before the proxy, which keeps a pointer to it: members are built in this order and
    // destroyed in reverse, so the window outlives the proxy.
    SplashWindow window;
    SplashWidget* widget = nullptr;
    int callbacks = 0;
    // The callback reads the subscriber, which is null until SetUp. That holds because the
    // callback runs only on a button press inside a test.
    QuarnDesktopMessageProxy proxy{&window, [this] {
                                       ++callbacks;
                                       // At this point the list may hold only the "Showing" line.
                                       // A second entry would mean that the press was broadcast
                                       // before the callback ran.
                                       EXPECT_TRUE(subscriber->seen().size() == 1);  // before the press report
                                   }};
};

// The dialog id 7 comes back in both broadcasts, while the -3 after it appears in neither.
TEST_F(SplashProxy, ShowsADialogAndReportsTheButtonPressed) {
    ASSERT_TRUE(proxy.showErrorDialog({7, -3, "Title <b>", "Body", {"One", "Two", "Three"}}));
    EXPECT_EQ(subscriber->seen(), std::vector<std::string>{"Showing 7"});
    EXPECT_TRUE(widget->isErrorShown());
    EXPECT_TRUE(widget->keepsOnTop());
    EXPECT_EQ(widget->title(), "Title <b>");  // unchanged, not an id
    ASSERT_EQ(widget->errorButtons().size(), 3u);
    EXPECT_EQ(widget->errorButtons()[2].text, "Three");

    // Index 1 is the second button, "Two", so the report ends in 1: "Pressed 7 1". The press also
    // takes the panel down.
    click(1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(subscriber->seen(), (std::vector<std::string>{"Showing 7", "Pressed 7 1"}));
    EXPECT_FALSE(widget->isErrorShown());
}

// An empty button list is valid: the panel appears without any button and the showing message is
// still sent, so there is no press to wait for.
TEST_F(SplashProxy, DialogWithoutButtonsIsShownAndAnnounced) {
    ASSERT_TRUE(proxy.showErrorDialog({9, 0, "", "Only text", {}}));
    EXPECT_TRUE(widget->isErrorShown());
    EXPECT_TRUE(widget->errorButtons().empty());
    EXPECT_EQ(subscriber->seen(), std::vector<std::string>{"Showing 9"});
}

// A false result tells the caller to show the dialog itself. For that reason nothing may be
// broadcast, or a listener would believe that the splash shows it.
TEST_F(SplashProxy, NotRunningLeavesTheDialogToTheClient) {
    window.stop();
    EXPECT_FALSE(proxy.showErrorDialog({7, 0, "t", "b", {"OK"}}));
    EXPECT_TRUE(subscriber->seen().empty());
    size_t lines = 0;
    // Counts exact matches of severity and text, so a changed wording or a second copy of the line
    // fails the check below.
    for (const auto& line : services.logger.lines()) {
        lines += line.severity == LogSeverity::INFO &&
                 line.message ==
                         "Splash window is not running; skipping dialog to let Quarn Desktop fall back to QML dialogs";
    }
    EXPECT_EQ(lines, 1u);
    // Everything else is ignored quietly.
    proxy.handleMessage(update::UpdateStepCompleted{update::Step::Stage, update::Status::UpdateError});
    proxy.showUpdatingStatus();
}

// The status is looked at as well as the step: a download that fails with UpdateError gets the
// download text, but the same step with UpdateInsufficientDiskSpace gets the disk space text.
// UpdateCheck shares the text of Download.
TEST_F(SplashProxy, UpdateErrorsPickTheirBody) {
    struct Case {
        update::Step step;
        update::Status status;
        const char* body;
    };
    for (const Case& c : std::vector<Case>{
                 {update::Step::Stage, update::Status::UpdateError, "update_flow_staging_failed"},
                 {update::Step::Download, update::Status::UpdateError, "update_flow_download_failed"},
                 {update::Step::UpdateCheck, update::Status::UpdateError, "update_flow_download_failed"},
                 {update::Step::Destage, update::Status::UpdateError, "update_flow_destaging_failed"},
                 {update::Step::Download, update::Status::UpdateInsufficientDiskSpace,
                  "update_flow_insufficient_disk_space"},
         }) {
        SCOPED_TRACE(c.body);
        // Removes the panel of the case before, so that isErrorShown() below proves that this
        // message raised one.
        widget->clearError();
        proxy.handleMessage(update::UpdateStepCompleted{c.step, c.status});
        EXPECT_TRUE(widget->isErrorShown());
        // The raw ids are expected here, since translate() hands an id back while the process has
        // no translator.
        EXPECT_EQ(widget->title(), "ERROR_MODAL_UPDATE-FAILED_HEADLINE");
        EXPECT_EQ(widget->body(), c.body);
        ASSERT_EQ(widget->errorButtons().size(), 2u);
        EXPECT_EQ(widget->errorButtons()[0].text, "button_retry");
        EXPECT_EQ(widget->errorButtons()[1].text, "button_quit");
    }
    // Pages 4 and 8 have a body of their own, and 8 also has its own title. Pages 3 and 12 stand
    // for the rest, which fall back to the general body.
    for (const auto& [page, title, body] : std::vector<std::tuple<int, const char*, const char*>>{
                 {4, "ERROR_MODAL_UPDATE-FAILED_HEADLINE", "ERROR_UPDATE-FLOW_STANDALONE-UPDATER_BODY"},
                 {8, "ERROR_MODAL_FAILED-UPDATE_TITLE", "ERROR_MODAL_FAILED-UPDATE_BODY"},
                 {3, "ERROR_MODAL_UPDATE-FAILED_HEADLINE", "SOMETHING_WENT_WRONG"},
                 {12, "ERROR_MODAL_UPDATE-FAILED_HEADLINE", "SOMETHING_WENT_WRONG"}}) {
        // The panel is not cleared between pages, so each call must also replace the title and
        // body left by the one before.
        proxy.showUpdateError(ui::StartupUiPage{page});
        EXPECT_EQ(widget->title(), title) << page;
        EXPECT_EQ(widget->body(), body) << page;
    }
}

// The two buttons of an update error answer with different action numbers: retry, index 0, sends 3
// and keeps the window; quit, index 1, sends 0 and stops it.
TEST_F(SplashProxy, RetryClearsAndQuitStops) {
    proxy.showUpdateError(ui::StartupUiPage{10});
    click(0);
    EXPECT_EQ(subscriber->seen(), std::vector<std::string>{"Acknowledged 3"});
    EXPECT_FALSE(widget->isErrorShown());
    EXPECT_TRUE(window.isRunning());

    // Without this the second press would be compared with a list that still begins with
    // "Acknowledged 3".
    subscriber->clear();
    proxy.showUpdateError(ui::StartupUiPage{10});
    click(1);
    EXPECT_EQ(subscriber->seen(), std::vector<std::string>{"Acknowledged 0"});
    EXPECT_FALSE(window.isRunning());
    // Stopping drops the widget from the window, so it is asked for anew here.
    EXPECT_EQ(window.widgetForTests(), nullptr);
}

TEST_F(SplashProxy, UpdateProgressAndSteps) {
    // A pause lets other windows cover the splash, and the next downloading status puts it back on
    // top.
    proxy.handleMessage(update::UpdateStepCompleted{update::Step::Download, update::Status::UpdatePaused});
    EXPECT_FALSE(widget->keepsOnTop());
    proxy.handleMessage(update::UpdateStepCompleted{update::Step::Download, update::Status::UpdateDownloading});
    EXPECT_TRUE(widget->keepsOnTop());

    proxy.handleMessage(update::UpdateDownloadProgress{25, 100});
    EXPECT_EQ(widget->status(), "STEAM-LAUNCHER_SPLASH_STATUS_DOWNLOADING-UPDATE");
    EXPECT_FLOAT_EQ(widget->progressTarget(), 0.25f);
    // A total of 0 gives no fraction to compute, so the message must leave the target at the
    // earlier 25 / 100 = 0.25.
    proxy.handleMessage(update::UpdateDownloadProgress{50, 0});
    EXPECT_FLOAT_EQ(widget->progressTarget(), 0.25f);

    // Staging progress arrives as a percentage without a total: 40 becomes 0.4.
    proxy.handleMessage(update::UpdateStagingProgress{40});
    EXPECT_EQ(widget->status(), "STEAM-LAUNCHER_SPLASH_STATUS_APPLYING-UPDATE");
    EXPECT_FLOAT_EQ(widget->progressTarget(), 0.4f);

    // Restarting fills the bar, and the check that follows empties it again, so the target can
    // move down as well as up.
    proxy.handleMessage(update::UpdateStepCompleted{update::Step::Destage, update::Status::UpdateRestarting});
    EXPECT_EQ(widget->status(), "STEAM-LAUNCHER_SPLASH_STATUS_RESTARTING");
    EXPECT_FLOAT_EQ(widget->progressTarget(), 1.0f);
    proxy.handleMessage(update::UpdateStepCompleted{update::Step::UpdateCheck, update::Status::UpdateChecking});
    EXPECT_EQ(widget->status(), "STEAM-LAUNCHER_SPLASH_STATUS_DOWNLOADING-UPDATE");
    EXPECT_FLOAT_EQ(widget->progressTarget(), 0.0f);
    proxy.showUpdatingStatus();
    EXPECT_EQ(widget->status(), "GAMEHUB_OWNED_ACTION-PANEL_STATUS_UPDATING");
}

// Reasons 1 and 3 are acted on and reason 2 is ignored, whatever the type asks for. Hiding also
// gives up the place on top, and showing takes it back.
TEST_F(SplashProxy, VisibilityOnlyForItsTwoReasons) {
    using Type = ui::ChangeSplashVisibility::Type;
    using Reason = ui::ChangeSplashVisibility::Reason;
    proxy.handleMessage(ui::ChangeSplashVisibility{Reason{2}, Type::Hide, 0});
    EXPECT_TRUE(widget->isVisible());
    proxy.handleMessage(ui::ChangeSplashVisibility{Reason{1}, Type::Hide, 0});
    EXPECT_FALSE(widget->isVisible());
    EXPECT_FALSE(widget->keepsOnTop());
    proxy.handleMessage(ui::ChangeSplashVisibility{Reason{3}, Type::Show, 0});
    EXPECT_TRUE(widget->isVisible());
    EXPECT_TRUE(widget->keepsOnTop());
    // Reason 3 is accepted, so it is the unknown type 7 that must be ignored here instead of being
    // taken for a close.
    proxy.handleMessage(ui::ChangeSplashVisibility{Reason{3}, static_cast<Type>(7), 0});
    EXPECT_TRUE(window.isRunning());
    // The same close is sent with an ignored reason first and an accepted one second, so the
    // reason alone makes the difference.
    proxy.handleMessage(ui::ChangeSplashVisibility{Reason{2}, Type::Close, 0});
    EXPECT_TRUE(window.isRunning());
    proxy.handleMessage(ui::ChangeSplashVisibility{Reason{1}, Type::Close, 0});
    EXPECT_FALSE(window.isRunning());
}

}  // namespace
