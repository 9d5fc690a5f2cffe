#include <vel/platform/launchd/Tools.h>
#include <vel/platform/privilege/Broker.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vel::platform::privilege {

namespace {

constexpr std::string_view kMarker = "quarn-privileged-shell-started";

std::mutex& holderMutex() {
    static std::mutex mutex;
    return mutex;
}
std::weak_ptr<Broker>& overrideBroker() {
    static std::weak_ptr<Broker> held;
    return held;
}

struct SpawnParts {
    posix_spawn_file_actions_t actions;
    bool ready = false;
    SpawnParts() { ready = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnParts() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
};

}  // namespace

const char* statusText(int32_t status) {
    switch (status) {
    case kStatusSuccess: return "The operation completed successfully.";
    case kStatusDenied: return "The authorization was denied.";
    case kStatusCanceled: return "The authorization was canceled by the user.";
    case kStatusInternal: return "An unrecognized internal error occurred.";
    case kStatusToolExecuteFailure: return "The specified program could not be executed.";
    case kStatusToolEnvironmentError: return "An invalid status was returned during execution of a privileged tool.";
    default: return nullptr;
    }
}

int32_t createAuthorization(Authorization& authorization) {
    authorization.created = true;
    return kStatusSuccess;
}

void freeAuthorization(Authorization& authorization) { authorization.created = false; }

int Broker::spawn(const std::vector<std::string>& argv, bool capture, StartedCommand& started) {
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    SpawnParts parts;
    auto closePipe = [&] {
        if (pipeFds[0] >= 0) ::close(pipeFds[0]);
        if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    };
    if (!parts.ready) {
        closePipe();
        return ENOMEM;
    }
    int error = posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0 && capture) {
        error = posix_spawn_file_actions_adddup2(&parts.actions, pipeFds[1], 1);
        if (error == 0) error = posix_spawn_file_actions_adddup2(&parts.actions, pipeFds[1], 2);
    } else if (error == 0) {
        error = posix_spawn_file_actions_addopen(&parts.actions, 1, "/dev/null", O_WRONLY, 0);
        if (error == 0) error = posix_spawn_file_actions_adddup2(&parts.actions, 1, 2);
    }
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
    pid_t pid = -1;
    if (error == 0) error = posix_spawn(&pid, arguments[0], &parts.actions, nullptr, arguments.data(), environ);
    if (error != 0) {
        closePipe();
        return error;
    }
    if (capture) ::close(pipeFds[1]);
    started.pid = pid;
    started.outputFd = capture ? pipeFds[0] : -1;
    return 0;
}

std::string Broker::script(const std::string& command, bool detached) {
    std::string text = "printf '%s\\n' " + launchd::shellQuote(kMarker) + "; ";
    // The background command must not hold the output pipe open.
    if (detached) text += "exec </dev/null >/dev/null 2>&1; ";
    return text + command;
}

bool Broker::isMarker(std::string_view line) {
    return line.size() == kMarker.size() + 1 && line.substr(0, kMarker.size()) == kMarker && line.back() == '\n';
}

int32_t Broker::refusal(int exitStatus, bool markerSeen) {
    if (markerSeen) return kStatusSuccess;
    if (exitStatus == 126) return kStatusCanceled;
    if (exitStatus == 127) return kStatusDenied;
    return kStatusSuccess;
}

int32_t Broker::execute(const Authorization&, const std::string& command, bool detached, StartedCommand& started) {
    const launchd::ToolTable table = launchd::tools();
    const std::vector<std::string> argv = {table.pkexec, table.sh, "-e", "-c", script(command, detached)};
    StartedCommand child;
    const int error = spawn(argv, true, child);
    if (error == EAGAIN || error == ENOMEM) return kStatusToolExecuteFailure;
    if (error != 0) return kStatusInternal;
    if (!detached) {
        started = child;
        return kStatusSuccess;
    }
    // Only the marker comes through: the shell sends everything else to /dev/null.
    std::string output;
    for (;;) {
        char buffer[256];
        const ssize_t got = ::read(child.outputFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || output.size() > 4096) break;
        output.append(buffer, static_cast<size_t>(got));
    }
    ::close(child.outputFd);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) return kStatusInternal;
    }
    if (!WIFEXITED(status)) return kStatusToolEnvironmentError;
    const size_t lineEnd = output.find('\n');
    const bool markerSeen = lineEnd != std::string::npos && isMarker(std::string_view(output).substr(0, lineEnd + 1));
    return refusal(WEXITSTATUS(status), markerSeen);
}

std::shared_ptr<Broker> broker() {
    std::lock_guard lock(holderMutex());
    if (auto held = overrideBroker().lock()) return held;
    static const std::shared_ptr<Broker> defaultBroker = std::make_shared<Broker>();
    return defaultBroker;
}

void setBroker(const std::shared_ptr<Broker>& override) {
    std::lock_guard lock(holderMutex());
    overrideBroker() = override;
}

}  // namespace vel::platform::privilege
