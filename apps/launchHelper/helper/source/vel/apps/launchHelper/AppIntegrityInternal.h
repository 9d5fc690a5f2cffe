#pragma once

// The steps of the installation check that tests drive one by one, and the outside calls they
// replace. Not for other callers.

#include <vel/apps/launchHelper/AppIntegrity.h>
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

}  // namespace vel::apps::AppIntegrity::detail
