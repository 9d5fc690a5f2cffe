#include <vel/services/platform/ServiceControlManager.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/FileName.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/platform/Folders.h>
#include <vel/platform/launchd/Tools.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

extern char** environ;

namespace vel::apps {

std::string_view toString(ServiceStartStatus status) {
    switch (status) {
    case ServiceStartStatus::Success: return "Success";
    case ServiceStartStatus::StartExeFailed: return "StartExeFailed";
    case ServiceStartStatus::ServiceNotInstalled: return "ServiceNotInstalled";
    case ServiceStartStatus::ServiceDisabled: return "ServiceDisabled";
    case ServiceStartStatus::StartServiceFailed: return "StartServiceFailed";
    case ServiceStartStatus::StateTransitionFailed: return "StateTransitionFailed";
    case ServiceStartStatus::UnknownFailure: return "UnknownFailure";
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid ServiceStartStatus value[{}]", static_cast<int32_t>(status));
    return "Invalid";
}

namespace {

bool runBgsAsExe() {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr && config->get<bool>("app.runBgsAsExe", false, false);
}

// The service from the install folder, started by us with its one argument: no shell, no job
// file, no elevation. One that runs already counts as started; a second beside it would remove
// the first one's port file when it ends.
// By the path the process was started from, not by the file: a hard link of the same program in
// another folder is another install with its own port file.
bool isRunningFrom(const std::string& folder) {
    char* resolved = ::realpath(folder.c_str(), nullptr);
    const std::string wanted = resolved != nullptr ? std::string(resolved) : folder;
    std::free(resolved);
    for (const auto& process : foundation::process::getProcessesByName(kBgServiceExecutable)) {
        if (process.name == kBgServiceExecutable && fs::normalizePathNoTrailingSeparator(process.directory) == wanted)
            return true;
    }
    return false;
}

ServiceStartStatus startBgServiceExecutable() {
    const std::string folder = vel::platform::installFolder();
    const std::string program = fs::joinPath(folder, kBgServiceExecutable);
    if (isRunningFrom(folder)) {
        VEL_LOG(INFO, "Launcher: background service executable already running [{}]", program);
        return ServiceStartStatus::Success;
    }
    if (::access(program.c_str(), X_OK) != 0) {
        VEL_LOG(ERROR, "Missing executable: [{}]", program);
        return ServiceStartStatus::StartExeFailed;
    }
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
    auto started = foundation::process::launchProcess(program, {"--runasexe"}, environment, false, true);
    if (started.isError()) {
        VEL_LOG(ERROR, "Failed to start executable [{}]. [{}]", program, started.peekErrorUnchecked().message);
        return ServiceStartStatus::StartExeFailed;
    }
    VEL_LOG(INFO, "Started background service [{}] pid [{}]", program, started.peekUnchecked());
    return ServiceStartStatus::Success;
}

}  // namespace

ServiceStartStatus startBgService(const BgServiceStart& how) {
    using services::platform::ServiceControlManager;
    using services::platform::ServiceStatus;
    if (runBgsAsExe()) {
        VEL_LOG(INFO, "Launcher: starting background service as executable");
        return startBgServiceExecutable();
    }
    ServiceStatus status = ServiceStatus::Undefined;
    if (!ServiceControlManager::getServiceStatus(how.label, status)) return ServiceStartStatus::UnknownFailure;
    if (status == ServiceStatus::NotInstalled) {
        VEL_LOG(INFO, "Launcher: service not installed");
        return ServiceStartStatus::ServiceNotInstalled;
    }
    if (status == ServiceStatus::Running) {
        VEL_LOG(INFO, "Launcher: detected service already running");
        return ServiceStartStatus::Success;
    }
    if (status == ServiceStatus::InBetweenStates) {
        VEL_LOG(INFO, "Launcher: service never completed state transition");
        return ServiceStartStatus::StateTransitionFailed;
    }
    if (status != ServiceStatus::Stopped && status != ServiceStatus::Paused) return ServiceStartStatus::UnknownFailure;
    if (ServiceControlManager::getServiceStartType(how.label) == services::platform::ServiceStartType::Disabled) {
        return ServiceStartStatus::ServiceDisabled;
    }
    if (how.asExecutable) {
        auto started = ServiceControlManager::startServiceAsExe(how.label);
        if (started.isError()) {
            VEL_LOG(ERROR, "Failed to start the service as an executable: {}", started.peekErrorUnchecked());
            return ServiceStartStatus::StartExeFailed;
        }
        return ServiceStartStatus::Success;
    }
    VEL_LOG(INFO, "Launcher: detected service paused/stopped");
    auto started = ServiceControlManager::startService(how.label, {}, how.timeout);
    if (started.isError()) {
        VEL_LOG(ERROR, "Failed to start the service: {}", started.peekErrorUnchecked());
        return ServiceStartStatus::StartServiceFailed;
    }
    const auto deadline = std::chrono::steady_clock::now() + how.timeout;
    while (true) {
        if (!ServiceControlManager::getServiceStatus(how.label, status)) return ServiceStartStatus::UnknownFailure;
        if (status == ServiceStatus::Running) return ServiceStartStatus::Success;
        if (std::chrono::steady_clock::now() >= deadline) {
            VEL_LOG(INFO, "Launcher: service never completed state transition");
            return ServiceStartStatus::StateTransitionFailed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vel::apps

namespace vel::services::platform {

namespace launchd = vel::platform::launchd;
namespace plist = vel::platform::plist;
using std::chrono::milliseconds;

namespace {

constexpr uint32_t kWaitSteps = 10;
constexpr milliseconds kDaemonInstallTimeout{15000};

void sendEvent(const foundation::TelemetryEvent& event) {
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked())
        telemetry->logTelemetryEvent(event);
}

void sendEvent(const char* taxonomy) { sendEvent(foundation::TelemetryEvent(taxonomy)); }

AuthRaiserResult privileged(const std::string& command) {
    return foundation::utils::Singleton<AuthRaiser>::getMutable().executeWithPrivileges(command);
}

AuthRaiserError textError(std::string message) {
    return AuthRaiserError{std::move(message), std::nullopt, std::nullopt};
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string specialFolder(foundation::SpecialDirectory directory) {
    return PlatformUtils::getSpecialPath(directory, nullptr, nullptr, false, {}, false);
}

// A folder reached through a link would put the file where the link points.
Result<void, std::string> checkDestinationFolder(const std::string& plistPath) {
    const std::string folder = withoutTrailingSlash(fs::normalizePath(fs::parentPath(plistPath), false));
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr)
        return makeError(expandFormatToStr("destination folder unavailable: [{}] {}", folder,
                                           PlatformUtils::getLastErrorAsString()));
    if (folder != resolved)
        return makeError(expandFormatToStr("destination folder is reached through a link: [{}] [{}]", folder,
                                           std::string(resolved)));
    return makeOk();
}

// The next validation installs again. Never through a linked folder: the file there is not ours.
void removeFailedInstall(const std::string& plistPath) {
    if (checkDestinationFolder(plistPath).isOk()) (void)privileged(launchd::removeCommand(plistPath));
}

// The new job file, in a folder of its own that only we can enter.
struct TempJobFile {
    std::string folder;
    std::string path;
};

Result<TempJobFile, std::string> writeTempJobFile(const std::string& label, const PlistValues& values,
                                                  launchd::JobDomain domain) {
    std::string pattern = fs::joinPath(specialFolder(foundation::SpecialDirectory::Temp), "quarn-job-XXXXXX");
    std::string path = pattern;
    if (::mkdtemp(pattern.data()) == nullptr)
        return makeError(expandFormatToStr("failed to write plist, error: [{}], path: [{}]",
                                           PlatformUtils::getLastErrorAsString(), path));
    TempJobFile file{pattern, fs::joinPath(pattern, launchd::unitName(label))};
    std::string error;
    if (!launchd::writeJobFile(file.path, values, domain, error)) {
        ::unlink(file.path.c_str());
        ::rmdir(file.folder.c_str());
        return makeError(expandFormatToStr("failed to write plist, error: [{}], path: [{}]", error, file.path));
    }
    return makeOk(std::move(file));
}

PlistValues jobValues(const std::string& label, const std::string& program, const std::string& version,
                      const std::vector<std::string>& machServices) {
    PlistValues values;
    values["KeepAlive"] = false;
    values["Label"] = label;
    values["Program"] = program;
    values["ProgramVersion"] = version;
    values["RunAtLoad"] = true;
    if (!machServices.empty()) {
        plist::Dictionary services;
        for (const std::string& name : machServices) services[name] = true;
        values["MachServices"] = std::move(services);
    }
    return values;
}

std::string typeName(const plist::Object& value) {
    return std::visit([](const auto& held) { return std::string(typeid(held).name()); }, value.value());
}

void logProcessFailure(const AuthRaiserError& error) {
    if (error.isCanceled()) {
        VEL_LOG(WARN, "{}", error.message);
    } else {
        VEL_LOG(ERROR, "{}", error.message);
    }
}

// The program is this process's own executable.
bool isOwnExecutable(const std::string& program) {
    char* own = ::realpath("/proc/self/exe", nullptr);
    char* named = ::realpath(program.c_str(), nullptr);
    const bool same = own != nullptr && named != nullptr && std::strcmp(own, named) == 0;
    std::free(own);
    std::free(named);
    return same;
}

}  // namespace

std::string_view toString(ServiceStatus status) {
    switch (status) {
    case ServiceStatus::Undefined: return "Undefined";
    case ServiceStatus::NotInstalled: return "NotInstalled";
    case ServiceStatus::Stopped: return "Stopped";
    case ServiceStatus::Running: return "Running";
    case ServiceStatus::Paused: return "Paused";
    case ServiceStatus::InBetweenStates: return "InBetweenStates";
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid ServiceStatus value[{}]", static_cast<int32_t>(status));
    return "Invalid";
}

std::string_view toString(ServiceStartType type) {
    switch (type) {
    case ServiceStartType::Automatic: return "Automatic";
    case ServiceStartType::OnDemand: return "OnDemand";
    case ServiceStartType::Disabled: return "Disabled";
    case ServiceStartType::Unknown: return "Unknown";
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid ServiceStartType value[{}]", static_cast<int32_t>(type));
    return "Invalid";
}

FileCleanupGuard::FileCleanupGuard(std::string path, std::string folder)
    : mPath(std::move(path)), mFolder(std::move(folder)) {}

FileCleanupGuard::FileCleanupGuard(FileCleanupGuard&& other) noexcept
    : mPath(std::move(other.mPath)), mFolder(std::move(other.mFolder)), mArmed(other.mArmed) {
    other.mArmed = false;
}

FileCleanupGuard::~FileCleanupGuard() { run(); }

void FileCleanupGuard::run() {
    if (!mArmed) return;
    mArmed = false;
    if (::unlink(mPath.c_str()) != 0 && errno != ENOENT) VEL_LOG(ERROR, "Remove temp file failed {} {}", errno, mPath);
    if (!mFolder.empty() && ::rmdir(mFolder.c_str()) != 0 && errno != ENOENT)
        VEL_LOG(ERROR, "Remove temp file failed {} {}", errno, mFolder);
}

FileCleanupGuard makeFileCleanupRAII(const std::string& path, const std::string& folder) {
    return FileCleanupGuard(path, folder);
}

std::string ServiceControlManager::getAgentPlistPath(const std::string& label) {
    return fs::joinPath(fs::joinPath(specialFolder(foundation::SpecialDirectory::Library), "systemd/user"),
                        launchd::unitName(label));
}

std::string ServiceControlManager::getDaemonPlistPath(const std::string& label) {
    return fs::joinPath(fs::joinPath(specialFolder(foundation::SpecialDirectory::LocalLibrary), "systemd/system"),
                        launchd::unitName(label));
}

Result<std::string, std::string> getPlistString(const PlistValues& values, const std::string& key) {
    const auto found = values.find(key);
    if (found == values.end()) return makeError(expandFormatToStr("no key in plist [{}]", key));
    const std::string* text = found->second.get<std::string>();
    if (text == nullptr)
        return makeError(expandFormatToStr("value type mismatch for key [{}], [{}] [{}]", key, typeName(found->second),
                                           std::string(typeid(std::string).name())));
    if (text->empty()) return makeError(expandFormatToStr("empty value for key [{}]", key));
    return makeOk(*text);
}

Result<std::string, std::string> getLaunchdProgram(const std::string& plistPath) {
    const auto values = launchd::readJobFile(plistPath);
    if (!values) return makeError(std::string("unable to read plist"));
    return getPlistString(*values, "Program");
}

TextResult verifyLaunchdValues(const PlistValues& values, const std::string& program, const std::string& version,
                               const std::vector<std::string>& machServices) {
    auto foundVersion = getPlistString(values, "ProgramVersion");
    if (foundVersion.isError()) return makeError(foundVersion.unwrapErrorUnchecked());
    if (foundVersion.peekUnchecked() != version)
        return makeError(expandFormatToStr("current program version does not match expected: [{}] [{}]",
                                           foundVersion.peekUnchecked(), version));
    auto foundProgram = getPlistString(values, "Program");
    if (foundProgram.isError()) return makeError(foundProgram.unwrapErrorUnchecked());
    if (fs::normalizePath(foundProgram.peekUnchecked(), false) != fs::normalizePath(program, false))
        return makeError(expandFormatToStr("current program path does not match expected: [{}] [{}]",
                                           foundProgram.peekUnchecked(), program));
    const auto found = values.find("MachServices");
    if (found == values.end()) {
        if (machServices.empty()) return makeOk();
        return makeError(std::string("no MachServices key in plist"));
    }
    const plist::Dictionary* services = found->second.get<plist::Dictionary>();
    if (services == nullptr) return makeError(std::string("MachServices is not a dictionary"));
    if (machServices.empty()) return makeError(std::string("plist has unexpected MachServices key"));
    if (services->size() != machServices.size())
        return makeError(expandFormatToStr("MachServices count mismatch: plist has {}, expected {}", services->size(),
                                           machServices.size()));
    for (const std::string& name : machServices) {
        const auto entry = services->find(name);
        if (entry == services->end())
            return makeError(expandFormatToStr("service name not found in MachServices: [{}]", name));
        const bool* enabled = entry->second.get<bool>();
        if (enabled == nullptr || !*enabled)
            return makeError(expandFormatToStr("MachServices entry is not true: [{}]", name));
    }
    return makeOk();
}

TextResult verifyLaunchdProgram(const std::string& plistPath, const std::string& program, const std::string& version,
                                const std::vector<std::string>& machServices) {
    VEL_ASSERT(Error, !program.empty());
    if (!isRegularFile(plistPath)) return makeError(expandFormatToStr("plist not found: {}", plistPath));
    const auto values = launchd::readJobFile(plistPath);
    if (!values) return makeError(std::string("unable to read plist"));
    return verifyLaunchdValues(*values, program, version, machServices);
}

TextResult checkDaemonPlistOwner(const std::string& plistPath) {
    struct stat info {};
    if (::lstat(plistPath.c_str(), &info) != 0) return makeError(PlatformUtils::getLastErrorAsString());
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return makeError(std::string("invalid plist owner"));
    return makeOk();
}

void reportServiceError(const char* taxonomy, const std::string& message, const AuthRaiserError& error) {
    foundation::TelemetryEvent event(taxonomy);
    event.setParam("emsg", message);
    event.setParam("estr", error.message);
    event.setParam("canceled", error.isCanceled());
    if (error.authStatus) {
        event.setParam("code", std::to_string(*error.authStatus));
        event.setParam("codeType", std::string("auth"));
    } else if (error.status) {
        event.setParam("code", std::to_string(*error.status));
        event.setParam("codeType", std::string("exit"));
    } else {
        event.setParam("code", std::string("-1"));
        event.setParam("codeType", std::string("unknown"));
    }
    sendEvent(event);
    logProcessFailure(error);
}

void killProcesses(const std::string& program, milliseconds timeout) {
    const std::string name = fs::fileName(program);
    for (const foundation::process::ProcessInfo& process : foundation::process::getProcessesByName(name)) {
        const auto failure = [&]() -> std::optional<AuthRaiserError> {
            if (process.pid == 0 || process.pid == 1)
                return textError(expandFormatToStr("invalid pid: {}", process.pid));
            if (process.name.empty()) return textError("empty exe name");
            if (process.directory.empty()) return textError("empty working dir");
            if (process.uid != 0) {
                // With rights a bare name could stop anyone's program; the daemon's runs as root.
                VEL_LOG(INFO, "Skipping process {} of user {}: not the daemon's", process.pid, process.uid);
                return std::nullopt;
            }
            auto killed = privileged(launchd::killCommand(process.pid));
            if (killed.isError()) return killed.unwrapErrorUnchecked();
            const std::string path = fs::joinPath(process.directory, process.name);
            if (!foundation::process::waitForProcess(path, static_cast<uint64_t>(timeout.count()), kWaitSteps))
                return textError(expandFormatToStr("Program did not stop: {}", path));
            return std::nullopt;
        }();
        if (failure) logProcessFailure(*failure);
    }
}

AuthRaiserResult stopLaunchdProgram(const std::string& plistPath, milliseconds timeout) {
    if (!isRegularFile(plistPath)) return makeError(textError(expandFormatToStr("Plist not found: {}", plistPath)));
    auto program = getLaunchdProgram(plistPath);
    // A job that stops itself: its teardown, started by the stop, waits for this caller, so the
    // stop is only queued.
    if (program.isOk() && isOwnExecutable(program.peekUnchecked()))
        return privileged(launchd::stopCommand(fs::fileName(plistPath), true));
    auto stopped = privileged(launchd::stopCommand(fs::fileName(plistPath)));
    if (stopped.isError()) return stopped;
    if (program.isError()) return makeError(textError(program.unwrapErrorUnchecked()));
    if (!foundation::process::waitForProcess(program.peekUnchecked(), static_cast<uint64_t>(timeout.count()),
                                             kWaitSteps))
        return makeError(textError(expandFormatToStr("Program did not stop: {}", program.peekUnchecked())));
    return makeOk();
}

AuthRaiserResult startLaunchdProgram(const std::string& label, const std::string& plistPath, milliseconds timeout) {
    const std::string unit = launchd::unitName(label);
    if (auto enabled = privileged(launchd::enableCommand(unit)); enabled.isError())
        VEL_LOG(ERROR, "{}", enabled.peekErrorUnchecked().message);
    if (auto stopped = privileged(launchd::stopCommand(unit)); stopped.isError())
        VEL_LOG(ERROR, "{}", stopped.peekErrorUnchecked().message);
    if (auto started = privileged(launchd::bootstrapCommand(unit)); started.isError()) return started;
    auto program = getLaunchdProgram(plistPath);
    if (program.isError()) return makeError(textError(program.unwrapErrorUnchecked()));
    if (!foundation::process::waitForProcessStart(program.peekUnchecked(), static_cast<uint64_t>(timeout.count()),
                                                  kWaitSteps))
        return makeError(textError(expandFormatToStr("Program did not run: {}", program.peekUnchecked())));
    return makeOk();
}

AuthRaiserResult installLaunchdAgent(const std::string& label, const std::string& program, const std::string& version,
                                     const std::string& plistPath, const std::vector<std::string>& machServices) {
    auto written = writeTempJobFile(label, jobValues(label, program, version, machServices), launchd::JobDomain::User);
    if (written.isError()) return makeError(textError(written.unwrapErrorUnchecked()));
    const TempJobFile temp = written.unwrapUnchecked();
    FileCleanupGuard guard = makeFileCleanupRAII(temp.path, temp.folder);

    auto created = foundation::directory::createDirectory(fs::parentPath(plistPath));
    if (created.isError()) VEL_LOG(ERROR, "Failed to create folder path: {}", created.peekErrorUnchecked().message);
    if (auto folder = checkDestinationFolder(plistPath); folder.isError())
        return makeError(textError(folder.unwrapErrorUnchecked()));
    if (foundation::file::tryCopyFile(temp.path, plistPath, {}, foundation::FixedLengthWait(10, milliseconds(1000))))
        return makeOk();
    VEL_LOG(INFO, "Copy failed, attempting with elevation");
    return privileged(launchd::installCommand(temp.path, plistPath, PlatformUtils::getUserName()));
}

AuthRaiserResult installLaunchdDaemon(const std::string& label, const std::string& program, const std::string& version,
                                      const std::string& plistPath, milliseconds timeout) {
    auto written = writeTempJobFile(label, jobValues(label, program, version, {}), launchd::JobDomain::System);
    if (written.isError()) return makeError(textError(written.unwrapErrorUnchecked()));
    const TempJobFile temp = written.unwrapUnchecked();
    FileCleanupGuard guard = makeFileCleanupRAII(temp.path, temp.folder);

    if (auto stopped = stopLaunchdProgram(plistPath, timeout); stopped.isError())
        VEL_LOG(INFO, "stopLaunchdProgram failed with: {}", stopped.peekErrorUnchecked().message);
    killProcesses(program, timeout);
    if (auto folder = checkDestinationFolder(plistPath); folder.isError())
        return makeError(textError(folder.unwrapErrorUnchecked()));
    return privileged(launchd::installCommand(temp.path, plistPath, "root"));
}

TextResult ServiceControlManager::validateAgentInstalled(const std::string& label, const std::string& program,
                                                         const std::string& version,
                                                         const std::vector<std::string>& machServices) {
    VEL_LOG(INFO, "Validate agent install: {} {}", label, program);
    sendEvent("agent.install.run");
    const std::string plistPath = getAgentPlistPath(label);
    auto verified = verifyLaunchdProgram(plistPath, program, version, machServices);
    if (verified.isOk()) return verified;
    VEL_LOG(WARN, "Agent verify plist error: {}", verified.peekErrorUnchecked());
    auto installed = installLaunchdAgent(label, program, version, plistPath, machServices);
    if (installed.isOk()) return makeOk();
    const AuthRaiserError error = installed.unwrapErrorUnchecked();
    removeFailedInstall(plistPath);
    reportServiceError("agent.install.error", "Agent install error", error);
    return makeError("Agent install error: " + error.message);
}

TextResult ServiceControlManager::validateDaemonInstalled(const std::string& label, const std::string& program,
                                                          const std::string& version) {
    VEL_LOG(INFO, "Validate daemon install: {} {}", label, program);
    sendEvent("service.install.run");
    const std::string plistPath = getDaemonPlistPath(label);
    auto verified = verifyLaunchdProgram(plistPath, program, version, {});
    if (verified.isOk()) verified = checkDaemonPlistOwner(plistPath);
    if (verified.isOk()) return verified;
    VEL_LOG(WARN, "BGS verify plist error: {}", verified.peekErrorUnchecked());
    auto installed = installLaunchdDaemon(label, program, version, plistPath, kDaemonInstallTimeout);
    if (installed.isOk()) return makeOk();
    const AuthRaiserError error = installed.unwrapErrorUnchecked();
    removeFailedInstall(plistPath);
    reportServiceError("service.install.error", "BGS install error", error);
    return makeError("BGS install error: " + error.message);
}

TextResult ServiceControlManager::startService(const std::string& label, const std::vector<std::string>&,
                                               milliseconds timeout) {
    VEL_LOG(INFO, "Starting service '{}'", label);
    sendEvent("service.start.run");
    const std::string plistPath = getDaemonPlistPath(label);
    AuthRaiserResult started = makeOk();
    if (!isRegularFile(plistPath)) {
        started = makeError(textError(expandFormatToStr("Plist not found: {}", plistPath)));
    } else if (auto owner = checkDaemonPlistOwner(plistPath); owner.isError()) {
        started = makeError(textError(owner.unwrapErrorUnchecked()));
    } else {
        started = startLaunchdProgram(label, plistPath, timeout);
    }
    if (started.isOk()) return makeOk();
    const AuthRaiserError error = started.unwrapErrorUnchecked();
    reportServiceError("service.start.error", "Start service failed", error);
    return makeError(expandFormatToStr("start, error: [{}]", error.message));
}

TextResult ServiceControlManager::startServiceAsExe(const std::string& label) {
    VEL_LOG(INFO, "Starting service as exe '{}'", label);
    sendEvent("service.start.run");
    const std::string plistPath = getDaemonPlistPath(label);
    auto program = getLaunchdProgram(plistPath);
    if (program.isError()) {
        const std::string text = program.unwrapErrorUnchecked();
        reportServiceError("service.start.error", "Get program failed", textError(text));
        return makeError(expandFormatToStr("get program, error: [{}]", text));
    }
    AuthRaiserResult started = makeOk();
    if (auto owner = checkDaemonPlistOwner(plistPath); owner.isError()) {
        started = makeError(textError(owner.unwrapErrorUnchecked()));
    } else if (foundation::process::isProcessRunning(fs::Path(program.peekUnchecked()))) {
        return makeOk();
    } else {
        started = foundation::utils::Singleton<AuthRaiser>::getMutable().executeWithPrivilegesDetached(
                launchd::shellQuote(program.peekUnchecked()));
    }
    if (started.isOk()) return makeOk();
    const AuthRaiserError error = started.unwrapErrorUnchecked();
    reportServiceError("service.start.error", "Start service failed", error);
    return makeError(expandFormatToStr("start, error: [{}]", error.message));
}

bool ServiceControlManager::stopService(const std::string& label, milliseconds timeout) {
    VEL_LOG(INFO, "Stopping service: {}", label);
    sendEvent("service.stop.run");
    auto stopped = stopLaunchdProgram(getDaemonPlistPath(label), timeout);
    if (stopped.isOk()) return true;
    reportServiceError("service.stop.error", "Stop service failed", stopped.peekErrorUnchecked());
    return false;
}

bool ServiceControlManager::getServiceStatus(const std::string& label, ServiceStatus& status) {
    auto program = getLaunchdProgram(getDaemonPlistPath(label));
    if (program.isError()) {
        status = ServiceStatus::NotInstalled;
    } else {
        status = foundation::process::isProcessRunning(fs::Path(program.peekUnchecked())) ? ServiceStatus::Running
                                                                                          : ServiceStatus::Stopped;
    }
    return true;
}

ServiceStartType ServiceControlManager::getServiceStartType(const std::string&) { return ServiceStartType::Unknown; }

TextResult ServiceControlManager::disableDaemon(const std::string& label) {
    auto disabled = privileged(launchd::disableCommand(launchd::unitName(label)));
    if (disabled.isError()) return makeError(disabled.unwrapErrorUnchecked().message);
    return makeOk();
}

TextResult ServiceControlManager::disableAgent(const std::string& label, const std::string& userId) {
    std::string error;
    const auto command = launchd::userDisableCommand(userId, launchd::unitName(label), error);
    if (!command) return makeError(expandFormatToStr("Unable to disable agent: '{}'", error));
    auto disabled = foundation::process::launchShell(*command);
    if (disabled.isError())
        return makeError(expandFormatToStr("Unable to disable agent: '{}'", disabled.unwrapErrorUnchecked().message));
    return makeOk();
}

}  // namespace vel::services::platform
