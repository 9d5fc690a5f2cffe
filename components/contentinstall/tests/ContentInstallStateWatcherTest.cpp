/*
 * Drives the install-state watcher against real file changes in a temporary folder and against a
 * polled game bundle. In the file tests, a change seen by the file-system event thread becomes an
 * item on the queue given to the watcher. Handling that item tests the affected installs' check
 * files and fires the uninstall event, whose listener records the id and thread for the test to
 * wait on. Tests that need real delivery use the queue with a worker and touch the watcher there
 * through a blocking helper. Tests that need exact control use the unserved queue and run items,
 * or call the handlers, themselves. The usual order is make, listen, watch, change the disk, wait
 * for the count, then settle before asserting that nothing more came.
 */
#include "InstallStateTestSupport.h"

#include <vel/components/contentInstall/ContentInstallStateWatcher.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/qtUtils/FileSystemWatcher.h>

#include <quarn/test/TestKit.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

using namespace vel::foundation;
using Quarn::Test::RunCommand;
using Quarn::Test::WriteFile;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::SoftwareId;
using vel::foundation::testing::RecordingServices;
using vel::services::qtUtils::FileSystemWatcher;
using Listener = Event<const SoftwareId&>::Listener;

constexpr const char* kServedQueue = "state-watch";
constexpr const char* kManualQueue = "state-manual";  // nobody serves it: the test runs what it needs
constexpr const char* kInlineQueue = "state-inline";

// One uninstall event as the listener saw it. The thread id lets a test prove that the event was
// raised on the queue's worker and not on the file-system event thread.
struct Fired {
    SoftwareId softwareId;
    std::thread::id thread;
};

// Event loops need the application object, as in the service.
struct Application {
    // QCoreApplication takes argc by reference and requires argc and argv to stay valid for its
    // whole lifetime, so they are members declared before app: built earlier, destroyed later.
    int argc = 1;
    char name[8] = "tests";
    // The array ends with a null pointer, as argv does in main, so argc is 1 although there are
    // two elements.
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// A recording logger, a queue with a worker of its own, a queue nobody serves, and the
// file-system watcher's event thread, for one test.
class StateWatcher : public ::testing::Test {
protected:
    // Declared first, so the application object exists before the constructor body starts the
    // file-system watcher and is still there while the destructor body stops it.
    Application application;
    RecordingServices services;

    StateWatcher() {
        std::vector<WorkQueueParams> params{{kServedQueue}, {kManualQueue}};
        // This queue has a handler that executes an item in the very call that hands it over, so
        // no thread has to pop from it.
        params.emplace_back(kInlineQueue, [](WorkItem&& item) { item.execute(); });
        vel::foundation::testing::initWorkQueueSystemForTests(params, kInlineQueue);
        // Both handles are set before the worker starts, because serve() pops from served straight
        // away.
        served = WorkQueueHandle(kServedQueue);
        manual = WorkQueueHandle(kManualQueue);
        mWorker = std::thread([this] { serve(); });
        while (!mReady) std::this_thread::yield();
        // Reached once the worker has stored its thread id and set mReady, so worker can be read
        // without a lock from here on.
        FileSystemWatcher::init();
    }
    ~StateWatcher() override {
        // Must come first: it destroys the watcher through the served queue, which needs the
        // worker still running. Clearing mRunning before this would leave onQueue() spinning for a
        // task that no thread pops.
        drop();
        FileSystemWatcher::term();
        // The worker looks at this flag between pops, and a pop waits at most 50 ms, so the join
        // below follows soon after. The queues are ended after the join, when no thread is popping
        // from them any more.
        mRunning = false;
        mWorker.join();
        stopAllWorkQueueThreads();
        termWorkQueueSystem();
    }

    ContentInstallStateWatcher& make(WorkQueueHandle queue) {
        // An earlier watcher is destroyed before the new one is built, so a test may call this in
        // a loop. The reference returned by the previous call is dangling afterwards.
        drop();
        watcher = std::make_unique<ContentInstallStateWatcher>();
        watcher->init(queue);
        return *watcher;
    }

