#include <vel/foundation/process/ProcessUtils.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/ImplHolder.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/fs/FileName.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <quarn/stdc/String.h>
#include <quarn/thread/ThreadBase.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <limits>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace vel::foundation::process {

namespace {

std::shared_ptr<ProcessUtilsImpl> impl() { return implHolder<ProcessUtilsImpl>().get(); }
std::shared_ptr<ProcessUtilsOsxImpl> osxImpl() { return implHolder<ProcessUtilsOsxImpl>().get(); }
// Both holders exist before main, like the other facades.
[[maybe_unused]] const bool kHoldersReady = (implHolder<ProcessUtilsImpl>(), implHolder<ProcessUtilsOsxImpl>(), true);

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && Quarn::StdC::Stricmp(std::string(a).c_str(), std::string(b).c_str()) == 0;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Result<bool, std::string> pathsEqual(const fs::Path& a, const fs::Path& b) {
    if (equalsNoCase(a.string(), b.string())) return makeOk(true);
    auto same = fs::equivalent(a, b);
    if (same.isError())
        return makeError(expandFormatToStr("Failed to compare paths, error[{}]", same.unwrapErrorUnchecked()));
    return makeOk(same.unwrapUnchecked());
}

// The table is read whole or not at all: one that lacks this very process was not read.
bool tableWasRead(const std::vector<ProcessRecord>& table) {
    const int32_t self = ::getpid();
    return std::any_of(table.begin(), table.end(), [&](const ProcessRecord& r) { return r.pid == self; });
}

// Walks the table for a process of the path; calls onMatch with the first and stops when it
// answers true. Answers whether one matched.
template <class OnMatch>
bool findProcessOfPath(const fs::Path& path, const char* operation, bool skipSystem,
                       const std::vector<ProcessRecord>& table, OnMatch&& onMatch) {
    const fs::Path target = path.lexically_normal();
    const std::string targetName = target.filename().string();
    for (const ProcessRecord& entry : table) {
        if (skipSystem && entry.pid < 2) continue;
        auto executable = getProcessPath(entry);
        if (executable.isError()) {
            VEL_LOG(DEBUG, "{}: {}", operation, executable.unwrapErrorUnchecked());
            continue;
        }
        const fs::Path found = fs::Path(executable.unwrapUnchecked()).lexically_normal();
        if (!equalsNoCase(found.filename().string(), targetName)) continue;
        auto same = pathsEqual(target, found);
        if (same.isOk() && same.unwrapUnchecked() && onMatch(entry)) return true;
    }
    return false;
}

}  // namespace

int32_t ProcessUtilsImpl::getCurrentProcessId() { return ::getpid(); }

uint32_t ProcessUtilsImpl::getCurrentThreadId() { return Quarn::Thread::GetSysThreadId(); }

int64_t ProcessUtilsImpl::getCurrentProcessMemoryUsage() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) {
        errno = EINVAL;
        return -1;
    }
    return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

bool ProcessUtilsImpl::isRunningAsRoot() { return ::geteuid() == 0; }

bool ProcessUtilsImpl::isUserAdmin() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* user = nullptr;
    if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) return false;
    gid_t groups[64];
    int count = 64;
    if (getgrouplist(user->pw_name, user->pw_gid, groups, &count) < 0) return false;
    std::vector<char> groupBuffer(16384);
    for (int i = 0; i < count; ++i) {
        group record{};
        group* found = nullptr;
        if (getgrgid_r(groups[i], &record, groupBuffer.data(), groupBuffer.size(), &found) != 0 || found == nullptr)
            continue;
        const std::string_view name = found->gr_name;
        if (name == "sudo" || name == "admin" || name == "wheel") return true;
    }
    return false;
}

int64_t ProcessUtilsImpl::getFrontmostProcessId() { return 0; }

bool ProcessUtilsImpl::isFrontmostProcess(int64_t pid) { return getFrontmostProcessId() == pid; }

std::optional<LockingProcessInfo> ProcessUtilsImpl::getLockingProcess(const std::string&) { return std::nullopt; }

std::optional<LockingProcessInfo> ProcessUtilsImpl::getLockingProcessFor(uint64_t, bool) { return std::nullopt; }

std::optional<LockingProcessInfo> ProcessUtilsImpl::getLockingProcesses(const std::string&, const std::string&) {
    return std::nullopt;
}

bool ProcessUtilsImpl::waitForProcess(const std::string& path, uint64_t timeoutMs, uint32_t steps) {
    return waitForProcess(path, WaitCondition::Exited, timeoutMs, steps);
}

