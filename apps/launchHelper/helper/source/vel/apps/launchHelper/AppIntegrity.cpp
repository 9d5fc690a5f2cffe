/*
 * Checks an installation and puts right what it can before the background service is relied on.
 * verify() runs the whole sequence: run location, folders and their access, presence of the
 * programs, registrations, removal of the earlier client, then the agent, the daemon and the
 * service start. verifyBgsInstall() is limited to the location and daemon checks. A wrong
 * location, an absent program or a daemon that cannot be validated or started ends verify() with a
 * typed error, while trouble with folders, permissions, registrations or the agent is logged and
 * passed over. Service calls go through a replaceable table of functions, guarded by a mutex and
 * copied out before use.
 */
#include <vel/apps/launchHelper/AppIntegrity.h>

#include <vel/apps/BuildVersion.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/apps/launchHelper/AppIntegrityInternal.h>
#include <vel/apps/permissionRepair/PermissionRepair.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/apps/utils/AppDirectories.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/file/PathUtils.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/platform/launchd/Tools.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/AuthRaiser.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace vel::apps::AppIntegrity {

namespace {

using vel::services::platform::AuthRaiser;
using vel::services::platform::AuthRaiserError;
using vel::services::platform::ServiceControlManager;
using vel::services::platform::ServiceStatus;

// The disk image's and the system's temporary locations of the original platform: kept as they
// are, they never match here.
constexpr const char kDiskImagePath[] = "/Volumes/Quarn app";
constexpr const char kPrivateVarPath[] = "/private/var";
// Looked for anywhere in the executable's folder, without regard to case.
constexpr const char kStagedFolderName[] = "StagedQuarnDesktop";
// The one label under which the daemon is validated, queried and started; these calls have to
// agree on it.
constexpr const char kBgsLabel[] = "com.quarn.app.backgroundservice";
constexpr const char kBgsExecutable[] = "QuarnBackgroundService";
constexpr const char kAgentLabel[] = "com.quarn.app.backgroundAgent";
constexpr const char kAgentExecutable[] = "QuarnBackgroundAgent";
// Given to the agent's validation only while the zel_on_mac feature is enabled.
constexpr const char kZelMachService[] = "quarn.ambrel.zel";
// Relative to the shared root and matched as a prefix, see isExcluded.
constexpr const char kStagingExclusion[] = ".temp";
// Applies to startService; startServiceAsExe is called without a timeout.
constexpr std::chrono::milliseconds kServiceStartTimeout{15000};

// Names below the shared root. createKnownFolders creates them, and the permission check reaches
// them by walking down from the root.
const std::vector<std::string>& sharedSubFolders() {
    static const std::vector<std::string> folders{"ARD"};
    return folders;
}

// Names below the user's data folder, created with this process's own rights.
const std::vector<std::string>& userSubFolders() {
    static const std::vector<std::string> folders{"Installer Data", "AvatarsCache", "ImageCache"};
    return folders;
}

// The caller's default also stands in when no configuration exists, so each call site decides what
// happens then: Ambrel removal and the staging exclusion are on, running the service as a plain
// program is off.
bool readFlag(const char* key, bool defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, defaultValue, false) : defaultValue;
}

// Guards the table in installedSeams(). Being a local static, it is constructed on first use,
// whatever the order in which other globals are initialised.
std::mutex& seamsMutex() {
    static std::mutex mutex;
    return mutex;
}
// Hands out a reference to the shared table, so the caller must hold seamsMutex() for as long as
// it uses it. The table starts out with the defaults.
detail::Seams& installedSeams() {
    static detail::Seams seams = detail::defaultSeams();
    return seams;
}
// Returns a copy, so the lock is released before any of the functions runs. A slow service call
// does not block setSeams, and a replacement made meanwhile affects later copies only.
detail::Seams seams() {
    std::lock_guard lock(seamsMutex());
    return installedSeams();
}

std::string withoutTrailingSeparator(const std::string& path) {
    return vel::fs::normalizePathNoTrailingSeparator(path);
}

