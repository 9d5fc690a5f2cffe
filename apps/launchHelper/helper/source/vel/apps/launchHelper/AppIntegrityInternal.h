#pragma once

// The steps of the installation check that tests drive one by one, and the outside calls they
// replace. Not for other callers.

#include <vel/apps/launchHelper/AppIntegrity.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vel::apps::AppIntegrity::detail {

using TextResult = vel::Result<void, std::string>;

// The service manager, the held authorization and the URL-scheme registration.
struct Seams {
    std::function<TextResult(const std::string& label, const std::string& program, const std::string& version,
                             const std::vector<std::string>& machServices)>
            validateAgentInstalled;
    std::function<TextResult(const std::string& label, const std::string& program, const std::string& version)>
            validateDaemonInstalled;
    std::function<bool(const std::string& label, vel::services::platform::ServiceStatus& status)> getServiceStatus;
    std::function<TextResult(const std::string& label, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds timeout)>
            startService;
    std::function<TextResult(const std::string& label)> startServiceAsExe;
    std::function<void()> freeAuthorization;
    std::function<bool()> registerUrlSchemeHandlers;
};
Seams defaultSeams();
// Tests only, before the check runs; members left empty keep their defaults.
void setSeams(Seams seams);
void resetSeams();

// The exclusions of the shared tree: ".temp" while the staging folder is restricted, and the two
// port files, whose readers refuse a file others may write.
std::vector<std::string> sharedExclusions();
std::string getSharedRoot();
std::string getUserRoot();

std::optional<PathInfo> checkPermissions(const std::string& path, const std::vector<std::string>& exclusions);
// The finding's log line and telemetry, then the repair of the whole tree.
void checkAllUsersPermissions(const std::string& path, const std::vector<std::string>& exclusions, bool elevated);
// One run of the repair over the tree: elevated through the permission tool, else in this
// process with its own rights. False, after "appintegrity.paths.error", when it failed.
bool setAllUsersPerm(const std::string& path, const std::vector<std::string>& exclusions, bool elevated);
// The command the elevated repair runs.
std::string repairCommand(const std::string& path, const std::vector<std::string>& exclusions);

TextResult validateExecutable(const std::string& folder, const std::string& name);

// Sends the event when a telemetry service is installed.
void sendTelemetry(const vel::foundation::TelemetryEvent& event);
// "appintegrity.ambrel.error" with "emsg" and "path".
void reportAmbrelError(const std::string& message, const std::string& path);

// The earlier client's removal: its bundles the registry lists, then its helper items.
void removeAmbrelInstall();
// Success when the bundle may go; else why it stays.
TextResult canRemoveAmbrel(const std::string& bundle);
// What the registry names must be before anything is deleted: an absolute path ending in ".app",
// a folder reached without a link, the earlier client's own Info.plist, under the applications
// folder or the user's home. Else the reason.
TextResult checkRemovable(const std::string& bundle);

// The file names of the earlier client's helper items, from configuration (deployment data, empty
// by default: with none set nothing is looked for).
inline constexpr const char kAmbrelHelperDaemonKey[] = "app.ambrelHelper.daemonPlist";
inline constexpr const char kAmbrelHelperToolKey[] = "app.ambrelHelper.tool";
inline constexpr const char kAmbrelHelperAgentKey[] = "app.ambrelHelper.agentPlist";

}  // namespace vel::apps::AppIntegrity::detail
