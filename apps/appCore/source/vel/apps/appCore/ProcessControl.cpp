/*
 * Finds running programs by executable file name, asks them to end with SIGTERM and polls the
 * process table until they are gone or a limit passes. The background service is stopped either
 * this way or through the service manager, depending on configuration. Each look takes a fresh
 * process listing, and an unreadable listing is kept apart from an empty result, so that "unknown"
 * is never reported as "gone".
 */
#include <vel/apps/appCore/ProcessControl.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Folders.h>
#include <vel/platform/Proc.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vel::apps {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollInterval{50};
// How long a terminated helper may take to go: the caller's queue waits for it.
constexpr milliseconds kTerminateWait{3000};

struct Running {
    int32_t pid = 0;
    std::string name;
};

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The separator check keeps sibling folders out: for "/opt/app", "/opt/app/bin/x" matches but
// "/opt/application/x" and "/opt/app" itself don't. An empty folder matches nothing.
bool liesUnder(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// The processes of the names, or nullopt when the table could not be read (one without this
// very process was not read whole, and would make every program look gone).
std::optional<std::vector<Running>> findRunning(const ExecutableNames& names) {
    const std::vector<foundation::process::ProcessRecord> table = foundation::process::getProcessList();
    const int32_t self = ::getpid();
    if (std::none_of(table.begin(), table.end(), [&](const auto& record) { return record.pid == self; }))
        return std::nullopt;
    std::vector<Running> found;
    if (names.empty()) return found;
    // As root, a matching name is not enough: the executable must also lie under the install
    // folder, so a program of the same name elsewhere is left alone. For other users the name
    // alone decides here.
    const bool root = ::geteuid() == 0;
    const std::string scope = root ? stoppableProgramsFolder() : std::string();
    for (const auto& record : table) {
        // Pids of 1 and below must never reach kill, where 0 and negative values address whole
        // groups. A zombie has already ended, and counting it would keep the waits going until its
        // parent reaps it.
        if (record.pid <= 1 || record.state == 'Z') continue;
        const std::string path = platform::procExecutablePath(record);
        if (path.empty()) continue;
        std::string name = fileNameOf(path);
        if (names.count(name) == 0) continue;
        if (root && !liesUnder(path, scope)) continue;
        found.push_back({record.pid, std::move(name)});
    }
    return found;
}

// Polls until none of the names runs or the limit passes; what still runs (nullopt: unknown).
std::optional<std::vector<Running>> waitUntilGone(const ExecutableNames& names, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The look comes before the deadline check, so even a limit of 0 gives one real answer. An
        // unreadable table doesn't end the wait; it is tried again until the deadline.
        auto running = findRunning(names);
        if (running && running->empty()) return running;
        const auto now = Clock::now();
        if (now >= deadline) return running;
        // The last sleep is cut to the time left: with 20 ms to go it sleeps 20, not 50.
        std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
    }
}

std::string joinedNames(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// How many processes took the signal.
size_t signalAll(const std::vector<Running>& processes) {
    size_t signalled = 0;
    for (const Running& process : processes) {
        // A process that ended after the listing fails here and is not counted.
        if (::kill(process.pid, SIGTERM) == 0) {
            ++signalled;
        } else {
            VEL_LOG(DEBUG, "SIGTERM to {} ({}) failed, errno[{}]", process.pid, process.name, errno);
        }
    }
    return signalled;
}

// A missing configuration or key reads as false.
bool configFlag(const config::ConfigSystem* config, const char* key) {
    return config != nullptr && config->get<bool>(key, false);
}

}  // namespace

// When the path can't be resolved, it is used as installed. The result has no trailing slash,
// which liesUnder relies on when it looks for the separator right after the folder.
std::string stoppableProgramsFolder() {
    std::string path = platform::installFolder();
    // /proc names the executable by its resolved path.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        path = resolved;
        std::free(resolved);
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // An install folder of "/" would put every program in scope; the empty string makes liesUnder
    // reject them all instead.
    return path == "/" ? std::string() : path;
}

// True means the service is stopped, except with multiple instances allowed, where the executable
// is left running and true is returned without a look.
bool stopBgService(milliseconds limit) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    if (!configFlag(config, "app.runBgsAsExe")) return stopService(kBackgroundServiceLabel, limit);
    if (configFlag(config, "app.multipleInstances")) return true;
    VEL_LOG(DEBUG, "ProcessLauncher: stopping background service as executable");
    const ExecutableNames names{kBackgroundServiceExecutable};
    // If the table can't be read, no signal goes out, but the wait below still checks whether the
    // process is gone.
    if (auto running = findRunning(names)) signalAll(*running);
    return waitForProcessesToExit(names, limit);
}