// Searches the whole folder text for either location, with case taken into account;
// canRemoveAmbrel, in contrast, tests its locations as prefixes.
vel::Result<void, std::string> checkRunLocation() {
    const std::string folder = vel::foundation::executableDir();
    if (folder.find(kDiskImagePath) != std::string::npos || folder.find(kPrivateVarPath) != std::string::npos)
        return vel::makeError(std::string("Running from DMG"));
    return vel::makeOk();
}

// The message carries the folder, because the staged name may sit anywhere in the path.
vel::Result<void, std::string> checkStagedFolder() {
    const std::string folder = vel::foundation::executableDir();
    if (vel::foundation::containsIgnoreCase(folder, kStagedFolderName))
        return vel::makeError(vel::expandFormatToStr("Running from Staged folder, path: [{}]", folder));
    return vel::makeOk();
}

// Shared by verify() and verifyBgsInstall(). It takes its own copy of the function table, not the
// one verify() holds, and passes the running build's version for the comparison with what is
// installed.
vel::Result<void, std::string> validateBgsDaemon() {
    // The program itself, in the flat install folder, not the bundle path the directory table gives.
    const std::string program =
            vel::platform::installedExecutable(vel::fs::joinPath(utils::getBackgroundServiceDir(), kBgsExecutable));
    return seams().validateDaemonInstalled(kBgsLabel, program, getBuildVersionString());
}

// Creates both trees, each root ahead of its subfolders. A failure is logged and the loop moves
// on, so one bad folder does not keep the others from being created.
void createKnownFolders() {
    std::vector<std::string> shared{detail::getSharedRoot()};
    for (const std::string& name : sharedSubFolders())
        shared.push_back(withoutTrailingSeparator(vel::PlatformUtils::getSharedPath(name.c_str(), "", false)));
    for (const std::string& path : shared) {
        auto created = vel::foundation::directory::createDirectory(path);
        if (created.isError())
            VEL_LOG(ERROR, "App integrity, failed to create shared path with error: [{}][{}]",
                    created.peekErrorUnchecked().code, path);
    }
    // The user root comes first in its list, as the names after it are joined onto it.
    const std::string userRoot = detail::getUserRoot();
    std::vector<std::string> user{userRoot};
    for (const std::string& name : userSubFolders())
        user.push_back(withoutTrailingSeparator(vel::fs::joinPath(userRoot, name)));
    for (const std::string& path : user) {
        auto created = vel::foundation::directory::createDirectory(path);
        if (created.isError())
            VEL_LOG(ERROR, "App integrity, failed to create user path with error: [{}][{}]",
                    created.peekErrorUnchecked().code, path);
    }
}

// A text prefix test that ignores case. With the root "/srv/q" and the exclusion ".temp",
// "/srv/q/.temp/a" is excluded, and so is "/srv/q/.Temporary", but "/srv/q/a/.temp" is not. An
// empty exclusion list excludes nothing.
bool isExcluded(const std::string& entry, const std::string& root, const std::vector<std::string>& exclusions) {
    return std::any_of(exclusions.begin(), exclusions.end(), [&](const std::string& exclusion) {
        return vel::foundation::startsWithIgnoreCase(entry, vel::fs::joinPath(root, exclusion));
    });
}

// Flattens an error into event parameters. Since codes of different origin share the "code" field,
// "codeType" has to be read along with it.
void addAuthErrorParams(vel::foundation::TelemetryEvent& event, const AuthRaiserError& error) {
    event.setParam("estr", error.message);
    event.setParam("canceled", error.isCanceled());
    // An authorization status wins if both are set. With neither, as when the command service is
    // absent, the event says "-1" and "unknown".
    if (error.authStatus) {
        event.setParam("code", std::to_string(*error.authStatus));
        event.setParam("codeType", "auth");
    } else if (error.status) {
        event.setParam("code", std::to_string(*error.status));
        event.setParam("codeType", "exit");
    } else {
        event.setParam("code", "-1");
        event.setParam("codeType", "unknown");
    }
}

