#pragma once

// Stopping the background service and the suite's executables by name. A process is matched by
// the file name of its executable (/proc/<pid>/exe), never by its command name, which the kernel
// cuts at 15 bytes. As root only processes whose executable lies in the suite's install folder
// count: a bare name would otherwise reach any user's program. Every call blocks the
// calling thread for its waits.

#include <vel/services/platform/ServiceControlManager.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vel::apps {

using ExecutableNames = std::unordered_set<std::string>;

inline constexpr const char kBackgroundServiceLabel[] = "com.quarn.app.backgroundservice";
inline constexpr const char kBackgroundServiceExecutable[] = "QuarnBackgroundService";

// The folder whose programs a root process may stop: the install folder, resolved; "" when it
// cannot be told.
std::string stoppableProgramsFolder();

// Stops the background service within the limit: under "app.runBgsAsExe" its processes by name
// (true at once under "app.multipleInstances"), else the service manager's job. True when it is
// stopped.
bool stopBgService(std::chrono::milliseconds limit);

// Waits up to the limit until no process of the names runs; false (after a DEBUG line naming
// those left) when some still do.
bool waitForProcessesToExit(const ExecutableNames& names, std::chrono::milliseconds limit);

// Up to attempts rounds of SIGTERM to every process of the names, each followed by a wait of up
// to pause for them to go; names that no longer run leave the set. Rounds are pause apart. True
// once the set is empty (also when it starts so).
bool tryStopExecutables(ExecutableNames& names, std::chrono::milliseconds pause, uint32_t attempts);

// Stops the service manager's job of the label when it runs, within the limit, which also bounds
// the wait for a job between states. True when the job is stopped or already was; false when it
// is paused, never settles, is not installed or would not stop.
bool stopService(const std::string& label, std::chrono::milliseconds limit);

// SIGTERM to every process (pid above 1) of the executable file name, then a bounded wait for
// them to go. True when every signal could be sent, whether or not they went.
bool terminateExecutable(const std::string& name);

// Starting a helper of the suite with raised rights has no form here: nothing starts, false.
bool startExecutableElevated(const std::string& name, const std::vector<std::string>& arguments);
bool startSteamLauncherElevated(const std::string& commandLine);
bool startEgsLauncherElevated(const std::string& commandLine);

inline constexpr const char kSteamLauncherExecutable[] = "QuarnSteamLauncher";
inline constexpr const char kEgsLauncherExecutable[] = "QuarnEgsLauncher";

namespace detail {

// stopService over a given status query, which the service manager's can only answer with
// not installed, stopped or running.
using ServiceStatusQuery = std::function<bool(services::platform::ServiceStatus&)>;
bool stopServiceWith(const std::string& label, std::chrono::milliseconds limit, const ServiceStatusQuery& query);

}  // namespace detail

}  // namespace vel::apps
