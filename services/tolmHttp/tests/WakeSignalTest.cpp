// The worker's wake signal: one byte however many signals, draining, the time-out of a wait, and
// how waits that are interrupted or fail are repeated.

#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/tolmHttp/TolmHttpWakeSignal.h>

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::services::tolmHttp;
using vel::foundation::testing::RecordingServices;
using Clock = TolmHttpWakeSignal::Clock;
using WaitResult = vel::Result<TolmHttpWakeSignal::WaitState, int>;

// FIONREAD counts the unread bytes without taking them, so a check does not disturb the pipe. A
// failure gives -1, which matches no expected count.
int bytesWaiting(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

size_t errorLines(const RecordingServices& services, const std::string& text) {
    size_t n = 0;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == vel::LogSeverity::ERROR && line.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

// The write end of the pipe whose read end is given: the other descriptor on the same pipe.
int writeEndOf(int readFd) {
    // Both ends of a pipe share one inode and device, so the access mode tells them apart;
    // O_ACCMODE masks out flags such as O_NONBLOCK. The search covers descriptors 0 to 4095 and
    // gives -1 if none fits.
    struct stat readStat {};
    if (fstat(readFd, &readStat) != 0) return -1;
    for (int fd = 0; fd < 4096; ++fd) {
        struct stat other {};
        if (fd == readFd || fstat(fd, &other) != 0) continue;
        if (other.st_ino == readStat.st_ino && other.st_dev == readStat.st_dev &&
            (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
            return fd;
        }
    }
    return -1;
}

// Start-up ignores SIGPIPE for the whole process; so does this test.
struct IgnoreSigpipe {
    // Keeps the former handling for the destructor to restore, so that other tests in the process
    // are not affected.
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
    struct sigaction previous {};
};

TEST(WakeSignal, SignalsCollapseIntoOneByteUntilTheWorkerResets) {
    RecordingServices services;
    TolmHttpWakeSignal wake(3);
    const auto signal = wake.getSignalFunction();
    ASSERT_TRUE(signal);
    const int readFd = wake.getReadFd();
    ASSERT_GE(readFd, 0);
    // A non-blocking read end lets drain() return when the pipe is empty; the repeated drain
    // further down would otherwise hang.
    EXPECT_TRUE(fcntl(readFd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(readFd, F_GETFD) & FD_CLOEXEC);

    (*signal)();
    (*signal)();
    EXPECT_EQ(bytesWaiting(readFd), 1);
    wake.drain();
    EXPECT_EQ(bytesWaiting(readFd), 0);
    // Drained but not reset: the flag still says a wake is on its way.
    (*signal)();
    // The byte and the flag are cleared separately. drain() takes the byte only, and until
    // resetPending() clears the flag a signal writes nothing. resetPending() returns the flag's
    // former state, hence true and then false.
    EXPECT_EQ(bytesWaiting(readFd), 0);
    EXPECT_TRUE(wake.resetPending());
    EXPECT_FALSE(wake.resetPending());

    // Many threads at once still leave one byte.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([signal] {
            for (int i = 0; i < 500; ++i) (*signal)();
        });
    }
    for (auto& thread : threads) thread.join();
    // 8 threads with 500 calls each make 4000 signals, of which one gets to write.
    EXPECT_EQ(bytesWaiting(readFd), 1);

    // A pending byte ends a wait without a deadline on the real poll.
    wake.waitForActivity({}, Clock::time_point::max(), &TolmHttpWakeSignal::pollForActivity);
    wake.drain();
    wake.drain();
    EXPECT_TRUE(wake.resetPending());
    EXPECT_TRUE(services.logger.lines().empty());
}

TEST(WakeSignal, ReadableSocketEndsTheWaitAndPassedDeadlineDoesNotBlock) {
    TolmHttpWakeSignal wake(0);
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
    // Nothing was signalled and there is no deadline, so the byte already queued in pair[0] has to
    // end the wait. The -1 handle in front must not hide it.
    wake.waitForActivity({-1, pair[0]}, Clock::time_point::max(), &TolmHttpWakeSignal::pollForActivity);
    wake.waitForActivity({}, Clock::now() - std::chrono::seconds(1), &TolmHttpWakeSignal::pollForActivity);
    close(pair[0]);
    close(pair[1]);
}

TEST(WakeSignal, TimeoutOfADeadline) {
    const auto now = Clock::now();
    // Part milliseconds round up: 1200 us becomes 2, and 1 ns becomes 1 rather than 0, which would
    // make the worker spin until the deadline. Passed deadlines give 0. 24000 hours are
    // 86,400,000,000 ms, more than an int holds, so the result is capped at INT_MAX.
    const struct {
        Clock::time_point deadline;
        int expected;
    } cases[] = {
            {now + std::chrono::microseconds(1200), 2},
            {now + std::chrono::milliseconds(1), 1},
            {now + std::chrono::nanoseconds(1), 1},
            {now, 0},
            {now - std::chrono::milliseconds(5), 0},
            {now + std::chrono::hours(24 * 1000), INT_MAX},
            {Clock::time_point::max(), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TolmHttpWakeSignal::timeoutFor(c.deadline, now), c.expected)
                << (c.deadline - now).count() << " ns ahead";
    }
}

// The arguments of one call to the poll function that the test passes in.
struct PollCall {
    int fd;
    std::vector<PollHandle> handles;
    int timeoutMs;
};

// An interrupted wait is repeated with the same sockets and the time that is left. A failed wait
// with sockets is logged and repeated once on the pipe alone; if that fails too, it is logged and
// the wait ends. A failure without sockets is not repeated, as there is nothing to leave out.
TEST(WakeSignal, InterruptedAndFailedWaitsAreRepeatedAsTheyShould) {
    using WaitState = TolmHttpWakeSignal::WaitState;
    const WaitResult interrupted = vel::makeOk(WaitState{true});
    const WaitResult ready = vel::makeOk(WaitState{false});
    const WaitResult broken = vel::makeError(int{EBADF});
    const struct {
        const char* name;
        std::vector<PollHandle> handles;
        std::vector<WaitResult> results;
        size_t failures;
    } cases[] = {
            {"interrupted once", {7}, {interrupted, ready}, 0},
            {"fails with sockets, then the pipe alone succeeds", {7, 8}, {broken, ready}, 1},
            {"fails with sockets, then fails again", {7, 8}, {broken, broken}, 2},
            {"fails without sockets", {}, {broken}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServices services;
        TolmHttpWakeSignal wake(5);
        std::vector<PollCall> calls;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        wake.waitForActivity(c.handles, deadline, [&](int fd, const std::vector<PollHandle>& handles, int timeoutMs) {
            calls.push_back({fd, handles, timeoutMs});
            // Time passes in the wait, so a repeat sees less of it left.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            // Calls beyond the script get a ready result, so a repeat too many ends and shows up
            // in the count below instead of looping.
            return calls.size() <= c.results.size() ? c.results[calls.size() - 1] : ready;
        });
        // Has to stop the test on a mismatch, because the checks below index into calls.
        ASSERT_EQ(calls.size(), c.results.size());
        EXPECT_EQ(calls[0].fd, wake.getReadFd());
        EXPECT_EQ(calls[0].handles, c.handles);
        // About 10000 ms are expected; the margin allows for a slow machine.
        EXPECT_GT(calls[0].timeoutMs, 9000);
        if (calls.size() > 1) {
            if (c.results[0].isOk()) {
                EXPECT_EQ(calls[1].handles, c.handles);
                // The 3 ms sleep must come off the second time-out, for example 10000 and then
                // 9997; one millisecond of slack is allowed.
                EXPECT_LE(calls[1].timeoutMs, calls[0].timeoutMs - 2);
            } else {
                EXPECT_TRUE(calls[1].handles.empty());
                // The repeat is kept to 30 ms although almost 10 s remain, since activity on the
                // sockets left out cannot end it.
                EXPECT_LE(calls[1].timeoutMs, 30);
            }
        }
        // 9 is EBADF, the error of the scripted failure.
        EXPECT_EQ(errorLines(services, "worker[5] Socket readiness wait failed [9]"), c.failures);
    }

    TolmHttpWakeSignal wake(0);
    EXPECT_THROW(wake.waitForActivity({}, Clock::time_point::max(), {}), std::bad_function_call);
}

TEST(WakeSignal, DrainingAfterTheWriteEndClosedIsLogged) {
    IgnoreSigpipe ignore;
    RecordingServices services;
    TolmHttpWakeSignal wake(2);
    wake.drain();
    // An empty pipe that still has a writer is a normal case for drain() and not logged.
    EXPECT_EQ(errorLines(services, "Failed to drain"), 0u);

    // The pipe loses its writer; /dev/null takes the number, so the descriptor still closes once.
    const int writeFd = writeEndOf(wake.getReadFd());
    ASSERT_GE(writeFd, 0);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    // Replaces the pipe's write descriptor in one step. No other copy may be open, or the pipe
    // would keep a writer and merely look empty.
    ASSERT_EQ(dup2(devNull, writeFd), writeFd);
    close(devNull);
    wake.drain();
    // Without a writer, reading the empty pipe returns 0 for end of file instead of failing with
    // EAGAIN.
    EXPECT_EQ(errorLines(services, "worker[2] Failed to drain worker wake pipe [0]"), 1u);
}

TEST(WakeSignal, SignalAfterTheWorkerWentIsSilent) {
    // Without this, writing to a pipe that has no reader would raise SIGPIPE, which ends the
    // process by default.
    IgnoreSigpipe ignore;
    RecordingServices services;
    TolmHttpWakeSignal::SignalFunction signal;
    {
        TolmHttpWakeSignal wake(1);
        // The function is kept beyond the life of wake, so what it writes to must not depend on
        // the object still existing.
        signal = wake.getSignalFunction();
    }
    // The read end is gone: EPIPE, not a signal and not a log line.
    (*signal)();
    EXPECT_EQ(errorLines(services, "Failed to signal"), 0u);
}

}  // namespace
