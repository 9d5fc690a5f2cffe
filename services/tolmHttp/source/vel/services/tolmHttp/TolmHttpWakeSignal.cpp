#include <vel/services/logging/Log.h>
#include <vel/services/tolmHttp/TolmHttpWakeSignal.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vel::services::tolmHttp {

namespace {

constexpr size_t kDrainChunk = 128;
constexpr auto kRetryWait = std::chrono::milliseconds(30);

}  // namespace

struct TolmHttpWakeSignal::Shared {
    int writeFd = -1;
    std::atomic<bool> pending{false};

    ~Shared() {
        if (writeFd != -1) ::close(writeFd);
    }
};

TolmHttpWakeSignal::TolmHttpWakeSignal(size_t workerIndex)
    : mWorkerIndex(workerIndex), mShared(std::make_shared<Shared>()) {
    int fds[2] = {-1, -1};
    // Both ends non-blocking and close-on-exec from the start. Linux has no per-descriptor
    // SIGPIPE switch: SIGPIPE is ignored at start-up, so a write without a reader gives EPIPE.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        VEL_LOG(ERROR, "worker[{}] Failed to create worker wake pipe [{}]", workerIndex, errno);
        return;
    }
    mShared->writeFd = fds[1];
    mSignal = std::make_shared<const std::function<void()>>([shared = mShared, workerIndex] {
        // Concurrent signals collapse into one byte until the worker resets the flag.
        if (shared->pending.exchange(true)) return;
        const uint8_t one = 1;
        for (;;) {
            const ssize_t written = ::write(shared->writeFd, &one, 1);
            if (written == 1) return;
            const int error = written < 0 ? errno : 0;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EPIPE) return;
            VEL_LOG(ERROR, "worker[{}] Failed to signal worker wake pipe [{}]", workerIndex, error);
            return;
        }
    });
    mReadFd = fds[0];
}

TolmHttpWakeSignal::~TolmHttpWakeSignal() {
    if (mReadFd != -1) ::close(mReadFd);
}

void TolmHttpWakeSignal::drain() {
    if (mReadFd == -1) return;
    uint8_t chunk[kDrainChunk];
    for (;;) {
        const ssize_t got = ::read(mReadFd, chunk, sizeof chunk);
        if (got > 0) continue;
        const int error = got < 0 ? errno : 0;
        if (error == EINTR) continue;
        if (error == EAGAIN) return;
        // 0: every write end is gone.
        VEL_LOG(ERROR, "worker[{}] Failed to drain worker wake pipe [{}]", mWorkerIndex, error);
        return;
    }
}

bool TolmHttpWakeSignal::resetPending() { return mShared->pending.exchange(false); }

int TolmHttpWakeSignal::timeoutFor(Clock::time_point deadline, Clock::time_point now) {
    if (deadline == Clock::time_point::max()) return -1;
    if (deadline <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void TolmHttpWakeSignal::waitForActivity(const std::vector<PollHandle>& handles, Clock::time_point deadline,
                                         const PollOperation& poll) {
    static const std::vector<PollHandle> kWakeOnly;
    const std::vector<PollHandle>* current = &handles;
    for (;;) {
        auto waited = poll(mReadFd, *current, timeoutFor(deadline, Clock::now()));
        if (waited.isOk()) {
            if (waited.peekUnchecked().interrupted) continue;
            return;
        }
        VEL_LOG(ERROR, "worker[{}] Socket readiness wait failed [{}]", mWorkerIndex, waited.peekErrorUnchecked());
        if (current->empty()) return;
        // A broken socket costs one short wait on the pipe alone; the next turn finds it.
        deadline = std::min(deadline, Clock::now() + kRetryWait);
        current = &kWakeOnly;
    }
}

vel::Result<TolmHttpWakeSignal::WaitState, int> TolmHttpWakeSignal::pollForActivity(
        int wakeFd, const std::vector<PollHandle>& handles, int timeoutMs) {
    std::vector<pollfd> fds;
    fds.reserve(handles.size() + 1);
    fds.push_back({wakeFd, POLLIN, 0});
    for (const PollHandle handle : handles) fds.push_back({handle, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
        if (errno == EINTR) return makeOk(WaitState{true});
        return makeError(int{errno});
    }
    return makeOk(WaitState{false});
}

}  // namespace vel::services::tolmHttp
