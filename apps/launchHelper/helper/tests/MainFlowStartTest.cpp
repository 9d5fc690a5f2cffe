// The main flow's start and its service connection, in process: the window, the service start and
// stop, the short connection check and the client check are the test's own, the machine runs on a
// queue served by a thread of the test, and each tick is run there until what a case waits for
// holds.

#include "LaunchHelperTestSupport.h"

#include <vel/apps/launchHelper/LaunchHelperOptions.h>

#include <vel/apps/launchHelper/MainFlowImpl.h>
#include <vel/apps/launchHelper/ModalViewDelegate.h>
#include <vel/apps/launchHelper/SplashArtworkCache.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/foundation/testing/RunOnQueue.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/settings/Mode.h>
#include <vel/services/ui/ErrorModalStringIds.h>
#include <vel/services/launcherSupport/SplashWidget.h>
#include <vel/services/launcherSupport/SplashWindow.h>
#include <vel/services/ui/StartupViewDelegate.h>

#include <quarn/test/TestKit.h>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QIODevice>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vel::LauncherErrorCode;
using vel::LogSeverity;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::utils::Singleton;
namespace windowing = vel::services::windowing;
namespace application = vel::domain::messages::application;
namespace update = vel::domain::messages::update;
namespace ui = vel::domain::messages::ui;

// The queue parameters in SetUp, the handle given to the flow, onQueue() and the serving thread
// all use this name. They must agree, or the flow's work would go to a queue other than the one
// the test serves.
constexpr const char* kQueue = "main-flow-start";

using vel::apps::launch_test::Argv;

// What the flow did to its window; read on the test thread, which is the flow's Qt thread here.
struct WindowLog {
    // What FakeWindow::isInitialized answers. A case clears it between make(), which builds a
    // fresh log, and start(), which creates the window.
    bool initialized = true;
    // These three count calls and are no state: a hide leaves the number of shows as it was. Cases
    // that look at a later show or hide therefore take the count first and expect it to grow by
    // one.
    int shown = 0;
    int raised = 0;
    int hidden = 0;
    std::vector<std::string> names;
    std::vector<std::string> delegates;  // "startup", "modal" or "other", in the order given
    // The delegate is owned by the log and not by the window, so it stays alive until the next
    // delegate is set or the next make() replaces the log.
    std::unique_ptr<windowing::IWindowDelegate> delegate;
};

// A dynamic_cast of a null pointer gives null, so a missing delegate ends up as "other" just like
// one of an unexpected type.
std::string kindOf(windowing::IWindowDelegate* delegate) {
    if (dynamic_cast<vel::services::ui::StartupViewDelegate*>(delegate)) return "startup";
    if (dynamic_cast<vel::ModalViewDelegate*>(delegate)) return "modal";
    return "other";
}

// A window without a platform window behind it. What the flow asks of it goes to the WindowLog,
// where the test reads it after the calls; the methods the cases do not look at do nothing or give
// back an empty value.
class FakeWindow : public windowing::IWindow {
public:
    // The first delegate takes the same way as later ones, so the log's list starts with the view
    // the window was made with. A window made for a game launch and then switched reads "modal",
    // "startup".
    FakeWindow(WindowLog& log, std::unique_ptr<windowing::IWindowDelegate> delegate) : mLog(log) {
        setDelegate(std::move(delegate));
    }
    windowing::IQmlView* getQmlView() override { return nullptr; }
    windowing::IWebView* getWebView() override { return nullptr; }
    void init(bool) override {}
    void setDelegate(std::unique_ptr<windowing::IWindowDelegate> delegate) override {
        // The kind must be noted before the move on the next line. Afterwards the parameter is
        // null and kindOf() would answer "other" for every delegate.
        mLog.delegates.push_back(kindOf(delegate.get()));
        mLog.delegate = std::move(delegate);
    }
    windowing::IWindowDelegate* getDelegate() override { return mLog.delegate.get(); }
    vel::services::qtUtils::QSharedPtr<vel::services::qtUtils::GraphicsResources> getGraphicsResources() override {
        return {};
    }
    void show() override { ++mLog.shown; }
    void hide() override { ++mLog.hidden; }
    windowing::WindowPlacement getPlacement() override { return {}; }
    void setPlacement(windowing::WindowPlacement&) override {}
    void close() override {}
    void minimize() override {}
    void maximize() override {}
    bool isMinimized() override { return false; }
    // True from the first show on; a hide does not take it back. Cases that care about hiding
    // compare the count of hides instead.
    bool isVisible() override { return mLog.shown > 0; }
    void raise() override { ++mLog.raised; }
    void closeToSystemTray() override {}
    void normalize() override {}
    bool isInitialized() override { return mLog.initialized; }
    void allowShowWhenModalsDisabled() override {}
    bool applyWindowFlags() override { return true; }

private:
    // Held by reference, so the log must outlive the window. make() keeps to this by destroying
    // the flow, and the window with it, before it replaces the log.
    WindowLog& mLog;
};

// The service as the flow's seams see it; called on the flow's queue.
struct ServiceScript {
    // The seams run on the thread serving the queue while cases set and read these fields on the
    // test thread. Apart from reset(), nothing here locks by itself: whoever touches a field takes
    // the mutex.
    std::mutex mutex;
    std::vector<LauncherErrorCode> starts;  // answered in order, the last one repeated
    bool stopSucceeds = true;
    // This is the answer to the short connection check only. A service that fails the check may
    // still be started, which the answers in starts decide.
    bool connectSucceeds = false;
    int started = 0;
    int stopped = 0;
    int connects = 0;
    std::vector<std::chrono::milliseconds> stopLimits;
    std::vector<std::chrono::milliseconds> connectLimits;

    // Takes the mutex itself, and std::mutex is not recursive, so a case calls this before it
    // opens its own locked block and not inside it.
    void reset() {
        std::lock_guard lock(mutex);
        starts.clear();
        stopSucceeds = true;
        connectSucceeds = false;
        started = stopped = connects = 0;
        stopLimits.clear();
        connectLimits.clear();
    }
};

// Stands in for the system's alert, so a case shows no dialog. The second argument of present() is
// the text the cases compare, and it is what lands in titles.
struct AlertRecorder : vel::IAlertPresenter {
    void present(const std::string&, const std::string& informative, const std::string&) override {
        std::lock_guard lock(mutex);
        titles.push_back(informative);
    }
    std::mutex mutex;
    std::vector<std::string> titles;
};

// The test thread plays the Qt thread, and mThread serves the flow's queue. A case calls make(),
// adjusts fields or seams, calls start() on the test thread and then ticks through tickUntil(),
// since update() is called from nowhere else. Once the machine runs, the flow's state belongs to
// the queue and is read inside onQueue() or in the predicate of a tick.
class MainFlowStart : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the store is created, so that from then on the application support directory
        // is one inside the case's temporary directory and not the user's own.
        vel::PlatformUtils::setSpecialPathOverrides({{vel::foundation::SpecialDirectory::ApplicationSupport, mData}});
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        // dispatched() reads the machine's trace lines from the log, so tracing is switched on
        // here for every case that keeps this store.
        config.set("app.launchHelper.fsmtrace", true, vel::config::ConfigScope::App);
        vel::services::settings::setNormalMode();
        std::vector<vel::foundation::WorkQueueParams> params;
        // The queue gets a push function of the fixture in place of a thread of the queue system.
        // Each item lands in mItems and run() executes it, which lets a case decide when the flow
        // ticks.
        params.emplace_back(kQueue, [this](vel::foundation::WorkItem&& item) { push(std::move(item)); });
        vel::foundation::testing::initWorkQueueSystemForTests(params, kQueue);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        // The recorder handles a message right in its inbox listener, without a queue in between.
        // Its handlers thus run on whatever thread delivers the message, which is why the recorded
        // vectors have a mutex of their own.
        mRecorder.inbox().addListener({[this](const MessagePtr& m) { mRecorder.processMessage(m); },
                                       vel::foundation::Event<const MessagePtr&>::nextId(),
                                       {}});
        // The subscriptions are made before the mailbox is registered and the post office started,
        // so a message a flow sends cannot arrive ahead of its handler.
        record<application::ExternalAction>(mActions);
        record<application::CheckClientRunning>(mChecks);
        record<update::AcceptUpdate>(mAccepts);
        record<ui::CheckAuthViewVisibility>(mAuthViewChecks);
        mRecorder.registerMailbox();
        vel::foundation::messaging::PostOffice::start();
        // The presenter is a plain pointer to a member of the fixture, so TearDown sets it back to
        // null before the fixture goes.
        vel::PlatformUtils::setAlertPresenter(&mAlerts);
    }
    // Subscribes the recorder to payloads of type M and appends a copy of each to the given
    // vector. The handler keeps a reference to that vector, so it has to be a member of the
    // fixture and not a local of a case.
    template <class M>
    void record(std::vector<M>& into) {
        mRecorder.subscribe(vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                            vel::foundation::messaging::MessageHandler(
                                    [this, &into](const MessagePtr& message) {
                                        std::lock_guard lock(mRecorded);
                                        // A message that does not carry an M gives a null payload
                                        // and is passed over.
                                        if (const M* payload = message->get<M>()) into.push_back(*payload);
                                    },
                                    {"", "recorder", 0}),
                            vel::foundation::messaging::SubscriptionType::Shared);
    }
    // Hands out a copy made under the lock. The caller can walk through it while further messages
    // arrive, but must call again to see them. The accessors below work the same way.
    std::vector<application::ExternalAction> actions() {
        std::lock_guard lock(mRecorded);
        return mActions;
    }
    std::vector<application::CheckClientRunning> checks() {
        std::lock_guard lock(mRecorded);
        return mChecks;
    }
    std::vector<std::vector<std::string>> desktopStarts() {
        std::lock_guard lock(mRecorded);
        return mDesktopStarts;
    }
    size_t accepts() {
        std::lock_guard lock(mRecorded);
        return mAccepts.size();
    }
    std::vector<ui::ChangeSplashVisibility> visibilities() {
        std::lock_guard lock(mRecorded);
        return mVisibilities;
    }
    // The order matters: the flow goes first, on its queue, while the thread still serves it. Then
    // the queue system stops, the thread is told to end and joined, and only after that do the
    // post office and the configuration store go, which items still waiting might use.
    void TearDown() override {
        if (mFlow) onQueue([&] { mFlow.reset(); });
        vel::foundation::stopAllWorkQueueThreads();
        vel::foundation::termWorkQueueSystem();
        {
            std::lock_guard lock(mMutex);
            // Set under the mutex, so the thread cannot test its condition, find no stop and fall
            // asleep after the notification has already passed.
            mStop = true;
        }
        mChanged.notify_all();
        // run() leaves its loop only when no item is left, so whatever was queued before the stop
        // has been executed once this returns.
        mThread.join();
        vel::PlatformUtils::setAlertPresenter(nullptr);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    void set(const char* key, bool value) {
        Singleton<vel::config::ConfigSystem>::getMutable().set(key, value, vel::config::ConfigScope::App);
    }
    // This overload is needed for text. With the bool one alone, a string literal would convert
    // silently, as any pointer does, and store true.
    void set(const char* key, const char* value) {
        Singleton<vel::config::ConfigSystem>::getMutable().set(key, value, vel::config::ConfigScope::App);
    }

    // The flow as the component builds it, over the test's seams.
    vel::MainFlow::Impl& make(std::vector<std::string> arguments) {
        // The old flow is destroyed on its own queue and before anything else, because its window
        // refers to the log and its parser to the arguments that the next lines replace.
        // References from an earlier make() are dead from here on.
        if (mFlow) onQueue([&] { mFlow.reset(); });
        mWindow = std::make_unique<WindowLog>();
        mArgv = std::make_unique<Argv>(std::move(arguments));
        mParser = std::make_unique<vel::foundation::CommandLineParser>(static_cast<int>(mArgv->pointers.size() - 1),
                                                                       mArgv->pointers.data());
        vel::apps::registerLaunchHelperCommandLineOptions(*mParser);
        mFlow = std::make_unique<vel::MainFlow>(*mParser, vel::foundation::WorkQueueHandle(kQueue), mMailbox);
        mFlow->mResultEvent.addListener({[this](vel::MainFlow::Result result) {
                                             // The listener takes the same mutex as the item
                                             // queue. This works because run() lets go of it while
                                             // an item executes, and it is within such an item
                                             // that a tick reports its result.
                                             std::lock_guard lock(mMutex);
                                             mResults.push_back(result);
                                         },
                                         vel::foundation::Event<vel::MainFlow::Result>::nextId(),
                                         {}});
        auto& impl = mFlow->impl();
        // Zero unless a case changes the fixture's value, so that cases need not sit through the
        // time the window is kept up.
        impl.mMinimumWindowTime = mMinimumWindowTime;
        // The seams must be in place before initMainFlow() at the end and before the case calls
        // start(), since both may already reach through them.
        auto& seams = impl.mSeams;
        seams.createWindow = [this](std::unique_ptr<windowing::IWindowDelegate> delegate, std::string_view name) {
            // The name is noted even when no window is handed back, so the attempt itself can be
            // seen.
            mWindow->names.emplace_back(name);
            if (!mWindowMade) return windowing::WindowRef();
            return windowing::WindowRef(std::make_unique<FakeWindow>(*mWindow, std::move(delegate)));
        };
        seams.startService = [this](vel::apps::IpcClientLauncher&) {
            std::lock_guard lock(mService.mutex);
            // The index is the count before this call, capped at the last answer. With two answers
            // A and B, the calls use index 0, 1 and then min(2, 1) = 1, which gives A, B, B. With
            // no answers at all, each start succeeds.
            const size_t at = static_cast<size_t>(mService.started++);
            if (mService.starts.empty()) return LauncherErrorCode::Success;
            return mService.starts[std::min(at, mService.starts.size() - 1)];
        };
        seams.stopService = [this](std::chrono::milliseconds limit) {
            std::lock_guard lock(mService.mutex);
            ++mService.stopped;
            mService.stopLimits.push_back(limit);
            return mService.stopSucceeds;
        };
        seams.connect = [this](vel::apps::IpcClientLauncher&, std::chrono::milliseconds limit) {
            std::lock_guard lock(mService.mutex);
            ++mService.connects;
            mService.connectLimits.push_back(limit);
            return mService.connectSucceeds;
        };
        seams.isDesktopAppRunning = [this] { return mDesktopRunning; };
        // The change is written down and goes no further, so the cases can compare the flow's
        // requests in order without a second process.
        seams.sendSplashVisibility = [this](vel::apps::IpcClientLauncher&, const ui::ChangeSplashVisibility& change) {
            std::lock_guard lock(mRecorded);
            mVisibilities.push_back(change);
        };
        seams.startDesktopApp = [this](const std::vector<std::string>& arguments) {
            std::lock_guard lock(mRecorded);
            mDesktopStarts.push_back(arguments);
            // The attempt is recorded first and then counted, so it shows in the list even if it
            // fails. With a limit of 0 the first attempt compares 1 <= 0 and fails; with the
            // default of 1000 it compares 1 <= 1000 and succeeds.
            return mDesktopStarts.size() <= mDesktopStartsSucceeding;
        };
        // Takes the request from the arguments and builds the machine, still stopped. A case may
        // change fields of the returned Impl before it calls start().
        mFlow->initMainFlow();
        return impl;
    }

    // Runs f on the flow's queue and waits for it.
    void onQueue(const std::function<void()>& f) {
        // The test thread blocks until f has run, so f may capture locals of the case by reference
        // and write to them.
        vel::foundation::testing::runOnQueueAndWait(vel::foundation::WorkQueueHandle(kQueue), f);
    }
    // Ticks the flow until done holds (checked on the queue), for at most a minute.
    bool tickUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        bool reached = false;
        // Each pass runs one update() and then the predicate in the same item, so no other item
        // can slip in between. When the time runs out the last answer was false, and that is what
        // the caller gets.
        while (!reached && std::chrono::steady_clock::now() < end) {
            onQueue([&] {
                mFlow->update();
                reached = done();
            });
        }
        return reached;
    }
    // Empty while the machine is not started, so a comparison with a state's name fails plainly
    // instead of asking a stopped machine for its current state.
    std::string state() {
        std::string name;
        onQueue([&] {
            auto& machine = *mFlow->impl().mFsm;
            name = machine.isStarted() ? machine.getStateData(machine.getCurrentStateId()).name : "";
        });
        return name;
    }
    // The state is compared after each whole update(). A state entered and left within one update
    // is not noticed, so cases wait for states that stay until something from outside moves them
    // on.
    bool reaches(const char* wanted) {
        return tickUntil([&] {
            auto& machine = *mFlow->impl().mFsm;
            return machine.isStarted() && machine.getStateData(machine.getCurrentStateId()).name == wanted;
        });
    }
    size_t logged(LogSeverity severity, const std::string& message) const {
        size_t n = 0;
        for (const auto& line : mServices.logger.lines()) n += line.severity == severity && line.message == message;
        return n;
    }
    // The machine's dispatches, in order.
    std::vector<std::string> dispatched() const {
        std::vector<std::string> events;
        const std::string marker = "dispatch event '";
        for (const auto& line : mServices.logger.lines()) {
            // The name is cut out between the quotes. The marker has 16 characters and ends with
            // the opening quote: in a line starting "dispatch event 'StartClient'" the name begins
            // at 16, the closing quote is found at 27, and 27 - 16 = 11 characters are taken.
            const size_t at = line.message.find(marker);
            if (at == std::string::npos) continue;
            const size_t from = at + marker.size();
            events.push_back(line.message.substr(from, line.message.find('\'', from) - from));
        }
        return events;
    }
    // Results gather over all flows of a case, as make() does not clear them. Cases with several
    // rounds expect one entry for each round or remember the size before.
    std::vector<vel::MainFlow::Result> results() {
        std::lock_guard lock(mMutex);
        return mResults;
    }

    // Declared first and so destroyed last: the recorders stay valid for everything below that may
    // still log, assert or send telemetry while it is taken down.
    vel::foundation::testing::AssertRecorder mAsserts;
    vel::foundation::testing::RecordingServices mServices;
    Quarn::Test::TempDir mRoot{"main-flow-start"};
    std::string mData = mRoot / "data";
    AlertRecorder mAlerts;
    vel::foundation::messaging::Mailbox mMailbox{"MainFlowStart"};
    std::unique_ptr<Argv> mArgv;
    std::unique_ptr<vel::foundation::CommandLineParser> mParser;
    std::unique_ptr<WindowLog> mWindow;
    // False makes the createWindow seam return an empty reference. It is a setting of the fixture
    // and not of the log, so it survives the new log of each make().
    bool mWindowMade = true;
    bool mDesktopRunning = false;
    ServiceScript mService;
    size_t mDesktopStartsSucceeding = 1000;
    std::chrono::milliseconds mMinimumWindowTime{0};
    vel::foundation::messaging::Mailbox mRecorder{"recorder"};
    // Guards the recorded vectors only. Items and results have mMutex, so a handler recording a
    // message does not hold up the queue.
    std::mutex mRecorded;
    std::vector<application::ExternalAction> mActions;         // guarded by mRecorded
    std::vector<application::CheckClientRunning> mChecks;      // guarded by mRecorded
    std::vector<std::vector<std::string>> mDesktopStarts;      // guarded by mRecorded
    std::vector<update::AcceptUpdate> mAccepts;                // guarded by mRecorded
    std::vector<ui::CheckAuthViewVisibility> mAuthViewChecks;  // guarded by mRecorded
    std::vector<ui::ChangeSplashVisibility> mVisibilities;     // guarded by mRecorded
    // Declared after the window log, the service script and the recorded vectors, all of which its
    // seams reach through the fixture.
    std::unique_ptr<vel::MainFlow> mFlow;