    // Records each uninstall check; then does what the component's reconciliation does for a
    // gone install, when asked to.
    void listen(ContentInstallStateWatcher& w, std::function<void(const SoftwareId&)> also = {}) {
        // The extra action runs before the event is recorded. When waitFor() sees the event, the
        // action, such as removing the install, has therefore finished. It also runs outside
        // mMutex, so it does not hold up a test thread reading the events.
        w.mUninstallCheckEvent.addListener(Listener{[this, also](const SoftwareId& id) {
                                                        if (also) also(id);
                                                        std::lock_guard lock(mMutex);
                                                        mFired.push_back({id, std::this_thread::get_id()});
                                                        mChanged.notify_all();
                                                    },
                                                    Event<const SoftwareId&>::nextId(), VEL_SOURCE_LOCATION});
    }
    // The count n covers all events since the fixture was built, not new ones: a test that has
    // already seen one event waits for 2 to see the next. Returns false if the time runs out
    // first.
    bool waitFor(size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, Quarn::Test::kEventWait, [&] { return mFired.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can walk it while the worker goes on
    // recording.
    std::vector<Fired> fired() {
        std::lock_guard lock(mMutex);
        return mFired;
    }
    // Sorted, since the order in which installs are reported is not part of what the tests check.
    // Duplicates are kept, so an install reported twice shows up as an extra element.
    std::vector<std::string> ids() {
        std::vector<std::string> found;
        for (const Fired& f : fired()) found.push_back(f.softwareId.get());
        std::sort(found.begin(), found.end());
        return found;
    }
    // What the event thread had seen has reached the served queue, and the queue ran it: a round
    // trip through the event thread, then a marker through the queue.
    void settle() {
        // Call this before asserting an exact number of events: waitFor() returns as soon as the
        // count is reached and would miss a surplus one. It needs a live watcher, since it goes
        // through that watcher's own mWatcher.
        const std::string marker = dir / "settle";
        std::filesystem::create_directories(marker);
        watcher->mWatcher->addPath(marker);
        watcher->mWatcher->removePath(marker);
        std::atomic<bool> ran{false};
        served.push(WrappedTask<void()>([&ran] { ran = true; }, VEL_SOURCE_LOCATION));
        const auto limit = std::chrono::steady_clock::now() + Quarn::Test::kEventWait;
        while (!ran && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        // The wait has a limit, so a stuck queue fails the test instead of hanging it. The
        // assertion returns from this helper but does not end the calling test.
        ASSERT_TRUE(ran);
    }
    // Runs fn on the served queue and waits for it.
    void onQueue(std::function<void()> fn) {
        // Capturing ran and fn by reference works because this call does not return until the task
        // has set ran, its last action. There is no time limit, and calling it from the served
        // queue itself would spin forever, as the one worker would be waiting for itself.
        std::atomic<bool> ran{false};
        served.push(WrappedTask<void()>(
                [&] {
                    fn();
                    ran = true;
                },
                VEL_SOURCE_LOCATION));
        while (!ran) std::this_thread::yield();
    }
    // On the served queue, so that no change being handled there sees it go.
    void drop() {
        // With no watcher this does nothing, so it can be called before the first make() and after
        // a test has reset the watcher itself. The served queue is used even for a watcher that
        // was made on the manual one.
        if (watcher != nullptr) onQueue([this] { watcher.reset(); });
    }
    std::vector<std::string> logged(vel::LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity) found.push_back(line.message);
        }
        return found;
    }
    // The paths newly handed to the watch, from the DEBUG lines.
    std::vector<std::string> watchingLines() const {
        std::vector<std::string> paths;
        const std::string prefix = "Watching path [";
        for (const std::string& line : logged(vel::LogSeverity::DEBUG)) {
            // Keeps lines that start with the prefix and cuts out what stands before the first
            // closing bracket. For "Watching path [/a/]" the prefix has 15 characters and the
            // bracket is at index 18, which gives the 3 characters "/a/".
            if (line.rfind(prefix, 0) == 0) paths.push_back(line.substr(prefix.size(), line.find(']') - prefix.size()));
        }
        return paths;
    }
    // Counts the installs registered under exactly this path, 0 if it is not watched. The look-up
    // does no normalising, so a folder must be given with its trailing separator. While the served
    // queue may be handling changes, call it there.
    static size_t usersOf(const ContentInstallStateWatcher& w, const std::string& path) {
        const auto found = w.mWatchedPaths.find(path);
        return found == w.mWatchedPaths.end() ? 0 : found->second.size();
    }
    // Creates the parent folders as needed and returns the path, so that a test can create a check
    // file and name it in one expression.
    static std::string file(const std::string& path, const std::string& text = "check") {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFile(path, text);
        return path;
    }

    Quarn::Test::TempDir dir{"state-watcher"};
    WorkQueueHandle served, manual;
    std::thread::id worker;
    // Owned by the fixture so that a test can destroy it at a chosen moment with reset().
    // Otherwise drop() does it on the served queue.
    std::unique_ptr<ContentInstallStateWatcher> watcher;

private:
    void serve() {
        // Stored before mReady is set. The constructor waits for that atomic, which makes this
        // plain field visible to the test thread.
        worker = std::this_thread::get_id();
        mReady = true;
        while (mRunning) {
            WorkItem item;
            // The short timeout is what lets the loop notice mRunning going false while the queue
            // is empty.
            if (served.pop(item, std::chrono::milliseconds(50))) item.execute();
        }
    }

    std::atomic<bool> mReady{false};
    std::atomic<bool> mRunning{true};
    std::thread mWorker;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Fired> mFired;  // guarded by mMutex
};

// A refused path must leave no trace: the call returns false, logs exactly one error and adds no
// entry to the map.
TEST_F(StateWatcher, RefusesEmptyMissingAndFolderPathsAndWatchesNothingForThem) {
    const std::string folder = dir / "folder";
    std::filesystem::create_directories(folder);
    ContentInstallStateWatcher& w = make(served);
    listen(w);
    const struct {
        const char* label;
        std::string path;
        std::string error;
    } rows[] = {
            {"empty", "", "Attempt to watch empty file path for softwareId [SW.1]"},
            {"missing", dir / "missing",
             "Attempt to watch file which does not exist for softwareId [SW.1] at path [" + dir / "missing" + "]"},
            {"folder", folder,
             "Attempt to watch file which does not exist for softwareId [SW.1] at path [" + folder + "]"},
    };
    for (const auto& row : rows) {
        services.logger.clear();
        // Starts as true, so the false expected below can come only from the call itself.
        bool watched = true;
        onQueue([&] { watched = w.watchPath(SoftwareId("SW.1"), row.path); });
        EXPECT_FALSE(watched) << row.label;
        EXPECT_EQ(logged(vel::LogSeverity::ERROR), std::vector<std::string>{row.error}) << row.label;
        EXPECT_TRUE(w.mWatchedPaths.empty()) << row.label;
    }
    // Changes there reach nobody; a watched install elsewhere shows the watch works meanwhile.
    file(folder + "/new");
    file(dir / "created");
    std::filesystem::remove(folder + "/new");
    services.logger.clear();
    // The absence of events proves nothing if delivery is broken, so a second install is watched
    // and its file removed. Its event shows that changes do arrive, and any event naming another
    // install fails the loop below.
    const std::string sentinel = file(dir / "sentinel/check");
    onQueue([&] { EXPECT_TRUE(w.watchPath(SoftwareId("SW.2"), sentinel)); });
    std::filesystem::remove(sentinel);
    ASSERT_TRUE(waitFor(1));
    settle();
    for (const Fired& f : fired()) EXPECT_EQ(f.softwareId.get(), "SW.2");
    for (const std::string& warning : logged(vel::LogSeverity::WARN))
        EXPECT_EQ(warning.find(folder), std::string::npos) << warning;
}

TEST_F(StateWatcher, WatchesTheFileAndEveryFolderAboveItUnderTheirNormalisedNames) {
    const std::string check = file(dir / "a/b/check");
    ContentInstallStateWatcher& w = make(served);
    bool watched = false;
    // The doubled separator and the "." segment must vanish: the keys and the stored check path
    // are compared with those of the plain path.
    onQueue([&] { watched = w.watchPath(SoftwareId("SW.1"), dir / "a//b/./check"); });
    ASSERT_TRUE(watched);
    std::vector<std::string> expected;
    // Builds the expected chain by walking upwards until parentPath gives an empty string. For
    // /t/a/b/check that is /t/a/b/check, /t/a/b/, /t/a/, /t/ and /, five entries. Folders keep
    // their trailing separator, files have none.
    for (std::string p = check; !p.empty(); p = vel::fs::parentPath(p)) expected.push_back(p);
    EXPECT_EQ(watchingLines(), expected) << "the file first, the root last";
    EXPECT_EQ(expected.back(), "/");
    EXPECT_EQ(expected[1], dir / "a/b/");
    EXPECT_EQ(w.mWatchedPaths.size(), expected.size());
    for (const std::string& p : expected) {
        ASSERT_EQ(w.mWatchedPaths.count(p), 1u) << p;
        // Each watched path maps an install to its own check file. That is how a change reported
        // for a folder leads back to the file that has to be tested.
        EXPECT_EQ(w.mWatchedPaths.at(p).at(SoftwareId("SW.1")), check) << p;
    }
    // A second watch of the same install adds nothing.
    services.logger.clear();
    onQueue([&] { watched = w.watchPath(SoftwareId("SW.1"), check); });
    EXPECT_TRUE(watched);
    EXPECT_TRUE(watchingLines().empty());
    onQueue([&] { w.removePath(SoftwareId("SW.1")); });
    // One removal must clear the install from the file and from all the folders above it. As it
    // was the sole user of them, no entry may remain.
    EXPECT_TRUE(w.mWatchedPaths.empty());
}

// Qt reports a folder under the name it was added with, trailing separator included: the look-up
// is exact, so any other name would reach nobody and the wait would run out.
TEST_F(StateWatcher, ATreeRemovedMovedOrUnlinkedAboveTheFileFiresOnceOnTheQueue) {
    const struct {
        const char* label;
        std::function<void(const std::string& root)> change;
    } rows[] = {
            {"rm -rf a",
             [](const std::string& root) {
                 ASSERT_TRUE(RunCommand({"rm", "-rf", root + "/a"}).ok());
             }},
            {"mv a z",
             [](const std::string& root) {
                 ASSERT_TRUE(RunCommand({"mv", root + "/a", root + "/z"}).ok());
             }},
            // b is a link to a folder elsewhere: only a/ sees it go, the file and its folder stay.
            {"rm the linked b",
             [](const std::string& root) {
                 ASSERT_TRUE(RunCommand({"rm", root + "/a/b"}).ok());
             }},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row works in its own numbered folder, so the tree destroyed in one round does not
        // disturb the next.
        const std::string root = dir / std::to_string(round++);
        if (std::string(row.label) == "rm the linked b") {
            file(root + "/real/check");
            std::filesystem::create_directories(root + "/a");
            std::filesystem::create_directory_symlink(root + "/real", root + "/a/b");
        } else {
            file(root + "/a/b/check");
        }
        // Recorded events pile up over the rows, so each round is measured from the count at its
        // start.
        size_t before = fired().size();
        ContentInstallStateWatcher& w = make(served);
        // Removing the install in the listener is what keeps the event single: several watched
        // folders may report the same removal, and by then the install has no entries left to be
        // found by.
        listen(w, [&w](const SoftwareId& id) { w.removePath(id); });
        bool watched = false;
        onQueue([&] { watched = w.watchPath(SoftwareId("SW.S"), root + "/a/b/check"); });
        ASSERT_TRUE(watched);
        row.change(root);
        ASSERT_TRUE(waitFor(before + 1));
        // Lets late reports from the other folders be handled before the exact count is checked.
        settle();
        const auto seen = fired();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().softwareId.get(), "SW.S");
        EXPECT_EQ(seen.back().thread, worker);
        onQueue([&] { EXPECT_TRUE(w.mWatchedPaths.empty()); });
    }
}

TEST_F(StateWatcher, InstallsUnderOneFolderAreTestedEachByItsOwnFile) {
    const std::string one = file(dir / "p/one.check");
    const std::string two = file(dir / "p/two.check");
    ContentInstallStateWatcher& w = make(served);
    listen(w, [&w](const SoftwareId& id) { w.removePath(id); });
    onQueue([&] { EXPECT_TRUE(w.watchPath(SoftwareId("SW.1"), one)); });
    services.logger.clear();
    onQueue([&] { EXPECT_TRUE(w.watchPath(SoftwareId("SW.2"), two)); });
    // The first install already put the folders above into the watch, so the second adds just its
    // own file.
    EXPECT_EQ(watchingLines(), std::vector<std::string>{two}) << "the folders above are shared";
    onQueue([&] { EXPECT_EQ(usersOf(w, dir / "p/"), 2u); });

    // One file gone, the other there: only the first.
    std::filesystem::remove(one);
    // Both installs are users of p/, so its change leads to both. SW.2 still has its file and must
    // stay unreported.
    ASSERT_TRUE(waitFor(1));
    settle();
    EXPECT_EQ(ids(), std::vector<std::string>{"SW.1"});
    onQueue([&] {
        EXPECT_EQ(w.mWatchedPaths.count(one), 0u);
        EXPECT_EQ(usersOf(w, dir / "p/"), 1u) << "the shared folder stays for the other";
    });

    // Forgotten before its file goes: only the other is reported.
    const std::string three = file(dir / "p/three.check");
    onQueue([&] { EXPECT_TRUE(w.watchPath(SoftwareId("SW.3"), three)); });
    onQueue([&] { w.removePath(SoftwareId("SW.3")); });
    std::filesystem::remove(three);
    std::filesystem::remove(two);
    // Two in total, counting SW.1 from above. The removal of three.check changes the shared folder
    // as well, but SW.3 no longer has an entry there and adds no event.
    ASSERT_TRUE(waitFor(2));
    settle();
    EXPECT_EQ(ids(), (std::vector<std::string>{"SW.1", "SW.2"}));
    onQueue([&] { EXPECT_TRUE(w.mWatchedPaths.empty()); });
}

// The collected set is taken before anything fires: a listener that forgets every install, and so
// the very entry being read, leaves each collected one its event.
TEST_F(StateWatcher, AListenerThatRemovesEveryInstallStillLetsEachCollectedOneFire) {
    const std::string one = file(dir / "p/one.check");
    const std::string two = file(dir / "p/two.check");
    const std::string kept = file(dir / "p/kept.check");
    // Nobody serves this queue: the change below is the only one the watcher handles.
    ContentInstallStateWatcher& w = make(manual);
    // The first event fired already removes all three installs, and with them the entry for p/
    // that the handler started from.
    listen(w, [&w](const SoftwareId&) {
        for (const char* id : {"SW.1", "SW.2", "SW.K"}) w.removePath(SoftwareId(id));
    });
    EXPECT_TRUE(w.watchPath(SoftwareId("SW.1"), one));
    EXPECT_TRUE(w.watchPath(SoftwareId("SW.2"), two));
    EXPECT_TRUE(w.watchPath(SoftwareId("SW.K"), kept));
    std::filesystem::remove(one);
    std::filesystem::remove(two);
    // Called directly on the test thread, so the handling is over when it returns and no waiting
    // is needed. Of the three users of p/, SW.1 and SW.2 have lost their files and are collected,
    // while SW.K still has its own.
    w.onInstallCheckPathChanged(dir / "p/");
    EXPECT_EQ(ids(), (std::vector<std::string>{"SW.1", "SW.2"}));
    EXPECT_TRUE(w.mWatchedPaths.empty());
    services.logger.clear();
    // The entry has gone by now, so the same change gives a warning and no further event: the
    // count stays at 2.
    w.onInstallCheckPathChanged(dir / "p/");
    EXPECT_EQ(logged(vel::LogSeverity::WARN),
              std::vector<std::string>{"Path [" + dir / "p/" + "] is not being watched"});
    EXPECT_EQ(ids().size(), 2u);
}

// A change already queued when the watcher goes reaches nothing.
TEST_F(StateWatcher, ChangesQueuedForAWatcherThatIsGoneRunNothing) {
    const std::string check = file(dir / "p/check");
    ContentInstallStateWatcher& w = make(manual);
    listen(w);
    EXPECT_TRUE(w.watchPath(SoftwareId("SW.1"), check));
    std::filesystem::remove(check);
    WorkItem queued;
    // Taken off the queue while the watcher is alive, so the item outlives the watcher it was
    // queued for. Executing it after the reset must have no effect.
    ASSERT_TRUE(manual.pop(queued, Quarn::Test::kEventWait));
    watcher.reset();
    queued.execute();
    // Runs whatever else the removal queued. The zero timeout ends the loop at the first empty
    // pop.
    for (WorkItem item; manual.pop(item, std::chrono::milliseconds(0));) item.execute();
    EXPECT_TRUE(fired().empty());
}

// Destroyed on another thread while its queue handles a change: the destruction waits for the
// change, listeners included, and what was queued after it runs nothing.
TEST_F(StateWatcher, DestroyedOnAnotherThreadItWaitsForTheChangeBeingHandled) {
    const std::string check = file(dir / "p/check");
    ContentInstallStateWatcher& w = make(manual);
    std::mutex mutex;
    std::condition_variable changed;
    bool inCall = false, destroying = false, destroyed = false, destroyedDuringCall = false;
    size_t calls = 0;
    // The first call announces itself, then stays inside the handler until the destroyer is about
    // to start. Both waits release the mutex, so the other threads can set their flags meanwhile.
    // Later calls are just counted and return at once.
    const auto handle = [&](const SoftwareId&) {
        std::unique_lock lock(mutex);
        if (++calls > 1) return;
        inCall = true;
        changed.notify_all();
        changed.wait_for(lock, Quarn::Test::kEventWait, [&] { return destroying; });
        // Long enough for an unguarded destruction to end.
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return destroyed; });
        // If reset() returned while this handler was running, destroyed would turn true within the
        // 200 ms above. When destruction waits as it must, that wait runs out and false is stored
        // here.
        destroyedDuringCall = destroyed;
    };
    w.mUninstallCheckEvent.addListener(Listener{handle, Event<const SoftwareId&>::nextId(), VEL_SOURCE_LOCATION});
    EXPECT_TRUE(w.watchPath(SoftwareId("SW.1"), check));
    std::filesystem::remove(check);
    WorkItem first;
    ASSERT_TRUE(manual.pop(first, Quarn::Test::kEventWait));
    std::thread queueThread([&] { first.execute(); });
    bool reached = false;
    {
        std::unique_lock lock(mutex);
        reached = changed.wait_for(lock, Quarn::Test::kEventWait, [&] { return inCall; });
        // Set even when the handler was not reached in time, so the handler is not left waiting
        // and both threads can be joined.
        destroying = true;
        changed.notify_all();
    }
    std::thread destroyer([&] {
        watcher.reset();
        // The flag is set after reset() has returned, so it marks the end of the destruction and
        // not its start.
        std::lock_guard lock(mutex);
        destroyed = true;
        changed.notify_all();
    });
    queueThread.join();
    destroyer.join();
    // Asserted after both joins: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would terminate the program. The joins also make the plain flags
    // readable here without the mutex.
    ASSERT_TRUE(reached);
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(destroyedDuringCall);
    for (WorkItem item; manual.pop(item, std::chrono::milliseconds(0));) item.execute();
    EXPECT_EQ(calls, 1u);
}