bool ProcessUtilsImpl::waitForProcessStart(const std::string& path, uint64_t timeoutMs, uint32_t steps) {
    return waitForProcess(path, WaitCondition::Started, timeoutMs, steps);
}

bool ProcessUtilsImpl::waitForProcess(const std::string& path, WaitCondition condition, uint64_t timeoutMs,
                                      uint32_t steps) {
    if (condition != WaitCondition::Started && condition != WaitCondition::Exited) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown condition");
        return false;
    }
    const uint64_t polls = (steps == 0 || steps > timeoutMs) ? 10 : steps;
    const uint64_t interval = timeoutMs / polls;
    const auto start = std::chrono::steady_clock::now();
    bool running = false;
    for (;;) {
        running = process::isProcessRunning(path);
        // "None found" counts only when the table was read: an unreadable one hides everything.
        if (condition == WaitCondition::Exited && !running && !tableWasRead(process::getProcessList())) running = true;
        if (condition == WaitCondition::Exited ? !running : running) break;
        if (interval > 0) {
            constexpr uint64_t kMaxMs = uint64_t(std::numeric_limits<int64_t>::max()) / 1000000;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(interval, kMaxMs)));
        }
        const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (static_cast<uint64_t>(elapsed) >= timeoutMs) break;
    }
    return condition == WaitCondition::Exited ? !running : running;
}

bool ProcessUtilsImpl::isProcessRunning(const fs::Path& path) {
    if (path.empty()) return false;
    return findProcessOfPath(path, "isProcessRunning", false, process::getProcessList(),
                             [](const ProcessRecord&) { return true; });
}

bool ProcessUtilsImpl::terminateProcess(const fs::Path& path, uint64_t timeoutMs) {
    if (path.empty()) return true;
    const std::vector<ProcessRecord> table = process::getProcessList();
    if (!tableWasRead(table)) {
        VEL_LOG(ERROR, "terminateProcess: the process table could not be read");
        return false;
    }
    bool killed = false;
    const bool matched = findProcessOfPath(path, "terminateProcess", true, table, [&](const ProcessRecord& entry) {
        killed = ::kill(entry.pid, SIGTERM) == 0;
        return true;
    });
    if (!matched) return true;
    if (!killed) return false;
    return waitForProcess(path.string(), timeoutMs, 10);
}

Result<std::string, std::string> ProcessUtilsImpl::getProcessName(int32_t pid) {
    auto record = process::getProcessInfo(pid);
    if (record.isOk()) {
        auto path = getProcessPath(record.unwrapUnchecked());
        if (path.isOk()) return makeOk(fs::fileName(path.unwrapUnchecked()));
    }
    return makeError(expandFormatToStr("Failed to get process name for pid[{}]", pid));
}

Result<uint32_t, std::string> ProcessUtilsImpl::getUserIdForExecutable(const std::string& name) {
    for (const ProcessInfo& info : process::getProcessesByName(name))
        if (info.pid != 0) return makeOk(info.uid);
    return makeError(expandFormatToStr("Could not retrieve user id for exe=[{}]", name));
}