private:
    // Called by the queue system from any thread that pushes work. The item is stored under the
    // lock and the thread is woken after the lock is released, so it does not wake only to wait
    // for the mutex.
    void push(vel::foundation::WorkItem&& item) {
        {
            std::lock_guard lock(mMutex);
            mItems.push_back(std::move(item));
        }
        mChanged.notify_all();
    }
    // One thread takes the items from the front and executes them one after another, so the flow
    // sees its work in the order it was pushed and needs no lock of its own.
    void run() {
        // Named at its first item: the queue system exists only once the fixture's set-up ran.
        bool named = false;
        std::unique_lock lock(mMutex);
        while (true) {
            mChanged.wait(lock, [&] { return mStop || !mItems.empty(); });
            // Waking with an empty queue means a stop. With items still waiting, a stop is put off
            // until they have run.
            if (mItems.empty()) return;
            vel::foundation::WorkItem item = std::move(mItems.front());
            mItems.pop_front();
            // The item runs without the lock because it may push further items or report a result,
            // and both take mMutex.
            lock.unlock();
            if (!named) {
                vel::foundation::setCurrentThreadQueue(vel::foundation::WorkQueueHandle(kQueue));
                named = true;
            }
            item.execute();
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<vel::foundation::WorkItem> mItems;  // guarded by mMutex
    std::vector<vel::MainFlow::Result> mResults;   // guarded by mMutex
    bool mStop = false;                            // guarded by mMutex
    // Must stay the last member. The thread starts while the fixture is being constructed and uses
    // the mutex, the condition, the items and the stop flag at once, so these have to exist before
    // it does.
    std::thread mThread{[this] { run(); }};
};

// A launch request for one game, used as the whole argument. It gives the controller a pending
// action, and with it a flow can end up in the wait for the game launch.
constexpr const char* kGameLaunch = "ambrel2://game/launch?id=OFR.1&contextType=OFFER";

// Which window start makes, whether the new start-up flow holds and whether the window comes up.
TEST_F(MainFlowStart, StartChoosesTheWindowTheNewStartupFlowAndWhetherToShow) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // Settings that differ from the defaults the loop puts in place before every row, given as
        // key and value.
        std::vector<std::pair<const char*, bool>> flags;
        bool desktopRunning;
        const char* delegate;
        bool newStartupFlow;
        bool shown;
    };
    // The last two columns are the new start-up flow and whether the window shows. With the
    // startup view they are opposites, except in the silent rows, where both are false: the old
    // flow runs but keeps its window hidden. With the modal view both are true.
    const Case cases[] = {
            {"plain", {}, {}, false, "startup", true, false},
            {"ktcuNoSkip", {"-ktcuNoSkip"}, {}, false, "startup", false, true},
            {"restartBgs", {"-restartBgs"}, {}, false, "startup", false, true},
            {"authCode", {"-authCode=X"}, {}, false, "startup", false, true},
            {"authCode unread",
             {"-authCode=X"},
             {{"flags.enableRTPGameLaunchUI", false}},
             false,
             "startup",
             true,
             false},
            {"ITD", {"-ITD"}, {}, false, "startup", false, true},
            {"client running", {}, {}, true, "startup", false, true},
            {"silent", {"-ktcuNoSkip"}, {{"app.silentStart.inProgress", true}}, false, "startup", false, false},
            {"silent disabled",
             {"-ktcuNoSkip"},
             {{"app.silentStart.inProgress", true}, {"app.silentStart.enabled", false}},
             false,
             "startup",
             false,
             true},
            {"silent at login",
             {"-ktcuNoSkip"},
             {{"app.silentStartOs.inProgress", true}},
             false,
             "startup",
             false,
             false},
            {"login start off",
             {"-ktcuNoSkip"},
             {{"app.silentStartOs.inProgress", true}, {"flags.enableStartOnBoot", false}},
             false,
             "startup",
             false,
             true},
            {"game launch", {kGameLaunch}, {}, false, "modal", true, true},
            {"game launch, UI off",
             {kGameLaunch},
             {{"flags.enableRTPGameLaunchUI", false}},
             false,
             "startup",
             true,
             false},
            // A qa key is read in configurable builds only.
            {"test modal",
             {},
             {{"qa.ui.launchHelper.testLoadingModal", true}},
             false,
             vel::isConfigurableBuild ? "modal" : "startup",
             true,
             vel::isConfigurableBuild},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one configuration store, so each row first switches the three permissions
        // on and the three triggers off. Without this, "silent disabled" would pass its settings
        // on to the rows after it.
        for (const char* key : {"flags.enableRTPGameLaunchUI", "app.silentStart.enabled", "flags.enableStartOnBoot"})
            set(key, true);
        for (const char* key :
             {"app.silentStart.inProgress", "app.silentStartOs.inProgress", "qa.ui.launchHelper.testLoadingModal"})
            set(key, false);
        for (const auto& [key, value] : c.flags) set(key, value);
        mDesktopRunning = c.desktopRunning;
        auto& impl = make(c.arguments);
        // Called on the test thread, which is the flow's Qt thread here, as the window is made in
        // this call.
        impl.start();
        EXPECT_EQ(mWindow->names, std::vector<std::string>{"LaunchHelper"});
        EXPECT_EQ(mWindow->delegates, std::vector<std::string>{c.delegate});
        EXPECT_EQ(impl.mNewStartupFlow, c.newStartupFlow);
        EXPECT_EQ(mWindow->shown, c.shown ? 1 : 0);
        EXPECT_EQ(mWindow->raised, c.shown ? 1 : 0);
        EXPECT_EQ(impl.mRtpLaunchPending, std::string(c.delegate) == "modal");
        // The code is read only while the game-launch interface is switched on. The row that
        // switches it off keeps the code empty, and, with nothing then asking for the old flow,
        // the new start-up flow holds.
        EXPECT_EQ(impl.mAuthCode, c.arguments == std::vector<std::string>{"-authCode=X"} && c.flags.empty() ? "X" : "");
        // start() alone settles nothing when the window is fine. The result comes from the ticks,
        // and this case makes none.
        EXPECT_TRUE(results().empty());
        EXPECT_TRUE(impl.mSplashStopwatch.elapsedIncludingCurrent().count() >= 0);
    }
    EXPECT_TRUE(mAsserts.reports().empty());
}

// No window, or one that did not initialise: the error, its telemetry, the alert and result 3,
// and no machine.
TEST_F(MainFlowStart, AWindowThatCannotBeMadeEndsTheFlowWithThree) {
    for (const bool made : {false, true}) {
        SCOPED_TRACE(made ? "not initialised" : "none");
        mWindowMade = made;
        // Telemetry is not cleared between the two rounds, so only events from this index on
        // belong to the current one.
        const size_t sent = mServices.telemetry.events().size();
        auto& impl = make({});
        // Has to follow make(), which creates a log with the flag set, and precede start(), which
        // asks the window. In the round without a window it has no effect.
        mWindow->initialized = false;
        const size_t before = logged(LogSeverity::ERROR, "LaunchHelper main flow: unable to create window");
        impl.start();
        EXPECT_EQ(logged(LogSeverity::ERROR, "LaunchHelper main flow: unable to create window"), before + 1);
        std::vector<std::string> codes;
        const auto events = mServices.telemetry.events();
        for (size_t i = sent; i < events.size(); ++i)
            if (events[i].getTaxonomy() == "lnch.sess.erro") codes.push_back(events[i].getParams().at("ecod"));
        EXPECT_EQ(codes, std::vector<std::string>{"LNEC-3006"});
        EXPECT_EQ(mWindow->shown, 0);
        // A tick after the failed start must not bring the machine up.
        onQueue([&] { mFlow->update(); });
        EXPECT_FALSE(impl.isStateMachineRunning());
    }
    EXPECT_EQ(mAlerts.titles, (std::vector<std::string>{"App files corrupted", "App files corrupted"}));
    // Both rounds add to the same list, so two ends with 3 are expected here.
    EXPECT_EQ(results(), (std::vector<vel::MainFlow::Result>{3, 3}));
}

// The window stays up for a second in all before the result goes out.
TEST_F(MainFlowStart, TheNewStartupFlowGoesStraightToTheClient) {
    // Uses the flow's own constant in place of the fixture's zero, so this case really waits out
    // the window's time.
    mMinimumWindowTime = vel::MainFlow::Impl::kMinimumWindowTime;
    auto& impl = make({});
    const auto started = std::chrono::steady_clock::now();
    impl.start();
    ASSERT_TRUE(tickUntil([&] { return !results().empty(); }));
    // The rest of the second is cut to whole milliseconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 999ms);
    EXPECT_EQ(results(), std::vector<vel::MainFlow::Result>{0});
    EXPECT_EQ(state(), "terminating");
    // No event of a connection or a client check appears between the two: the client is started
    // first, and the ending action follows.
    EXPECT_EQ(dispatched(), (std::vector<std::string>{"StartClient", "EndingActionProcessed"}));
    EXPECT_EQ(desktopStarts(), (std::vector<std::vector<std::string>>{{"-updater_call", "-ls=LaunchHelper"}}));
    EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper: state machine processing completed"), 1u);
    EXPECT_EQ(logged(LogSeverity::INFO,
                     "New startup flow enabled. Skipping LaunchHelper handling and proceeding to the Desktop app"),
              1u);
    EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper flow: start"), 1u);
    std::lock_guard lock(mService.mutex);
    // The service is not even asked: neither the short connection check nor a start was made.
    EXPECT_EQ(mService.connects, 0);
    EXPECT_EQ(mService.started, 0);
}