// Both ways to fail, no bundle in the folder or a refused registration, are logged and sent as
// telemetry with the folder searched. Nothing is returned, so verify() carries on.
void registerAmbrelBundle() {
    const std::string folder = utils::getAmbrelLegacyCompatibilityDir();
    auto bundle = vel::foundation::file::findInnerAppBundle(folder);
    if (bundle.isError()) {
        detail::reportAmbrelError(bundle.peekErrorUnchecked(), folder);
        VEL_LOG(ERROR, "Registering ambrel bundle failed: [{}]", bundle.peekErrorUnchecked());
        return;
    }
    auto registered = vel::PlatformUtils::registerBundlePath(bundle.peekUnchecked());
    if (registered.isError()) {
        detail::reportAmbrelError(registered.peekErrorUnchecked(), folder);
        VEL_LOG(ERROR, "Registering ambrel bundle failed: [{}]", registered.peekErrorUnchecked());
    }
}

void verifyRosettaInstall() { VEL_LOG(INFO, "Skipping rosetta installation"); }

// Pairs the text with the error type, which lets callers of verify() tell the failed stage without
// parsing the message.
vel::Result<void, AppIntegrityError> fail(std::string message, AppIntegrityErrorType type) {
    return vel::makeError(AppIntegrityError{std::move(message), type});
}

}  // namespace

namespace detail {

// Without a telemetry service the event is dropped silently; callers therefore write their own log
// line as well.
void sendTelemetry(const vel::foundation::TelemetryEvent& event) {
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked())
        telemetry->logTelemetryEvent(event);
}

// Used for failed registrations here and for failed bundle removals in removeAmbrelInstall, so
// both arrive under one event name.
void reportAmbrelError(const std::string& message, const std::string& path) {
    vel::foundation::TelemetryEvent event("appintegrity.ambrel.error");
    event.setParam("emsg", message);
    event.setParam("path", path);
    sendTelemetry(event);
}

// The table that goes to the real service manager. A new member of Seams needs an entry here and a
// fill line in setSeams.
Seams defaultSeams() {
    Seams defaults;
    defaults.validateAgentInstalled = &ServiceControlManager::validateAgentInstalled;
    defaults.validateDaemonInstalled = &ServiceControlManager::validateDaemonInstalled;
    defaults.getServiceStatus = &ServiceControlManager::getServiceStatus;
    defaults.startService = &ServiceControlManager::startService;
    defaults.startServiceAsExe = &ServiceControlManager::startServiceAsExe;
    // The AuthRaiser is looked up when the function is called, not when the table is built, so it
    // may be registered later. If there is none, there is nothing to free.
    defaults.freeAuthorization = [] {
        if (auto* raiser = vel::foundation::utils::Singleton<AuthRaiser>::getMutableUnchecked())
            raiser->freeAuthorization();
    };
    defaults.registerUrlSchemeHandlers = [] { return vel::apps::suite::registerUrlSchemeHandlers(); };
    return defaults;
}

// Members left empty get the default, so a caller can replace a single function. This keeps the
// rule verify() depends on: it calls the members without testing them, and calling an empty
// std::function would throw.
void setSeams(Seams replacement) {
    Seams defaults = defaultSeams();
    // Generic, because the members have different function types.
    const auto fill = [](auto& member, auto& fallback) {
        if (!member) member = std::move(fallback);
    };
    fill(replacement.validateAgentInstalled, defaults.validateAgentInstalled);
    fill(replacement.validateDaemonInstalled, defaults.validateDaemonInstalled);
    fill(replacement.getServiceStatus, defaults.getServiceStatus);
    fill(replacement.startService, defaults.startService);
    fill(replacement.startServiceAsExe, defaults.startServiceAsExe);
    fill(replacement.freeAuthorization, defaults.freeAuthorization);
    fill(replacement.registerUrlSchemeHandlers, defaults.registerUrlSchemeHandlers);
    // The replacement is complete before the lock is taken, so seams() cannot copy a half-filled
    // table.
    std::lock_guard lock(seamsMutex());
    installedSeams() = std::move(replacement);
}

// An empty table is filled entirely with defaults.
void resetSeams() { setSeams({}); }

