#include <vel/foundation/process/ProcessUtils.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/fs/FileName.h>
#include <vel/services/logging/Log.h>

#include <vel/platform/Proc.h>
#include <vel/platform/plist/Plist.h>

#include <quarn/stdc/String.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vel::foundation::process {

namespace {

LaunchError makeLaunchError(const std::string& operation, const std::string& path, int32_t error) {
    return {expandFormatToStr("{} failed for [{}], error [{}]: {}", operation, path, error,
                              PlatformUtils::getErrorAsString(error)),
            error};
}

std::string trimmed(std::string text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool isOpen(int fd, int& error) {
    for (;;) {
        if (::fcntl(fd, F_GETFD) != -1) return true;
        if (errno == EINTR) continue;
        error = errno;
        return false;
    }
}

// The pre-check of the held start, whose child cannot report why its execve failed.
int checkProgram(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return S_ISDIR(info.st_mode) ? EACCES : ENOENT;
    if (::access(path.c_str(), X_OK) != 0) return errno;
    return 0;
}

// The working folder, checked before the start so that its error is the caller's, not a child's
// that cannot report it.
int checkFolder(const std::string& folder) {
    if (folder.empty()) return 0;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Started and stopped before it runs anything of the program: the child does async-signal-safe
// work only and stops itself; SIGCONT lets it exec. An empty folder keeps ours.
Result<int32_t, LaunchError> launchHeld(const std::string& path, char* const* argv, char* const* envp,
                                        bool newProcessGroup, const std::string& folder) {
    if (const int error = checkProgram(path); error != 0) return makeError(makeLaunchError("posix_spawn", path, error));
    if (const int error = checkFolder(folder); error != 0) return makeError(makeLaunchError("chdir", folder, error));
    bool closed[3] = {};
    for (int fd = 0; fd < 3; ++fd) {
        int error = 0;
        if (isOpen(fd, error)) continue;
        if (error != EBADF) return makeError(makeLaunchError("inspect standard stream", path, error));
        closed[fd] = true;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return makeError(makeLaunchError("posix_spawn", path, errno));
    if (pid == 0) {
        for (int fd = 0; fd < 3; ++fd) {
            if (closed[fd]) {
                const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
                if (opened < 0) ::_exit(127);
                if (opened != fd) {
                    if (::dup2(opened, fd) < 0) ::_exit(127);
                    ::close(opened);
                }
            } else {
                const int flags = ::fcntl(fd, F_GETFD);
                if (flags != -1) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
            }
        }
        if (newProcessGroup && ::setpgid(0, 0) != 0) ::_exit(127);
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
        ::close_range(3, ~0u, 0);
        ::raise(SIGSTOP);
        ::execve(path.c_str(), argv, envp);
        ::_exit(127);
    }
    if (newProcessGroup) ::setpgid(pid, pid);  // either side may win; both set the same group
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, WUNTRACED);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFSTOPPED(status)) {
        if (waited == pid) return makeError(makeLaunchError("posix_spawn", path, ECHILD));
        return makeError(makeLaunchError("posix_spawn", path, errno));
    }
    return makeOk(static_cast<int32_t>(pid));
}

Result<int32_t, LaunchError> launchSpawned(const std::string& path, char* const* argv, char* const* envp,
                                           bool newProcessGroup, const std::string& folder) {
    if (const int error = checkFolder(folder); error != 0) return makeError(makeLaunchError("chdir", folder, error));
    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0)
        return makeError(makeLaunchError("posix_spawn_file_actions_init", path, error));
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actionsGuard(
            &actions, posix_spawn_file_actions_destroy);
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0)
        return makeError(makeLaunchError("posix_spawnattr_init", path, error));
    std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributesGuard(&attributes,
                                                                                    posix_spawnattr_destroy);
    for (int fd = 0; fd < 3; ++fd) {
        int error = 0;
        int result = 0;
        if (isOpen(fd, error)) {
            result = posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears close-on-exec
        } else if (error == EBADF) {
            result = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        } else {
            return makeError(makeLaunchError("inspect standard stream", path, error));
        }
        if (result != 0)
            return makeError(makeLaunchError(expandFormatToStr("configure standard stream [{}]", fd), path, result));
    }
    // Only 0, 1 and 2 reach the child.
    if (const int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3); error != 0)
        return makeError(makeLaunchError("posix_spawn_file_actions_addclosefrom_np", path, error));
    if (!folder.empty()) {
        if (const int error = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()); error != 0)
            return makeError(makeLaunchError("posix_spawn_file_actions_addchdir_np", path, error));
    }
    if (const int error = posix_spawnattr_setflags(&attributes, newProcessGroup ? POSIX_SPAWN_SETPGROUP : 0);
        error != 0)
        return makeError(makeLaunchError("posix_spawnattr_setflags", path, error));
    pid_t pid = 0;
    if (const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp); error != 0)
        return makeError(makeLaunchError("posix_spawn", path, error));
    return makeOk(static_cast<int32_t>(pid));
}