// A service reached by the 250 ms check goes on to the client check; "QuarnLT" and multiple
// instances skip it once the connection came from an attempt.
TEST_F(MainFlowStart, AReachedServiceLeadsToTheClientCheckOrStraightToTheClient) {
    struct Case {
        const char* name;
        // Answer of the 250 ms check. When it is false, the script holds no start answers, so the
        // one attempt that follows succeeds.
        bool checkReaches;
        const char* source;
        bool multiple;
        const char* event;
    };
    const Case cases[] = {
            {"check", true, "", false, "StartClientCheck"},
            {"check, QuarnLT", true, "QuarnLT", false, "StartClientCheck"},
            {"attempt", false, "", false, "StartClientCheck"},
            {"attempt, QuarnLT", false, "QuarnLT", false, "StartClient"},
            {"attempt, other source", false, "Other", false, "StartClientCheck"},
            {"attempt, multiple instances", false, "", true, "StartClient"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mServices.logger.clear();
        set("cmd.launchSource", c.source);
        set("app.multipleInstances", c.multiple);
        mService.reset();
        {
            std::lock_guard lock(mService.mutex);
            mService.connectSucceeds = c.checkReaches;
        }
        // This argument rules the new start-up flow out. Otherwise the machine would go straight
        // to the client and make no connection at all.
        auto& impl = make({"-ktcuNoSkip"});
        impl.start();
        // In the rows with an attempt the machine first dispatches BackgroundServiceLost, and only
        // the event after it tells where the connection led. The predicate skips that one and
        // stops at whatever comes next.
        ASSERT_TRUE(tickUntil([&] {
            const auto events = dispatched();
            return !events.empty() && events.back() != "BackgroundServiceLost";
        }));
        EXPECT_EQ(dispatched().back(), c.event);
        std::lock_guard lock(mService.mutex);
        // One check in every row. A successful start attempt counts as a connection by itself and
        // is not followed by a second check.
        EXPECT_EQ(mService.connectLimits, std::vector<std::chrono::milliseconds>{250ms});
        EXPECT_EQ(mService.started, c.checkReaches ? 0 : 1);
        EXPECT_EQ(mService.stopped, 0);
        EXPECT_EQ(impl.mLauncherError, LauncherErrorCode::Success);
        EXPECT_EQ(impl.mBgsConnectAttempts, c.checkReaches ? 0u : 1u);
    }
}

// Three attempts, the second and third stopping the service (15 s) first, then the give-up with 1
// after a disabled service and 12 otherwise; the counter is never reset, so a later loss gives up
// at once.
TEST_F(MainFlowStart, AServiceThatNeverComesUpIsGivenUpAfterThreeAttempts) {
    const std::string failing =
            "LaunchHelper flow: background service is failing repeatedly, discontinuing reconnection attempts";
    const std::string unable = "LaunchHelper flow: unable to reconnect to background service";
    // The expected number is the code shown to the user. It follows the last attempt's answer: 1
    // when the service is disabled, 12 for the other failure.
    for (const auto& [last, expected] : {std::pair{LauncherErrorCode::FailedToConnectToTarget, 12},
                                         std::pair{LauncherErrorCode::ServiceDisabled, 1}}) {
        SCOPED_TRACE(expected);
        mServices.logger.clear();
        mService.reset();
        {
            std::lock_guard lock(mService.mutex);
            // Two answers for three attempts: the first attempt gets the first code, the second
            // and third both get the last one. This is why the log below holds the error with 3002
            // once and the other code twice.
            mService.starts = {LauncherErrorCode::FailedToStartServiceExecutable, last};
            // A stop that fails does not hold up the attempt it precedes: there are still three
            // starts, and the failure is logged for each of the two stops.
            mService.stopSucceeds = false;
        }
        auto& impl = make({"-ktcuNoSkip"});
        impl.start();
        ASSERT_TRUE(reaches("waitingForUserAcknowledgement"));
        EXPECT_EQ(dispatched(), (std::vector<std::string>{"BackgroundServiceLost", "UpdateErrorResult"}));
        EXPECT_EQ(logged(LogSeverity::ERROR, failing), 1u);
        EXPECT_EQ(logged(LogSeverity::ERROR, unable), 1u);
        EXPECT_EQ(logged(LogSeverity::INFO, "Attempting to restart background service"), 2u);
        EXPECT_EQ(logged(LogSeverity::ERROR, "Failed to stop background service"), 2u);
        EXPECT_EQ(logged(LogSeverity::INFO, "Attempting to reconnect to background service"), 3u);
        EXPECT_EQ(logged(LogSeverity::ERROR, "Reconnect to background service attempt, error: [3002]"), 1u);
        EXPECT_EQ(logged(LogSeverity::ERROR, "Reconnect to background service attempt, error: [" +
                                                     std::to_string(static_cast<int32_t>(last)) + "]"),
                  2u);
        EXPECT_EQ(logged(LogSeverity::DEBUG,
                         vel::expandFormatToStr("LaunchHelper flow: notifyUser, errorCode[{}], titleStringId[{}]",
                                                expected,
                                                vel::services::ui::getErrorModalStringIds(expected).titleStringId)),
                  1u);
        EXPECT_FALSE(impl.mClientLaunchEnabled);
        EXPECT_EQ(impl.mLauncherError, LauncherErrorCode::UnknownStartupFailure);
        // The counter goes up on each call, including the one that gives up: three attempts and
        // the refusal make 4.
        EXPECT_EQ(impl.mBgsConnectAttempts, 4u);
        {
            std::lock_guard lock(mService.mutex);
            EXPECT_EQ(mService.started, 3);
            // Only the second and third attempt stop the service first, so there are two limits
            // for three starts.
            EXPECT_EQ(mService.stopLimits, (std::vector<std::chrono::milliseconds>{15000ms, 15000ms}));
        }
        // Lost again: one more call, given up at once.
        onQueue([&] { impl.postEvent<vel::BackgroundServiceLost>(); });
        // The fifth call finds the counter past its limit already, so it starts nothing and logs
        // the give-up line a second time.
        ASSERT_TRUE(tickUntil([&] { return impl.mBgsConnectAttempts == 5u; }));
        // The counter moves while the event is still being handled. Waiting for an empty queue
        // makes sure that what the refusal posted was dispatched before the log is counted.
        ASSERT_TRUE(tickUntil([&] { return impl.mFsm->getQueueSize() == 0; }));
        EXPECT_EQ(logged(LogSeverity::ERROR, failing), 2u);
        std::lock_guard lock(mService.mutex);
        EXPECT_EQ(mService.started, 3);
    }
}

// The first attempt fails without a stop before it; the second stops the service, starts it again
// and succeeds. That makes one stop, two starts and a counter of 2, and the flow goes on to the
// client check with the client launch still enabled.
TEST_F(MainFlowStart, AServiceReachedAtTheSecondAttemptLeadsOn) {
    {
        std::lock_guard lock(mService.mutex);
        mService.starts = {LauncherErrorCode::ServiceFailedToStart, LauncherErrorCode::Success};
    }
    auto& impl = make({"-ktcuNoSkip"});
    impl.start();
    ASSERT_TRUE(reaches("waitingForClientCheckToFinish"));
    EXPECT_EQ(impl.mBgsConnectAttempts, 2u);
    EXPECT_TRUE(impl.mClientLaunchEnabled);
    std::lock_guard lock(mService.mutex);
    EXPECT_EQ(mService.stopped, 1);
    EXPECT_EQ(mService.started, 2);
}

// "restartBgs": no connection check first; the service is stopped and started once, the flag is
// cleared, and the next start state takes the ordinary connection path. A stop that fails is an
// assertion and the start is made anyway.
TEST_F(MainFlowStart, ARestartRequestStopsAndStartsTheServiceOnce) {
    for (const bool stops : {true, false}) {
        SCOPED_TRACE(stops ? "stops" : "does not stop");
        mServices.logger.clear();
        mService.reset();
        {
            std::lock_guard lock(mService.mutex);
            mService.stopSucceeds = stops;
            // The restart's own start fails with this code, while the connection check after it
            // succeeds. The flow therefore does not judge the restart by its start, and the
            // success seen at the end can only come from the check.
            mService.starts = {LauncherErrorCode::ServiceNotInstalled};
            mService.connectSucceeds = true;
        }
        // Assertion reports are not cleared between the rounds, so the expected number is counted
        // from here.
        const size_t asserts = mAsserts.reports().size();
        auto& impl = make({"-restartBgs"});
        impl.start();
        ASSERT_TRUE(reaches("waitingForClientCheckToFinish"));
        EXPECT_EQ(dispatched(), (std::vector<std::string>{"RestartBackgroundService",
                                                          "RestartBackgroundServiceComplete", "StartClientCheck"}));
        EXPECT_FALSE(impl.mRestartBgsRequested);
        EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper flow: restarting bgs"), 1u);
        EXPECT_EQ(logged(LogSeverity::DEBUG, "Restarting background service"), 1u);
        // The start state is entered twice, before and after the restart. The flag cleared in
        // between keeps the second entry from asking for another restart.
        EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper flow: start"), 2u);
        {
            std::lock_guard lock(mService.mutex);
            EXPECT_EQ(mService.stopLimits, std::vector<std::chrono::milliseconds>{15000ms});
            EXPECT_EQ(mService.started, 1);
            // One check in all: the first entry of the start state goes to the restart without
            // asking whether the service is reachable.
            EXPECT_EQ(mService.connects, 1);
        }
        // The check after the restart succeeded and overwrote the restart's code.
        EXPECT_EQ(impl.mLauncherError, LauncherErrorCode::Success);
        const auto reports = mAsserts.reports();
        ASSERT_EQ(reports.size(), asserts + (stops ? 0 : 1));
        if (!stops) {
            EXPECT_EQ(reports.back().message, "apps::stopBgService()");
        }
    }
}

// In Tamber mode a launch request of another store goes to the service: no window shown, the
// controller told, no client started; without a service first an attempt is made.
TEST_F(MainFlowStart, ATamberHandOverForwardsTheRequestAndStartsNoClient) {
    // The hand-over is decided in initMainFlow(), which make() calls, so the mode has to be set
    // before it.
    vel::services::settings::setTamberMode();
    for (const bool checkReaches : {true, false}) {
        SCOPED_TRACE(checkReaches ? "check" : "attempt");
        mServices.logger.clear();
        mService.reset();
        {
            std::lock_guard lock(mService.mutex);
            mService.connectSucceeds = checkReaches;
        }
        auto& impl = make({kGameLaunch});
        ASSERT_TRUE(impl.mNonTamberActionInTamberMode);
        impl.start();
        EXPECT_EQ(mWindow->shown, 0);
        // The same request gets the modal view in normal mode. Here the window is made with the
        // startup view and stays unshown.
        EXPECT_EQ(mWindow->delegates, std::vector<std::string>{"startup"});
        // The hand-over event is the last of its run, whether the short check reached the service
        // or an attempt had to be made first.
        ASSERT_TRUE(tickUntil([&] {
            const auto events = dispatched();
            return !events.empty() && events.back() == "NonTamberActionInTamberMode";
        }));
        EXPECT_EQ(logged(LogSeverity::INFO, "Forwarding non-Tamber action directly to BGS"), 1u);
        // The flow's state is the queue's.
        onQueue([&] {
            EXPECT_FALSE(impl.mRtpLaunchPending);
            EXPECT_FALSE(impl.mClientLaunchEnabled);
            EXPECT_FALSE(impl.mCommandProtocolController->hasPendingAction());
        });
        std::lock_guard lock(mService.mutex);
        EXPECT_EQ(mService.started, checkReaches ? 0 : 1);
    }
    // The mode belongs to the process and not to the flow, so it is put back for whatever runs
    // next.
    vel::services::settings::setNormalMode();
}

// The view's answers reach the machine while it runs, each once, also when the start state was
// entered twice (after a restart of the service).
TEST_F(MainFlowStart, TheViewsAcknowledgementIsPostedToTheMachine) {
    {
        std::lock_guard lock(mService.mutex);
        // The short check fails by default and each start answers "disabled", so after the restart
        // and its attempts the flow stands at the error prompt and waits for an answer.
        mService.starts = {LauncherErrorCode::ServiceDisabled};
    }
    auto& impl = make({"-restartBgs"});
    impl.start();
    ASSERT_TRUE(reaches("waitingForUserAcknowledgement"));
    EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper flow: start"), 2u);
    // Called from the test thread, the way a view would call it. The handler does not touch the
    // machine here but runs on the flow's queue.
    impl.mFlowInterface.userAcknowledged(
            vel::services::ui::StartupViewInterface::UserAcknowledgementStatus::UserPressedRight);
    // The handlers run on the queue before this item does.
    onQueue([&] { EXPECT_EQ(impl.mFsm->getQueueSize(), 1); });
    ASSERT_TRUE(reaches("terminating"));
    const auto events = dispatched();
    // Handlers connected anew on each entry of the start state would post this event twice, as
    // that state was entered twice.
    EXPECT_EQ(std::count(events.begin(), events.end(), "UserAcknowledgementResult"), 1);
    EXPECT_TRUE(desktopStarts().empty());
    // Closing the error prompt still ends with 0. The failure shows only in the client not being
    // started.
    EXPECT_EQ(results(), std::vector<vel::MainFlow::Result>{0});
}

// Before start() there is no window, so the first call only logs an error. Afterwards the existing
// window gets a new delegate and no second window is made, which is why the error count stays at
// one.
TEST_F(MainFlowStart, SwitchToFlowViewGivesTheWindowAFreshStartupView) {
    auto& impl = make({kGameLaunch});
    impl.switchToFlowView();
    EXPECT_EQ(logged(LogSeverity::ERROR, "LaunchHelper main flow: mWindow doesn't exist"), 1u);
    impl.start();
    EXPECT_EQ(mWindow->delegates, std::vector<std::string>{"modal"});
    mFlow->switchToFlowView();
    EXPECT_EQ(mWindow->delegates, (std::vector<std::string>{"modal", "startup"}));
    EXPECT_EQ(logged(LogSeverity::ERROR, "LaunchHelper main flow: mWindow doesn't exist"), 1u);
}

// The client's argument rows as the settings make them, then the caller's.
TEST_F(MainFlowStart, TheDesktopClientsArgumentsFollowTheSettings) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
        bool tamber;
        // What the caller adds. These arguments come last and are passed on unchanged, even if the
        // settings already produced the same one.
        std::vector<std::string> extra;
        // The arguments after the fixed first one. The row with a different source names it here
        // too, and the loop below sorts that out.
        std::vector<std::string> expected;
    };
    // The rows show the rules: the launch source is compared with its exact letter case, a silent
    // start at login takes the place of a plain silent one, and multiple instances count only
    // together with a profile.
    const Case cases[] = {
            {"plain", {}, false, {}, {}},
            {"QuarnLT", {{"cmd.launchSource", "QuarnLT"}}, false, {}, {"-ls=QuarnLT_LH"}},
            {"other source", {{"cmd.launchSource", "quarnlt"}}, false, {}, {}},
            {"silent", {{"app.silentStart.inProgress", "true"}}, false, {}, {"-silent"}},
            {"both silent",
             {{"app.silentStart.inProgress", "true"}, {"app.silentStartOs.inProgress", "true"}},
             false,
             {},
             {"-silentOs"}},
            {"tamber", {}, true, {}, {"-mode=tamber"}},
            {"multiple instances",
             {{"app.multipleInstances", "true"}, {"user.profile", "P"}},
             false,
             {},
             {"-enableMultipleInstances", "-profile=P"}},
            {"multiple instances, no profile", {{"app.multipleInstances", "true"}}, false, {}, {}},
            {"game SDK port", {{"app.gameSdkPort", "4000"}}, false, {}, {"-gameSdkPort=4000"}},
            {"persistent error shown",
             {{"runtime.persistentUpdateErrorDialogDisplayed", "true"}},
             false,
             {},
             {"-disablePersistentUpdateErrorDialog"}},
            {"silent twice",
             {{"app.silentStart.inProgress", "true"}},
             false,
             {"-silent", "-launchHelperArgument=u"},
             {"-silent", "-silent", "-launchHelperArgument=u"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each row, since the settings of an earlier row would otherwise add
        // their arguments. This also drops what SetUp had set, including the machine's trace,
        // which this case does not read.
        Singleton<vel::config::ConfigSystem>::destroy();
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        for (const auto& [key, value] : c.settings) {
            const std::string text = value;
            // The table holds text only, so the type is chosen here: "true" is stored as a bool,
            // the port as an unsigned number and the rest as text.
            if (text == "true") {
                config.set(key, true, vel::config::ConfigScope::App);
            } else if (std::string(key) == "app.gameSdkPort") {
                config.set(key, 4000u, vel::config::ConfigScope::App);
            } else {
                config.set(key, value, vel::config::ConfigScope::App);
            }
        }
        if (c.tamber) vel::services::settings::setTamberMode();
        auto& impl = make({});
        mRecorded.lock();
        mDesktopStarts.clear();
        mRecorded.unlock();
        // Calls the start directly, without running the machine, so the arguments depend on the
        // settings and the caller alone.
        onQueue([&] { impl.startDesktopApp(c.extra); });
        vel::services::settings::setNormalMode();
        // The first two arguments are there in every row, and only the launch source varies. As
        // the source is placed here, the loop leaves out the row's own copy; for "QuarnLT" the
        // result is exactly the two arguments "-updater_call" and "-ls=QuarnLT_LH".
        std::vector<std::string> expected{"-updater_call",
                                          c.name == std::string("QuarnLT") ? "-ls=QuarnLT_LH" : "-ls=LaunchHelper"};
        for (const std::string& argument : c.expected)
            if (argument != "-ls=QuarnLT_LH") expected.push_back(argument);
        EXPECT_EQ(desktopStarts(), std::vector<std::vector<std::string>>{expected});
        EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper flow: preparing a client start"), 1u);
        mServices.logger.clear();
    }
    // A start that fails is reported and nothing else happens.
    mDesktopStartsSucceeding = 0;
    const size_t sent = mServices.telemetry.events().size();
    auto& impl = make({});
    onQueue([&] { impl.startDesktopApp({}); });
    const auto events = mServices.telemetry.events();
    ASSERT_EQ(events.size(), sent + 1);
    EXPECT_EQ(events.back().getTaxonomy(), "lnch.sess.erro");
    EXPECT_EQ(events.back().getParams().at("ecod"), "LNEC-3001");
}

// The client check's question and answer.
TEST_F(MainFlowStart, TheClientCheckAsksTheServiceAndAClientRunningEndsTheFlow) {
    {
        std::lock_guard lock(mService.mutex);
        mService.connectSucceeds = true;
    }
    // The login code makes the old start-up flow run and is kept for the ending actions. The other
    // argument alone would already rule the new flow out.
    auto& impl = make({"-ktcuNoSkip", "-authCode=X"});
    // The component's side: the flow's mailbox takes its messages on the flow's queue.
    mMailbox.inbox().addListener({[this](const MessagePtr& m) {
                                      // The listener only passes the message on as a task. The
                                      // task holds the shared message by value, so the message
                                      // stays alive until the queue gets to it.
                                      vel::foundation::WorkQueueHandle(kQueue).push(
                                              vel::foundation::WrappedTask<void()>(
                                                      [this, m] { mMailbox.processMessage(m); }, {"", "inbox", 0}));
                                  },
                                  vel::foundation::Event<const MessagePtr&>::nextId(),
                                  {}});
    mMailbox.registerMailbox();
    impl.start();
    ASSERT_TRUE(reaches("waitingForClientCheckToFinish"));
    ASSERT_EQ(checks().size(), 1u);
    EXPECT_FALSE(checks()[0].rtpLaunchPending);
    EXPECT_EQ(impl.mFlowInterface.stage(), QStringLiteral("Connecting"));
    // The test answers in the service's place. The broadcast comes back through the mailbox
    // registered above and reaches the machine on the flow's queue.
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<
                    const vel::foundation::messaging::detail::ConcreteMessage<application::ClientRunningStatus>>(
                    application::ClientRunningStatus{true}));
    ASSERT_TRUE(tickUntil([&] { return !results().empty(); }));
    EXPECT_TRUE(impl.mClientRunning);
    EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper: client running, will exit."), 1u);
    EXPECT_TRUE(desktopStarts().empty());
    // The automatic login still goes to the service.
    const auto sent = actions();
    // Ending without a client start does not drop the login: one action is sent, holding the code
    // from the command line and an empty cookie.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, application::ExternalActionType::ClientLaunchMigration);
    EXPECT_EQ(sent[0].userInfo.authCode, "X");
    EXPECT_EQ(sent[0].cookieToInject, "");
    EXPECT_EQ(sent[0].requestData.requestOwner, vel::domain::model::ownership::PlatformType::Quarn);
    EXPECT_EQ(results(), std::vector<vel::MainFlow::Result>{0});
}