// Relative names in the shared tree that are neither checked nor repaired. The port files are on
// the list regardless of configuration; the staging folder can be taken off it with the flag.
std::vector<std::string> sharedExclusions() {
    std::vector<std::string> exclusions;
    if (readFlag("app.restrictStagingFolder", true)) exclusions.emplace_back(kStagingExclusion);
    exclusions.emplace_back(vel::apps::kBgsPortFile);
    exclusions.emplace_back(vel::apps::kAgentPortFile);
    return exclusions;
}

std::string getSharedRoot() { return withoutTrailingSeparator(vel::PlatformUtils::getSharedPath("", "", false)); }

std::string getUserRoot() { return withoutTrailingSeparator(vel::PlatformUtils::getAmbrelDataPath()); }

// Returns the first path that lacks read or write access for this process, or nothing if none was
// found. The root itself is tested ahead of its contents.
std::optional<PathInfo> checkPermissions(const std::string& path, const std::vector<std::string>& exclusions) {
    const bool readable = vel::PlatformUtils::isReadableFile(path);
    const bool writable = vel::PlatformUtils::isWritableFile(path);
    // Without access to the root a walk would tell little more, so the root is the answer.
    if (!readable || !writable) return PathInfo{path, readable, writable};
    std::optional<PathInfo> found;
    auto walked = vel::foundation::directory::iterateRecursive(
            vel::fs::Path(path), vel::foundation::directory::BoolVisitor([&](const vel::fs::DirectoryEntryView& entry) {
                const std::string& entryPath = entry.path();
                // False means go on to the next entry. Entries below an excluded folder are passed
                // over as well, since their paths begin with the same prefix.
                if (isExcluded(entryPath, path, exclusions)) return false;
                const bool entryReadable = vel::PlatformUtils::isReadableFile(entryPath);
                const bool entryWritable = vel::PlatformUtils::isWritableFile(entryPath);
                if (entryReadable && entryWritable) return false;
                found = PathInfo{entryPath, entryReadable, entryWritable};
                // One bad entry is enough, as the repair covers the whole tree; true ends the
                // walk.
                return true;
            }));
    // A walk that breaks off still returns what it had found by then.
    if (walked.isError()) VEL_LOG(DEBUG, "Check all users permission failed: [{}]", walked.peekErrorUnchecked());
    return found;
}

// Builds the shell line for the repair tool: tool path, "--below" with the machine root, one
// "--exclude" per exclusion, and the tree last. Each variable part is quoted on its own, so spaces
// in a folder name do not split an argument.
std::string repairCommand(const std::string& path, const std::vector<std::string>& exclusions) {
    namespace launchd = vel::platform::launchd;
    std::string command = launchd::shellQuote(vel::fs::joinPath(vel::platform::installFolder(),
                                                                vel::apps::permissionRepair::kToolName)) +
                          " --below " + launchd::shellQuote(vel::platform::machineRoot());
    for (const std::string& exclusion : exclusions) command += " --exclude " + launchd::shellQuote(exclusion);
    return command + " " + launchd::shellQuote(path);
}

// Two routes to the same repair: the tool run with privileges, or repairTree called inside this
// process. Both end in one result, so the reporting below is shared. True means the repair
// reported success; the tree is not checked again here.
bool setAllUsersPerm(const std::string& path, const std::vector<std::string>& exclusions, bool elevated) {
    vel::Result<void, AuthRaiserError> repaired = vel::makeOk();
    if (elevated) {
        auto* raiser = vel::foundation::utils::Singleton<AuthRaiser>::getMutableUnchecked();
        // Passes on the exclusions the check used, so the repair leaves alone what the check
        // ignored.
        repaired = raiser != nullptr ? raiser->executeWithPrivileges(repairCommand(path, exclusions))
                                     : vel::makeError(AuthRaiserError{"no privileged command service", {}, {}});
    } else {
        // The user's own tree: below its folder, with this process's rights.
        auto done = vel::apps::permissionRepair::repairTree(withoutTrailingSeparator(vel::fs::parentPath(path)), path,
                                                            exclusions);
        // repairTree gives a text without any code, so the event for such a failure carries
        // "unknown" as its code type.
        if (done.isError()) repaired = vel::makeError(AuthRaiserError{done.unwrapErrorUnchecked(), {}, {}});
    }
    if (repaired.isOk()) return true;
    const AuthRaiserError& error = repaired.peekErrorUnchecked();
    vel::foundation::TelemetryEvent event("appintegrity.paths.error");
    event.setParam("emsg", "Set all users perm path failed");
    event.setParam("path", path);
    addAuthErrorParams(event, error);
    detail::sendTelemetry(event);
    VEL_LOG(ERROR, "Verify path failed on chmod error: [{}][{}]", error.message, path);
    return false;
}

