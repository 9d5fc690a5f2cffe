#pragma once

// The launcher error codes' texts and telemetry, and the one routine that starts (or finds) the
// background service and connects a launcher to it. No state of their own; all block the caller.

#include <vel/apps/launchHelper/IpcClientLauncher.h>
#include <vel/apps/launchHelper/LauncherErrorCode.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <chrono>
#include <string>

namespace vel::utils {

inline constexpr std::chrono::milliseconds kServiceStartWait{15000};
inline constexpr std::chrono::milliseconds kServiceConnectWait{30000};

// "Unknown error" for a value outside the table.
std::string toString(LauncherErrorCode code);
LauncherErrorCode toLauncherErrorCode(const services::ipc::ConnectError& error);
LauncherErrorCode toLauncherErrorCode(apps::ServiceStartStatus status);

// Empty when both executables carry one version; else what differs, or why it cannot tell.
std::string getVersionMismatchInfo();

// "lnch.sess.erro" with "ecod" "LNEC-<code>" and "emsg"; nothing without a telemetry service.
// "emsg" is the code's text, then the cause when one is given (its caller has logged it), else the
// version mismatch between helper and service (logged at ERROR).
void sendErrorTelemetry(LauncherErrorCode code, const std::string& cause = {});

// Starts the service unless it runs and connects the launcher within 30 s: 0, or the failure,
// then logged and reported.
LauncherErrorCode startBackgroundService(apps::IpcClientLauncher& launcher);

}  // namespace vel::utils