// The ending actions, one at a time, from the flow's state as the machine leaves it.
TEST_F(MainFlowStart, TheEndingActionsHandOverOneThingAndStartTheClientWhenTheyShould) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool newStartupFlow;
        bool clientRunning;
        bool suppress;
        bool rtpPending;
        bool launchEnabled;
        // An outer list with one empty entry means one start without arguments of the caller; an
        // empty outer list means no start at all.
        std::vector<std::vector<std::string>> starts;  // the caller's arguments of each start
        std::vector<application::ExternalActionType> actions;
    };
    using Type = application::ExternalActionType;
    const std::string url = kGameLaunch;
    // A launch request travels one of two ways. In the new flow, with no client running and a
    // client launch allowed, it goes along as an argument of the client that is started. In the
    // other rows it becomes an action for the service and no client is started. A suppressed
    // launch does neither, but still starts the client.
    const Case cases[] = {
            {"login", {"-authCode=X"}, false, false, false, false, true, {{}}, {Type::ClientLaunchMigration}},
            {"login, client running",
             {"-authCode=X"},
             false,
             true,
             false,
             false,
             true,
             {},
             {Type::ClientLaunchMigration}},
            {"suppressed launch", {kGameLaunch}, true, false, true, true, true, {{}}, {}},
            {"launch, new flow",
             {kGameLaunch},
             true,
             false,
             false,
             true,
             true,
             {{"-silent", "-launchHelperArgument=" + url}},
             {}},
            {"launch, old flow", {kGameLaunch}, false, false, false, false, true, {}, {Type::GameLaunch}},
            {"launch, client running", {kGameLaunch}, true, true, false, false, true, {}, {Type::GameLaunch}},
            {"launch, no client launch", {kGameLaunch}, true, false, false, false, false, {}, {Type::GameLaunch}},
            {"ITD",
             {"-ITD", "-SetupConfig=S", "-contentIds=C"},
             false,
             false,
             false,
             false,
             true,
             {},
             {Type::InstallThroughDisk}},
            {"user accepted", {"-userAccepted"}, true, false, false, false, true, {{"-userAccepted"}}, {}},
            {"user accepted, old flow", {"-userAccepted"}, false, false, false, false, true, {{}}, {}},
            {"nothing", {}, false, false, false, false, true, {{}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mServices.logger.clear();
        {
            std::lock_guard lock(mRecorded);
            mDesktopStarts.clear();
            mActions.clear();
        }
        auto& impl = make(c.arguments);
        // start() is what reads the code from the command line, and it is not called here, so the
        // field is filled by hand.
        if (!c.arguments.empty() && c.arguments[0] == "-authCode=X") impl.mAuthCode = "X";
        // These five fields stand for what a run of the machine would have left behind, so the
        // ending actions can be tried without one.
        impl.mNewStartupFlow = c.newStartupFlow;
        impl.mClientRunning = c.clientRunning;
        impl.mSuppressGameLaunch = c.suppress;
        impl.mRtpLaunchPending = c.rtpPending;
        impl.mClientLaunchEnabled = c.launchEnabled;
        onQueue([&] { impl.processEndingActions(); });
        std::vector<std::vector<std::string>> starts;
        for (auto arguments : desktopStarts()) {
            // Cuts off "-updater_call" and the launch source, which every start has in front. What
            // remains are the caller's arguments, for comparison with the row.
            arguments.erase(arguments.begin(), arguments.begin() + 2);
            starts.push_back(arguments);
        }
        EXPECT_EQ(starts, c.starts);
        std::vector<Type> types;
        for (const auto& action : actions()) types.push_back(action.type);
        EXPECT_EQ(types, c.actions);
        // No row leaves the request behind, not even the suppressed one, so it cannot be executed
        // a second time later.
        EXPECT_FALSE(impl.mCommandProtocolController->hasPendingAction());
        EXPECT_EQ(logged(LogSeverity::INFO, "processEndingActions() called"), 1u);
        EXPECT_EQ(logged(LogSeverity::WARN, "LaunchHelper: qa.suppressGameLaunch is set; skipping RTP external action"),
                  c.suppress ? 1u : 0u);
        if (std::string(c.name) == "ITD") {
            const auto action = actions().at(0);
            EXPECT_EQ(action.slug, vel::domain::model::Slug("ITD->unknown_slug"));
            EXPECT_EQ(action.requestData.requestSource, vel::domain::model::ownership::RequestSource::Itd);
            EXPECT_EQ(logged(LogSeverity::INFO,
                             "LaunchHelper: ITD command-line parameter found, push corresponding external action. "
                             "SetupConfig=[S] contentIds=[] contentLocation=[]"),
                      1u);
        }
    }
}

// "cookieIniValues" in developer mode: hexadecimal cipher text, ";", a 16-character IV, under the
// key of a private key file; every other shape, key file or mode gives an empty cookie. Neither
// key nor cookie ever reaches the log.
TEST_F(MainFlowStart, TheLoginCookieIsDecryptedOnlyWithAPrivateKeyInDeveloperMode) {
    QUARN_REQUIRE_TOOL("openssl");
    const std::string keyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
    const std::string iv = "0123456789abcdef";
    std::string ivHex;
    // The tool wants the IV in hexadecimal while the option takes it as 16 plain characters, so
    // each character becomes two digits: '0' turns into "30".
    for (const char c : iv) ivHex += vel::expandFormatToStr("{:02x}", static_cast<int>(c));
    // od writes the bytes without offsets and, thanks to -v, without shortening repeated lines to
    // a star. tr then removes blanks and line ends, so one unbroken row of hexadecimal digits
    // remains.
    const auto encrypted = Quarn::Test::RunShell("printf 'remember=1' | openssl enc -aes-256-cbc -K " + keyHex +
                                                 " -iv " + ivHex + " | od -An -v -tx1 | tr -d ' \n'");
    ASSERT_TRUE(encrypted.ok()) << encrypted.err;
    const std::string cipher = encrypted.out;
    // "remember=1" has 10 bytes. Padding fills them up to one AES block of 16 bytes, which is 32
    // hexadecimal digits.
    ASSERT_EQ(cipher.size(), 32u);
    const std::string keyFile = mRoot / "cookie.key";
    // The line end after the key is there on purpose: a key file written by an editor or by echo
    // has one, and the valid rows must accept it.
    Quarn::Test::WriteFile(keyFile, keyHex + "\n");
    ::chmod(keyFile.c_str(), 0600);
    const std::string openKey = mRoot / "open.key";
    Quarn::Test::WriteFile(openKey, keyHex);
    ::chmod(openKey.c_str(), 0644);
    const std::string shortKey = mRoot / "short.key";
    // Two digits less are one byte less, so the key has 31 bytes where AES-256 needs 32.
    Quarn::Test::WriteFile(shortKey, keyHex.substr(2));
    ::chmod(shortKey.c_str(), 0600);
    const std::string format = "Invalid input format for cookieIniValues command line";
    struct Case {
        const char* name;
        std::string value;
        std::string key;
        bool developer;
        std::string cookie;
        std::string error;  // the start of the one error line
    };
    // The value must have exactly two parts, both filled, the second at least 16 characters long.
    // Anything beyond the sixteenth is ignored, and one separator at the very end is allowed. A
    // wrong shape gives the format error; a bad key or IV gives the decryption error. Outside
    // developer mode the option is passed over without any error.
    const Case cases[] = {
            {"valid", cipher + ";" + iv, keyFile, true, "remember=1", ""},
            {"valid, longer IV part", cipher + ";" + iv + "tail", keyFile, true, "remember=1", ""},
            {"final separator", cipher + ";" + iv + ";", keyFile, true, "remember=1", ""},
            {"one part", cipher, keyFile, true, "", format},
            {"three parts", cipher + ";" + iv + ";x", keyFile, true, "", format},
            {"empty part", ";" + iv, keyFile, true, "", format},
            {"short IV", cipher + ";" + iv.substr(1), keyFile, true, "", format},
            {"key others can read", cipher + ";" + iv, openKey, true, "", "Failed to decrypt data, errorMsg ["},
            {"short key", cipher + ";" + iv, shortKey, true, "", "Failed to decrypt data, errorMsg ["},
            {"no key file", cipher + ";" + iv, "", true, "", "Failed to decrypt data, errorMsg ["},
            {"wrong IV", cipher + ";" + "fedcba9876543210", keyFile, true, "", "Failed to decrypt data, errorMsg ["},
            {"not developer", cipher + ";" + iv, keyFile, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mServices.logger.clear();
        set("app.cookieIniValuesKeyFile", c.key.c_str());
        // A global of the process, so it is set just before the flow is made and cleared right
        // after the one call that reads it.
        vel::gDeveloperMode = c.developer;
        auto& impl = make({"-cookieIniValues=" + c.value});
        // Starts with a text that no row expects, so an empty cookie in the check below must have
        // come from the call.
        std::string cookie = "unset";
        onQueue([&] { cookie = impl.tryCommandCookieIniValues(); });
        vel::gDeveloperMode = false;
        // A wrong IV may still leave valid padding by chance; then the text differs.
        if (std::string(c.name) == "wrong IV" && mServices.logger.lines().empty()) {
            EXPECT_NE(cookie, "remember=1");
            continue;
        }
        EXPECT_EQ(cookie, c.cookie);
        size_t errors = 0;
        for (const auto& line : mServices.logger.lines()) {
            // Checked on every line and not on errors alone, because a debug line would give the
            // key or the cookie away just as well.
            EXPECT_EQ(line.message.find(keyHex), std::string::npos) << line.message;
            EXPECT_EQ(line.message.find("remember=1"), std::string::npos) << line.message;
            if (line.severity == LogSeverity::ERROR) {
                ++errors;
                // Searching backwards from position 0 can match only at the start, so this
                // compares the beginning of the line and leaves the changing rest of the message
                // open.
                EXPECT_EQ(line.message.rfind(c.error, 0), 0u) << line.message;
            }
        }
        EXPECT_EQ(errors, c.error.empty() ? 0u : 1u);
    }
}

}  // namespace

namespace {

using Acknowledgement = vel::services::ui::StartupViewInterface::UserAcknowledgementStatus;

// The flow's part in the client update, from the client check's answer on.
class MainFlowUpdate : public MainFlowStart {
protected:
    // A started flow whose machine waits for the update check the client check's answer began.
    vel::MainFlow::Impl& atUpdateCheck(std::vector<std::string> arguments) {
        {
            // With the short check answering yes, the flow reaches the client check without a
            // start attempt.
            std::lock_guard lock(mService.mutex);
            mService.connectSucceeds = true;
        }
        // Put in front of the case's own arguments, since the new start-up flow would otherwise
        // skip the client and update checks altogether.
        arguments.insert(arguments.begin(), "-ktcuNoSkip");
        auto& impl = make(std::move(arguments));
        // Some cases call this once for each row. A second listener on the same mailbox would
        // handle every message twice.
        if (!mInboxWired) wireInbox();
        impl.start();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return a reference.
        EXPECT_TRUE(reaches("waitingForClientCheckToFinish"));
        // "No client running" is the answer that makes the machine go on to the update check.
        send(application::ClientRunningStatus{false});
        EXPECT_TRUE(reaches("waitingForUpdateCheckToFinish"));
        return impl;
    }
    // The component's side: the flow's mailbox takes its messages on the flow's queue.
    void wireInbox() {
        mInboxWired = true;
        mMailbox.inbox().addListener({[this](const MessagePtr& m) {
                                          vel::foundation::WorkQueueHandle(kQueue).push(
                                                  vel::foundation::WrappedTask<void()>(
                                                          [this, m] { mMailbox.processMessage(m); }, {"", "inbox", 0}));
                                      },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
        mMailbox.registerMailbox();
    }
    template <class M>
    void send(M message) {
        vel::foundation::messaging::Mailbox::broadcast(
                std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
    }
    void sendInfo(update::State state, update::Status status) {
        // Only the two fields the flow is tested on are set; the others keep their defaults.
        update::UpdateInfo info;
        info.state = state;
        info.status = status;
        send(info);
    }
    // Ticks until the log holds the line at least n times.
    bool logs(LogSeverity severity, const std::string& line, size_t n = 1) {
        return tickUntil([&] { return logged(severity, line) >= n; });
    }
    std::vector<vel::foundation::TelemetryEvent> allPrompts() const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : mServices.telemetry.events())
            if (event.getTaxonomy() == "lnch.dlg.erro") found.push_back(event);
        return found;
    }
    // The prompts' events since the case began.
    std::vector<vel::foundation::TelemetryEvent> prompts() const {
        // Telemetry gathers over the whole case, so the events counted at the start of a row are
        // cut off. Rows that need this store the count in mPromptsSeen first; left at 0,
        // everything counts.
        auto found = allPrompts();
        found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(mPromptsSeen));
        return found;
    }
    size_t mPromptsSeen = 0;
    bool mInboxWired = false;
    void answer(vel::MainFlow::Impl& impl, Acknowledgement status) { impl.mFlowInterface.userAcknowledged(status); }
    bool persistentDialogShown() {
        return Singleton<vel::config::ConfigSystem>::getMutable().get<bool>(
                "runtime.persistentUpdateErrorDialogDisplayed", false, false);
    }
};

using update::State;
using update::Status;

// One update information per case, from the update check to where the flow goes.
TEST_F(MainFlowUpdate, EachUpdateInformationLeadsToItsEvent) {
    struct Case {
        const char* name;
        State state;
        Status status;
        bool userAccepted;
        const char* event;  // the event dispatched, or nullptr for none
        const char* reached;
        bool clientStarted;
        int errorCode;  // the prompt's code, 0 for none
        const char* stage;
        const char* left;
        const char* right;
    };
    // A Required or Blocking update counts as accepted without the argument; an Available one
    // needs -userAccepted. An unaccepted update is left for later and the client starts. A staged
    // or restarting one ends the flow without the client even if unaccepted, and an error stops at
    // a prompt.
    const Case cases[] = {
            {"idle", State::None, Status::UpdateIdle, false, "UpdateCheckNotAvailable", "terminating", true, 0, nullptr,
             nullptr, nullptr},
            {"complete", State::None, Status::UpdateComplete, false, "UpdateCheckNotAvailable", "terminating", true, 0,
             nullptr, nullptr, nullptr},
            {"cancelled", State::None, Status::UpdateCancelled, false, "UpdateCheckNotAvailable", "terminating", true,
             0, nullptr, nullptr, nullptr},
            {"paused", State::Required, Status::UpdatePaused, false, "UpdateCheckNotAvailable", "terminating", true, 0,
             nullptr, nullptr, nullptr},
            {"available unaccepted", State::Available, Status::UpdateDownloading, false, "UpdateCheckNotReady",
             "terminating", true, 0, nullptr, nullptr, nullptr},
            {"downloaded unaccepted", State::Staged, Status::UpdateDownloaded, false, "UpdateCheckNotReady",
             "terminating", true, 0, nullptr, nullptr, nullptr},
            {"disk space unaccepted", State::None, Status::UpdateInsufficientDiskSpace, false, "UpdateCheckNotReady",
             "terminating", true, 0, nullptr, nullptr, nullptr},
            {"available accepted", State::Available, Status::UpdateDownloading, true, "UpdateCheckAvailable",
             "waitingForDownloadToFinish", false, 0, "Downloading", nullptr, nullptr},
            {"downloaded accepted", State::Required, Status::UpdateDownloaded, false, "UpdateCheckDownloaded",
             "waitingForInstallToFinish", false, 0, "Applying", nullptr, nullptr},
            {"staged", State::Required, Status::UpdateStaged, false, "UpdateCheckStaged", "terminating", false, 0,
             nullptr, nullptr, nullptr},
            {"restarting unaccepted", State::None, Status::UpdateRestarting, false, "UpdateCheckStaged", "terminating",
             false, 0, nullptr, nullptr, nullptr},
            {"error", State::None, Status::UpdateError, false, "UpdateErrorResult", "waitingForUserAcknowledgement",
             false, 8, "Notifying", nullptr, nullptr},
            {"unexpected", State::None, static_cast<Status>(13), false, "UpdateErrorResult",
             "waitingForUserAcknowledgement", false, 9, "Notifying", nullptr, nullptr},
            {"disk space accepted", State::Blocking, Status::UpdateInsufficientDiskSpace, false, "UpdateErrorResult",
             "waitingForUserAcknowledgement", false, 11, "Querying", "BUTTON_RETRY", "Close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mServices.logger.clear();
        // Remembers how many prompts earlier rows sent, so that "one prompt" below means one in
        // this row.
        mPromptsSeen = allPrompts().size();
        {
            std::lock_guard lock(mRecorded);
            mDesktopStarts.clear();
        }
        std::vector<std::string> arguments;
        if (c.userAccepted) arguments.emplace_back("-userAccepted");
        auto& impl = atUpdateCheck(arguments);
        sendInfo(c.state, c.status);
        ASSERT_TRUE(reaches(c.reached));
        const auto events = dispatched();
        // Counted and not compared as the last event, because the events that follow from it may
        // already be in the log when the state is reached.
        EXPECT_EQ(std::count(events.begin(), events.end(), c.event), 1);
        EXPECT_EQ(!desktopStarts().empty(), c.clientStarted);
        if (c.stage != nullptr) {
            EXPECT_EQ(impl.mFlowInterface.stage().toStdString(), c.stage);
        }
        const auto sent = prompts();
        if (c.errorCode == 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        const auto ids = vel::services::ui::getErrorModalStringIds(c.errorCode);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].getParams(), (nlohmann::json{{"estr", ids.titleStringId}, {"msg", ids.bodyStringId}}));
        EXPECT_EQ(impl.mFlowInterface.notificationTitleStrId().toStdString(), ids.titleStringId);
        EXPECT_EQ(impl.mFlowInterface.notificationBodyStrId().toStdString(), ids.bodyStringId);
        EXPECT_GE(mWindow->shown, 1);
        // Only the disk-space prompt sets buttons of its own. For the other prompts the row gives
        // no texts, and the buttons are not looked at.
        if (c.left != nullptr) {
            EXPECT_EQ(impl.mFlowInterface.leftButtonText().toStdString(), c.left);
            EXPECT_EQ(impl.mFlowInterface.rightButtonText().toStdString(), c.right);
        }
    }
}

// Information while the check runs, or before it, moves nothing.
TEST_F(MainFlowUpdate, ACheckInProgressKeepsWaitingAndUnaskedInformationIsIgnored) {
    auto& impl = atUpdateCheck({});
    sendInfo(State::None, Status::UpdateChecking);
    ASSERT_TRUE(logs(LogSeverity::DEBUG, "LaunchHelper: update check is in progress"));
    // One more tick after the line was logged. An event posted by the message would be dispatched
    // here and show as the last one.
    onQueue([&] { mFlow->update(); });
    EXPECT_EQ(state(), "waitingForUpdateCheckToFinish");
    EXPECT_EQ(dispatched().back(), "ClientCheckResult");
    // Once the check is over, information is only logged.
    onQueue([&] { impl.mUpdateCheckInProgress = false; });
    // The same information would have ended the flow and started the client while the check was
    // still going on, as the "idle" row above shows. With the flag cleared it must not.
    sendInfo(State::None, Status::UpdateIdle);
    ASSERT_TRUE(logs(LogSeverity::DEBUG, "LaunchHelper: ignore update-info (not requested)"));
    onQueue([&] { mFlow->update(); });
    EXPECT_EQ(state(), "waitingForUpdateCheckToFinish");
    EXPECT_TRUE(desktopStarts().empty());
}

// The consent prompt, its download answer and the progress up to the destager's hand-over.
TEST_F(MainFlowUpdate, ConsentThenProgressEndsWithTheDestagerAndNoClient) {
    set("machine.autoUpdate", false);
    auto& impl = atUpdateCheck({});
    // A required update needs no acceptance, but downloading it needs consent once automatic
    // updates are off. So the machine stops at the prompt instead of going to the download.
    sendInfo(State::Required, Status::UpdateDownloading);
    ASSERT_TRUE(reaches("requestingDownloadConsent"));
    EXPECT_GE(logged(LogSeverity::DEBUG, "LaunchHelper flow: autoUpdatesEnabled check = false"), 1u);
    // While the prompt is open, the splash of the desktop client is asked to hide under reason 3.
    // The counterpart that shows it again goes out once the download is agreed to, so the two
    // requests form a pair.
    const ui::ChangeSplashVisibility hide{ui::ChangeSplashVisibility::Reason{3}, ui::ChangeSplashVisibility::Type::Hide,
                                          0};
    EXPECT_EQ(visibilities(), std::vector<ui::ChangeSplashVisibility>{hide});
    EXPECT_GE(mWindow->shown, 1);
    auto& view = impl.mFlowInterface;
    EXPECT_EQ(view.stage(), QStringLiteral("Confirmation"));
    EXPECT_EQ(view.notificationTitleStrId(), QStringLiteral("dialog_update-flow_confirm-download_title"));
    EXPECT_EQ(view.notificationBodyStrId(), QStringLiteral("dialog_update-flow_confirm-download_body"));
    EXPECT_EQ(view.leftButtonText(), QStringLiteral("button_download-and-install"));
    EXPECT_EQ(view.rightButtonText(), QStringLiteral("button_quit"));
    // Another answer leaves the prompt up.
    answer(impl, Acknowledgement::UserAcknowledged);
    // Waits until the answer was really dispatched. Only then does an unchanged state prove that
    // it was turned down and not merely still waiting.
    ASSERT_TRUE(tickUntil([&] {
        const auto events = dispatched();
        return std::count(events.begin(), events.end(), "UserAcknowledgementResult") == 1;
    }));
    EXPECT_EQ(state(), "requestingDownloadConsent");
    EXPECT_EQ(accepts(), 0u);

    answer(impl, Acknowledgement::UserPressedLeft);
    ASSERT_TRUE(reaches("waitingForDownloadToFinish"));
    const ui::ChangeSplashVisibility show{ui::ChangeSplashVisibility::Reason{3}, ui::ChangeSplashVisibility::Type::Show,
                                          0};
    EXPECT_EQ(visibilities(), (std::vector<ui::ChangeSplashVisibility>{hide, show}));
    // Agreeing is what sends the acceptance to the service. None was sent while the prompt was
    // open, and the count at the end of the case shows that it went out once.
    ASSERT_TRUE(tickUntil([&] { return accepts() >= 1; }));
    EXPECT_EQ(view.stage(), QStringLiteral("Downloading"));

    send(update::UpdateDownloadProgress{25, 200});
    ASSERT_TRUE(tickUntil([&] { return view.progressNumerator() == 25; }));
    EXPECT_EQ(view.progressDenominator(), 200);
    EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper flow: updateDownloadingState (25, 200)"), 1u);
    // A complete count posts nothing.
    send(update::UpdateDownloadProgress{200, 200});
    // The log line tells that the message was handled, and the tick after it would dispatch
    // anything it posted. The view keeps 25 of 200, since the end of a download is announced by
    // the finished step and not by the numbers.
    ASSERT_TRUE(logs(LogSeverity::DEBUG, "Download progress: 200/200"));
    onQueue([&] { mFlow->update(); });
    EXPECT_EQ(view.progressNumerator(), 25);
    EXPECT_EQ(view.progressDenominator(), 200);

    send(update::UpdateStepCompleted{update::Step::Download, Status::UpdateDownloaded});
    ASSERT_TRUE(reaches("waitingForInstallToFinish"));
    EXPECT_EQ(view.stage(), QStringLiteral("Applying"));
    // The scale changes from the download's own numbers to 0 of 100 for the installation. A
    // finished staging stands at 50 on that scale.
    EXPECT_EQ(view.progressNumerator(), 0);
    EXPECT_EQ(view.progressDenominator(), 100);
    send(update::UpdateStepCompleted{update::Step::Stage, Status::UpdateStaged});
    ASSERT_TRUE(tickUntil([&] { return !results().empty(); }));
    EXPECT_EQ(view.progressNumerator(), 50);
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Staging succeeded"), 1u);
    // The update's last step takes place outside this flow, so the helper ends and must not start
    // a client that is about to be replaced.
    EXPECT_FALSE(impl.mClientLaunchEnabled);
    EXPECT_TRUE(desktopStarts().empty());
    EXPECT_EQ(accepts(), 1u);
}

// Pressing the right button turns the update down. The update is a blocking one, so the flow ends
// without starting the client, and nothing is accepted on the service's side.
TEST_F(MainFlowUpdate, RefusingConsentEndsWithoutTheClient) {
    set("machine.autoUpdate", false);
    auto& impl = atUpdateCheck({});
    sendInfo(State::Blocking, Status::UpdateStaging);
    ASSERT_TRUE(reaches("requestingDownloadConsent"));
    answer(impl, Acknowledgement::UserPressedRight);
    ASSERT_TRUE(reaches("terminating"));
    const auto events = dispatched();
    EXPECT_NE(std::find(events.begin(), events.end(), "EndingActionProcessed"), events.end());
    EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper flow: end exit"), 1u);
    EXPECT_TRUE(desktopStarts().empty());
    EXPECT_EQ(accepts(), 0u);
}

// With automatic updates, or the user's earlier consent, the download follows without a prompt.
TEST_F(MainFlowUpdate, AnAllowedDownloadNeedsNoConsent) {
    for (const bool autoUpdate : {true, false}) {
        SCOPED_TRACE(autoUpdate);
        set("machine.autoUpdate", autoUpdate);
        // Each round gives one of the two permissions and leaves the other out, so each has to be
        // enough by itself.
        auto& impl = atUpdateCheck(autoUpdate ? std::vector<std::string>{} : std::vector<std::string>{"-userAccepted"});
        sendInfo(State::Required, Status::UpdateDownloading);
        ASSERT_TRUE(reaches("waitingForDownloadToFinish"));
        EXPECT_EQ(impl.mFlowInterface.stage(), QStringLiteral("Downloading"));
        EXPECT_TRUE(visibilities().empty());
        // The acceptance is sent on agreeing to the prompt. Without a prompt none goes out here,
        // although the flow waits for the download.
        EXPECT_EQ(accepts(), 0u);
    }
}

// How each finished step moves the flow once the download runs.
TEST_F(MainFlowUpdate, EachFinishedStepLeadsToItsResult) {
    struct Case {
        update::Step step;
        Status status;
        const char* log;
        const char* reached;
        int errorCode;
        bool clientStarted;
    };
    // The code shown depends on the step first: 5 for the download, 6 for staging, 7 for
    // destaging. Too little disk space turns the first two into 11 but not the third. A finished
    // destage is the one row that ends with the client started.
    const Case cases[] = {
            {update::Step::Download, Status::UpdateError, "Download failed", "waitingForUserAcknowledgement", 5, false},
            {update::Step::Download, Status::UpdateInsufficientDiskSpace, "Download failed",
             "waitingForUserAcknowledgement", 11, false},
            {update::Step::Stage, Status::UpdateInsufficientDiskSpace, "Staging failed",
             "waitingForUserAcknowledgement", 11, false},
            {update::Step::Stage, Status::UpdateCancelled, "Staging failed", "waitingForUserAcknowledgement", 6, false},
            {update::Step::Destage, Status::UpdateInsufficientDiskSpace, "Destaging failed",
             "waitingForUserAcknowledgement", 7, false},
            {update::Step::Destage, Status::UpdateComplete, "Destaging succeeded", "terminating", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log + std::to_string(static_cast<int>(c.status)));
        mServices.logger.clear();
        mPromptsSeen = allPrompts().size();
        {
            std::lock_guard lock(mRecorded);
            mDesktopStarts.clear();
        }
        auto& impl = atUpdateCheck({"-userAccepted"});
        // An available update plus the user's acceptance leads into the download without a prompt,
        // so each prompt counted below comes from the finished step.
        sendInfo(State::Available, Status::UpdateDownloading);
        ASSERT_TRUE(reaches("waitingForDownloadToFinish"));
        send(update::UpdateStepCompleted{c.step, c.status});
        ASSERT_TRUE(reaches(c.reached));
        EXPECT_EQ(logged(LogSeverity::DEBUG, c.log), 1u);
        EXPECT_EQ(!desktopStarts().empty(), c.clientStarted);
        if (c.clientStarted) {
            // The end of the scale on which a finished staging stands at 50.
            EXPECT_EQ(impl.mFlowInterface.progressNumerator(), 100);
        }
        const auto sent = prompts();
        ASSERT_EQ(sent.size(), c.errorCode == 0 ? 0u : 1u);
        if (c.errorCode == 0) continue;
        const auto ids = vel::services::ui::getErrorModalStringIds(c.errorCode);
        EXPECT_EQ(sent[0].getParams().at("estr"), ids.titleStringId);
        EXPECT_EQ(impl.mFlowInterface.notificationTitleStrId().toStdString(), ids.titleStringId);
    }
}

// An unknown step is logged and changes nothing.
TEST_F(MainFlowUpdate, AnUnknownStepIsOnlyLogged) {
    atUpdateCheck({"-userAccepted"});
    sendInfo(State::Available, Status::UpdateDownloading);
    ASSERT_TRUE(reaches("waitingForDownloadToFinish"));
    // The number 7 lies outside the known steps. The status is an error on purpose: with a known
    // step it would have opened a prompt.
    send(update::UpdateStepCompleted{static_cast<update::Step>(7), Status::UpdateError});
    ASSERT_TRUE(logs(LogSeverity::ERROR, "Unknown step 7; status 0"));
    onQueue([&] { mFlow->update(); });
    EXPECT_EQ(state(), "waitingForDownloadToFinish");
    EXPECT_TRUE(prompts().empty());
}

// The code-11 prompt's two answers.
TEST_F(MainFlowUpdate, TheDiskSpacePromptRetriesTheClientCheckOrCloses) {
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry);
        {
            std::lock_guard lock(mRecorded);
            // The recorded questions and starts gather over both rounds and are cleared, so that
            // the count of one below belongs to this flow's own client check.
            mChecks.clear();
            mDesktopStarts.clear();
        }
        auto& impl = atUpdateCheck({});
        sendInfo(State::Required, Status::UpdateInsufficientDiskSpace);
        ASSERT_TRUE(reaches("waitingForUserAcknowledgement"));
        ASSERT_EQ(checks().size(), 1u);
        answer(impl, retry ? Acknowledgement::UserPressedLeft : Acknowledgement::UserPressedRight);
        // Retrying goes back to the client check and not to the update check alone, so the service
        // is asked a second time whether a client runs.
        ASSERT_TRUE(reaches(retry ? "waitingForClientCheckToFinish" : "terminating"));
        EXPECT_EQ(checks().size(), retry ? 2u : 1u);
        EXPECT_TRUE(desktopStarts().empty());
        if (!retry) {
            EXPECT_FALSE(impl.mClientLaunchEnabled);
        }
    }
}

