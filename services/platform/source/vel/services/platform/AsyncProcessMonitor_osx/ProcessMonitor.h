#pragma once

// Watching a process started through Process: ProcessMonitor answers on request; an
// AsyncProcessMonitor reports Started, Exited and Finished through an executor from a listener
// thread of its own.

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/process/Process.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace vel::services::process {

struct ProcessMonitorError {
    std::string message;
    int32_t errorCode = 0;  // an errno value or 0
};

// "message=[{}] errorCode=[{}]"
std::string toString(const ProcessMonitorError& error);
std::ostream& operator<<(std::ostream& out, const ProcessMonitorError& error);

struct ProcessMonitorEvent {
    enum class Type : int32_t { Started = 0, Exited = 1, Finished = 2 };
    Type type = Type::Started;
    int32_t pid = 0;
};

const char* toString(ProcessMonitorEvent::Type type);

// Queries the system on every call; keeps no thread and takes no lock.
class ProcessMonitor {
public:
    enum class Status : int32_t { Running = 0, NotFound = 1, Zombie = 2 };

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual Result<Status, ProcessMonitorError> getStatus() const = 0;
        // A zombie child is reaped by it.
        virtual Result<int32_t, ProcessMonitorError> getExitCode() = 0;
        virtual bool isValid() const = 0;
    };

    // Not initialised: every query fails.
    ProcessMonitor();
    explicit ProcessMonitor(const Process& process);
    ~ProcessMonitor();
    ProcessMonitor(ProcessMonitor&&) noexcept;
    ProcessMonitor& operator=(ProcessMonitor&&) noexcept;
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    Result<Status, ProcessMonitorError> getStatus() const;
    Result<int32_t, ProcessMonitorError> getExitCode();
    bool isValid() const;
    bool isRunning() const;

private:
    std::unique_ptr<Impl> mImpl;
};

// Exit codes: the exit status, or 128 plus the signal that ended the process.
class AsyncProcessMonitor {
public:
    using EventResult = Result<ProcessMonitorEvent, ProcessMonitorError>;
    // Called once per event, never two at a time, and never after the monitor is destroyed; the
    // executor decides the thread. An exception it throws is reported, not passed on.
    using Callback = foundation::WrappedTask<void(EventResult&&)>;
    using Executor = foundation::concurrency::Executor;

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual Result<bool, ProcessMonitorError> isTerminated() const = 0;
        virtual Result<int32_t, ProcessMonitorError> getExitCode() const = 0;
    };

    // Attach before the process runs (create it held) so that no exit goes unseen. Nothing is
    // started when it fails.
    static Result<std::unique_ptr<AsyncProcessMonitor>, ProcessMonitorError> create(const Process& process,
                                                                                    Callback&& callback,
                                                                                    Executor&& executor);

    explicit AsyncProcessMonitor(std::unique_ptr<Impl> impl);
    // Stops the listener: no callback runs once this returns (unless it runs this very
    // destructor, on the listener thread, which then finishes on its own).
    ~AsyncProcessMonitor();
    AsyncProcessMonitor(const AsyncProcessMonitor&) = delete;
    AsyncProcessMonitor& operator=(const AsyncProcessMonitor&) = delete;

    Result<bool, ProcessMonitorError> isTerminated() const;
    Result<int32_t, ProcessMonitorError> getExitCode() const;
    bool isRunning() const;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::services::process
