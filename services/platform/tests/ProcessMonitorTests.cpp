/*
 * Watches real child processes through both monitors and checks which events arrive, on which
 * thread, and what is known of the exit afterwards. A child is usually created held, the monitor
 * attached, and then the child run, so that its end cannot come before the watch. Events go from
 * the monitor's listener through an executor to a Recorder, which stores them under a lock and
 * wakes the waiting test. The recorder is declared before the monitor that calls it, so that it is
 * destroyed later. Several tests wait for a child's end without reaping it, because a zombie still
 * holds the exit status the monitors read.
 */
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/platform/Proc.h>
#include <vel/services/platform/AsyncProcessMonitor_osx/AsyncProcessMonitorOsx.h>
#include <vel/services/platform/AsyncProcessMonitor_osx/ProcessMonitor.h>
#include <vel/services/process/Process.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace vel::services::process;
using vel::foundation::testing::AssertRecorder;
using Type = ProcessMonitorEvent::Type;

// A child held before it runs anything: the monitor is attached before run(). The script goes
// to a file, since launch arguments split at every space.
Process heldChild(const std::string& script) {
    // The folder is shared by all calls in this process, and the counter gives each script a name
    // of its own (script0, script1), so a later call does not overwrite a script an earlier child
    // may still be reading.
    static Quarn::Test::TempDir folder("monitor-scripts");
    static std::atomic<int> next{0};
    const std::string path = folder / ("script" + std::to_string(next++));
    Quarn::Test::WriteFile(path, "#!/bin/sh\n" + script + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    Process process;
    LaunchProcessInfo info;
    info.exe = path;
    EXPECT_EQ(process.createProcess(info), Process::Error::None);
    EXPECT_EQ(process.getState(), Process::State::Suspended);
    // The caller has to keep the result: releasing a Process that was not run ends its child.
    return process;
}

// Waits for the child's end without reaping it.
void awaitExitUnreaped(int32_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child as a zombie, so a later wait can still read its status. A wait
    // interrupted by a signal is repeated.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
}

// ok tells which part was filled in: event when it is true, error when it is false.
struct Delivery {
    bool ok = false;
    ProcessMonitorEvent event;
    ProcessMonitorError error;
    std::thread::id thread;
};

// What the callback received, in order.
class Recorder {
public:
    // The callback refers to this object, so the recorder must outlive every delivery.
    AsyncProcessMonitor::Callback callback() {
        return AsyncProcessMonitor::Callback(
                [this](AsyncProcessMonitor::EventResult&& result) {
                    Delivery d;
                    d.ok = result.isOk();
                    if (d.ok) {
                        d.event = result.unwrapUnchecked();
                    } else {
                        d.error = result.unwrapErrorUnchecked();
                    }
                    d.thread = std::this_thread::get_id();
                    // Runs before the delivery is stored and without the lock. Once waitFor(n)
                    // succeeds, the hook has therefore finished for those n deliveries, and a hook
                    // may call back into the recorder without a deadlock.
                    if (onDelivery) onDelivery(d);
                    std::lock_guard lock(mMutex);
                    mDeliveries.push_back(d);
                    mChanged.notify_all();
                },
                VEL_SOURCE_LOCATION);
    }

    // Returns false after 60 s, so a missing event fails the test instead of hanging it. Extra
    // events also satisfy the wait; the exact sequence is checked through types().
    bool waitFor(size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mDeliveries.size() >= n; });
    }
    // Hands out a copy, so the caller can go through it while more deliveries arrive.
    std::vector<Delivery> deliveries() {
        std::lock_guard lock(mMutex);
        return mDeliveries;
    }
    std::vector<Type> types() {
        std::vector<Type> out;
        // deliveries() takes the lock itself; holding it here too would deadlock, as the mutex is
        // not recursive.
        for (const Delivery& d : deliveries()) {
            EXPECT_TRUE(d.ok) << d.error;
            out.push_back(d.event.type);
        }
        return out;
    }

    // Not covered by the lock, so it is set before a monitor exists.
    std::function<void(const Delivery&)> onDelivery;

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Delivery> mDeliveries;
};