// The prompts of codes raised elsewhere in the flow: the persistent failure, the one only an update
// fixes and a code without texts.
TEST_F(MainFlowUpdate, ErrorPromptsChooseTheirStageAndButtons) {
    struct Case {
        int errorCode;
        const char* reached;
        const char* stage;
        const char* left;
        const char* right;
        bool persistentRecorded;
    };
    // Codes 4 and 13 offer the update and each waits in a state of its own; only 4 is also
    // recorded as persistent. The other two merely notify, and 42 gets through the same path
    // although it has no texts of its own.
    const Case cases[] = {
            {4, "waitingForUserUpdateOrProceed", "Querying", "ERROR_MODAL_FAILED-UPDATE_BUTTON", "CANCEL_BUTTON", true},
            {13, "waitingForUserUpdateOrCancel", "Querying", "ERROR_MODAL_FAILED-UPDATE_BUTTON", "CANCEL_BUTTON",
             false},
            {12, "waitingForUserAcknowledgement", "Notifying", "left before", "right before", false},
            {42, "waitingForUserAcknowledgement", "Notifying", "left before", "right before", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorCode);
        mPromptsSeen = allPrompts().size();
        set("runtime.persistentUpdateErrorDialogDisplayed", false);
        auto& impl = atUpdateCheck({});
        onQueue([&] {
            // Recognisable texts are put on the buttons first. Codes that leave the buttons alone
            // still show them afterwards, which an empty text could not prove.
            impl.mFlowInterface.setLeftButtonText(QStringLiteral("left before"));
            impl.mFlowInterface.setRightButtonText(QStringLiteral("right before"));
            // Posted by hand, since these codes do not come from the update messages in this case.
            // The prompt is chosen from the code alone.
            impl.postEvent<vel::UpdateErrorResult>(vel::UpdateErrorResult{c.errorCode});
        });
        ASSERT_TRUE(reaches(c.reached));
        const auto ids = vel::services::ui::getErrorModalStringIds(c.errorCode);
        EXPECT_EQ(impl.mFlowInterface.stage().toStdString(), c.stage);
        EXPECT_EQ(impl.mFlowInterface.leftButtonText().toStdString(), c.left);
        EXPECT_EQ(impl.mFlowInterface.rightButtonText().toStdString(), c.right);
        EXPECT_EQ(impl.mFlowInterface.notificationTitleStrId().toStdString(), ids.titleStringId);
        EXPECT_EQ(impl.mFlowInterface.notificationBodyStrId().toStdString(), ids.bodyStringId);
        ASSERT_EQ(prompts().size(), 1u);
        EXPECT_EQ(persistentDialogShown(), c.persistentRecorded);
        EXPECT_EQ(logged(LogSeverity::DEBUG,
                         vel::expandFormatToStr("LaunchHelper flow: notifyUser, errorCode[{}], titleStringId[{}]",
                                                c.errorCode, ids.titleStringId)),
                  1u);
    }
}

