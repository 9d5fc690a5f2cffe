/*
 * Writes the IPC server's port and process id to a file at start-up, keeps retrying in the
 * background if that fails, and removes the file at the end. The first write runs on the caller's
 * thread; a failure queues a task that works from its own copies of path, content and writer.
 * Owner and task share one stop object, whose mutex is held during each write. Stopping therefore
 * waits for a write in progress and turns away later ones, which is what lets the removal be
 * final.
 */
#include <vel/apps/backgroundService/IpcPortFile.h>

#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/ExpandFormatToStr.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <nlohmann/json.hpp>

#include <utility>

namespace vel::apps {
namespace {

using vel::foundation::file::WriteFileError;

// A round's waits that end early once the flag is set; the sleep of the retry loop itself is
// then zero.
class StoppableWait : public vel::foundation::IRetryStrategy {
public:
    // Keeps a reference to the stop object, which must outlive the strategy; here it is a
    // temporary that lasts for one round.
    StoppableWait(uint8_t maxAttempts, std::chrono::milliseconds wait, const IpcPortFileStop& stop)
        : mInner(maxAttempts, wait), mStop(stop) {}
    // Does the waiting itself, because a plain sleep in the retry loop could not be interrupted.
    // It then hands back a zero wait so that the loop does not sleep a second time.
    vel::foundation::RetryDecision next() override {
        const auto decision = mInner.next();
        if (decision.action == vel::foundation::RetryAction::Stop) return decision;
        if (!mStop.sleepFor(decision.wait)) return {vel::foundation::RetryAction::Stop, {}};
        return {vel::foundation::RetryAction::TryAgain, std::chrono::milliseconds(0)};
    }

private:
    vel::foundation::FixedLengthWait mInner;
    const IpcPortFileStop& mStop;
};

}  // namespace

void IpcPortFileStop::stop() {
    {
        std::lock_guard lock(mMutex);
        mStopped = true;
    }
    // Wakes a task in sleepFor() at once, instead of after up to two seconds in the second round.
    mChanged.notify_all();
}

bool IpcPortFileStop::stopped() const {
    std::lock_guard lock(mMutex);
    return mStopped;
}

// The writer runs with the mutex held, so it must not call back into this object: the mutex is not
// recursive.
std::optional<IpcPortFileWriteResult> IpcPortFileStop::writeUnlessStopped(const IpcPortFileWriter& write,
                                                                          const std::string& path,
                                                                          const std::string& content) const {
    std::lock_guard lock(mMutex);
    if (mStopped) return std::nullopt;
    return write(path, content);
}

bool IpcPortFileStop::sleepFor(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mMutex);
    // The predicate makes wait_for ignore spurious wake-ups and return immediately if the flag was
    // set before the wait began.
    return !mChanged.wait_for(lock, wait, [this] { return mStopped; });
}

std::string ipcPortFileContent(const FixedIpcTarget& target, uint32_t processId) {
    return vel::expandFormatToStr("{}={}\n{}={}\n", kBgsPortKey, formatIpcTargetPort(target), kBgsPidKey, processId);
}

void reportIpcPortFileError(const WriteFileError& error, const std::string& severity) {
    vel::foundation::TelemetryEvent event("erro.bgs.ipcpf");
    event.addParams(
            nlohmann::json{{"type", error.type}, {"ecod", error.errorCode}, {"attr", error.attr}, {"esev", severity}});
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

void handleIpcPortFileRetries(const std::string& path, const std::string& content, const IpcPortFileWriter& write,
                              const IpcPortFileSchedule& schedule, const IpcPortFileStop& stop) {
    IpcPortFileWriteResult last = vel::makeError(WriteFileError{});
    bool halted = false;
    // Returns true when halted as well, only to make the retry loop end; halted tells that case
    // from a successful write.
    const std::function<bool()> attempt = [&] {
        auto result = stop.writeUnlessStopped(write, path, content);
        if (!result) {
            halted = true;
            return true;
        }
        last = std::move(*result);
        return last.isOk();
    };

    const struct {
        uint8_t writes;
        std::chrono::milliseconds wait;
        const char* success;
    } rounds[] = {
            {5, schedule.firstRoundWait, "Successfully wrote IPC port file on first round of retries"},
            {30, schedule.secondRoundWait, "Successfully wrote IPC port file on second round of retries"},
    };
    for (const auto& round : rounds) {
        const bool ok = vel::foundation::tryUntilOk(attempt, {}, StoppableWait(round.writes, round.wait, stop));
        // Both tests are needed: halted is set when a write was refused, while a stop during a
        // wait ends the round without another attempt.
        if (halted || stop.stopped()) return;
        if (ok) {
            VEL_LOG(INFO, "{}", round.success);
            return;
        }
    }
    // With the two rounds this makes at most 5 + 30 + 1 = 36 writes, after the one in publish().
    if (attempt()) {
        if (!halted) VEL_LOG(INFO, "Successfully wrote IPC port file on last attempt");
        return;
    }
    // The attempt just failed, so last holds that write's error and reading it unchecked is valid.
    const WriteFileError& error = last.peekErrorUnchecked();
    VEL_LOG(ERROR,
            "Failed to write IPC port file too many times, giving up. Path[{}], error type[{}], error code[{}], error "
            "attributes[{}]",
            path, error.type, error.errorCode, error.attr);
    reportIpcPortFileError(error, "fatal");
}

IpcPortFile::IpcPortFile() : IpcPortFile({}, writeIpcPortFile, {}, {}) {}

IpcPortFile::IpcPortFile(std::string path, IpcPortFileWriter write, IpcPortFileSchedule schedule,
                         vel::foundation::WorkQueueHandle retryQueue)
    : mPath(std::move(path)),
      mWrite(std::move(write)),
      mSchedule(schedule),
      mRetryQueue(retryQueue),
      mStop(std::make_shared<IpcPortFileStop>()) {}

// A task still waiting wakes and ends; the file stays for remove() to take.
IpcPortFile::~IpcPortFile() { mStop->stop(); }

// After remove() the stop flag stays set, so a later publish() writes nothing and returns without
// a log line.
void IpcPortFile::publish(const FixedIpcTarget& target) const {
    std::string content =
            ipcPortFileContent(target, static_cast<uint32_t>(vel::foundation::process::getCurrentProcessId()));
    const std::string path = mPath.empty() ? bgsPortFilePath() : mPath;
    auto written = mStop->writeUnlessStopped(mWrite, path, content);
    if (!written || written->isOk()) return;
    const WriteFileError& error = written->peekErrorUnchecked();
    VEL_LOG(WARN,
            "Failed to write IPC port, retrying... path[{}], error type[{}], error code[{}], error attributes[{}]",
            path, error.type, error.errorCode, error.attr);
    reportIpcPortFileError(error, "warning");
    const auto queue = mRetryQueue.isValid() ? mRetryQueue : vel::foundation::getGlobalIoQueue();
    // The task captures copies and a share of the stop object, never this, so it may outlive the
    // IpcPortFile. Its path is the one computed above, the same for each retry.
    queue.push(vel::foundation::WrappedTask<void()>(
            [path, content = std::move(content), write = mWrite, schedule = mSchedule, stop = mStop] {
                handleIpcPortFileRetries(path, content, write, schedule, *stop);
            },
            vel::foundation::SourceLocation{"", "passIpcPortInfo", __LINE__}));
}

void IpcPortFile::remove() const {
    // Must come before the removal: in the other order a retry could write the file again after it
    // was deleted.
    mStop->stop();
    (void)vel::foundation::file::removeFile(mPath.empty() ? bgsPortFilePath() : mPath);
}

}  // namespace vel::apps