// Polling without a clock: the tests call the status check as the timer's task would. The watcher
// sits on the unserved queue, so a timer that fires meanwhile runs nothing.
class NonDipGames : public StateWatcher {
protected:
    NonDipGames() {
        ContentInstallStateWatcher& w = make(manual);
        w.mNonDipInstallDetectedEvent.addListener(
                Listener{[this](const SoftwareId& id) { detected.push_back(id.get()); },
                         Event<const SoftwareId&>::nextId(), VEL_SOURCE_LOCATION});
    }
    // Pairs with create(): the same name gives the check for a file and the file itself under the
    // bundle's Contents folder, so a game "appears" when create() is called with the name used in
    // its check.
    static RegistryFilePath check(const std::string& name) { return RegistryFilePath(kGameKey, "Contents/" + name); }
    std::string create(const std::string& name) { return file(game.bundle + "/Contents/" + name); }

    GameBundle game;
    // Has no lock, because the tests call the checks directly and the detection events therefore
    // arrive on the test thread.
    std::vector<std::string> detected;
};

TEST_F(NonDipGames, AGameAlreadyThereIsReportedAtOnceAndArmsNoTimer) {
    create("present");
    // The file exists before the call, so the event is fired inside it, leaving neither a pending
    // entry nor a timer.
    watcher->addGameCheckInstall(SoftwareId("SW.1"), check("present"));
    EXPECT_EQ(detected, std::vector<std::string>{"SW.1"});
    EXPECT_EQ(watcher->mNonDipGamesTimer, nullptr);
    EXPECT_TRUE(watcher->mNonDipGames.empty());
    EXPECT_EQ(logged(vel::LogSeverity::INFO),
              std::vector<std::string>{
                      "checkGameInstalledRequest came, start monitoring non-Dip game install for softwareId=[SW.1]"});
}