bool waitForProcessesToExit(const ExecutableNames& names, milliseconds limit) {
    const auto running = waitUntilGone(names, limit);
    if (running && running->empty()) return true;
    std::set<std::string> left;
    if (running) {
        for (const Running& process : *running) left.insert(process.name);
    } else {
        // With the table unreadable, every requested name is reported as possibly still running.
        left.insert(names.begin(), names.end());
    }
    VEL_LOG(DEBUG, "{} executables failed to exit: {}", left.size(), joinedNames(left));
    return false;
}

// Narrows names in place to what still runs, so on failure the caller finds the remaining programs
// there, and a name once gone is not looked for in later attempts. With 3 attempts and a pause of
// 1 s, the worst case is about 5 s: three waits and two sleeps between them. Zero attempts signal
// nothing and return false unless names is empty.
bool tryStopExecutables(ExecutableNames& names, milliseconds pause, uint32_t attempts) {
    if (names.empty()) return true;
    for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        if (auto running = findRunning(names)) signalAll(*running);
        // An unknown result leaves names as they were, so the next attempt covers them all again.
        if (const auto left = waitUntilGone(names, pause)) {
            ExecutableNames stillRunning;
            for (const Running& process : *left) stillRunning.insert(process.name);
            names = std::move(stillRunning);
        }
        if (names.empty()) return true;
        if (attempt < attempts) {
            VEL_LOG(WARN, "Attempt #{} didn't successfully shut down all exes", attempt);
            std::this_thread::sleep_for(pause);
        }
    }
    VEL_LOG(WARN, "Failed to successfully shut down all exes");
    return false;
}

bool stopService(const std::string& label, milliseconds limit) {
    return detail::stopServiceWith(label, limit, [&](services::platform::ServiceStatus& status) {
        return services::platform::ServiceControlManager::getServiceStatus(label, status);
    });
}

// The query is passed in, so this logic doesn't depend on where the status comes from. It waits
// out a transition first and then acts on the settled state; only Stopped, or Running followed by
// a successful stop, gives true.
bool detail::stopServiceWith(const std::string& label, milliseconds limit, const ServiceStatusQuery& query) {
    using services::platform::ServiceStatus;
    const auto deadline = Clock::now() + limit;
    ServiceStatus status = ServiceStatus::Undefined;
    for (;;) {
        if (!query(status)) return false;
        if (status != ServiceStatus::InBetweenStates) break;
        const auto now = Clock::now();
        // Leaves the loop with InBetweenStates still set, which the switch below reports as a
        // failure.
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
    }
    switch (status) {
    case ServiceStatus::Stopped: VEL_LOG(INFO, "ProcessLauncher: [{}] was already stopped", label); return true;
    case ServiceStatus::Running:
        VEL_LOG(INFO, "ProcessLauncher: [{}] is running, trying to stop it", label);
        // The stop gets the full limit, not what the wait left over: with a limit of 5 s and 2 s
        // spent in transition, the call may take about 7 s.
        return services::platform::ServiceControlManager::stopService(label, limit);
    case ServiceStatus::Paused: VEL_LOG(WARN, "ProcessLauncher: [{}] is paused", label); return false;
    case ServiceStatus::InBetweenStates:
        VEL_LOG(WARN, "ProcessLauncher: [{}] never completed state transition", label);
        return false;
    default: return false;
    }
}

// Blocks for up to kTerminateWait once a signal was delivered.
bool terminateExecutable(const std::string& name) {
    const ExecutableNames names{name};
    const auto running = findRunning(names);
    if (!running) {
        VEL_LOG(DEBUG, "Cannot list the processes to terminate {}", name);
        return false;
    }
    const size_t signalled = signalAll(*running);
    // Waiting is worth it only for a process that took the signal.
    if (signalled > 0) waitForProcessesToExit(names, kTerminateWait);
    // Tells whether every process found took the signal, not whether it has ended: 2 of 3 gives
    // false, and none found gives true (0 == 0).
    return signalled == running->size();
}

bool startExecutableElevated(const std::string&, const std::vector<std::string>&) { return false; }

bool startSteamLauncherElevated(const std::string& commandLine) {
    // The whole command line travels as a single argument and is not split at spaces.
    return startExecutableElevated(kSteamLauncherExecutable, {commandLine});
}

bool startEgsLauncherElevated(const std::string& commandLine) {
    return startExecutableElevated(kEgsLauncherExecutable, {commandLine});
}

}  // namespace vel::apps
