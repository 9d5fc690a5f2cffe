#pragma once

// Bringing the machine into the repair state: every other process of the suite stopped before it
// is repaired, updated or restarted. Beside it the suite's small utilities: the third-party
// availability switch and the desktop client as the handler of the suite's URL schemes.

#include <vel/foundation/concurrency/WrappedTask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

namespace vel::apps::suite {

// The process that asks.
enum class RepairStateApp : int32_t {
    BackgroundService = 0,  // stops the destager, not the service (itself)
    Updater = 1,            // stops the service and the destager
    Destager = 2,           // stops the service, not the destager (itself)
};

// The field names are the telemetry keys (with "err.") of a failed repair state.
struct RepairStateStatus {
    bool thirdParty = true;
    bool fullStop = true;
    bool knownStop = true;  // every known executable stopped, and the service for other callers
    bool bgsStopFailed = false;
    std::unordered_set<std::string> exes;  // known executables still running
};

inline constexpr std::chrono::milliseconds kBackgroundServiceStopLimit{15000};
inline constexpr std::chrono::milliseconds kStopAttemptPause{1000};
inline constexpr uint32_t kStopAttempts = 5;

// The desktop entry of the client (its bundle identifier with the entry suffix), which
// xdg-mime makes the default handler of the schemes.
inline constexpr const char kClientDesktopEntryId[] = "com.quarn.mac.quarnapp.desktop";

// How long one xdg-mime run may take; past it the run's process group is killed.
inline constexpr std::chrono::milliseconds kXdgMimeLimit{5000};

// "QuarnDesktop", "ErrorReporter", "QuarnLaunchHelper", "QuarnCefSubProcess" and, unless the
// destager asks, "QuarnDestager".
std::unordered_set<std::string> knownExecutables(RepairStateApp app);

// True only when every known executable and (for callers other than the service) the service
// stopped; status says what did not.
bool stopSuiteProcesses(RepairStateApp app, std::chrono::milliseconds wait, RepairStateStatus& status);
bool stopSuiteProcesses(RepairStateApp app, std::chrono::milliseconds wait);
// The known executables' part of stopSuiteProcesses; answers status.knownStop.
bool stopKnownExecutables(RepairStateApp app, std::chrono::milliseconds wait, RepairStateStatus& status);

// Nothing to switch on this platform: logs and answers true.
bool setThirdPartyAvailability(bool available);

// The client's desktop entry as the default handler of "ambrel2", "ambrel" and "quarndm"
// (xdg-mime, found on PATH); false, with an ERROR line per scheme, when any registration fails.
// After the runs "xdg-mime query default" reads each handler back the same way: a scheme the
// client is not the handler of fails the registration, with one WARN line naming them all.
// From root xdg-mime runs as the console user, in that user's environment (loweredEnvironment);
// with no console user (or root at the console) none is registered: one INFO line, true.
// Each run is waited for within kXdgMimeLimit, in a process group of its own that goes with it
// (a WARN line when it was killed, and the schemes after it are left); a run still going as the
// process stops its work queues is killed then. Registrations run one at a time in the process: a
// call while another runs waits for it first. Blocks for as long: never call it on a queue that
// answers clients.
bool registerUrlSchemeHandlers();

// Asks for a registration and returns at once. post is handed, at most once until that task ends,
// a task that runs registerUrlSchemeHandlers and logs each result at INFO ("URL scheme handler
// registration ended, succeeded[...]"). An ask made before its run starts is covered by it; asks
// made while it runs are merged into one run that the same task makes after it. So any number of
// asks hold one worker at most. A task dropped unrun (its queue stopped) lets the next ask post
// again; one that finds the process stopping ends without running.
void requestUrlSchemeRegistration(const std::function<void(vel::foundation::WrappedTask<void()>&&)>& post);

}  // namespace vel::apps::suite

namespace vel::apps {

// Records the bundle folder with its identifier in the bundle registry; true when it was.
bool registerBundleWithLaunchServices(const std::string& path);

}  // namespace vel::apps
