// The port file in process: its content and mode, the retry rounds through a write seam, and the
// end of the retries once the file is removed.

#include <vel/apps/backgroundService/IpcPortFile.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::apps {
namespace {

using namespace std::chrono_literals;
using vel::foundation::file::WriteFileError;
using vel::foundation::testing::RecordingServices;

// Bounds a hang only.
constexpr auto kDeadline = 60s;

// "global-io" of the test: what is pushed waits here until the test runs it on a thread of its own.
class RetryQueue {
public:
    // The callback keeps this, so the queue object must stay in place until the destructor has
    // shut the work queue system down.
    RetryQueue() {
        EXPECT_TRUE(vel::foundation::initWorkQueueSystem(
                {vel::foundation::WorkQueueParams("global-io", [this](vel::foundation::WorkItem&& item) {
                    std::lock_guard lock(mMutex);
                    mItems.push_back(std::move(item));
                })}));
    }
    ~RetryQueue() {
        // Joining comes first because a running item may still push to this queue. A task stuck in
        // a long wait would block here, so a test has to end its retries before the queue goes.
        for (auto& thread : mThreads) thread.join();
        mItems.clear();
        vel::foundation::termWorkQueueSystem();
    }
    size_t size() {
        std::lock_guard lock(mMutex);
        return mItems.size();
    }
    // The first item on a thread of its own; a future of its end.
    std::future<void> runOne() {
        // The lock is held while the thread starts. An item that pushes new work at once waits on
        // its own thread until this method returns, so there is no deadlock.
        std::lock_guard lock(mMutex);
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        // An empty queue yields a future that is ready at once, so a ready future alone does not
        // prove that an item ran.
        if (mItems.empty()) {
            done->set_value();
            return ended;
        }
        // Captures of a plain lambda are const. The shared pointers let the thread still call
        // execute() and set_value() on what they point to.
        auto item = std::make_shared<vel::foundation::WorkItem>(std::move(mItems.front()));
        mItems.pop_front();
        // The promise is set after execute() returns, so a ready future means the task has ended
        // and not merely begun.
        mThreads.emplace_back([item, done] {
            item->execute();
            done->set_value();
        });
        return ended;
    }

private:
    std::mutex mMutex;
    std::deque<vel::foundation::WorkItem> mItems;
    std::vector<std::thread> mThreads;
};

// A writer that fails while failing() holds, counting every call.
struct SeamWriter {
    // Atomic because tests and failing() read it without the mutex. The increment still happens
    // under the mutex, so waitForCalls() cannot miss a wake-up between its check and its sleep.
    std::atomic<int> calls{0};
    std::function<bool()> failing = [] { return true; };
    std::mutex mutex;
    std::condition_variable called;

    // The returned function keeps a pointer to this object, which must therefore outlive the calls
    // made through it.
    IpcPortFileWriter writer() {
        return [this](const std::string&, const std::string&) -> IpcPortFileWriteResult {
            // Asked before the count goes up, so failing() sees the number of earlier calls: 0
            // during the first write, 36 during the thirty-seventh.
            const bool fail = failing();
            {
                std::lock_guard lock(mutex);
                ++calls;
            }
            called.notify_all();
            // These values come back in the expected log texts and events as type 2, code 28 and
            // attributes 420.
            if (fail) return vel::makeError(WriteFileError{WriteFileError::WriteFailed, 28, 420});
            return vel::makeOk();
        };
    }
    // Satisfied by n or more calls, so a test that needs an exact number must also compare calls
    // afterwards. False means the deadline passed.
    bool waitForCalls(int n) {
        std::unique_lock lock(mutex);
        return called.wait_for(lock, kDeadline, [&] { return calls >= n; });
    }
};

std::vector<std::string> lines(const RecordingServices& services, vel::LogSeverity severity) {
    std::vector<std::string> found;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == severity) found.push_back(line.message);
    }
    return found;
}

// Filters by taxonomy, so other telemetry does not disturb the comparison. The events keep their
// recorded order, which lets a test check that the warning precedes the fatal one.
std::vector<nlohmann::json> portFileEvents(const RecordingServices& services) {
    std::vector<nlohmann::json> found;
    for (const auto& event : services.telemetry.events()) {
        if (event.getTaxonomy() == "erro.bgs.ipcpf") found.push_back(event.getParams());
    }
    return found;
}

// Compared as a whole object: a parameter missing from the event or added to it fails the test
// too.
nlohmann::json expectedEvent(const char* severity) {
    return {{"type", 2}, {"ecod", 28}, {"attr", 420}, {"esev", severity}};
}