// The game launch's wait without the shared splash: the modal window and the launch timer.
using MainFlowRtpLaunch = MainFlowUpdate;

// No splash and no answer from a client: the launch timer is the only thing that can end this
// wait. The time is taken before start(), so the second measured covers the timer's whole run, and
// the log shows that the timer was started once over all ticks.
TEST_F(MainFlowRtpLaunch, TheModalWaitEndsThroughTheLaunchTimerNoSoonerThanItsTime) {
    Singleton<vel::config::ConfigSystem>::getMutable().set("app.rtpLaunchTimeOutSeconds", 1,
                                                           vel::config::ConfigScope::App);
    auto& impl = make({kGameLaunch});
    const auto started = std::chrono::steady_clock::now();
    impl.start();
    ASSERT_TRUE(tickUntil([&] { return !results().empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    const auto events = dispatched();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "RtpLaunchHandled");
    EXPECT_EQ(logged(LogSeverity::DEBUG, "RTP launch timer, not active. Starting now."), 1u);
    EXPECT_GE(logged(LogSeverity::DEBUG, "LaunchHelper flow: rtpLaunchPending = true"), 1u);
    EXPECT_EQ(state(), "terminating");
}

TEST_F(MainFlowRtpLaunch, TheModalIsShownAndHiddenDuringTheWait) {
    // An hour is far beyond the minute a tick loop lasts, so the timer cannot end the wait while
    // the events are tried.
    Singleton<vel::config::ConfigSystem>::getMutable().set("app.rtpLaunchTimeOutSeconds", 3600,
                                                           vel::config::ConfigScope::App);
    auto& impl = make({kGameLaunch});
    impl.start();
    ASSERT_TRUE(reaches("waitingForRtpLaunch"));
    EXPECT_TRUE(impl.mRtpLaunchTimer.isArmed());
    // start() has already shown and raised the window for the modal, so the checks compare with
    // the counts as they are now.
    const int shown = mWindow->shown;
    const int hidden = mWindow->hidden;
    const int raised = mWindow->raised;
    onQueue([&] { impl.postEvent<vel::ShowRtpGameLaunchModal>(); });
    ASSERT_TRUE(tickUntil([&] { return mWindow->raised == raised + 1; }));
    EXPECT_EQ(mWindow->shown, shown + 1);
    onQueue([&] { impl.postEvent<vel::HideRtpGameLaunchModal>(); });
    ASSERT_TRUE(tickUntil([&] { return mWindow->hidden == hidden + 1; }));
    // Ends the wait in the timer's place. Otherwise the flow would still be waiting when the case
    // is over.
    onQueue([&] { impl.postEvent<vel::RtpLaunchHandled>(); });
    ASSERT_TRUE(tickUntil([&] { return !results().empty(); }));
}

// A client found running with a game launch pending asks about the sign-in view, then waits.
TEST_F(MainFlowRtpLaunch, ARunningClientWithAPendingLaunchAsksAboutTheSignInView) {
    Singleton<vel::config::ConfigSystem>::getMutable().set("app.rtpLaunchTimeOutSeconds", 3600,
                                                           vel::config::ConfigScope::App);
    {
        std::lock_guard lock(mService.mutex);
        mService.connectSucceeds = true;
    }
    auto& impl = make({"-ktcuNoSkip", kGameLaunch});
    wireInbox();
    impl.start();
    ASSERT_TRUE(reaches("waitingForClientCheckToFinish"));
    // A running client normally ends the flow. With a game launch pending the helper stays, as it
    // still has to wait for the launch.
    send(application::ClientRunningStatus{true});
    ASSERT_TRUE(reaches("waitingForRtpLaunch"));
    ASSERT_TRUE(tickUntil([&] {
        std::lock_guard lock(mRecorded);
        return mAuthViewChecks.size() == 1;
    }));
    EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper flow: checkAuthViewVisibility"), 1u);
}

// The watchdog's answers while the splash waits: the first reason for recovery is kept.
TEST_F(MainFlowRtpLaunch, TheRunningStatusDuringTheWaitDecidesOnRecovery) {
    // start() is not called: the fields that the wait would have set are written by hand, and the
    // watchdog's functions are called one by one within a single item, so no tick comes between
    // two checks.
    auto& impl = make({kGameLaunch});
    const auto later = std::chrono::steady_clock::now() + 1h;
    onQueue([&] {
        impl.mWaitingForRtpLaunch = true;
        impl.mDesktopStartDeadline = later;
        impl.onClientRunningStatus(application::ClientRunningStatus{false});
        EXPECT_EQ(logged(LogSeverity::DEBUG, "RTP launch watchdog: waiting for Desktop startup"), 1u);
        EXPECT_TRUE(impl.mRtpRecoveryReason.empty());
        // Not connected, the start-up time not over: nothing yet.
        impl.checkRtpLaunchWatchdog();
        EXPECT_TRUE(impl.mRtpRecoveryReason.empty());
        // During a destage the answers are not judged.
        impl.mRtpClientUpdateActive = true;
        impl.mRtpClientUpdateStep = update::Step::Destage;
        impl.mStatusCheckDeadline = later;
        impl.onClientRunningStatus(application::ClientRunningStatus{true});
        // The answer still counts as received, so its deadline is taken back to "never", although
        // its content is not judged.
        EXPECT_EQ(impl.mStatusCheckDeadline, std::chrono::steady_clock::time_point::max());
        EXPECT_FALSE(impl.mDesktopSeenRunning);
        impl.mRtpClientUpdateActive = false;
        impl.onClientRunningStatus(application::ClientRunningStatus{true});
        EXPECT_TRUE(impl.mDesktopSeenRunning);
        EXPECT_EQ(logged(LogSeverity::DEBUG, "RTP launch watchdog: Desktop is running"), 1u);
        // The same answer was harmless at the top of this block. After the client was seen running
        // once, it means that the client has gone.
        impl.onClientRunningStatus(application::ClientRunningStatus{false});
        EXPECT_EQ(impl.mRtpRecoveryReason, "Desktop is no longer running");
        // Two more reasons are offered now, a lost connection and a start-up time that has run
        // out. Neither replaces the first, so what is shown and logged stays the original cause.
        impl.mDesktopStartDeadline = std::chrono::steady_clock::now() - 1s;
        impl.recoverRtpLaunch("Desktop connection lost");
        impl.checkRtpLaunchWatchdog();
        EXPECT_EQ(impl.mRtpRecoveryReason, "Desktop is no longer running");
    });
    EXPECT_EQ(logged(LogSeverity::WARN, "RTP launch requires recovery: Desktop is no longer running"), 1u);
    EXPECT_EQ(logged(LogSeverity::WARN, "RTP launch requires recovery: Desktop connection lost"), 0u);
    // A client that never came up within its time needs recovery too.
    auto& again = make({kGameLaunch});
    // From here on only this second flow may be used. The reference impl points to the one that
    // make() destroyed.
    onQueue([&] {
        again.mWaitingForRtpLaunch = true;
        again.mDesktopStartDeadline = std::chrono::steady_clock::now() - 1s;
        again.checkRtpLaunchWatchdog();
        EXPECT_EQ(again.mRtpRecoveryReason, "background service connection was not established");
    });
}

// The desktop client's visibility requests during the wait, first without a splash, then on one
// with an error dialog open.
TEST_F(MainFlowRtpLaunch, VisibilityRequestsMoveTheModalOrAreHeldForAnOpenDialog) {
    Singleton<vel::config::ConfigSystem>::getMutable().set("app.rtpLaunchTimeOutSeconds", 3600,
                                                           vel::config::ConfigScope::App);
    using Type = ui::ChangeSplashVisibility::Type;
    const auto change = [](uint32_t reason, Type type) {
        return ui::ChangeSplashVisibility{ui::ChangeSplashVisibility::Reason{reason}, type, 0};
    };
    // Reason 6 can be held back by a dialog, reason 2 cannot. The rounds are alike up to the
    // close.
    for (const uint32_t closeReason : {6u, 2u}) {
        SCOPED_TRACE(closeReason);
        mServices.logger.clear();
        auto& impl = make({kGameLaunch});
        impl.start();
        ASSERT_TRUE(reaches("waitingForRtpLaunch"));
        // The window was already up and raised from the start, so both counts serve as a base.
        const int raised = mWindow->raised;
        const int hidden = mWindow->hidden;
        onQueue([&] { impl.onSplashVisibility(change(6, Type::Show)); });
        ASSERT_TRUE(tickUntil([&] { return mWindow->raised == raised + 1; }));
        onQueue([&] { impl.onSplashVisibility(change(6, Type::Hide)); });
        ASSERT_TRUE(tickUntil([&] { return mWindow->hidden == hidden + 1; }));
        // A splash with a dialog open holds hide and close back.
        onQueue([&] {
            // The splash object is only put in place and not started. These checks need no more
            // than its being there, which turns the requests from the modal to the splash and its
            // dialog.
            impl.mRtpSplash = std::make_unique<vel::services::launcherSupport::SplashWindow>();
            impl.mErrorDialogShowing = true;
            impl.mErrorDialogId = 7;
            impl.onSplashVisibility(change(6, Type::Hide));
            EXPECT_TRUE(impl.mDeferredHide.has_value());
            // A show takes back the hide that was held. Otherwise the splash would vanish when the
            // dialog closes although the last request was to show it.
            impl.onSplashVisibility(change(6, Type::Show));
            EXPECT_FALSE(impl.mDeferredHide.has_value());
            impl.onSplashVisibility(change(closeReason, Type::Close));
        });
        if (closeReason == 2) {
            // Reason 2 goes at once, whatever is open.
            ASSERT_TRUE(reaches("terminating"));
            EXPECT_EQ(logged(LogSeverity::INFO, "RTP splash deferred close for error dialog [7]"), 0u);
            continue;
        }
        EXPECT_EQ(logged(LogSeverity::INFO, "RTP splash deferred hide for error dialog [7]"), 1u);
        EXPECT_EQ(logged(LogSeverity::INFO, "RTP splash deferred close for error dialog [7]"), 1u);
        onQueue([&] {
            // Only the button of the dialog that is open counts. An answer for number 8 changes
            // nothing while 7 is showing; the answer for 7 then carries out the close and releases
            // the splash.
            impl.onSplashErrorDialogButtonPressed(ui::SplashErrorDialogButtonPressed{8, 0});
            EXPECT_TRUE(impl.mDeferredClose.has_value());
            EXPECT_TRUE(impl.mRtpSplash != nullptr);
            impl.onSplashErrorDialogButtonPressed(ui::SplashErrorDialogButtonPressed{7, 0});
            EXPECT_FALSE(impl.mDeferredClose.has_value());
            EXPECT_TRUE(impl.mRtpSplash == nullptr);
        });
        ASSERT_TRUE(reaches("terminating"));
        const auto events = dispatched();
        // The held close and the release of the splash report the end of the launch once between
        // them.
        EXPECT_EQ(std::count(events.begin(), events.end(), "RtpLaunchHandled"), 1);
    }
}

}  // namespace

namespace {

using vel::services::launcherSupport::SplashWidget;
using vel::services::launcherSupport::SplashWindow;
using Type = ui::ChangeSplashVisibility::Type;

// Builds a request from the bare reason number, so the tables can also hold reasons the flow does
// not treat specially, such as 9.
ui::ChangeSplashVisibility visibility(uint32_t reason, Type type) {
    return ui::ChangeSplashVisibility{ui::ChangeSplashVisibility::Reason{reason}, type, 0};
}

// The shared game-launch splash: a real splash window on the offscreen platform, its widget on
// the test thread, which is the flow's Qt thread here. Calls the flow hands to the Qt thread run
// when the test thread takes its events.
class MainFlowSharedSplash : public MainFlowUpdate {
protected:
    void SetUp() override {
        if (QCoreApplication::instance() == nullptr) {
            // Qt picks its platform while the application object is constructed, so the variable
            // must be set before that.
            qputenv("QT_QPA_PLATFORM", "offscreen");
            // QApplication keeps referring to argc and argv for as long as it lives, so they are
            // static and not locals of this call.
            static int argc = 1;
            static char name[] = "tests";
            static char* argv[] = {name, nullptr};
            // Made once and not deleted: there can be one application object in a process, and
            // later cases find and use this one.
            new QApplication(argc, argv);
        }
        // Widgets need a QApplication. If another test made a plainer application object, it
        // cannot be exchanged here, so the case is skipped before the base fixture is set up.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
            GTEST_SKIP() << "another test of this process made a Qt application without widgets";
        MainFlowUpdate::SetUp();
        set("features.rtp_shared_splash", true);
        set("experimentSystemStatus", "loaded");
    }
    void TearDown() override {
        // Without a flow there is no splash to take down. Otherwise it goes first, on the queue,
        // and the calls this hands to the Qt thread run before the flow and the queue are gone.
        if (mFlow) {
            onQueue([&] { mFlow->impl().destroyRtpSplash(); });
            settleMainThread();
        }
        MainFlowUpdate::TearDown();
        // Objects released through deleteLater() wait for an event loop, and none is running here.
        // Sending these events by hand deletes the widgets before the next case.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // make, with the flow's calls to the Qt thread counted.
    vel::MainFlow::Impl& makeCounted(std::vector<std::string> arguments) {
        auto& impl = make(std::move(arguments));
        // The flow's own function is kept and called from the replacement, so calls still reach
        // the Qt thread in the usual way and are merely counted.
        auto post = impl.mSeams.postToMainThread;
        impl.mSeams.postToMainThread = [this, post](std::function<void()> call) {
            // Counted before the call is handed over, while the other counter moves after the call
            // has run. Equal numbers therefore mean that no call is still on its way.
            ++mMainPosted;
            post([this, call = std::move(call)] {
                call();
                ++mMainRan;
            });
        };
        impl.mSeams.isConnected = [this](const vel::apps::IpcClientLauncher&) { return mConnected.load(); };
        return impl;
    }
    // Takes the test thread's events until done() holds there, for at most a minute.
    bool guiUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Waits up to 10 ms for events instead of spinning. The predicate is checked on the
            // test thread, so it may look at widgets but not at the flow's state.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
    // Every call handed to the Qt thread so far has run.
    void settleMainThread() {
        // Checks the counters on the thread that runs the calls. A failure leaves this function
        // only, and the case goes on with the failure recorded.
        ASSERT_TRUE(guiUntil([&] { return mMainRan.load() == mMainPosted.load(); }));
    }
    // Ticks the flow and takes the test thread's events until done holds (checked on the queue).
    bool runUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        bool reached = false;
        while (!reached && std::chrono::steady_clock::now() < end) {
            // The flow hands calls to the Qt thread, which is this one. tickUntil() alone would
            // leave them lying, so each pass takes events first and then ticks the flow.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            onQueue([&] {
                mFlow->update();
                reached = done();
            });
        }
        return reached;
    }
    bool runsTo(const char* wanted) {
        return runUntil([&] {
            auto& machine = *mFlow->impl().mFsm;
            return machine.isStarted() && machine.getStateData(machine.getCurrentStateId()).name == wanted;
        });
    }
    // The splash's widget once every post made before this call reached it.
    SplashWidget* settledWidget(vel::MainFlow::Impl& impl) {
        // Calls posted from the queue reach the widget in order. Once it shows a text that was set
        // last and used nowhere before, everything posted earlier has arrived too. The price is
        // that the status text is overwritten.
        const QString marker = QStringLiteral("settled %1").arg(++mMarkers);
        SplashWindow* splash = nullptr;
        onQueue([&] {
            splash = impl.mRtpSplash.get();
            if (splash) splash->setStatusText(marker.toStdString());
        });
        if (!splash) return nullptr;
        SplashWidget* widget = splash->widgetForTests();
        // Null stands for no splash, no widget and a wait that ran out alike, so callers assert on
        // the pointer before they use it.
        if (!widget || !guiUntil([&] { return widget->status() == marker; })) return nullptr;
        return widget;
    }
    // A started flow with the splash up, waiting in waitingForRtpLaunch after the client check
    // found the desktop client running.
    vel::MainFlow::Impl& waitingWithSplash() {
        {
            std::lock_guard lock(mService.mutex);
            mService.connectSucceeds = true;
        }
        // The first argument forces the way through the client check; the request makes the launch
        // pending and brings up the splash.
        auto& impl = makeCounted({"-ktcuNoSkip", kGameLaunch});
        if (!mInboxWired) wireInbox();
        impl.start();
        // The splash is already there when start() returns, before the machine has ticked.
        EXPECT_TRUE(impl.mRtpSplash != nullptr);
        EXPECT_TRUE(runsTo("waitingForClientCheckToFinish"));
        send(application::ClientRunningStatus{true});
        EXPECT_TRUE(runsTo("waitingForRtpLaunch"));
        return impl;
    }
    // The colour in the middle of what the widget paints.
    static QColor middleOf(SplashWidget& widget) {
        // Paints the widget into an image, so the artwork can be checked without a screen. The
        // middle is far from the edges and shows the picture itself.
        const QImage image = widget.grab().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }

    // Written on the queue and on the test thread, hence atomic. mConnected is set by a case and
    // read by the flow's seam.
    std::atomic<int> mMainPosted{0};
    std::atomic<int> mMainRan{0};
    std::atomic<bool> mConnected{false};
    int mMarkers = 0;
};

