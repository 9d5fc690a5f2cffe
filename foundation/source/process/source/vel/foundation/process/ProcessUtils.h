#pragma once

// Questions about the machine's processes, and launching, waiting for and stopping them. Free
// functions forward to the current ProcessUtilsImpl or ProcessUtilsOsxImpl of their holders;
// ProcessUtilsImpl reaches the process table only through the free functions, so an override
// of either class takes effect everywhere.

#include <vel/foundation/result/Result.h>
#include <vel/fs/Path.h>
#include <vel/platform/Proc.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vel::foundation::process {

struct ProcessInfo {
    int32_t pid = 0;
    std::string name;       // file name of the executable
    std::string directory;  // folder of the executable
    uint32_t uid = 0;       // effective user id
};

struct LaunchError {
    std::string message;
    std::optional<int32_t> code;
};

// Never produced on this platform.
struct LockingProcessInfo {
    std::string name;
    std::set<std::string> processNames;
};

enum class WaitCondition : int32_t { Started = 0, Exited = 1 };

// Not read on this platform.
struct ElevationSettings {};

// One entry of the process table.
using ProcessRecord = platform::ProcRecord;

class ProcessUtilsImpl {
public:
    virtual ~ProcessUtilsImpl() = default;

    virtual int32_t getCurrentProcessId();
    virtual uint32_t getCurrentThreadId();
    // Resident bytes; -1 with errno EINVAL on failure.
    virtual int64_t getCurrentProcessMemoryUsage();
    virtual bool isRunningAsRoot();
    // A member of "sudo", "admin" or "wheel".
    virtual bool isUserAdmin();
    // 0: this platform has no front-most application.
    virtual int64_t getFrontmostProcessId();
    virtual bool isFrontmostProcess(int64_t pid);
    virtual std::optional<LockingProcessInfo> getLockingProcess(const std::string& path);
    virtual std::optional<LockingProcessInfo> getLockingProcessFor(uint64_t value, bool flag);
    // True when no process of the path runs any more (or starts) within the time-out.
    virtual bool waitForProcess(const std::string& path, uint64_t timeoutMs, uint32_t steps);
    virtual bool waitForProcessStart(const std::string& path, uint64_t timeoutMs, uint32_t steps);
    virtual bool isProcessRunning(const fs::Path& path);
    // SIGTERM to the first process of the path, then the Exited wait.
    virtual bool terminateProcess(const fs::Path& path, uint64_t timeoutMs);
    virtual Result<std::string, std::string> getProcessName(int32_t pid);
    virtual Result<uint32_t, std::string> getUserIdForExecutable(const std::string& name);
    virtual Result<std::string, std::string> getUserNameForProcess(int32_t pid);
    virtual Result<std::string, std::string> getUserNameForExecutable(const std::string& name);
    virtual std::string getCurrentDirectory();
    virtual std::vector<ProcessInfo> getProcesses();
    // Prefix match on the normalised folder: subfolders and same-prefix siblings match too.
    virtual std::vector<ProcessInfo> getProcessesInDirectory(std::string_view directory);
    virtual std::vector<ProcessInfo> getProcessesByName(const std::string& name);
    virtual Result<ProcessInfo, std::string> findParentProcess(const std::vector<ProcessInfo>& candidates);
    virtual bool isValidCommandLine(const std::string& arguments);
    virtual bool isEligibleForElevation(const std::string& path, const ElevationSettings& settings);

    std::optional<LockingProcessInfo> getLockingProcesses(const std::string& folder, const std::string& filter);

    // The shared polling routine of the two waits.
    bool waitForProcess(const std::string& path, WaitCondition condition, uint64_t timeoutMs, uint32_t steps);
};

class ProcessUtilsOsxImpl {
public:
    virtual ~ProcessUtilsOsxImpl() = default;

    // Every process of /proc in directory order; empty when /proc cannot be read.
    virtual std::vector<ProcessRecord> getProcessListImpl();
    virtual Result<ProcessRecord, std::string> getProcessInfo(int32_t pid);
    virtual Result<int32_t, LaunchError> launchApplication(const std::string& path,
                                                           const std::vector<std::string>& arguments,
                                                           const std::map<std::string, std::string>& environment);
    // The last 256 characters of the command's output and standard error, trimmed.
    virtual Result<std::string, LaunchError> launchShell(const std::string& command);
    // launchShell without a shell: the program itself with these words, standard input from
    // /dev/null, standard error joined to standard output.
    virtual Result<std::string, LaunchError> launchCommand(const std::string& path,
                                                           const std::vector<std::string>& arguments);
    // Held (startSuspended): the child stops before it runs the program, until SIGCONT.
    virtual Result<int32_t, LaunchError> launchProcess(const std::string& path,
                                                       const std::vector<std::string>& arguments,
                                                       const std::vector<std::string>& environment, bool startSuspended,
                                                       bool newProcessGroup);
    // In workingFolder (a directory; empty: the caller's own working folder).
    virtual Result<int32_t, LaunchError> launchProcess(const std::string& path,
                                                       const std::vector<std::string>& arguments,
                                                       const std::vector<std::string>& environment, bool startSuspended,
                                                       bool newProcessGroup, const std::string& workingFolder);
    virtual bool isProcessZombie(int32_t pid);
    virtual bool isChildProcess(int32_t pid);
    virtual Result<int32_t, std::string> pollExitCode(int32_t pid);
    virtual Result<int32_t, std::string> waitForExitCode(int32_t pid);
    virtual bool processExists(int32_t pid);
    // SIGTERM, or SIGKILL when forced.
    virtual bool terminateApplication(int32_t pid, bool force);
    virtual bool activateApplication(const std::string& bundleIdentifier);
    // The executable name of the process listening on the TCP port.
    virtual Result<std::string, std::string> getPortOwnerName(uint32_t port);
};