TEST_F(NonDipGames, AMissingGameArmsATenSecondSingleShotTimerUntilItAppears) {
    watcher->addGameCheckInstall(SoftwareId("SW.1"), check("first"));
    EXPECT_TRUE(detected.empty());
    ASSERT_NE(watcher->mNonDipGamesTimer, nullptr);
    EXPECT_EQ(watcher->mNonDipGamesTimer->getInterval(), std::chrono::milliseconds(10000));
    EXPECT_EQ(watcher->mNonDipGamesTimer->getMode(), WorkQueueTimerMode::SingleShot);
    // A weak pointer, so that the test does not keep the timer alive itself: its expiry then shows
    // that the watcher has let go of it.
    const std::weak_ptr<WorkQueueTimer> firstTimer = watcher->mNonDipGamesTimer;

    // While armed, a new game waits for the timer, and a pending one keeps its first check.
    create("second");
    // SW.1 is already pending with a check for the missing "first". Had this call replaced that
    // check, SW.1 would be reported together with SW.2 below, because "second" exists.
    watcher->addGameCheckInstall(SoftwareId("SW.1"), check("second"));
    watcher->addGameCheckInstall(SoftwareId("SW.2"), check("second"));
    EXPECT_TRUE(detected.empty());
    EXPECT_EQ(watcher->mNonDipGames.at(SoftwareId("SW.1")), check("first"));

    // Stands in for the timer firing: SW.2 is found and leaves the list, SW.1 is still missing, so
    // a fresh single-shot timer has to be armed for it.
    watcher->updateNonDipGamesStatus();
    EXPECT_EQ(detected, std::vector<std::string>{"SW.2"});
    EXPECT_TRUE(firstTimer.expired()) << "the next check replaces the timer";
    ASSERT_NE(watcher->mNonDipGamesTimer, nullptr);
    const std::weak_ptr<WorkQueueTimer> secondTimer = watcher->mNonDipGamesTimer;

    create("first");
    // The last pending game is found, so the timer is released and no new one is armed.
    watcher->updateNonDipGamesStatus();
    EXPECT_EQ(detected, (std::vector<std::string>{"SW.2", "SW.1"}));
    EXPECT_EQ(watcher->mNonDipGamesTimer, nullptr);
    EXPECT_TRUE(secondTimer.expired());
    EXPECT_TRUE(watcher->mNonDipGames.empty());
}

TEST_F(NonDipGames, AfterClearingNothingFiresAndNoTimerIsLeft) {
    watcher->addGameCheckInstall(SoftwareId("SW.1"), check("later"));
    const std::weak_ptr<WorkQueueTimer> timer = watcher->mNonDipGamesTimer;
    // Makes sure there was a timer to begin with. Without this, the expiry checked after clearing
    // would also hold for an empty pointer.
    ASSERT_FALSE(timer.expired());
    watcher->clearGameCheckInstalls();
    EXPECT_TRUE(timer.expired());
    EXPECT_TRUE(watcher->mNonDipGames.empty());
    create("later");
    // The file is there now, but the cleared install must not be reported, and a check with
    // nothing pending must not arm a timer again.
    watcher->updateNonDipGamesStatus();
    EXPECT_TRUE(detected.empty());
    EXPECT_EQ(watcher->mNonDipGamesTimer, nullptr);
    // A check that cannot resolve (unknown key) keeps the game pending.
    watcher->addGameCheckInstall(SoftwareId("SW.2"), RegistryFilePath("bundle.id.none", "Contents/later"));
    EXPECT_TRUE(detected.empty());
    EXPECT_EQ(watcher->mNonDipGames.count(SoftwareId("SW.2")), 1u);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
