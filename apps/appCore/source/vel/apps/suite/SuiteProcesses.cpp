#include <vel/apps/suite/SuiteProcesses.h>

#include <vel/apps/appCore/ProcessControl.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/services/logging/Log.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace vel::apps::suite {

namespace {

constexpr std::array<const char*, 3> kUrlSchemes = {"ambrel2", "ambrel", "quarndm"};

// Runs the program (looked up on PATH) with the arguments, no shell; "" on exit status 0, else
// what went wrong.
std::string runTool(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (const int error = ::posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ); error != 0)
        return expandFormatToStr("cannot run {}: {}", argv[0], std::strerror(error));
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return expandFormatToStr("cannot wait for {}: {}", argv[0], std::strerror(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return expandFormatToStr("{} exited with status {}", argv[0], WEXITSTATUS(status));
    return expandFormatToStr("{} ended by signal {}", argv[0], WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::unordered_set<std::string> knownExecutables(RepairStateApp app) {
    std::unordered_set<std::string> names{"QuarnDesktop", "ErrorReporter", "QuarnLaunchHelper", "QuarnCefSubProcess"};
    if (app != RepairStateApp::Destager) names.insert("QuarnDestager");
    return names;
}

bool stopKnownExecutables(RepairStateApp app, std::chrono::milliseconds wait, RepairStateStatus& status) {
    std::unordered_set<std::string> names = knownExecutables(app);
    if (wait.count() > 0) waitForProcessesToExit(names, wait);
    bool stopped = tryStopExecutables(names, kStopAttemptPause, kStopAttempts);
    if (!stopped) {
        VEL_LOG(WARN, "Failed to shut down exes to enter repair state, remainingExeCount[{}]", names.size());
        status.exes.insert(names.begin(), names.end());
    } else if (app != RepairStateApp::BackgroundService && !stopBgService(kBackgroundServiceStopLimit)) {
        VEL_LOG(WARN, "Failed to stop background service");
        status.bgsStopFailed = true;
        stopped = false;
    }
    status.knownStop = stopped;
    return stopped;
}

bool stopSuiteProcesses(RepairStateApp app, std::chrono::milliseconds wait, RepairStateStatus& status) {
    status.thirdParty = setThirdPartyAvailability(false);
    if (app != RepairStateApp::BackgroundService && !stopBgService(kBackgroundServiceStopLimit)) {
        VEL_LOG(ERROR, "Background service failed to stop normally, will terminate remaining service processes");
        status.bgsStopFailed = true;
    }
    status.fullStop = true;
    stopKnownExecutables(app, wait, status);
    // fullStop is always true here, so it cannot stand for success: a process that survived or a
    // service that did not stop must fail the repair state, or the callers swap folders under it.
    return status.knownStop && !status.bgsStopFailed;
}

bool stopSuiteProcesses(RepairStateApp app, std::chrono::milliseconds wait) {
    RepairStateStatus status;
    return stopSuiteProcesses(app, wait, status);
}

bool setThirdPartyAvailability(bool available) {
    VEL_LOG(DEBUG, "Changing third party availability, new value[{}]", available ? "available" : "not available");
    return true;
}

bool registerUrlSchemeHandlers() {
    bool registered = true;
    for (const char* scheme : kUrlSchemes) {
        const std::string error =
                runTool({"xdg-mime", "default", kClientDesktopEntryId, std::string("x-scheme-handler/") + scheme});
        if (error.empty()) continue;
        VEL_LOG(ERROR, "Failed to register the URL scheme handler, scheme[{}] error[{}]", scheme, error);
        registered = false;
    }
    return registered;
}

}  // namespace vel::apps::suite

namespace vel::apps {

bool registerBundleWithLaunchServices(const std::string& path) {
    auto registered = PlatformUtils::registerBundlePath(path);
    if (registered.isOk()) return true;
    VEL_LOG(ERROR, "Failed to register bundle, error[{}]", registered.peekErrorUnchecked());
    return false;
}

}  // namespace vel::apps
