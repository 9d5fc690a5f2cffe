#pragma once

#include <cstdint>

namespace vel {

// The launch helper's one number for a failure to bring up the service, its window or another
// program: 1000s for the IPC connection, 3000s for starting things.
enum class LauncherErrorCode : int32_t {
    Success = 0,
    UnknownConnectError = 1000,
    ClientShuttingDown = 1001,
    EmptyHostname = 1002,
    InvalidPort = 1003,
    FailedToCreateChannel = 1004,
    FailedToCreateStub = 1005,
    FailedToConnectToTarget = 1006,
    UnknownStartupFailure = 3000,
    FailedToStartClient = 3001,
    FailedToStartServiceExecutable = 3002,
    ServiceNotInstalled = 3003,
    ServiceFailedToStart = 3004,
    ServiceStateTransitionIncomplete = 3005,
    WindowCreationFailed = 3006,
    ServiceDisabled = 3007,
    FailedToStartUpdater = 3008,
};

}  // namespace vel