TEST(IpcPortFile, ContentNamesThePortOrThePipeAndThisProcess) {
    const std::string pid = std::to_string(::getpid());
    struct Case {
        FixedIpcTarget target;
        std::string port;
    };
    // The pipe is written as 2147483648, which lies above the highest port, 65535, and so cannot
    // be mistaken for one.
    const Case cases[] = {{FixedIpcTarget::pipe(), "2147483648"},
                          {FixedIpcTarget::fromPort(vel::services::ipc::IpcPort(51234)), "51234"},
                          {FixedIpcTarget::fromPort(vel::services::ipc::IpcPort(65535)), "65535"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ipcPortFileContent(c.target, static_cast<uint32_t>(::getpid())),
                  "BackgroundServicePort=" + c.port + "\nBackgroundServicePid=" + pid + "\n");
    }
    // The largest 32-bit value shows that the process id is printed unsigned; printed as signed it
    // would read -1.
    EXPECT_EQ(ipcPortFileContent(FixedIpcTarget::pipe(), 4294967295u),
              "BackgroundServicePort=2147483648\nBackgroundServicePid=4294967295\n");
}

TEST(IpcPortFile, WrittenWholeAs0644WhateverTheUmaskAndRemovedAtTheEnd) {
    RecordingServices services;
    Quarn::Test::TempDir dir("quarn-portfile");
    const std::string path = dir / "backgroundservice.ini";
    // A file a previous run left, writable by everyone: replaced whole, rights included.
    Quarn::Test::WriteFile(path, "BackgroundServicePort=1\nBackgroundServicePid=1\nstale=1\n");
    ::chmod(path.c_str(), 0666);
    // Under this mask a file created with 0644 would end up as 0600, so the mode check below fails
    // if the writer relies on the creation mode alone. The mask belongs to the whole process and
    // is put back right after the write.
    const mode_t previous = ::umask(077);
    IpcPortFile file(path, writeIpcPortFile, {}, {});
    file.publish(FixedIpcTarget::pipe());
    ::umask(previous);
    EXPECT_EQ(Quarn::Test::ReadFile(path),
              "BackgroundServicePort=2147483648\nBackgroundServicePid=" + std::to_string(::getpid()) + "\n");
    struct stat info {};
    // lstat does not follow a symbolic link, so the check is about the path itself and not about a
    // target.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, none of which may be set.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_TRUE(lines(services, vel::LogSeverity::WARN).empty());
    EXPECT_TRUE(portFileEvents(services).empty());

    file.remove();
    EXPECT_FALSE(std::filesystem::exists(path));
    // Already gone: nothing but the file layer's own note.
    file.remove();
    EXPECT_TRUE(portFileEvents(services).empty());
}

