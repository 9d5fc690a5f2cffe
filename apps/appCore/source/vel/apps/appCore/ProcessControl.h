#pragma once

// Stopping the background service and the suite's executables by name. A process is matched by
// the file name of its executable (/proc/<pid>/exe), never by its command name, which the kernel
// cuts at 15 bytes. As root only processes whose executable lies in the suite's install folder
// count: a bare name would otherwise reach any user's program. Every call blocks the
// calling thread for its waits.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>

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

}  // namespace vel::apps