// The request's game has no cached art: the splash runs on the built-in key art, initialising,
// and the startup view waits behind it unshown.
TEST_F(MainFlowSharedSplash, StartRunsTheSplashInitialisingOnTheBuiltInArt) {
    auto& impl = makeCounted({kGameLaunch});
    impl.start();
    ASSERT_TRUE(impl.mRtpSplash != nullptr);
    EXPECT_TRUE(impl.mRtpSplash->isRunning());
    EXPECT_TRUE(impl.mDesktopMessageProxy != nullptr);
    EXPECT_TRUE(impl.mRtpLaunchPending);
    EXPECT_FALSE(impl.mRtpClientProgressReported);
    // With the splash in front the window gets the startup view and not the modal, and it stays
    // hidden.
    EXPECT_EQ(mWindow->delegates, std::vector<std::string>{"startup"});
    EXPECT_EQ(mWindow->shown, 0);
    SplashWidget* widget = impl.mRtpSplash->widgetForTests();
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->status().toStdString(), "STEAM-LAUNCHER_SPLASH_STATUS_INITIALIZING");
    // The splash's first value. Checks further down put it back to 0.05 so that a step forward or
    // its absence can be seen.
    EXPECT_EQ(widget->progressTarget(), 0.05f);
    EXPECT_TRUE(widget->isVisible());
    EXPECT_EQ(logged(LogSeverity::WARN, "Unable to load RTP splash fallback artwork"), 0u);
    // The built-in art is a dark blue.
    const QColor art = middleOf(*widget);
    // Compared with a margin instead of an exact colour, so scaling and blending of the picture
    // cannot upset the check.
    EXPECT_GT(art.blue(), art.red() + 10) << art.name().toStdString();
}

// Cached key art of the request's game is what the splash starts on.
TEST_F(MainFlowSharedSplash, StartRunsTheSplashOnTheGamesCachedArt) {
    auto& impl = makeCounted({kGameLaunch});
    // The cache is filled under the first catalogue id of the parsed request, the same one the
    // splash is expected to look under. The request is there as soon as make has run
    // initMainFlow().
    const auto request = impl.mCommandProtocolController->getParsedRequest();
    ASSERT_TRUE(request && !request->anyCatalogIds.empty());
    QImage image(64, 36, QImage::Format_RGB32);
    // A strong red, which the built-in art, being blue, cannot be mistaken for.
    image.fill(QColor(200, 20, 20));
    QByteArray png;
    {
        QBuffer buffer(&png);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(image.save(&buffer, "PNG"));
    }
    // Stored before start(), because the splash chooses its picture when it comes up.
    const auto stored = vel::apps::splashArtwork::store(
            request->anyCatalogIds.front().toString(), {}, vel::apps::splashArtwork::kKeyArt, ".png",
            reinterpret_cast<const uint8_t*>(png.constData()), static_cast<size_t>(png.size()));
    ASSERT_TRUE(stored.isOk()) << stored.peekErrorUnchecked();
    impl.start();
    ASSERT_TRUE(impl.mRtpSplash != nullptr);
    SplashWidget* widget = impl.mRtpSplash->widgetForTests();
    ASSERT_NE(widget, nullptr);
    const QColor art = middleOf(*widget);
    EXPECT_GT(art.red(), art.blue() + 30) << art.name().toStdString();
}

// A splash that cannot start (here: off the Qt thread) is dropped: the launch goes on with the
// modal and its launch timer.
TEST_F(MainFlowSharedSplash, ASplashThatDoesNotStartLeavesTheModalWait) {
    Singleton<vel::config::ConfigSystem>::getMutable().set("app.rtpLaunchTimeOutSeconds", 1,
                                                           vel::config::ConfigScope::App);
    auto& impl = makeCounted({kGameLaunch});
    // Run on the queue and so on the wrong thread for widgets. This makes the splash's start fail
    // without any special seam.
    onQueue([&] { impl.start(); });
    EXPECT_TRUE(impl.mRtpSplash == nullptr);
    EXPECT_TRUE(impl.mDesktopMessageProxy == nullptr);
    EXPECT_TRUE(impl.mRtpLaunchPending);
    EXPECT_EQ(mWindow->delegates, std::vector<std::string>{"modal"});
    EXPECT_EQ(mWindow->shown, 1);
    ASSERT_TRUE(runUntil([&] { return !results().empty(); }));
    const auto events = dispatched();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "RtpLaunchHandled");
    // The launch timer belongs to the wait with the modal. Its line shows that the flow fell back
    // completely and did not just lose its splash.
    EXPECT_EQ(logged(LogSeverity::DEBUG, "LaunchHelper flow: startRtpLaunchTimer"), 1u);
}

// A splash started again in place of a running one that then fails takes the old splash's proxy
// with it: a later dialog finds no proxy rather than the released splash.
TEST_F(MainFlowSharedSplash, ASplashStartedAgainThatFailsLeavesNoProxyBehind) {
    auto& impl = makeCounted({kGameLaunch});
    impl.start();
    ASSERT_TRUE(impl.mDesktopMessageProxy != nullptr);
    // The first splash started on the test thread. Starting again from the queue fails, so both
    // the old splash and the proxy that refers to it must be gone afterwards.
    onQueue([&] {
        impl.startSharedRtpSplash("", "");
        EXPECT_TRUE(impl.mRtpSplash == nullptr);
        EXPECT_TRUE(impl.mDesktopMessageProxy == nullptr);
        // Without a proxy the dialog is dropped and not marked as showing. Otherwise later closes
        // would be held back for a dialog that nobody can answer.
        impl.onShowSplashErrorDialog(ui::ShowSplashErrorDialog{7, 0, "Title", "Body", {"OK"}});
        EXPECT_FALSE(impl.mErrorDialogShowing);
    });
}

// Entering the wait with the splash: authenticating unless the desktop client reported progress,
// the watchdog's interval from its setting (0 read as 1, logged as given), the running client
// remembered, and the question asked at once when the service is connected.
TEST_F(MainFlowSharedSplash, EnteringTheWaitStartsTheWatchdogFromItsSetting) {
    struct Case {
        const char* name;
        int setting;  // -1: unset
        bool clientRunning;
        bool progressReported;
        bool connected;
        int seconds;
    };
    const Case cases[] = {
            {"default", -1, false, false, false, 60},
            {"zero", 0, true, false, false, 1},
            {"reported", 5, false, true, true, 5},
    };
    auto& impl = makeCounted({kGameLaunch});
    impl.start();
    ASSERT_TRUE(impl.mRtpSplash != nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& config = Singleton<vel::config::ConfigSystem>::getMutable();
        if (c.setting >= 0) config.set("app.rtpLaunchWatchdogSeconds", c.setting, vel::config::ConfigScope::App);
        mConnected = c.connected;
        const size_t checksBefore = checks().size();
        const auto before = std::chrono::steady_clock::now();
        onQueue([&] {
            // Puts the splash back to its first status and progress, since all rows share one
            // splash and the row before has moved it on.
            impl.mRtpSplash->setStatusText("INITIALIZING");
            impl.mRtpSplash->setProgress(0.05f);
            impl.mClientRunning = c.clientRunning;
            impl.mRtpClientProgressReported = c.progressReported;
            impl.mStatusCheckDeadline = std::chrono::steady_clock::time_point::max();
            // The state's entry is called directly for each row, so one flow can enter the wait
            // several times without the machine leaving it.
            impl.onEnterWaitingForRtpLaunch();
        });
        const auto after = std::chrono::steady_clock::now();
        onQueue([&] {
            EXPECT_TRUE(impl.mWaitingForRtpLaunch);
            EXPECT_EQ(impl.mDesktopSeenRunning, c.clientRunning);
            EXPECT_EQ(impl.mWatchdogInterval, std::chrono::seconds(c.seconds));
            EXPECT_EQ(impl.mStatusCheckInterval, std::chrono::seconds(c.seconds));
            // The flow reads the clock somewhere between the two times taken around the call, so
            // its deadline must lie between both plus the interval.
            EXPECT_GE(impl.mDesktopStartDeadline, before + std::chrono::seconds(c.seconds));
            EXPECT_LE(impl.mDesktopStartDeadline, after + std::chrono::seconds(c.seconds));
            EXPECT_TRUE(impl.mRtpWatchdogTimer.isArmed());
            // Connected: the question is out and waits one interval for its answer.
            EXPECT_EQ(impl.mStatusCheckDeadline == std::chrono::steady_clock::time_point::max(), !c.connected);
        });
        EXPECT_EQ(checks().size(), checksBefore + (c.connected ? 1 : 0));
        if (c.connected) {
            EXPECT_TRUE(checks().back().rtpLaunchPending);
        }
        SplashWidget* widget = settledWidget(impl);
        ASSERT_NE(widget, nullptr);
        // Entering the wait moves the bar from 0.05 to 0.35. If the desktop client has already
        // reported progress, the bar is left to that client.
        EXPECT_EQ(widget->progressTarget(), c.progressReported ? 0.05f : 0.35f);
        EXPECT_EQ(logged(LogSeverity::INFO,
                         vel::expandFormatToStr("Shared RTP splash is waiting for launch lifecycle events; watchdog "
                                                "interval [{}] seconds",
                                                c.setting < 0 ? 60 : c.setting)),
                  1u);
    }
    // In the new start-up flow each entry connects in the background.
    EXPECT_TRUE(impl.mNewStartupFlow);
    // The log is not cleared between the rows, so one line is expected for each of them.
    EXPECT_EQ(logged(LogSeverity::INFO, "LaunchHelper: connecting shared RTP splash to background service"),
              std::size(cases));
    onQueue([&] { impl.mWaitingForRtpLaunch = false; });
}