Result<std::string, std::string> ProcessUtilsImpl::getUserNameForProcess(int32_t pid) {
    auto record = process::getProcessInfo(pid);
    if (record.isError()) return makeError(std::string("pid_error"));
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* user = nullptr;
    if (getpwuid_r(record.unwrapUnchecked().uid, &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr)
        return makeError(std::string("uid_error"));
    return makeOk(std::string(user->pw_name));
}

Result<std::string, std::string> ProcessUtilsImpl::getUserNameForExecutable(const std::string& name) {
    for (const ProcessInfo& info : process::getProcessesByName(name)) {
        if (info.pid == 0) continue;
        auto user = process::getUserNameForProcess(info.pid);
        if (user.isOk()) return user;
    }
    return makeError(expandFormatToStr("Could not retrieve user name for exe=[{}]", name));
}

std::string ProcessUtilsImpl::getCurrentDirectory() {
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

std::vector<ProcessInfo> ProcessUtilsImpl::getProcesses() {
    const std::vector<ProcessRecord> table = process::getProcessList();
    std::vector<ProcessInfo> list;
    list.reserve(table.size());
    for (const ProcessRecord& entry : table) {
        auto path = getProcessPath(entry);
        if (path.isError()) {
            VEL_LOG(DEBUG, "getProcesses: {}", path.unwrapErrorUnchecked());
            continue;
        }
        const std::string executable = path.unwrapUnchecked();
        list.push_back({entry.pid, fs::fileName(executable), fs::parentPath(executable), entry.uid});
    }
    return list;
}

std::vector<ProcessInfo> ProcessUtilsImpl::getProcessesInDirectory(std::string_view directory) {
    if (directory.empty()) return {};
    const std::string wanted = fs::normalizePathNoTrailingSeparator(directory);
    std::vector<ProcessInfo> list;
    for (ProcessInfo& info : getProcesses())
        if (fs::normalizePathNoTrailingSeparator(info.directory).starts_with(wanted)) list.push_back(std::move(info));
    return list;
}

std::vector<ProcessInfo> ProcessUtilsImpl::getProcessesByName(const std::string& name) {
    if (name.empty()) return {};
    const std::string wanted = lowered(name);
    std::vector<ProcessInfo> list;
    for (ProcessInfo& info : getProcesses())
        if (lowered(info.name) == wanted) list.push_back(std::move(info));
    return list;
}

Result<ProcessInfo, std::string> ProcessUtilsImpl::findParentProcess(const std::vector<ProcessInfo>& candidates) {
    auto isCandidate = [&](int32_t pid) {
        return std::any_of(candidates.begin(), candidates.end(), [&](const ProcessInfo& c) { return c.pid == pid; });
    };
    for (const ProcessRecord& entry : process::getProcessList()) {
        for (const ProcessInfo& candidate : candidates) {
            if (candidate.pid != entry.pid && candidate.pid == entry.ppid && isCandidate(entry.pid))
                return makeOk(candidate);
        }
    }
    return makeError(std::string("No parent process found in the list of running processes"));
}

bool ProcessUtilsImpl::isEligibleForElevation(const std::string&, const ElevationSettings&) { return false; }

void setProcessUtilsImpl(const std::shared_ptr<ProcessUtilsImpl>& instance) {
    implHolder<ProcessUtilsImpl>().set(instance);
}
void setProcessUtilsOsxImpl(const std::shared_ptr<ProcessUtilsOsxImpl>& instance) {
    implHolder<ProcessUtilsOsxImpl>().set(instance);
}

int32_t getCurrentProcessId() { return impl()->getCurrentProcessId(); }
uint32_t getCurrentThreadId() { return impl()->getCurrentThreadId(); }
int64_t getCurrentProcessMemoryUsage() { return impl()->getCurrentProcessMemoryUsage(); }
bool isRunningAsRoot() { return impl()->isRunningAsRoot(); }
bool isUserAdmin() { return impl()->isUserAdmin(); }
int64_t getFrontmostProcessId() { return impl()->getFrontmostProcessId(); }
bool isFrontmostProcess(int64_t pid) { return impl()->isFrontmostProcess(pid); }
std::optional<LockingProcessInfo> getLockingProcess(const std::string& path) { return impl()->getLockingProcess(path); }
std::optional<LockingProcessInfo> getLockingProcessFor(uint64_t value, bool flag) {
    return impl()->getLockingProcessFor(value, flag);
}
std::optional<LockingProcessInfo> getLockingProcesses(const std::string& folder, const std::string& filter) {
    return impl()->getLockingProcesses(folder, filter);
}
bool waitForProcess(const std::string& path, uint64_t timeoutMs, uint32_t steps) {
    return impl()->waitForProcess(path, timeoutMs, steps);
}
bool waitForProcessStart(const std::string& path, uint64_t timeoutMs, uint32_t steps) {
    return impl()->waitForProcessStart(path, timeoutMs, steps);
}
bool isProcessRunning(const fs::Path& path) { return impl()->isProcessRunning(path); }
bool terminateProcess(const fs::Path& path, uint64_t timeoutMs) { return impl()->terminateProcess(path, timeoutMs); }
Result<std::string, std::string> getProcessName(int32_t pid) { return impl()->getProcessName(pid); }
Result<uint32_t, std::string> getUserIdForExecutable(const std::string& name) {
    return impl()->getUserIdForExecutable(name);
}
Result<std::string, std::string> getUserNameForProcess(int32_t pid) { return impl()->getUserNameForProcess(pid); }
Result<std::string, std::string> getUserNameForExecutable(const std::string& name) {
    return impl()->getUserNameForExecutable(name);
}
std::string getCurrentDirectory() { return impl()->getCurrentDirectory(); }
std::vector<ProcessInfo> getProcesses() { return impl()->getProcesses(); }
std::vector<ProcessInfo> getProcessesInDirectory(std::string_view directory) {
    return impl()->getProcessesInDirectory(directory);
}
std::vector<ProcessInfo> getProcessesByName(const std::string& name) { return impl()->getProcessesByName(name); }
Result<ProcessInfo, std::string> findParentProcess(const std::vector<ProcessInfo>& candidates) {
    return impl()->findParentProcess(candidates);
}
bool isValidCommandLine(const std::string& arguments) { return impl()->isValidCommandLine(arguments); }
bool isEligibleForElevation(const std::string& path, const ElevationSettings& settings) {
    return impl()->isEligibleForElevation(path, settings);
}

std::vector<ProcessRecord> getProcessList() { return osxImpl()->getProcessListImpl(); }
Result<ProcessRecord, std::string> getProcessInfo(int32_t pid) { return osxImpl()->getProcessInfo(pid); }
Result<std::string, std::string> getProcessPath(const ProcessRecord& record) {
    std::string path = platform::procExecutablePath(record);
    if (path.empty()) return makeError(expandFormatToStr("failed to get path for {}", record.pid));
    return makeOk(std::move(path));
}
Result<int32_t, LaunchError> launchApplication(const std::string& path, const std::vector<std::string>& arguments,
                                               const std::map<std::string, std::string>& environment) {
    return osxImpl()->launchApplication(path, arguments, environment);
}
Result<std::string, LaunchError> launchShell(const std::string& command) { return osxImpl()->launchShell(command); }
Result<std::string, LaunchError> launchCommand(const std::string& path, const std::vector<std::string>& arguments) {
    return osxImpl()->launchCommand(path, arguments);
}
Result<int32_t, LaunchError> launchProcess(const std::string& path, const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment, bool startSuspended,
                                           bool newProcessGroup) {
    return osxImpl()->launchProcess(path, arguments, environment, startSuspended, newProcessGroup);
}
Result<int32_t, LaunchError> launchProcess(const std::string& path, const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment, bool startSuspended,
                                           bool newProcessGroup, const std::string& workingFolder) {
    return osxImpl()->launchProcess(path, arguments, environment, startSuspended, newProcessGroup, workingFolder);
}
bool isProcessZombie(int32_t pid) { return osxImpl()->isProcessZombie(pid); }
bool isChildProcess(int32_t pid) { return osxImpl()->isChildProcess(pid); }
Result<int32_t, std::string> pollExitCode(int32_t pid) { return osxImpl()->pollExitCode(pid); }
Result<int32_t, std::string> waitForExitCode(int32_t pid) { return osxImpl()->waitForExitCode(pid); }
bool processExists(int32_t pid) { return osxImpl()->processExists(pid); }
bool terminateApplication(int32_t pid, bool force) { return osxImpl()->terminateApplication(pid, force); }
bool activateApplication(const std::string& bundleIdentifier) {
    return osxImpl()->activateApplication(bundleIdentifier);
}
Result<std::string, std::string> getPortOwnerName(uint32_t port) { return osxImpl()->getPortOwnerName(port); }

}  // namespace vel::foundation::process

namespace vel::PlatformUtils {

bool isErrorOfKind(int32_t code, int32_t kind) {
    int32_t mapped = code;
    switch (code) {
    case ENOMEM: mapped = static_cast<int32_t>(SystemErrorKind::OutOfMemory); break;
    case ENAMETOOLONG: mapped = static_cast<int32_t>(SystemErrorKind::NameTooLong); break;
    case EPERM:
    case EACCES: mapped = static_cast<int32_t>(SystemErrorKind::AccessDenied); break;
    case ENOSPC: mapped = static_cast<int32_t>(SystemErrorKind::DiskFull); break;
    case EEXIST: mapped = static_cast<int32_t>(SystemErrorKind::AlreadyExists); break;
    default: break;
    }
    return mapped == kind;
}

void showAppFilesCorruptedAlert() {
    showModalAlert(
            "We couldn't launch the app because some files have been deleted or corrupted. To fix the issue, "
            "reinstall the app.\n\nError Code: EC-109",
            "App files corrupted", "");
}

std::string getSystemLocale() { return getCountryCode(); }
std::string getSystemLanguage() { return getLanguageCode(); }

Result<std::vector<std::string>, std::string> getDnsServers() {
    return makeError(std::string("getDnsServers is not implemented for macOS"));
}

}  // namespace vel::PlatformUtils
