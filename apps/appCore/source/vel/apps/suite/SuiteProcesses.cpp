#include <vel/apps/suite/SuiteProcesses.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/ProcessControl.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/services/logging/Log.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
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

// How often a tool's wait looks whether the process is stopping.
constexpr std::chrono::milliseconds kToolPollSlice{50};
// How long a killed tool may take to be reaped.
constexpr std::chrono::milliseconds kKilledToolLimit{2000};

// The process stops its work queues as it ends: a tool still running then goes with it.
bool processStopping() {
    return vel::foundation::isWorkQueueSystemInitialized() && !vel::foundation::isWorkSubmissionEnabled();
}

// One run of a tool: "" when it exited with status 0, else what went wrong. abandoned: it did
// not end by itself (its bound passed, or the process is stopping) and was killed.
struct ToolRun {
    std::string error;
    bool abandoned = false;
};

// What a tool writes on its standard output, when it is read: the pipe's read end (-1 once it
// closed) and the first kToolOutputLimit bytes; the rest is read and dropped.
struct ToolOutput {
    int fd = -1;
    std::string text;
};
constexpr size_t kToolOutputLimit = 4096;

// Takes what the pipe holds now, never waiting (the read end does not block), and at most a pipe's
// worth, so a writer that keeps it full cannot hold the caller past its bound.
void readOutput(ToolOutput& output) {
    char buffer[4096];
    for (int reads = 0; output.fd >= 0 && reads < 16; ++reads) {
        const ssize_t n = ::read(output.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            ::close(output.fd);
            output.fd = -1;
            return;
        }
        const size_t room = kToolOutputLimit - std::min(output.text.size(), kToolOutputLimit);
        output.text.append(buffer, std::min(static_cast<size_t>(n), room));
    }
}

// Waits until the child ended without reaping it, for the time left before the deadline, or until
// the process stops; true once it ended. A stopped child is no ended one. Its output, when read,
// is taken as it comes, so a child that writes more than the pipe holds is not held up by it.
bool waitForEnd(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline, bool watchStop, int& error,
                ToolOutput* output = nullptr) {
    error = 0;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == pid) return true;
        } else if (errno != EINTR) {
            error = errno;
            return false;
        }
        if (watchStop && processStopping()) return false;
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // The pidfd turns readable as the child ends; without one this is a plain pause.
        std::array<pollfd, 2> ready{};
        nfds_t count = 0;
        if (pidfd >= 0) ready[count++] = {pidfd, POLLIN, 0};
        if (output != nullptr && output->fd >= 0) ready[count++] = {output->fd, POLLIN, 0};
        (void)::poll(count > 0 ? ready.data() : nullptr, count,
                     static_cast<int>(std::min(left, kToolPollSlice).count()));
        if (output != nullptr) readOutput(*output);
    }
}