void setProcessUtilsImpl(const std::shared_ptr<ProcessUtilsImpl>& instance);
void setProcessUtilsOsxImpl(const std::shared_ptr<ProcessUtilsOsxImpl>& instance);

int32_t getCurrentProcessId();
// The system's id of the calling thread (gettid), as "TID:[{}]" log lines show it.
uint32_t getCurrentThreadId();
int64_t getCurrentProcessMemoryUsage();
bool isRunningAsRoot();
bool isUserAdmin();
int64_t getFrontmostProcessId();
bool isFrontmostProcess(int64_t pid);
std::optional<LockingProcessInfo> getLockingProcess(const std::string& path);
std::optional<LockingProcessInfo> getLockingProcessFor(uint64_t value, bool flag);
std::optional<LockingProcessInfo> getLockingProcesses(const std::string& folder, const std::string& filter);
bool waitForProcess(const std::string& path, uint64_t timeoutMs, uint32_t steps);
bool waitForProcessStart(const std::string& path, uint64_t timeoutMs, uint32_t steps);
bool isProcessRunning(const fs::Path& path);
bool terminateProcess(const fs::Path& path, uint64_t timeoutMs);
Result<std::string, std::string> getProcessName(int32_t pid);
Result<uint32_t, std::string> getUserIdForExecutable(const std::string& name);
Result<std::string, std::string> getUserNameForProcess(int32_t pid);
Result<std::string, std::string> getUserNameForExecutable(const std::string& name);
std::string getCurrentDirectory();
std::vector<ProcessInfo> getProcesses();
std::vector<ProcessInfo> getProcessesInDirectory(std::string_view directory);
std::vector<ProcessInfo> getProcessesByName(const std::string& name);
Result<ProcessInfo, std::string> findParentProcess(const std::vector<ProcessInfo>& candidates);
bool isValidCommandLine(const std::string& arguments);
bool isEligibleForElevation(const std::string& path, const ElevationSettings& settings);

std::vector<ProcessRecord> getProcessList();
Result<ProcessRecord, std::string> getProcessInfo(int32_t pid);
// The executable file of the process (/proc/<pid>/exe, the resolved path); "failed to get path
// for <pid>" when it cannot be read.
Result<std::string, std::string> getProcessPath(const ProcessRecord& record);
Result<int32_t, LaunchError> launchApplication(const std::string& path, const std::vector<std::string>& arguments,
                                               const std::map<std::string, std::string>& environment);
Result<std::string, LaunchError> launchShell(const std::string& command);
Result<std::string, LaunchError> launchCommand(const std::string& path, const std::vector<std::string>& arguments);
// Words by the POSIX shell's quoting (single quotes, double quotes with their backslash escapes
// of $ ` " \ and newline, backslash outside quotes); nothing is expanded. An unterminated quote
// or a trailing backslash is an error.
Result<std::vector<std::string>, std::string> splitShellWords(std::string_view text);
Result<int32_t, LaunchError> launchProcess(const std::string& path, const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment, bool startSuspended,
                                           bool newProcessGroup);
Result<int32_t, LaunchError> launchProcess(const std::string& path, const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment, bool startSuspended,
                                           bool newProcessGroup, const std::string& workingFolder);
bool isProcessZombie(int32_t pid);
bool isChildProcess(int32_t pid);
Result<int32_t, std::string> pollExitCode(int32_t pid);
Result<int32_t, std::string> waitForExitCode(int32_t pid);
bool processExists(int32_t pid);
bool terminateApplication(int32_t pid, bool force);
bool activateApplication(const std::string& bundleIdentifier);
Result<std::string, std::string> getPortOwnerName(uint32_t port);

}  // namespace vel::foundation::process

namespace vel::PlatformUtils {

enum class SystemErrorKind : int32_t {
    OutOfMemory = -3,
    NameTooLong = -5,
    AccessDenied = -8,
    DiskFull = -11,
    AlreadyExists = -12,
};

// The code's kind when it has one, else the code itself, compared with kind.
bool isErrorOfKind(int32_t code, int32_t kind);
inline bool isErrorOfKind(int32_t code, SystemErrorKind kind) {
    return isErrorOfKind(code, static_cast<int32_t>(kind));
}
void showAppFilesCorruptedAlert();
std::string getSystemLocale();
std::string getSystemLanguage();
// Always the error "getDnsServers is not implemented for macOS".
Result<std::vector<std::string>, std::string> getDnsServers();

}  // namespace vel::PlatformUtils
