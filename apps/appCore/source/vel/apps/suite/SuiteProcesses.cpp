#include <vel/apps/suite/SuiteProcesses.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/ProcessControl.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/services/logging/Log.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vel::apps::suite {

namespace {

constexpr std::array<const char*, 3> kUrlSchemes = {"ambrel2", "ambrel", "quarndm"};

// The user a tool runs as in place of this root process: the console user, in that user's
// environment and groups.
struct ToolUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> environment;
};

ToolUser toolUserOf(const vel::platform::ConsoleSession& session) {
    ToolUser user;
    user.uid = session.uid;
    user.gid = session.gid;
    int count = 32;
    user.groups.resize(static_cast<size_t>(count));
    while (::getgrouplist(session.name.c_str(), session.gid, user.groups.data(), &count) < 0) {
        user.groups.resize(static_cast<size_t>(count) + 1);
        count = static_cast<int>(user.groups.size());
    }
    user.groups.resize(static_cast<size_t>(count));
    user.environment = loweredEnvironment(session, environ);
    return user;
}

// The program's path on PATH; "" when there is none.
std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// The tool as the user: its groups, then its ids, in its environment, from "/".
std::string spawnAs(const ToolUser& user, const std::vector<std::string>& argv, std::vector<char*>& pointers,
                    pid_t& pid) {
    const std::string program = findOnPath(argv[0]);
    if (program.empty()) return expandFormatToStr("cannot run {}: not found on PATH", argv[0]);
    std::vector<char*> envp;
    for (const std::string& entry : user.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid < 0) return expandFormatToStr("cannot run {}: {}", argv[0], std::strerror(errno));
    if (pid == 0) {
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
            ::setresgid(user.gid, user.gid, user.gid) != 0 || ::setresuid(user.uid, user.uid, user.uid) != 0 ||
            ::chdir("/") != 0)
            ::_exit(126);
        ::execve(program.c_str(), pointers.data(), envp.data());
        ::_exit(127);
    }
    return {};
}

// Runs the program (looked up on PATH) with the arguments, no shell, as the user when one is
// given; "" on exit status 0, else what went wrong.
std::string runTool(const std::vector<std::string>& argv, const ToolUser* user = nullptr) {
    std::vector<char*> pointers;
    for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (user != nullptr) {
        if (std::string error = spawnAs(*user, argv, pointers, pid); !error.empty()) return error;
    } else if (const int error = ::posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ);
               error != 0) {
        return expandFormatToStr("cannot run {}: {}", argv[0], std::strerror(error));
    }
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
    // The handlers are the console user's: a root process registers them as that user, in that
    // user's configuration, never in root's own.
    std::optional<ToolUser> user;
    if (::geteuid() == 0) {
        const vel::platform::ConsoleSession session = currentConsoleSession();
        if (session.state != vel::platform::ConsoleSession::State::User || session.uid == 0) {
            VEL_LOG(INFO, "No console user to register the URL scheme handlers for; none registered");
            return true;
        }
        user = toolUserOf(session);
    }
    bool registered = true;
    for (const char* scheme : kUrlSchemes) {
        const std::string error =
                runTool({"xdg-mime", "default", kClientDesktopEntryId, std::string("x-scheme-handler/") + scheme},
                        user ? &*user : nullptr);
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