// The child's end within limit. Its process group (its own) is killed once the child ended, and
// at once when the bound passed or the process stops; the child is reaped while it still holds the
// group's id, so the kill never meets another group.
ToolRun waitForTool(const std::string& name, pid_t pid, std::chrono::milliseconds limit, ToolOutput* output) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ToolRun run;
    int error = 0;
    const bool ended = waitForEnd(pid, pidfd, std::chrono::steady_clock::now() + limit, true, error, output);
    if (error != 0) {
        // Reaped elsewhere: its id may be another's already, so nothing is killed.
        if (pidfd >= 0) ::close(pidfd);
        return {expandFormatToStr("cannot wait for {}: {}", name, std::strerror(error))};
    }
    ::kill(-pid, SIGKILL);
    // What it wrote before it ended is in the pipe; a writer still holding it is not waited for.
    if (output != nullptr) readOutput(*output);
    if (!ended) {
        run.abandoned = true;
        if (processStopping()) {
            VEL_LOG(WARN, "{} still ran as the process stopped; its process group was killed", name);
            run.error = expandFormatToStr("{} killed as the process stopped", name);
        } else {
            VEL_LOG(WARN, "{} did not end within {} ms; its process group was killed", name, limit.count());
            run.error = expandFormatToStr("{} did not end within {} ms", name, limit.count());
        }
        // One held in the kernel past SIGKILL (a dead network home) is not waited for: it ends
        // there later, and stays unreaped.
        if (!waitForEnd(pid, pidfd, std::chrono::steady_clock::now() + kKilledToolLimit, false, error)) {
            if (pidfd >= 0) ::close(pidfd);
            return run;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (run.abandoned) return run;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return {expandFormatToStr("{} exited with status {}", name, WEXITSTATUS(status))};
    return {expandFormatToStr("{} ended by signal {}", name, WIFSIGNALED(status) ? WTERMSIG(status) : 0)};
}

// Runs the program (looked up on PATH) with the arguments, no shell, in a process group of its own,
// and waits for it within limit (waitForTool). With a user it runs as that user (its groups, then its
// ids) in that user's environment, from "/". Only the standard streams reach it, with no signal
// blocked; with output its standard output is a pipe read into output (up to kToolOutputLimit).
ToolRun runTool(const std::vector<std::string>& argv, const ToolUser* user, std::chrono::milliseconds limit,
                std::string* output = nullptr) {
    const std::string program = findOnPath(argv[0]);
    if (program.empty()) return {expandFormatToStr("cannot run {}: not found on PATH", argv[0])};
    // Everything the child needs is made here: after fork it may not allocate.
    std::vector<char*> pointers;
    for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    std::vector<char*> envp;
    if (user != nullptr) {
        for (const std::string& entry : user->environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    // Close-on-exec both ends, so no other fork of this process holds the pipe.
    std::array<int, 2> outPipe{-1, -1};
    if (output != nullptr) {
        if (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK) != 0) {
            const int error = errno;
            for (const int fd : outPipe)
                if (fd >= 0) ::close(fd);
            return {expandFormatToStr("cannot run {}: {}", argv[0], std::strerror(error))};
        }
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        for (const int fd : outPipe)
            if (fd >= 0) ::close(fd);
        return {expandFormatToStr("cannot run {}: {}", argv[0], std::strerror(error))};
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (outPipe[1] >= 0 &&
            (outPipe[1] == STDOUT_FILENO ? ::fcntl(STDOUT_FILENO, F_SETFD, 0) : ::dup2(outPipe[1], STDOUT_FILENO)) < 0)
            ::_exit(126);
        ::close_range(3, ~0U, 0);
        if (user != nullptr && (::setgroups(user->groups.size(), user->groups.data()) != 0 ||
                                ::setresgid(user->gid, user->gid, user->gid) != 0 ||
                                ::setresuid(user->uid, user->uid, user->uid) != 0 || ::chdir("/") != 0))
            ::_exit(126);
        ::execve(program.c_str(), pointers.data(), user != nullptr ? envp.data() : environ);
        ::_exit(127);
    }
    // Both sides set the group, so it is the child's own before either goes on.
    ::setpgid(pid, pid);
    if (output == nullptr) return waitForTool(argv[0], pid, limit, nullptr);
    ::close(outPipe[1]);
    ToolOutput taken{outPipe[0], {}};
    ToolRun run = waitForTool(argv[0], pid, limit, &taken);
    if (taken.fd >= 0) ::close(taken.fd);
    *output = std::move(taken.text);
    return run;
}

// Registrations run one at a time in the process: xdg-mime rewrites the user's mimeapps.list
// through one fixed "mimeapps.list.new", so two runs at once lose lines of it, and both still end
// with status 0.
std::mutex gRegistrationMutex;

// The asks of requestUrlSchemeRegistration. Never destroyed: a worker may still run a task as the
// process ends.
struct RegistrationAsks {
    std::mutex mutex;
    bool posted = false;  // a task posted and not yet ended; guarded by mutex
    bool wanted = false;  // asked for since the last run started; guarded by mutex
};
RegistrationAsks& registrationAsks() {
    static RegistrationAsks& asks = *new RegistrationAsks;
    return asks;
}

// Held by the posted task: a task that goes without ending its loop (dropped with its queue, or
// thrown out of) lets the next ask post again.
class PostedRegistration {
public:
    PostedRegistration() = default;
    PostedRegistration(PostedRegistration&& other) noexcept : mHeld(std::exchange(other.mHeld, false)) {}
    PostedRegistration& operator=(PostedRegistration&&) = delete;
    ~PostedRegistration() {
        if (!mHeld) return;
        RegistrationAsks& asks = registrationAsks();
        std::lock_guard lock(asks.mutex);
        asks.posted = false;
    }
    // Ends the task once nothing is wanted, or the process stops; true when it ended.
    bool endUnlessWanted() {
        RegistrationAsks& asks = registrationAsks();
        std::lock_guard lock(asks.mutex);
        if (asks.wanted && !processStopping()) return false;
        asks.posted = false;
        mHeld = false;
        return true;
    }

private:
    bool mHeld = true;
};

bool toolRan(const ToolRun& run) { return run.error.empty(); }

// The handler xdg-mime names for the scheme: its answer's first line, "" when it named none.
std::string handlerOf(const std::string& answer) { return answer.substr(0, answer.find('\n')); }

bool registerUrlSchemeHandlersOnce(const std::function<void()>& started) {
    const std::lock_guard oneAtATime(gRegistrationMutex);
    if (started) started();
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
        const ToolRun run =
                runTool({"xdg-mime", "default", kClientDesktopEntryId, std::string("x-scheme-handler/") + scheme},
                        user ? &*user : nullptr, kXdgMimeLimit);
        if (toolRan(run)) continue;
        VEL_LOG(ERROR, "Failed to register the URL scheme handler, scheme[{}] error[{}]", scheme, run.error);
        // One that hung would hang again for the next scheme: they wait for the next registration.
        if (run.abandoned) return false;
        registered = false;
    }
    // xdg-mime ends with status 0 also where its file was not written as asked: the handlers are
    // read back as the user reads them, and only the client named for every scheme is success.
    std::string missing;
    bool hung = false;
    for (const char* scheme : kUrlSchemes) {
        std::string answer;
        if (!hung) {
            const ToolRun run = runTool({"xdg-mime", "query", "default", std::string("x-scheme-handler/") + scheme},
                                        user ? &*user : nullptr, kXdgMimeLimit, &answer);
            if (toolRan(run) && handlerOf(answer) == kClientDesktopEntryId) continue;
            hung = run.abandoned;
        }
        missing += (missing.empty() ? "" : ",") + std::string(scheme);
    }
    if (missing.empty()) return registered;
    VEL_LOG(WARN, "The client is not the handler of every URL scheme after the registration, handler[{}] missing[{}]",
            kClientDesktopEntryId, missing);
    return false;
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

bool registerUrlSchemeHandlers() { return registerUrlSchemeHandlersOnce({}); }

void requestUrlSchemeRegistration(const std::function<void(vel::foundation::WrappedTask<void()>&&)>& post) {
    RegistrationAsks& asks = registrationAsks();
    {
        std::lock_guard lock(asks.mutex);
        asks.wanted = true;
        if (asks.posted) return;
        asks.posted = true;
    }
    post(vel::foundation::WrappedTask<void()>(
            [slot = PostedRegistration()]() mutable {
                // An ask that comes before a run starts is covered by it; one that comes later runs
                // again here, after it, so the asks never hold more than this task.
                while (!slot.endUnlessWanted()) {
                    const bool registered = registerUrlSchemeHandlersOnce([] {
                        RegistrationAsks& asks = registrationAsks();
                        std::lock_guard lock(asks.mutex);
                        asks.wanted = false;
                    });
                    VEL_LOG(INFO, "URL scheme handler registration ended, succeeded[{}]", registered);
                }
            },
            {"", "requestUrlSchemeRegistration", __LINE__}));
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