TEST(IpcPortFile, ASuccessInTheFirstRoundEndsTheRetriesWithOneWarning) {
    RecordingServices services;
    RetryQueue queue;
    SeamWriter seam;
    std::chrono::steady_clock::time_point firstWrite;
    // The first call sees a count of 0 and starts the clock; writes then fail for 250 ms. With
    // retries at about 0, 100, 200 and 300 ms, the one at 300 ms succeeds, which makes five calls
    // with the synchronous write.
    seam.failing = [&] {
        if (seam.calls == 0) firstWrite = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - firstWrite < 250ms;
    };
    IpcPortFile file("/nowhere/backgroundservice.ini", seam.writer(), {}, {});
    file.publish(FixedIpcTarget::pipe());
    // The first write is synchronous; the retries wait for the queue.
    EXPECT_EQ(seam.calls, 1);
    // Checked first, because runOne() on an empty queue would also give a ready future.
    ASSERT_EQ(queue.size(), 1u);
    ASSERT_EQ(queue.runOne().wait_for(kDeadline), std::future_status::ready);

    // Writes 100 ms apart: the fourth retry is at least 300 ms after the first write.
    EXPECT_GE(seam.calls, 4);
    // Six is the synchronous write plus the five of round one, so a seventh call would mean that a
    // second round had begun.
    EXPECT_LE(seam.calls, 6);
    EXPECT_EQ(lines(services, vel::LogSeverity::WARN),
              std::vector<std::string>{"Failed to write IPC port, retrying... path[/nowhere/backgroundservice.ini], "
                                       "error type[2], error code[28], error attributes[420]"});
    const auto info = lines(services, vel::LogSeverity::INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Successfully wrote IPC port file on first round of retries"), 1);
    EXPECT_TRUE(lines(services, vel::LogSeverity::ERROR).empty());
    EXPECT_EQ(portFileEvents(services), std::vector<nlohmann::json>{expectedEvent("warning")});
}

TEST(IpcPortFile, LastingFailureWrites37TimesThenReportsFatal) {
    RecordingServices services;
    RetryQueue queue;
    SeamWriter seam;
    // Waits of 1 ms let the whole sequence of retries run to its end quickly. The seam ignores the
    // path, so nothing is written to disk.
    IpcPortFile file("/nowhere/backgroundservice.ini", seam.writer(), {1ms, 1ms}, {});
    file.publish(FixedIpcTarget::fromPort(vel::services::ipc::IpcPort(4000)));
    ASSERT_EQ(queue.runOne().wait_for(kDeadline), std::future_status::ready);

    // The count includes the synchronous write made inside publish(), so 36 of the calls come from
    // the queued task.
    EXPECT_EQ(seam.calls, 37);
    EXPECT_EQ(portFileEvents(services),
              (std::vector<nlohmann::json>{expectedEvent("warning"), expectedEvent("fatal")}));
    // The many failed retries add no warnings of their own: one line at the start and one error at
    // the end.
    EXPECT_EQ(lines(services, vel::LogSeverity::WARN).size(), 1u);
    EXPECT_EQ(lines(services, vel::LogSeverity::ERROR),
              std::vector<std::string>{"Failed to write IPC port file too many times, giving up. "
                                       "Path[/nowhere/backgroundservice.ini], error type[2], error code[28], error "
                                       "attributes[420]"});
    for (const auto& line : lines(services, vel::LogSeverity::INFO)) {
        EXPECT_EQ(line.find("Successfully"), std::string::npos) << line;
    }
}

TEST(IpcPortFile, TheLastAttemptAloneMaySucceed) {
    RecordingServices services;
    RetryQueue queue;
    SeamWriter seam;
    // Calls 1 to 36 see counts 0 to 35 and fail; call 37 sees 36 and succeeds. One failure more
    // would lead to the fatal report of the previous test.
    seam.failing = [&] { return seam.calls < 36; };
    IpcPortFile file("/nowhere/backgroundservice.ini", seam.writer(), {1ms, 1ms}, {});
    file.publish(FixedIpcTarget::pipe());
    ASSERT_EQ(queue.runOne().wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(seam.calls, 37);
    const auto info = lines(services, vel::LogSeverity::INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Successfully wrote IPC port file on last attempt"), 1);
    EXPECT_EQ(portFileEvents(services), std::vector<nlohmann::json>{expectedEvent("warning")});
}

// Without the stop, the task would wait out its rounds and could write the file after its removal.
TEST(IpcPortFile, RemovalWakesAWaitingRetryAndNoWriteFollowsIt) {
    RecordingServices services;
    RetryQueue queue;
    SeamWriter seam;
    // Waits no test would sit out.
    IpcPortFile file("/nowhere/backgroundservice.ini", seam.writer(), {1ms, std::chrono::hours(1)}, {});
    file.publish(FixedIpcTarget::pipe());
    auto ended = queue.runOne();
    // The first write, five of round one and the first of round two: now in a long wait.
    ASSERT_TRUE(seam.waitForCalls(7));
    // Shows that the task is still waiting. Had it ended by itself, the removal below would prove
    // nothing.
    EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);

    file.remove();
    ASSERT_EQ(ended.wait_for(kDeadline), std::future_status::ready);
    // Read after the task has ended, so no later write can slip past this check.
    EXPECT_EQ(seam.calls, 7);
    EXPECT_EQ(portFileEvents(services), std::vector<nlohmann::json>{expectedEvent("warning")});
    // A stop is not a failure: the task ends without the error line or the fatal event that follow
    // exhausted retries.
    EXPECT_TRUE(lines(services, vel::LogSeverity::ERROR).empty());

    // A file stopped before its first write writes nothing at all.
    SeamWriter late;
    IpcPortFile stopped("/nowhere/backgroundservice.ini", late.writer(), {}, {});
    stopped.remove();
    // remove() leaves a lasting stop, so a later publish() neither calls the writer nor queues a
    // retry. The queue is empty here because runOne() took out the first file's task.
    stopped.publish(FixedIpcTarget::pipe());
    EXPECT_EQ(late.calls, 0);
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace vel::apps