// The watchdog during the wait, the service connected, its interval one second: a question left
// unanswered, or a desktop client gone after it ran, gives the recovery error once; its button
// stops the splash and a later tick ends the wait.
TEST_F(MainFlowSharedSplash, TheWatchdogsRecoveryErrorEndsTheWaitThroughItsButton) {
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered not running" : "unanswered");
        mServices.logger.clear();
        // Unanswered, the question is given up after the interval; answered, it must not be.
        Singleton<vel::config::ConfigSystem>::getMutable().set("app.rtpLaunchWatchdogSeconds", answered ? 3600 : 1,
                                                               vel::config::ConfigScope::App);
        // The watchdog asks its question only over a connected service. With this it asks as soon
        // as the wait begins.
        mConnected = true;
        const size_t resultsBefore = results().size();
        const size_t checksBefore = checks().size();
        auto& impl = waitingWithSplash();
        const std::string reason = answered ? "Desktop is no longer running" : "Desktop status check did not respond";
        // The client check's question, then the watchdog's on entering the wait.
        ASSERT_TRUE(runUntil([&] { return checks().size() == checksBefore + 2; }));
        // The client check had found the client running, so this answer means that it has gone. In
        // the other round nothing is sent, and the one-second limit on the question runs out.
        if (answered) send(application::ClientRunningStatus{false});
        ASSERT_TRUE(runUntil([&] { return impl.mRtpRecoveryShown; }));
        EXPECT_EQ(impl.mRtpRecoveryReason, reason);
        EXPECT_EQ(logged(LogSeverity::WARN, "RTP launch requires recovery: " + reason), 1u);
        EXPECT_EQ(logged(LogSeverity::WARN, "RTP launch recovery error displayed: " + reason), 1u);
        SplashWidget* widget = impl.mRtpSplash->widgetForTests();
        ASSERT_NE(widget, nullptr);
        // The flow sets its flag on the queue, while the widget changes when the Qt thread takes
        // the call, so the widget is waited for separately.
        ASSERT_TRUE(guiUntil([&] { return widget->isErrorShown(); }));
        EXPECT_EQ(widget->title().toStdString(), "Generic_Error_Title");
        EXPECT_EQ(widget->body().toStdString(), "GENERIC_ERROR_BODY");
        ASSERT_EQ(widget->errorButtons().size(), 1u);
        EXPECT_EQ(widget->errorButtons()[0].text.toStdString(), "CONFIRM_DIALOG_OK");
        // The desktop client's dialogs and closes no longer count, but for reason 2.
        onQueue([&] {
            impl.onShowSplashErrorDialog(ui::ShowSplashErrorDialog{9, 0, "Title", "Body", {"OK"}});
            impl.onSplashVisibility(visibility(6, Type::Close));
            EXPECT_FALSE(impl.mErrorDialogShowing);
            EXPECT_TRUE(impl.mRtpSplash != nullptr);
        });
        // Calls the button's action as a click would. The flow then drops the splash, and a tick
        // after that ends the wait.
        widget->errorButtons()[0].action();
        ASSERT_TRUE(runsTo("terminating"));
        ASSERT_TRUE(runUntil([&] { return results().size() > resultsBefore; }));
        const auto events = dispatched();
        EXPECT_EQ(std::count(events.begin(), events.end(), "RtpLaunchHandled"), 1);
        // Still one line after all the ticks in between: the error is shown once and not again on
        // each tick.
        EXPECT_EQ(logged(LogSeverity::WARN, "RTP launch recovery error displayed: " + reason), 1u);
        settleMainThread();
    }
}

// The desktop client's dialog on the splash holds a close and a hide back until its button is
// pressed: then only the close is carried out, the launch ends and the helper with it.
TEST_F(MainFlowSharedSplash, ACloseHeldForTheDialogRunsWhenItsButtonIsPressed) {
    auto& impl = waitingWithSplash();
    const size_t resultsBefore = results().size();
    // Sent as a message and not by a direct call, so the way through the mailbox and the queue is
    // covered as well. The 7 is what the button's answer has to name.
    send(ui::ShowSplashErrorDialog{7, -3, "Title", "Body", {"One", "Two"}});
    ASSERT_TRUE(runUntil([&] { return impl.mErrorDialogShowing; }));
    EXPECT_EQ(impl.mErrorDialogId, 7u);
    // Both requests arrive while the dialog is open, and both are held, each in a field of its
    // own.
    send(visibility(6, Type::Hide));
    send(visibility(6, Type::Close));
    ASSERT_TRUE(runUntil([&] { return impl.mDeferredClose.has_value(); }));
    EXPECT_TRUE(impl.mDeferredHide.has_value());
    EXPECT_EQ(logged(LogSeverity::INFO, "RTP splash deferred hide for error dialog [7]"), 1u);
    EXPECT_EQ(logged(LogSeverity::INFO, "RTP splash deferred close for error dialog [7]"), 1u);
    SplashWidget* widget = impl.mRtpSplash->widgetForTests();
    ASSERT_NE(widget, nullptr);
    // Two buttons must be on the widget before the second one is used, as the dialog reaches the
    // Qt thread later than the flow's flag.
    ASSERT_TRUE(guiUntil([&] { return widget->isErrorShown() && widget->errorButtons().size() == 2; }));
    // The second button: the proxy reports {7, 1}, which the flow takes as the dialog's end.
    widget->errorButtons()[1].action();
    ASSERT_TRUE(runsTo("terminating"));
    ASSERT_TRUE(runUntil([&] { return results().size() > resultsBefore; }));
    EXPECT_EQ(results().back(), 0);
    const auto events = dispatched();
    EXPECT_EQ(std::count(events.begin(), events.end(), "RtpLaunchHandled"), 1);
    onQueue([&] {
        // Only the close was carried out. The held hide is simply dropped, since there is no
        // splash left to hide.
        EXPECT_TRUE(impl.mRtpSplash == nullptr);
        EXPECT_FALSE(impl.mErrorDialogShowing);
        EXPECT_FALSE(impl.mDeferredHide.has_value());
    });
}

// New artwork from the desktop client replaces the built-in key art on the running splash.
TEST_F(MainFlowSharedSplash, NewArtworkFromTheDesktopClientIsLoaded) {
    const std::string red = mRoot / "red.png";
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(QColor(200, 20, 20));
    ASSERT_TRUE(image.save(QString::fromStdString(red)));
    auto& impl = makeCounted({kGameLaunch});
    impl.start();
    SplashWidget* widget = settledWidget(impl);
    ASSERT_NE(widget, nullptr);
    // Taken from the running splash before anything is sent, so the next check can prove that the
    // picture did not change at all.
    const QColor before = middleOf(*widget);
    EXPECT_GT(before.blue(), before.red());
    // Without a window nothing is loaded.
    auto window = std::move(impl.mWindow);
    onQueue([&] { impl.onSplashArtworkUpdated(ui::SplashArtworkUpdated{red, ""}); });
    // A settled widget means that any picture posted by the call would have arrived by now. An
    // unchanged colour is then proof, not a matter of timing.
    ASSERT_EQ(settledWidget(impl), widget);
    EXPECT_EQ(middleOf(*widget), before);
    // The same message again, this time with the window in place. The difference between the two
    // calls is the window alone.
    impl.mWindow = std::move(window);
    onQueue([&] { impl.onSplashArtworkUpdated(ui::SplashArtworkUpdated{red, ""}); });
    ASSERT_EQ(settledWidget(impl), widget);
    const QColor after = middleOf(*widget);
    EXPECT_GT(after.red(), after.blue() + 30) << after.name().toStdString();
}

// The visibility rules over one table: what a message does given the splash, an open dialog,
// the recovery state and a client update on the splash.
TEST_F(MainFlowSharedSplash, VisibilityFollowsTheSplashDialogRecoveryAndUpdateState) {
    // Pending means that a reason is recorded but its error is not on the splash yet; Shown means
    // that it is.
    enum Recovery { None, Pending, Shown };
    // Up and Down are a splash that exists and is visible or hidden; Gone means that there is
    // none, be it closed by the message or absent from the start.
    enum After { Up, Down, Gone };
    struct Case {
        const char* name;
        uint32_t reason;
        // 0 shows, 1 hides, 2 closes. The row with 3 stands for a type that is none of these and
        // must change nothing.
        uint32_t type;
        bool splash;
        bool dialog;
        Recovery recovery;
        bool update;  // a client update at its destage step shows on the splash
        bool hiddenForUpdate;
        bool suppressed;
        // What follows.
        After visible;
        std::vector<std::string> events;
        bool deferredHide;
        bool deferredClose;
        const char* recoveryReason;
        float progress;  // < 0: not looked at
    };
    const std::vector<std::string> none;
    const std::vector<std::string> handled{"RtpLaunchHandled"};
    const std::vector<std::string> showModal{"ShowRtpGameLaunchModal"};
    const std::vector<std::string> hideModal{"HideRtpGameLaunchModal"};
    const char* lost = "Desktop connection lost";
    const char* earlier = "Desktop is no longer running";
    // Reason 10 asks for recovery instead of closing, except during a destage, where it ends the
    // launch. Reason 4 closes unless launches are suppressed. Reason 2 gets past a dialog and a
    // recovery, and reason 3 hides even with a dialog open. A reason for recovery that is already
    // recorded is kept.
    const Case cases[] = {
            {"show", 6, 0, true, false, None, false, false, false, Up, none, false, false, "", 0.85f},
            {"show, another reason", 9, 0, true, false, None, false, false, false, Up, none, false, false, "", 0.05f},
            {"show, no splash", 6, 0, false, false, None, false, false, false, Gone, showModal, false, false, "", -1},
            {"show, recovery shown", 6, 0, true, false, Shown, false, false, false, Down, none, false, false, earlier,
             -1},
            {"show during an update", 6, 0, true, false, None, true, false, false, Up, none, false, false, "", 0.05f},
            {"hide", 6, 1, true, false, None, false, false, false, Down, none, false, false, "", -1},
            {"hide, dialog", 6, 1, true, true, None, false, false, false, Up, none, true, false, "", -1},
            {"hide, no splash", 6, 1, false, true, None, false, false, false, Gone, hideModal, false, false, "", -1},
            {"close", 6, 2, true, false, None, false, false, false, Gone, handled, false, false, "", -1},
            {"close, dialog", 6, 2, true, true, None, false, false, false, Up, none, false, true, "", -1},
            {"close, no splash", 6, 2, false, false, None, false, false, false, Gone, handled, false, false, "", -1},
            {"close, recovery pending", 6, 2, true, false, Pending, false, false, false, Up, none, false, false,
             earlier, -1},
            {"close 2, dialog", 2, 2, true, true, None, false, false, false, Gone, handled, false, false, "", -1},
            {"close 2, recovery shown", 2, 2, true, false, Shown, false, false, false, Gone, handled, false, false,
             earlier, -1},
            {"close 4", 4, 2, true, false, None, false, false, false, Gone, handled, false, false, "", -1},
            {"close 4, suppressed", 4, 2, true, false, None, false, false, true, Up, none, false, false, "", -1},
            {"close 10", 10, 2, true, false, None, false, false, false, Up, none, false, false, lost, -1},
            {"close 10, no splash", 10, 2, false, false, None, false, false, false, Gone, none, false, false, lost, -1},
            {"close 10 at destage", 10, 2, true, false, None, true, false, false, Gone, handled, false, false, "", -1},
            {"close 10, recovery pending", 10, 2, true, false, Pending, false, false, false, Up, none, false, false,
             earlier, -1},
            {"update show, hidden for the dialog", 3, 0, true, false, None, true, true, false, Up, none, false, false,
             "", -1},
            {"update show, not hidden", 3, 0, true, false, None, true, false, false, Up, none, false, false, "", -1},
            {"update show, no update", 3, 0, true, false, None, false, false, false, Up, none, false, false, "", 0.05f},
            {"update show, no splash", 3, 0, false, false, None, false, false, false, Gone, showModal, false, false, "",
             -1},
            {"update hide", 3, 1, true, true, None, true, false, false, Down, none, false, false, "", -1},
            {"update close", 3, 2, true, false, None, false, false, false, Gone, handled, false, false, "", -1},
            {"another type", 6, 3, true, false, None, false, false, false, Up, none, false, false, "", -1},
    };
    // The machine waits for the client check's answer, where none of the posted events moves it;
    // the flow is told it waits for the launch.
    {
        std::lock_guard lock(mService.mutex);
        mService.connectSucceeds = true;
    }
    auto& impl = makeCounted({"-ktcuNoSkip", kGameLaunch});
    impl.start();
    // A state that ignores these events is needed, because one flow serves all rows. In the real
    // wait the first handled launch would end it.
    ASSERT_TRUE(runsTo("waitingForClientCheckToFinish"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool present = false;
        onQueue([&] { present = impl.mRtpSplash != nullptr; });
        if (c.splash && !present) {
            // Started on the test thread, as a splash starts only on the Qt thread, while the
            // release further down is done on the queue like the flow's own.
            impl.startSharedRtpSplash("", "");
            ASSERT_TRUE(impl.mRtpSplash != nullptr);
        } else if (!c.splash && present) {
            onQueue([&] { impl.destroyRtpSplash(); });
            settleMainThread();
        }
        mServices.logger.clear();
        onQueue([&] {
            // Every field the rules look at is written for each row, so nothing left by the row
            // before can decide its outcome.
            impl.mWaitingForRtpLaunch = true;
            impl.mErrorDialogShowing = c.dialog;
            impl.mErrorDialogId = 7;
            impl.mDeferredHide.reset();
            impl.mDeferredClose.reset();
            impl.mRtpRecoveryReason = c.recovery == None ? "" : earlier;
            impl.mRtpRecoveryShown = c.recovery == Shown;
            impl.mRtpClientUpdateActive = c.update;
            impl.mRtpClientUpdateStep = update::Step::Destage;
            impl.mRtpSplashHiddenForUpdate = c.hiddenForUpdate;
            impl.mSuppressGameLaunch = c.suppressed;
            if (impl.mRtpSplash) {
                impl.mRtpSplash->setProgress(0.05f);
                // Shown before a hide or close, hidden before a show.
                impl.mRtpSplash->setShown(c.type != 0);
            }
            impl.onSplashVisibility(visibility(c.reason, static_cast<Type>(c.type)));
            // Dispatches exactly what the message queued, without a whole tick. The events show in
            // the trace before the item ends, and the watchdog does not get to run in between.
            impl.mFsm->dispatchQueued(impl.mFsm->getQueueSize());
            EXPECT_EQ(impl.mRtpSplash == nullptr, c.visible == Gone);
            EXPECT_EQ(impl.mDeferredHide.has_value(), c.deferredHide);
            EXPECT_EQ(impl.mDeferredClose.has_value(), c.deferredClose);
            EXPECT_EQ(impl.mRtpRecoveryReason, c.recoveryReason);
            // Shows and hides under reason 3 keep the mark that says the splash was hidden for the
            // update: a hide sets it and a show clears it.
            if (c.reason == 3 && c.type != 2 && c.splash) {
                EXPECT_EQ(impl.mRtpSplashHiddenForUpdate, c.type == 1);
            }
        });
        EXPECT_EQ(dispatched(), c.events);
        if (c.visible == Gone) {
            // There is no widget left to look at, but the calls that take it down must run before
            // the next row starts a new splash.
            settleMainThread();
            continue;
        }
        SplashWidget* widget = settledWidget(impl);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->isVisible(), c.visible == Up);
        // A negative value means that the row does not look at the bar. The others tell a show
        // that moves it to 0.85 from one that leaves it at 0.05.
        if (c.progress >= 0) {
            EXPECT_EQ(widget->progressTarget(), c.progress);
        }
    }
    // The machine was never in the wait that the rows pretended, so the flag is cleared before the
    // flow is taken down.
    onQueue([&] { impl.mWaitingForRtpLaunch = false; });
}

}  // namespace