Result<std::string, LaunchError> launchShellImpl(const std::string& command) {
    if (!VEL_VERIFY(Error, !command.empty())) return makeError(LaunchError{"Empty command", std::nullopt});
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return makeError(LaunchError{"popen failed", std::nullopt});
    std::string output;
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output.append(buffer);
        if (output.size() > 256) output.erase(0, output.size() - 256);
    }
    const int status = ::pclose(pipe);
    output = trimmed(std::move(output));
    if (status == -1 || (status & 0x7f) != 0) return makeError(LaunchError{"Abnormal process exit", std::nullopt});
    const int exitStatus = (status >> 8) & 0xff;
    if (exitStatus != 0) return makeError(LaunchError{output, exitStatus});
    return makeOk(std::move(output));
}

// The child's output is kept to its last 256 bytes while it is read.
Result<std::string, LaunchError> launchCommandImpl(const std::string& path, const std::vector<std::string>& arguments) {
    auto cannotStart = [&](int error) {
        return makeError(
                LaunchError{expandFormatToStr("Could not start [{}]: {}", path, PlatformUtils::getErrorAsString(error)),
                            std::nullopt});
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return cannotStart(errno);
    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return cannotStart(error);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return cannotStart(spawned);
    }
    std::string output;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output.append(buffer, static_cast<size_t>(got));
        if (output.size() > 256) output.erase(0, output.size() - 256);
    }
    ::close(fds[0]);
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFEXITED(status)) return makeError(LaunchError{"Abnormal process exit", std::nullopt});
    const int exitStatus = WEXITSTATUS(status);
    output = trimmed(std::move(output));
    if (exitStatus != 0) return makeError(LaunchError{output, exitStatus});
    return makeOk(std::move(output));
}

}  // namespace

std::vector<ProcessRecord> ProcessUtilsOsxImpl::getProcessListImpl() {
    std::vector<platform::ProcRecord> table;
    platform::readProcTable(table);
    return table;
}

Result<ProcessRecord, std::string> ProcessUtilsOsxImpl::getProcessInfo(int32_t pid) {
    ProcessRecord record;
    const int error = platform::readProcRecord(pid, record);
    if (error == 0) return makeOk(record);
    if (error == ENOENT || error == ESRCH) return makeError(std::string("invalid process info"));
    return makeError(expandFormatToStr("sysclt failed. error code [{}]", error));
}

