#pragma once

// "backgroundservice.ini": where the service's IPC server listens and which process serves it.
// Written once at start-up; a failed write is retried on "global-io" in three rounds, and the
// file goes at the end. The end also stops the retries, so no file outlives the service.

#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/result/Result.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vel::apps {

using IpcPortFileWriteResult = vel::Result<void, vel::foundation::file::WriteFileError>;
using IpcPortFileWriter = std::function<IpcPortFileWriteResult(const std::string& path, const std::string& content)>;

// Shared by the file's owner and its retry task. Every write happens under the flag's lock, so
// once stop() has returned no write of the task can land.
class IpcPortFileStop {
public:
    void stop();
    bool stopped() const;
    // None once stopped; else what the writer gave.
    std::optional<IpcPortFileWriteResult> writeUnlessStopped(const IpcPortFileWriter& write, const std::string& path,
                                                             const std::string& content) const;
    // True after the whole wait; false as soon as the flag is set.
    bool sleepFor(std::chrono::milliseconds wait) const;

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    bool mStopped = false;  // guarded by mMutex
};

// The waits between the writes of the first two rounds.
struct IpcPortFileSchedule {
    std::chrono::milliseconds firstRoundWait{100};
    std::chrono::milliseconds secondRoundWait{2000};
};

// "BackgroundServicePort=<port>\nBackgroundServicePid=<pid>\n"; the pipe's port is 2147483648.
std::string ipcPortFileContent(const FixedIpcTarget& target, uint32_t processId);

// "erro.bgs.ipcpf" with the error's three numbers and the severity ("warning" or "fatal"); dropped
// while no telemetry is installed.
void reportIpcPortFileError(const vel::foundation::file::WriteFileError& error, const std::string& severity);

// Up to 5 writes 100 ms apart, then up to 30 writes 2 s apart, then one last write; blocks the
// calling thread. Ends silently once stop is set.
void handleIpcPortFileRetries(const std::string& path, const std::string& content, const IpcPortFileWriter& write,
                              const IpcPortFileSchedule& schedule, const IpcPortFileStop& stop);

class IpcPortFile {
public:
    // The file in the machine-wide application folder (its path computed at each use), written
    // with writeIpcPortFile, retried on "global-io".
    IpcPortFile();
    // An empty path means the machine-wide one; an invalid retry queue "global-io".
    IpcPortFile(std::string path, IpcPortFileWriter write, IpcPortFileSchedule schedule,
                vel::foundation::WorkQueueHandle retryQueue);
    ~IpcPortFile();
    IpcPortFile(const IpcPortFile&) = delete;
    IpcPortFile& operator=(const IpcPortFile&) = delete;

    // The first write, on the calling thread; on failure one WARN line, one "warning" event and
    // the retry task, and back at once.
    void publish(const FixedIpcTarget& target) const;
    // Ends the retries (a waiting task wakes and gives up), then removes the file; the removal's
    // outcome is only logged by the file layer.
    void remove() const;

private:
    std::string mPath;
    IpcPortFileWriter mWrite;
    IpcPortFileSchedule mSchedule;
    vel::foundation::WorkQueueHandle mRetryQueue;
    std::shared_ptr<IpcPortFileStop> mStop;
};

}  // namespace vel::apps