// One work queue served by one thread for the test.
class QueueWithWorker {
public:
    QueueWithWorker() {
        vel::foundation::initWorkQueueSystem({{"monitor-test", {}}});
        queue = vel::foundation::WorkQueueHandle("monitor-test");
        mWorker = std::thread([this] {
            // Written before ready is set. The constructor spins until it sees ready, so whoever
            // uses the finished object can read workerId without a lock.
            workerId = std::this_thread::get_id();
            ready = true;
            while (mRunning) {
                vel::foundation::WorkItem item;
                // The 50 ms limit brings the loop back to mRunning even when no work comes.
                if (queue.pop(item, std::chrono::milliseconds(50))) item.execute();
            }
        });
        while (!ready) std::this_thread::yield();
    }
    // The order matters: the flag lets the loop end, the stop call is made while the queue system
    // still exists, and the system is taken down only after the join, when the worker no longer
    // uses the queue.
    ~QueueWithWorker() {
        mRunning = false;
        vel::foundation::stopAllWorkQueueThreads();
        mWorker.join();
        vel::foundation::termWorkQueueSystem();
    }

    vel::foundation::WorkQueueHandle queue;
    std::thread::id workerId;
    std::atomic<bool> ready{false};

private:
    std::atomic<bool> mRunning{true};
    std::thread mWorker;
};

// The sequence for a child that was alive when the watch began. One that had already ended gives
// Finished alone.
const std::vector<Type> kWholeLife = {Type::Started, Type::Exited, Type::Finished};