// Looks first and repairs only if something is wrong, so an intact tree never leads to a
// privileged command. The log and the event name the first bad entry, but the repair is given the
// tree's root. Its result is dropped on purpose: setAllUsersPerm has already reported a failure,
// and verify() goes on.
void checkAllUsersPermissions(const std::string& path, const std::vector<std::string>& exclusions, bool elevated) {
    const std::optional<PathInfo> info = checkPermissions(path, exclusions);
    if (!info) return;
    VEL_LOG(ERROR, "App integrity, path does not have all users perms: [{}][{}][{}]", info->path, info->readAccess,
            info->writeAccess);
    vel::foundation::TelemetryEvent event("appintegrity.paths.info");
    event.setParam("path", info->path);
    event.setParam("readAccess", info->readAccess);
    event.setParam("writeAccess", info->writeAccess);
    sendTelemetry(event);
    // The tree's root and everything below it in one run, stopping at the first failure.
    (void)setAllUsersPerm(path, exclusions, elevated);
}

// Only the expected path decides. If the program is not there, the rest merely gathers a hint for
// the error text, and a copy found elsewhere does not turn the result into a success.
TextResult validateExecutable(const std::string& folder, const std::string& name) {
    const std::string expected = vel::platform::installedExecutable(vel::fs::joinPath(folder, name));
    auto exists = vel::fs::exists(vel::fs::Path(expected));
    if (exists.isOk() && exists.peekUnchecked()) return vel::makeOk();

    std::string note;
    const std::string bundle = withoutTrailingSeparator(vel::PlatformUtils::getMainBundlePath());
    if (bundle.empty()) {
        note = vel::expandFormatToStr("main bundle path, error: [{}]", "empty app path");
    } else if (!vel::foundation::directory::exists(bundle)) {
        note = vel::expandFormatToStr("main bundle path, error: [{}]",
                                      vel::expandFormatToStr("app path does not exists [{}]", bundle));
    } else {
        // The search is a diagnostic aid: an exception from it is caught, so that the caller still
        // gets the error about the expected file.
        std::vector<std::string> matches;
        try {
            // The name gets a leading "*", so for "Ambrel" the pattern is "*Ambrel".
            for (const std::string& match :
                 vel::foundation::directory::listFiles({bundle}, {vel::expandFormatToStr("*{}", name)}, true))
                matches.push_back(match);
        } catch (const std::exception& error) {
            VEL_LOG(DEBUG, "Executable search failed: [{}]", error.what());
        }
        // Sorting makes the hint independent of the order in which the folders are listed; the
        // first path in text order is reported.
        std::sort(matches.begin(), matches.end());
        note = matches.empty() ? vel::expandFormatToStr("not found in [{}]", bundle) : matches.front();
    }
    return vel::makeError(vel::expandFormatToStr("missed file [{}], debug-search: [{}]", expected, note));
}

}  // namespace detail

// The narrow variant: it creates no folders, repairs no permissions and does not start the
// service. The first failing check returns its text unchanged.
vel::Result<void, std::string> verifyBgsInstall() {
    VEL_LOG(INFO, "verify BGS install");
    if (auto location = checkRunLocation(); location.isError()) return location;
    if (auto staged = checkStagedFolder(); staged.isError()) return staged;
    if (auto daemon = validateBgsDaemon(); daemon.isError()) return daemon;
    return vel::makeOk();
}

