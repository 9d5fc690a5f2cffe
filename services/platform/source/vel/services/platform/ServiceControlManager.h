#pragma once

// The suite's two jobs of the service manager: the per-user agent and the system daemon. Checks
// and installs their job files, starts, stops and queries them. Stateless; every call blocks.
// Job files are systemd units (see vel/platform/launchd/JobFile.h); privileged commands go
// through Singleton<AuthRaiser>, every value in them one quoted shell word.

#include <vel/foundation/result/Result.h>
#include <vel/platform/plist/Plist.h>
#include <vel/services/platform/AuthRaiser.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel::apps {

enum class ServiceStartStatus : int32_t {
    Success = 0,
    StartExeFailed = 1,
    ServiceNotInstalled = 2,
    ServiceDisabled = 3,
    StartServiceFailed = 4,
    StateTransitionFailed = 5,
    UnknownFailure = 6,
};

std::string_view toString(ServiceStartStatus status);

inline constexpr const char kBgServiceLabel[] = "com.quarn.app.backgroundservice";
inline constexpr const char kBgServiceExecutable[] = "QuarnBackgroundService";

struct BgServiceStart {
    std::string label = kBgServiceLabel;
    bool asExecutable = false;  // start the job's program directly
    std::chrono::milliseconds timeout{10000};
};

// Starts the background service unless it runs, and waits until it does. With "app.runBgsAsExe"
// set: <install folder>/QuarnBackgroundService --runasexe, unless that program runs already, and
// no wait (StartExeFailed when it cannot be started); how is not read then.
ServiceStartStatus startBgService(const BgServiceStart& how = {});

}  // namespace vel::apps

namespace vel::services::platform {

enum class ServiceStatus : int32_t {
    Undefined = 0,
    NotInstalled = 1,
    Stopped = 2,
    Running = 3,
    Paused = 4,
    InBetweenStates = 5,
};

enum class ServiceStartType : int32_t { Automatic = 0, OnDemand = 1, Disabled = 2, Unknown = 3 };

std::string_view toString(ServiceStatus status);
std::string_view toString(ServiceStartType type);

using PlistValues = vel::platform::plist::Dictionary;
using TextResult = Result<void, std::string>;

class ServiceControlManager {
public:
    static TextResult validateAgentInstalled(const std::string& label, const std::string& program,
                                             const std::string& version, const std::vector<std::string>& machServices);
    static TextResult validateDaemonInstalled(const std::string& label, const std::string& program,
                                              const std::string& version);

    static TextResult startService(const std::string& label, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout);
    static TextResult startServiceAsExe(const std::string& label);
    static bool stopService(const std::string& label, std::chrono::milliseconds timeout);
    static bool getServiceStatus(const std::string& label, ServiceStatus& status);
    static ServiceStartType getServiceStartType(const std::string& label);
    static TextResult disableDaemon(const std::string& label);
    static TextResult disableAgent(const std::string& label, const std::string& userId);

    static std::string getAgentPlistPath(const std::string& label);
    static std::string getDaemonPlistPath(const std::string& label);
};

TextResult verifyLaunchdProgram(const std::string& plistPath, const std::string& program, const std::string& version,
                                const std::vector<std::string>& machServices);
// The checks of verifyLaunchdProgram after the file was read.
TextResult verifyLaunchdValues(const PlistValues& values, const std::string& program, const std::string& version,
                               const std::vector<std::string>& machServices);
AuthRaiserResult installLaunchdAgent(const std::string& label, const std::string& program, const std::string& version,
                                     const std::string& plistPath, const std::vector<std::string>& machServices);
AuthRaiserResult installLaunchdDaemon(const std::string& label, const std::string& program, const std::string& version,
                                      const std::string& plistPath, std::chrono::milliseconds timeout);
// Stops the processes of the program's file name that root runs, wherever they lie (a daemon left
// in a folder an update renamed aside, one started through a link); others are skipped.
void killProcesses(const std::string& program, std::chrono::milliseconds timeout);
void reportServiceError(const char* taxonomy, const std::string& message, const AuthRaiserError& error);
Result<std::string, std::string> getPlistString(const PlistValues& values, const std::string& key);
Result<std::string, std::string> getLaunchdProgram(const std::string& plistPath);
AuthRaiserResult stopLaunchdProgram(const std::string& plistPath, std::chrono::milliseconds timeout);
AuthRaiserResult startLaunchdProgram(const std::string& label, const std::string& plistPath,
                                     std::chrono::milliseconds timeout);
// The daemon's program runs as root: its job file must be root's own regular file that no one
// else may write. Else "invalid plist owner" (or the system's error text).
TextResult checkDaemonPlistOwner(const std::string& plistPath);

// Removes the file (and then the folder, when one is given) when it goes, at most once.
class FileCleanupGuard {
public:
    explicit FileCleanupGuard(std::string path, std::string folder = {});
    ~FileCleanupGuard();
    FileCleanupGuard(FileCleanupGuard&& other) noexcept;
    FileCleanupGuard(const FileCleanupGuard&) = delete;
    FileCleanupGuard& operator=(const FileCleanupGuard&) = delete;
    FileCleanupGuard& operator=(FileCleanupGuard&&) = delete;

    void run();

private:
    std::string mPath;
    std::string mFolder;
    bool mArmed = true;
};

FileCleanupGuard makeFileCleanupRAII(const std::string& path, const std::string& folder = {});

}  // namespace vel::services::platform
