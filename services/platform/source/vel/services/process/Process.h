#pragma once

// One child program of the services: validated, started held, resumed and terminated. A Process
// is used by one thread at a time.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vel::services::process {

struct LaunchProcessInfo {
    std::string exe;   // a program, or an application bundle (".app", any case)
    std::string args;  // split at every single space, no quoting
    std::string dir;   // checked; a program's working directory (empty: ours), not a bundle's
    std::string env;   // an environment block; the child gets exactly these entries
    bool breakaway = false;
    bool inheritEnv = false;
    bool uac = false;
    void* ut = nullptr;
    int32_t existingPid = 0;
    bool capture = false;
};

std::string toString(const LaunchProcessInfo& info);

class Process {
public:
    enum class State : int32_t { Stopped = 0, Suspended = 1, Running = 2, Error = 3 };
    enum class Error : int32_t {
        None = 0,
        ExecutableInvalid = 1,
        ExecutableNotPresent = 2,
        CommandLineInvalid = 3,
        CommandLineExceedsMaxLength = 4,
        WorkingDirInvalid = 5,
        WorkingDirNotPresent = 6,
        ErrorCreatingProcess = 7,
        ErrorResumingProcess = 8,
        ErrorTerminatingProcess = 9,
        ErrorCanceled = 10,
        ErrorLockingBinary = 11,
        ErrorCheckingSignature = 12,
        ErrorCreatingPipe = 13,
    };

    static constexpr size_t kMaxArgumentsLength = 262144;

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual Error createProcess(const LaunchProcessInfo& info) = 0;
        virtual Error run() = 0;
        virtual Error terminate() = 0;
        virtual int32_t getPid() const = 0;
        virtual intptr_t getNativeHandle() const = 0;
        virtual Error validateProcessInfo(const LaunchProcessInfo& info);
        virtual State getState() const = 0;
    };

    Process();
    ~Process();
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    static Result<Process, Error> createAndRun(const LaunchProcessInfo& info);

    Error createProcess(const LaunchProcessInfo& info);
    Error run();
    Error terminate();
    int32_t getPid() const;
    intptr_t getNativeHandle() const;
    State getState() const;

private:
    std::unique_ptr<Impl> mImpl;
};

const char* toString(Process::State state);
const char* toString(Process::Error error);

}  // namespace vel::services::process
