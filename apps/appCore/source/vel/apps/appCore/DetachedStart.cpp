/*
 * Carries the outcome of a detached start over a pipe: the starting side writes small records, and
 * the caller polls and reads until an errno, the end of the pipe or the deadline settles the
 * answer. A pid record doesn't settle it; it is kept so that a timeout knows which process to
 * kill.
 */
#include <vel/apps/appCore/DetachedStart.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace vel::apps {

namespace {

struct StartRecord {
    int32_t kind;
    int32_t value;
};
static_assert(sizeof(StartRecord) == 8);

// A zero-timeout poll returns 0 only when there is neither data nor a hang-up. A waiting errno
// record, the end of the pipe or a failed poll all count as not open, so no kill follows.
bool pipeStillOpen(int readEnd) {
    pollfd probe{readEnd, POLLIN, 0};
    return ::poll(&probe, 1, 0) == 0;
}

// Kills the process that has not reached its exec. The pidfd is taken first: with the pipe still
// open after that, it names that process and no later one of the same id.
void killUnstarted(int readEnd, pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Only a kernel without pidfd_open falls back to the plain pid; after other errors nothing
        // is signalled.
        if (errno == ENOSYS && pipeStillOpen(readEnd)) ::kill(pid, SIGKILL);
        return;
    }
    if (pipeStillOpen(readEnd)) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
}

}  // namespace

void sendStartRecord(int writeEnd, StartRecordKind kind, int32_t value) {
    const StartRecord record{static_cast<int32_t>(kind), value};
    (void)!::write(writeEnd, &record, sizeof record);
}

StartAnswer awaitDetachedStart(int readEnd, std::optional<std::chrono::milliseconds> bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound.value_or(std::chrono::milliseconds(0));
    StartAnswer answer;
    for (;;) {
        int timeout = -1;
        if (bound) {
            // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A negative timeout would make poll wait without end, hence the floor of 0.
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd ready{readEnd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, timeout);
        if (polled < 0) {
            if (errno == EINTR) continue;
            answer.outcome = StartAnswer::Outcome::NoAnswer;
            return answer;
        }
        if (polled == 0) {
            // Without a pid record pid is still 0, which kill would take as the caller's own
            // process group.
            if (answer.pid > 0) killUnstarted(readEnd, answer.pid);
            answer.outcome = StartAnswer::Outcome::TimedOut;
            return answer;
        }
        StartRecord record{};
        ssize_t got = 0;
        do {
            got = ::read(readEnd, &record, sizeof record);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            answer.outcome = StartAnswer::Outcome::Started;
            return answer;
        }
        // Covers a failed read (-1) as well as a partial record.
        if (got != static_cast<ssize_t>(sizeof record)) {
            answer.outcome = StartAnswer::Outcome::NoAnswer;
            return answer;
        }
        if (record.kind == static_cast<int32_t>(StartRecordKind::Pid) && record.value > 0) {
            answer.pid = record.value;
        } else if (record.kind == static_cast<int32_t>(StartRecordKind::Error)) {
            // The failed process ends by itself; nothing of it is waited for.
            answer.outcome = StartAnswer::Outcome::Failed;
            answer.error = record.value;
            return answer;
        } else {
            answer.outcome = StartAnswer::Outcome::NoAnswer;
            return answer;
        }
    }
}

}  // namespace vel::apps