TEST(AsyncProcessMonitor, ExitStatusAndSignalOfAWatchedChild) {
    QueueWithWorker worker;
    // A death by signal is reported as 128 plus the signal number, so SIGKILL gives 128 + 9 = 137.
    // The exec makes sleep take over the shell's pid, so the signal hits sleep itself and no
    // orphan is left behind.
    struct Case {
        const char* script;
        bool killFromTest;
        int32_t code;
    } cases[] = {{"exit 7", false, 7}, {"exec sleep 1000", true, 128 + SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Process process = heldChild(c.script);
        Recorder recorder;
        auto created = AsyncProcessMonitor::create(process, recorder.callback(),
                                                   vel::foundation::concurrency::WorkQueueExecutor(worker.queue));
        ASSERT_TRUE(created.isOk()) << created.peekErrorUnchecked();
        auto monitor = created.unwrapUnchecked();
        EXPECT_TRUE(monitor->isRunning());
        // The child is still held here, so asking for the code gives an error rather than a
        // number.
        EXPECT_EQ(monitor->getExitCode().peekErrorUnchecked().message, "process is not terminated");
        ASSERT_EQ(process.run(), Process::Error::None);
        // Waits for Started before the kill, so that the death falls inside the watch and the full
        // sequence is due.
        ASSERT_TRUE(recorder.waitFor(1));
        if (c.killFromTest) {
            ASSERT_EQ(::kill(process.getPid(), SIGKILL), 0);
        }
        ASSERT_TRUE(recorder.waitFor(3));
        EXPECT_EQ(recorder.types(), kWholeLife);
        for (const Delivery& d : recorder.deliveries()) {
            EXPECT_EQ(d.event.pid, process.getPid());
            // Shows that the executor was used: the callback ran on the queue's worker, not on the
            // listener's thread.
            EXPECT_EQ(d.thread, worker.workerId);
        }
        EXPECT_TRUE(monitor->isTerminated().peekUnchecked());
        EXPECT_FALSE(monitor->isRunning());
        auto code = monitor->getExitCode();
        ASSERT_TRUE(code.isOk()) << code.peekErrorUnchecked();
        EXPECT_EQ(code.peekUnchecked(), c.code);
    }
}

TEST(AsyncProcessMonitor, ChildThatEndedBeforeCreateGivesFinishedAloneAndStaysReapable) {
    Process process = heldChild("exit 5");
    ASSERT_EQ(process.run(), Process::Error::None);
    // Makes the order certain: the child is already a zombie when create() is called.
    awaitExitUnreaped(process.getPid());
    Recorder recorder;
    auto created = AsyncProcessMonitor::create(process, recorder.callback(),
                                               vel::foundation::concurrency::DirectDispatchExecutor());
    ASSERT_TRUE(created.isOk()) << created.peekErrorUnchecked();
    auto monitor = created.unwrapUnchecked();
    ASSERT_TRUE(recorder.waitFor(1));
    monitor.reset();  // joins the listener: nothing more can come
    EXPECT_EQ(recorder.types(), std::vector<Type>{Type::Finished});

    // Read without reaping: the zombie is still ours to wait for.
    int status = 0;
    // Getting the pid back from a wait that does not block proves that the monitor left the zombie
    // in place. Had it been reaped, the call would return -1.
    EXPECT_EQ(::waitpid(process.getPid(), &status, WNOHANG), process.getPid());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(AsyncProcessMonitor, ExitCodeOfAFinishedChildIsReadWithoutReaping) {
    Process process = heldChild("exit 5");
    ASSERT_EQ(process.run(), Process::Error::None);
    awaitExitUnreaped(process.getPid());
    Recorder recorder;
    auto created = AsyncProcessMonitor::create(process, recorder.callback(),
                                               vel::foundation::concurrency::DirectDispatchExecutor());
    ASSERT_TRUE(created.isOk());
    auto monitor = created.unwrapUnchecked();
    // Asked without first waiting for an event, so the answer must not depend on Finished having
    // been delivered.
    EXPECT_TRUE(monitor->isTerminated().peekUnchecked());
    auto code = monitor->getExitCode();
    ASSERT_TRUE(code.isOk()) << code.peekErrorUnchecked();
    EXPECT_EQ(code.peekUnchecked(), 5);
    EXPECT_TRUE(recorder.waitFor(1));
}

TEST(AsyncProcessMonitor, NonChildEndsWithoutAnExitStatus) {
    // The shell's background job makes itself a session leader and outlives the shell, so it
    // is no child of ours.
    const auto started = Quarn::Test::RunShell("setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!");
    ASSERT_TRUE(started.ok()) << started.err;
    const int32_t pid = std::stoi(started.out);
    vel::platform::ProcRecord record;
    ASSERT_EQ(vel::platform::readProcRecord(pid, record), 0);
    // Confirms the setup: after the shell's end the process must have been handed to some parent
    // other than this test.
    ASSERT_NE(record.ppid, ::getpid());

    Process attached;
    LaunchProcessInfo info;
    info.exe = "/bin/sleep";
    info.existingPid = pid;
    ASSERT_EQ(attached.createProcess(info), Process::Error::None);
    Recorder recorder;
    auto created = AsyncProcessMonitor::create(attached, recorder.callback(),
                                               vel::foundation::concurrency::DirectDispatchExecutor());
    ASSERT_TRUE(created.isOk()) << created.peekErrorUnchecked();
    auto monitor = created.unwrapUnchecked();
    ASSERT_TRUE(recorder.waitFor(1));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_EQ(recorder.types(), kWholeLife);
    auto code = monitor->getExitCode();
    ASSERT_TRUE(code.isError());
    EXPECT_EQ(code.peekErrorUnchecked().message, "process exit status unavailable");
    // The end of the process can be seen, but its status goes to its parent; ECHILD is the error
    // of a wait for a process that is not one's child.
    EXPECT_EQ(code.peekErrorUnchecked().errorCode, ECHILD);
}

TEST(AsyncProcessMonitor, WatchdogEndsTheWatchWhenThePidNamesAnotherProcess) {
    Process process = heldChild("exec sleep 1000");
    std::atomic<int> reads{0};
    // From the listener's first check on, the pid seems to name a process started later.
    auto reader = [&reads](int32_t pid, vel::platform::ProcRecord& record) {
        const int error = vel::platform::readProcRecord(pid, record);
        // The counter is compared before it grows: the first two successful reads see 0 and 1 and
        // keep the true start time, and from the third on it is shifted by one. The same pid with
        // another start time means another process.
        if (error == 0 && reads++ >= 2) record.startTime += 1;
        return error;
    };
    Recorder recorder;
    // Created through the concrete class because this create() accepts the process reader that the
    // test replaces.
    auto created = AsyncProcessMonitorOsx::create(process, recorder.callback(),
                                                  vel::foundation::concurrency::DirectDispatchExecutor(),
                                                  std::chrono::seconds(1), reader);
    ASSERT_TRUE(created.isOk()) << created.peekErrorUnchecked();
    auto monitor = created.unwrapUnchecked();
    ASSERT_EQ(process.run(), Process::Error::None);
    // The full sequence arrives although nothing has ended the child: the changed start time
    // counts as its end.
    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_EQ(recorder.types(), kWholeLife);
    EXPECT_TRUE(monitor->isTerminated().peekUnchecked());
    // Signal 0 delivers nothing and just checks that the pid exists.
    EXPECT_EQ(::kill(process.getPid(), 0), 0) << "the real child still runs";
    monitor.reset();
    ::kill(process.getPid(), SIGKILL);
    awaitExitUnreaped(process.getPid());
}

TEST(AsyncProcessMonitor, DestroyedInsideItsOwnCallbackOnTheListenerThread) {
    Process process = heldChild("exec sleep 1000");
    Recorder recorder;
    std::unique_ptr<AsyncProcessMonitor> monitor;
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    // Guards monitor between the test, which assigns it, and the callback, which resets it on the
    // listener's thread.
    std::mutex monitorMutex;
    recorder.onDelivery = [&monitor, &monitorMutex, sentinel](const Delivery& d) {
        if (d.ok && d.event.type == Type::Started) {
            std::lock_guard lock(monitorMutex);
            monitor.reset();
        }
    };
    // Leaves the copy inside the hook as the last owner, so watch expires when the hook is
    // destroyed.
    sentinel.reset();
    {
        // Held until the monitor is stored. Started may arrive while create() is still returning;
        // without the lock the hook would reset an empty pointer and the monitor would be stored
        // afterwards, alive.
        std::lock_guard lock(monitorMutex);
        auto created = AsyncProcessMonitor::create(process, recorder.callback(),
                                                   vel::foundation::concurrency::DirectDispatchExecutor());
        ASSERT_TRUE(created.isOk()) << created.peekErrorUnchecked();
        monitor = created.unwrapUnchecked();
    }
    // The hook runs before the delivery is counted, so by now the monitor has been destroyed.
    ASSERT_TRUE(recorder.waitFor(1));
    // The detached listener ends by itself and lets the callback (and what it holds) go.
    recorder.onDelivery = nullptr;
    for (int i = 0; i < 6000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(watch.expired());
    // The child is still held and alive here, and no further event may follow the destruction.
    EXPECT_EQ(recorder.types(), std::vector<Type>{Type::Started});
    ::kill(process.getPid(), SIGKILL);
    awaitExitUnreaped(process.getPid());
}

TEST(AsyncProcessMonitor, CreateRefusesAMissingExecutorOrAnInvalidPid) {
    Process none;
    Recorder recorder;
    // This process has no valid pid either, so the message also shows that the executor is checked
    // first.
    auto noExecutor = AsyncProcessMonitor::create(none, recorder.callback(), {});
    ASSERT_TRUE(noExecutor.isError());
    EXPECT_EQ(noExecutor.peekErrorUnchecked().message, "missing process monitor executor");
    EXPECT_EQ(noExecutor.peekErrorUnchecked().errorCode, EINVAL);
    auto noPid = AsyncProcessMonitor::create(none, recorder.callback(),
                                             vel::foundation::concurrency::DirectDispatchExecutor());
    ASSERT_TRUE(noPid.isError());
    EXPECT_EQ(noPid.peekErrorUnchecked().message, "invalid process id");
    EXPECT_EQ(noPid.peekErrorUnchecked().errorCode, EINVAL);
}

TEST(AsyncProcessMonitor, StopBeforeTheEndDeliversNothingMore) {
    Process process = heldChild("exec sleep 1000");
    Recorder recorder;
    auto created = AsyncProcessMonitor::create(process, recorder.callback(),
                                               vel::foundation::concurrency::DirectDispatchExecutor());
    ASSERT_TRUE(created.isOk());
    auto monitor = created.unwrapUnchecked();
    // The child has not been run, so Started tells that the watch has begun, not that the script
    // has.
    ASSERT_TRUE(recorder.waitFor(1));
    // Ends the watch before the kill; in the other order Exited could still be delivered.
    monitor.reset();
    ::kill(process.getPid(), SIGKILL);
    awaitExitUnreaped(process.getPid());
    EXPECT_EQ(recorder.types(), std::vector<Type>{Type::Started});
}

TEST(AsyncProcessMonitor, ACallbackThatThrowsIsReportedAndTheNextEventsStillCome) {
    AssertRecorder asserts;
    Process process = heldChild("exit 0");
    Recorder recorder;
    std::atomic<int> calls{0};
    AsyncProcessMonitor::Callback throwing(
            [&](AsyncProcessMonitor::EventResult&&) {
                // Counted before the throw, so calls that fail are included.
                ++calls;
                throw std::runtime_error("callback failed");
            },
            VEL_SOURCE_LOCATION);
    auto created = AsyncProcessMonitor::create(process, std::move(throwing),
                                               vel::foundation::concurrency::DirectDispatchExecutor());
    ASSERT_TRUE(created.isOk());
    auto monitor = created.unwrapUnchecked();
    ASSERT_EQ(process.run(), Process::Error::None);
    // Polls for at most 6000 * 10 ms = 60 s, since this callback does not go through the recorder
    // and its waitFor().
    for (int i = 0; i < 6000 && calls < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stops the listener before the exact count is checked, so no late call can change it.
    monitor.reset();
    EXPECT_EQ(calls.load(), 3);
    // One report for each of the three events: an exception neither ends the watch nor goes
    // unreported.
    EXPECT_EQ(asserts.countContaining("UncaughtException callback failed"), 3u);
}

TEST(ProcessMonitor, AnswersForAnInvalidAGoneAZombieAndASignalledProcess) {
    AssertRecorder asserts;
    {
        vel::foundation::testing::RecordingServices services;
        Process none;
        ProcessMonitor invalid(none);
        // Taken before the other calls, so the single event comes from the constructor, which
        // reports the invalid pid at once.
        const auto events = services.telemetry.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].getTaxonomy(), "prcs.moni.erro");
        EXPECT_EQ(events[0].getParams().value("code", ""), "0");
        EXPECT_EQ(events[0].getParams().value("step", ""), "invalid pid");
        EXPECT_EQ(events[0].getParams().value("err", ""), vel::PlatformUtils::getErrorAsString(0));
        EXPECT_FALSE(invalid.isValid());
        EXPECT_FALSE(invalid.isRunning());
        EXPECT_EQ(invalid.getStatus().peekErrorUnchecked().message, "get process status in invalid state");
        EXPECT_EQ(invalid.getExitCode().peekErrorUnchecked().message, "get process exit code in invalid state");
        EXPECT_EQ(asserts.count("Invalid pid"), 1u);
        EXPECT_EQ(ProcessMonitor().getStatus().peekErrorUnchecked().message, "get process status in invalid state");
    }
    {
        Process process = heldChild("exit 3");
        ProcessMonitor monitor(process);
        ASSERT_TRUE(monitor.isValid());
        // A held child counts as running although it has not yet executed anything.
        EXPECT_TRUE(monitor.isRunning());
        EXPECT_EQ(monitor.getExitCode().peekErrorUnchecked().message, "process is not terminated");
        ASSERT_EQ(process.run(), Process::Error::None);
        awaitExitUnreaped(process.getPid());
        // The order of these four calls matters. getStatus() leaves the zombie alone, while
        // getExitCode() reaps it and returns 3. After that the process is gone, and a second
        // getExitCode() gives 0 instead of 3, so a caller has to keep the first result.
        EXPECT_EQ(monitor.getStatus().peekUnchecked(), ProcessMonitor::Status::Zombie);
        EXPECT_EQ(monitor.getExitCode().peekUnchecked(), 3);  // reaped now
        EXPECT_EQ(monitor.getStatus().peekUnchecked(), ProcessMonitor::Status::NotFound);
        EXPECT_EQ(monitor.getExitCode().peekUnchecked(), 0);
    }
    {
        // The shell sends signal 9 to itself, so it ends without an exit code.
        Process process = heldChild("kill -9 $$");
        ProcessMonitor monitor(process);
        ASSERT_EQ(process.run(), Process::Error::None);
        awaitExitUnreaped(process.getPid());
        auto code = monitor.getExitCode();
        ASSERT_TRUE(code.isError());
        // Unlike the asynchronous monitor, which turns a signal into 128 plus its number, this one
        // returns an error.
        EXPECT_EQ(code.peekErrorUnchecked().message, "process ended abnormally");
    }
}

}  // namespace