// X.app/Contents/MacOS/<CFBundleExecutable>, started as no child of ours: an intermediate
// child forks it, hands its pid over a pipe and exits. The map is laid over our environment.
Result<int32_t, LaunchError> ProcessUtilsOsxImpl::launchApplication(
        const std::string& path, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& environment) {
    std::string bundle = path;
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    // A bundle's Info.plist is a few KiB; the limit only keeps a wrong file from being read whole.
    const auto bytes = file::readFile(bundle + "/Contents/Info.plist", uint64_t(64) << 20);
    const auto plist = bytes.isError() ? std::nullopt : vel::platform::plist::parse(bytes.peekUnchecked());
    const auto* dictionary = plist ? plist->get<vel::platform::plist::Dictionary>() : nullptr;
    const auto entry = dictionary != nullptr ? dictionary->find("CFBundleExecutable") : decltype(dictionary->end()){};
    const std::string* name =
            dictionary != nullptr && entry != dictionary->end() ? entry->second.get<std::string>() : nullptr;
    if (name == nullptr || name->empty() || name->find('/') != std::string::npos)
        return makeError(
                LaunchError{expandFormatToStr("No bundle executable in [{}/Contents/Info.plist]", bundle), ENOENT});
    const std::string executable = bundle + "/Contents/MacOS/" + *name;
    if (const int error = checkProgram(executable); error != 0)
        return makeError(makeLaunchError("launchApplication", executable, error));

    std::map<std::string, std::string> merged;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view text(*e);
        const size_t equals = text.find('=', 1);
        if (equals != std::string_view::npos) merged.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    for (const auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> entries;
    entries.reserve(merged.size());
    for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
    std::vector<char*> argv{const_cast<char*>(executable.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& text : entries) envp.push_back(const_cast<char*>(text.c_str()));
    envp.push_back(nullptr);

    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return makeError(makeLaunchError("pipe", executable, errno));
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return makeError(makeLaunchError("fork", executable, error));
    }
    if (middle == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            ::close_range(3, ~0u, 0);
            ::execve(executable.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        const int32_t sent = child;
        const ssize_t written = ::write(channel[1], &sent, sizeof sent);
        ::_exit(written == sizeof sent ? 0 : 1);
    }
    ::close(channel[1]);
    int32_t pid = -1;
    ssize_t got;
    do {
        got = ::read(channel[0], &pid, sizeof pid);
    } while (got < 0 && errno == EINTR);
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
    if (got != sizeof pid || pid <= 0) return makeError(makeLaunchError("fork", executable, EAGAIN));
    return makeOk(pid);
}

Result<std::string, LaunchError> ProcessUtilsOsxImpl::launchCommand(const std::string& path,
                                                                    const std::vector<std::string>& arguments) {
    VEL_LOG(DEBUG, "Command: [{}] with {} arguments", path, arguments.size());
    return launchCommandImpl(path, arguments);
}

Result<std::string, LaunchError> ProcessUtilsOsxImpl::launchShell(const std::string& command) {
    VEL_LOG(DEBUG, "Shell command: [{}]", command);
    auto result = launchShellImpl(command);
    if (result.isOk()) {
        VEL_LOG(DEBUG, "Shell command succeeded: [{}]", command);
        return result;
    }
    LaunchError inner = result.unwrapErrorUnchecked();
    const std::string status = inner.code ? std::to_string(*inner.code) : std::string("NA");
    LaunchError error{expandFormatToStr("status: [{}], command: [{}], output: [{}]", status, command, inner.message),
                      inner.code};
    VEL_LOG(DEBUG, "Shell command failed, error: [{}]", error.message);
    return makeError(std::move(error));
}

Result<int32_t, LaunchError> ProcessUtilsOsxImpl::launchProcess(const std::string& path,
                                                                const std::vector<std::string>& arguments,
                                                                const std::vector<std::string>& environment,
                                                                bool startSuspended, bool newProcessGroup) {
    return launchProcess(path, arguments, environment, startSuspended, newProcessGroup, std::string());
}

Result<int32_t, LaunchError> ProcessUtilsOsxImpl::launchProcess(const std::string& path,
                                                                const std::vector<std::string>& arguments,
                                                                const std::vector<std::string>& environment,
                                                                bool startSuspended, bool newProcessGroup,
                                                                const std::string& workingFolder) {
    // Built before any fork: the child may not allocate.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    if (startSuspended) return launchHeld(path, argv.data(), envp.data(), newProcessGroup, workingFolder);
    return launchSpawned(path, argv.data(), envp.data(), newProcessGroup, workingFolder);
}

bool ProcessUtilsOsxImpl::isProcessZombie(int32_t pid) {
    if (pid < 0) return false;
    auto record = getProcessInfo(pid);
    if (record.isError()) {
        VEL_LOG(DEBUG, "failed to get process info. {}", record.unwrapErrorUnchecked());
        return false;
    }
    return record.unwrapUnchecked().state == 'Z';
}

bool ProcessUtilsOsxImpl::isChildProcess(int32_t pid) {
    if (pid < 0) return false;
    auto record = getProcessInfo(pid);
    if (record.isError()) {
        VEL_LOG(DEBUG, "failed to get process info. {}", record.unwrapErrorUnchecked());
        return false;
    }
    return record.unwrapUnchecked().ppid == ::getpid();
}

Result<int32_t, std::string> ProcessUtilsOsxImpl::pollExitCode(int32_t pid) {
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    if ((status & 0x7f) != 0) return makeError(std::string("process ended abnormally"));
    return makeOk(static_cast<int32_t>((status >> 8) & 0xff));
}

Result<int32_t, std::string> ProcessUtilsOsxImpl::waitForExitCode(int32_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        return makeError(expandFormatToStr("failed to wait PID, error-code: [{}], error: [{}]", error,
                                           PlatformUtils::getErrorAsString(error)));
    }
    if ((status & 0x7f) != 0) return makeError(std::string("abnormal process exit"));
    return makeOk(static_cast<int32_t>((status >> 8) & 0xff));
}

bool ProcessUtilsOsxImpl::processExists(int32_t pid) { return pid >= 0 && getProcessInfo(pid).isOk(); }

bool ProcessUtilsOsxImpl::terminateApplication(int32_t pid, bool force) {
    return pid > 0 && ::kill(pid, force ? SIGKILL : SIGTERM) == 0;
}

bool ProcessUtilsOsxImpl::activateApplication(const std::string&) { return false; }

Result<std::string, std::string> ProcessUtilsOsxImpl::getPortOwnerName(uint32_t port) {
    // Listeners only: a client of the port may come first in lsof's list.
    auto output = launchShell(expandFormatToStr("lsof -b -w -t -i TCP:{} -sTCP:LISTEN", port));
    if (output.isError()) return makeError(output.unwrapErrorUnchecked().message);
    const std::string text = output.unwrapUnchecked();
    if (text.empty()) return makeError(std::string("Port is not being listened on"));
    const std::string first = text.substr(0, text.find('\n'));
    int32_t pid = 0;
    const auto [at, error] = std::from_chars(first.data(), first.data() + first.size(), pid);
    if (error != std::errc() || at != first.data() + first.size())
        return makeError(expandFormatToStr("Unexpected lsof output [{}]", first));
    return getProcessName(pid);
}

}  // namespace vel::foundation::process