// The order matters: nothing is created or changed until the location is accepted, and the service
// is started only after its daemon has passed validation.
vel::Result<void, AppIntegrityError> verify() {
    VEL_LOG(INFO, "verify application install");
    if (auto location = checkRunLocation(); location.isError())
        return fail(location.unwrapErrorUnchecked(), AppIntegrityErrorType::RunLocation);
    if (auto staged = checkStagedFolder(); staged.isError())
        return fail(staged.unwrapErrorUnchecked(), AppIntegrityErrorType::RunLocation);
    // Has to precede the permission checks, which expect both roots to exist.
    createKnownFolders();

    // Only the machine-wide tree needs administrator rights; the user's own is the user's.
    detail::checkAllUsersPermissions(detail::getSharedRoot(), detail::sharedExclusions(), true);
    // No exclusions and no elevation: the repair, if needed, runs in this process.
    detail::checkAllUsersPermissions(detail::getUserRoot(), {}, false);

    // The pairs refer to the folder strings without copying them, so the strings the directory
    // functions hand out must outlive the loop.
    const std::pair<const std::string&, const char*> executables[] = {
            {utils::getBackgroundServiceDir(), kBgsExecutable},
            {utils::getBackgroundAgentDir(), kAgentExecutable},
            {utils::getCefSubProcessDir(), "QuarnCefSubProcess"},
            {utils::getAmbrelLegacyCompatibilityDir(), "Ambrel"},
    };
    for (const auto& [folder, name] : executables) {
        // The first absent program ends verify(), before anything is registered, removed or
        // started.
        if (auto valid = detail::validateExecutable(folder, name); valid.isError())
            return fail(vel::expandFormatToStr("executables validation, error: [{}]", valid.peekErrorUnchecked()),
                        AppIntegrityErrorType::ExecutablesValidation);
    }

    // One copy serves the remaining direct calls, so they all see the same set of functions.
    const detail::Seams calls = seams();
    (void)calls.registerUrlSchemeHandlers();
    registerAmbrelBundle();
    // On unless configured otherwise. Whatever happens in the removal is reported there and does
    // not affect the result of verify().
    if (readFlag("app.removeAmbrel", true)) detail::removeAmbrelInstall();
    verifyRosettaInstall();

    const std::string agentProgram =
            vel::platform::installedExecutable(vel::fs::joinPath(utils::getBackgroundAgentDir(), kAgentExecutable));
    std::vector<std::string> machServices;
    if (vel::services::featureFlags::isFeatureEnabled("zel_on_mac", false)) machServices.emplace_back(kZelMachService);
    // An agent that fails validation costs only a warning, whereas the same failure for the daemon
    // just below ends verify().
    if (auto agent = calls.validateAgentInstalled(kAgentLabel, agentProgram, getBuildVersionString(), machServices);
        agent.isError())
        VEL_LOG(WARN, "BGA install validation failed, error: [{}]", agent.peekErrorUnchecked());

    if (auto daemon = validateBgsDaemon(); daemon.isError())
        return fail(vel::expandFormatToStr("install BGS, error: [{}]", daemon.peekErrorUnchecked()),
                    AppIntegrityErrorType::InstallBgs);

    // Starts as Undefined and the call's own result is ignored: if the query leaves the value
    // untouched, it differs from Running and a start is attempted.
    ServiceStatus status = ServiceStatus::Undefined;
    (void)calls.getServiceStatus(kBgsLabel, status);
    VEL_LOG(INFO, "Background service status: {}", static_cast<int32_t>(status));
    if (status != ServiceStatus::Running) {
        // With the flag unset this is startService with no extra arguments and 15000 ms to come
        // up. A service already running is left alone.
        auto started = readFlag("app.runBgsAsExe", false) ? calls.startServiceAsExe(kBgsLabel)
                                                          : calls.startService(kBgsLabel, {}, kServiceStartTimeout);
        if (started.isError())
            return fail(vel::expandFormatToStr("start BGS, error: [{}]", started.peekErrorUnchecked()),
                        AppIntegrityErrorType::StartBgs);
    }
    // Comes after the last step that may need privileges; the permission repair and the Ambrel
    // removal before it can both run privileged commands.
    calls.freeAuthorization();
    return vel::makeOk();
}

}  // namespace vel::apps::AppIntegrity
