// The earlier desktop client's removal: the copies of its bundle the bundle registry lists, its
// privileged helper and its per-user helper agent.

#include <vel/apps/launchHelper/AppIntegrityInternal.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/plist/Plist.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/platform/launchd/Tools.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/AuthRaiser.h>

#include <quarn/io/FileOperations.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace vel::apps::AppIntegrity::detail {

namespace {

using vel::services::platform::AuthRaiser;
using vel::services::platform::AuthRaiserError;
using vel::services::platform::ServiceControlManager;
namespace launchd = vel::platform::launchd;

// Used twice: to ask the bundle registry for copies, and again in checkRemovable against the
// identifier in the bundle's own Info.plist.
constexpr const char kAmbrelBundleId[] = "com.quarn.Ambrel";
constexpr const char kClientBundleId[] = "com.quarn.mac.quarnapp";
// The original platform's disk-image and temporary locations, kept as they are.
constexpr const char kAmbrelDiskImagePrefix[] = "/Volumes/Ambrel";
constexpr const char kPrivateVarPrefix[] = "/private/var";
// In milliseconds, and handed over anew for each executable of a bundle, not once for the whole
// bundle.
constexpr uint64_t kStopTimeoutMs = 500;
constexpr std::string_view kAppExtension = ".app";

// Paths relative to a bundle's root; stopAmbrelExecutables joins them to each bundle it is given.
const std::vector<std::string>& ambrelExecutables() {
    static const std::vector<std::string> executables{"Contents/MacOS/Ambrel", "Contents/MacOS/AmbrelClient",
                                                      "Contents/MacOS/AmbrelCrashReporter",
                                                      "Contents/MacOS/AmbrelThinSetup"};
    return executables;
}

// A lookup that fails with an error counts as not there, so callers need no error branch of their
// own.
bool pathExists(const std::string& path) {
    auto exists = vel::fs::exists(vel::fs::Path(path));
    return exists.isOk() && exists.peekUnchecked();
}

// The command is a shell line, so callers quote whatever they put into it. Without a registered
// AuthRaiser the answer is an ordinary error, which callers log like a failed command.
vel::Result<void, AuthRaiserError> privileged(const std::string& command) {
    auto* raiser = vel::foundation::utils::Singleton<AuthRaiser>::getMutableUnchecked();
    if (raiser == nullptr) return vel::makeError(AuthRaiserError{"no privileged command service", {}, {}});
    return raiser->executeWithPrivileges(command);
}

// Empty when there is no configuration yet, which helperName reads the same way as an unset key:
// that item is left alone.
std::string configText(const char* key) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<std::string>(key, std::string(), false) : std::string();
}

// A helper item's file name from its setting: one plain name, or nothing to look for.
std::string helperName(const char* key) {
    const std::string name = configText(key);
    if (name.empty()) return {};
    // The name is later joined to a system folder and the result removed with privileges, so it
    // must not lead out of that folder. A setting such as "../x.plist" contains a slash and is
    // turned down; a bare ".." has none and needs its own test.
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
        VEL_LOG(WARN, "Ignoring Ambrel helper name [{}] of [{}]: not a file name", name, key);
        return {};
    }
    return name;
}

// A regular file itself, not a link to one.
bool isPlainRegularFile(const std::string& path) {
    struct stat info {};
    // lstat describes the link rather than its target, so a link to a regular file fails S_ISREG
    // here although the existence test may accept it.
    return Quarn::IO::File::Exists(path.c_str()) && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A test on text alone, strictly below: the folder itself does not count. With the folder
// "/opt/apps" (9 characters), "/opt/apps/A.app" has its slash at index 9 and passes, while
// "/opt/apps2/A.app" has a "2" there and fails.
bool isBelow(const std::string& path, const std::string& folder) {
    const std::string base = vel::fs::normalizePathNoTrailingSeparator(folder);
    // An empty base would match every absolute path longer than one character, since nothing is
    // compared and path[0] is the slash. It is refused, and so is the root.
    return !base.empty() && base != "/" && path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 &&
           path[base.size()] == '/';
}

void stopAmbrelExecutables(const std::string& bundle) {
    for (const std::string& executable : ambrelExecutables()) {
        const std::string path = vel::fs::joinPath(bundle, executable);
        // Not every copy holds all the programs; passing over the absent ones keeps the warning
        // below for real failures.
        if (!pathExists(path)) continue;
        // A program that does not stop is only logged, and the caller carries on with the bundle.
        if (!vel::foundation::process::terminateProcess(vel::fs::Path(path), kStopTimeoutMs))
            VEL_LOG(WARN, "Failed to stop executable [{}]", path);
    }
}

// The bundle folder with everything below it, on its own file system only.
vel::Result<void, AuthRaiserError> removeBundle(const std::string& bundle) {
    const std::string rm = launchd::tools().rm;
    struct stat info {};
    // Ownership is read from the bundle folder itself, not from its contents. If lstat fails or
    // another user owns the folder, the privileged command at the end is used.
    if (::lstat(bundle.c_str(), &info) == 0 && info.st_uid == ::geteuid()) {
        // The user's own copy needs no administrator.
        auto removed = vel::foundation::process::launchCommand(rm, {"-rf", "--one-file-system", "--", bundle});
        // An error of the user's own run is returned with its message and code; there is no second
        // attempt through privileged().
        if (removed.isError()) {
            const auto error = removed.unwrapErrorUnchecked();
            return vel::makeError(AuthRaiserError{error.message, std::nullopt, error.code});
        }
        return vel::makeOk();
    }
    // This one is a shell line, hence the quoting, while the direct run above passes its arguments
    // as a list. In both, "--" ends the options before the path.
    return privileged(launchd::shellQuote(rm) + " -rf --one-file-system -- " + launchd::shellQuote(bundle));
}

void removeHelperItem(const std::string& path) {
    if (auto removed = privileged(launchd::removeCommand(path)); removed.isError())
        VEL_LOG(ERROR, "Failed to remove [{}], error: [{}]", path, removed.peekErrorUnchecked().message);
}

// Handles the three items independently: an empty setting, a file that is absent or a failed
// command leaves the others to be tried. Failures are logged and not returned.
void removeAmbrelService() {
    const std::string daemonName = helperName(kAmbrelHelperDaemonKey);
    const std::string toolName = helperName(kAmbrelHelperToolKey);
    const std::string agentName = helperName(kAmbrelHelperAgentKey);
    if (!daemonName.empty()) {
        // The "x" is only a filler label: the file name is cut off again and the folder is what is
        // kept.
        const std::string daemons = vel::fs::parentPath(ServiceControlManager::getDaemonPlistPath("x"));
        const std::string plist = vel::fs::joinPath(daemons, daemonName);
        if (isPlainRegularFile(plist)) {
            // The stop command goes out while the service's plist is still in place. If it fails,
            // the plist is removed all the same.
            if (auto stopped = privileged(launchd::stopCommand(daemonName)); stopped.isError())
                VEL_LOG(ERROR, "Failed to stop Ambrel service, error: [{}]", stopped.peekErrorUnchecked().message);
            removeHelperItem(plist);
        }
    }
    if (!toolName.empty()) {
        const std::string tool = vel::fs::joinPath(
                vel::fs::joinPath(vel::platform::localLibraryFolder(), "PrivilegedHelperTools"), toolName);
        if (isPlainRegularFile(tool)) removeHelperItem(tool);
    }
    if (!agentName.empty()) {
        const std::string agents = vel::fs::parentPath(ServiceControlManager::getAgentPlistPath("x"));
        const std::string plist = vel::fs::joinPath(agents, agentName);
        if (isPlainRegularFile(plist)) removeHelperItem(plist);
    }
}

}  // namespace

// Ok means that nothing here speaks against removal; an error carries the reason to keep the
// bundle. The aim is to spare a copy packed inside the main application, so the enclosing bundle
// is looked up and identified.
TextResult canRemoveAmbrel(const std::string& bundle) {
    if (vel::foundation::startsWith(bundle, kAmbrelDiskImagePrefix) ||
        vel::foundation::startsWith(bundle, kPrivateVarPrefix))
        return vel::makeError(std::string("Ambrel app from DMG"));
    // A filled reason is no failure: it says why there is no enclosing app, and the bundle then
    // stays removable.
    std::string reason;
    std::string parent;
    // The first match finds the outermost bundle. For "/opt/Ambrel.app" it is at 11, and 11 + 4 is
    // the full length of 15, so there is no parent. For "/opt/Quarn.app/Contents/Ambrel.app" the
    // parent is "/opt/Quarn.app".
    const size_t at = bundle.find(kAppExtension);
    if (at == std::string::npos) {
        reason = vel::expandFormatToStr("app extension not found in [{}]", bundle);
    } else if (at + kAppExtension.size() == bundle.size()) {
        reason = vel::expandFormatToStr("app is not a child [{}]", bundle);
    } else {
        parent = vel::fs::normalizePathNoTrailingSeparator(bundle.substr(0, at + kAppExtension.size()));
        if (parent.empty()) reason = vel::expandFormatToStr("empty parent app path in [{}]", bundle);
    }
    if (!reason.empty()) {
        VEL_LOG(DEBUG, "Ambrel app parent was not detected, reason: [{}]", reason);
        return vel::makeOk();
    }
    const std::string plist = vel::fs::joinPath(vel::fs::joinPath(parent, "Contents"), "Info.plist");
    if (!pathExists(plist)) {
        VEL_LOG(DEBUG, "Ambrel app parent does not have Info.plist [{}]", plist);
        return vel::makeOk();
    }
    const std::string id = vel::foundation::plist::readBundleIdentifier(plist);
    // Being nested in some other app, or in one whose identifier differs for whatever reason, does
    // not protect the bundle.
    if (id != kClientBundleId) {
        VEL_LOG(DEBUG, "Ambrel app parent bundle-id does not match the main [{} != {}]", id, kClientBundleId);
        return vel::makeOk();
    }
    return vel::makeError(std::string("Ambrel app parent is the main bundle"));
}

// The last gate before removal. Each condition has to hold, and the first that fails gives the
// reason that is logged.
TextResult checkRemovable(const std::string& bundle) {
    if (bundle.empty() || bundle[0] != '/') return vel::makeError(std::string("not an absolute path"));
    // The walk below and isBelow take the text as it stands, so a path that normalising would
    // change is refused, not rewritten.
    if (bundle != vel::fs::normalizePathNoTrailingSeparator(bundle))
        return vel::makeError(std::string("not a normalised path"));
    if (!bundle.ends_with(kAppExtension)) return vel::makeError(std::string("not an app bundle"));
    // Every component from the root on, the bundle itself included, is a folder and no link.
    for (size_t slash = bundle.find('/', 1);; slash = bundle.find('/', slash + 1)) {
        // For "/opt/apps/A.app" the prefixes are "/opt", "/opt/apps" and, once no slash is left
        // and substr runs to the end, the whole path.
        const std::string prefix = bundle.substr(0, slash);
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0) return vel::makeError("missing [" + prefix + "]");
        if (S_ISLNK(info.st_mode)) return vel::makeError("a link in the path at [" + prefix + "]");
        if (!S_ISDIR(info.st_mode)) return vel::makeError("not a folder [" + prefix + "]");
        // Leaving only after the checks lets the bundle itself be examined too. Without this exit,
        // npos + 1 would wrap to 0 and the search would start over.
        if (slash == std::string::npos) break;
    }
    const std::string plist = bundle + "/Contents/Info.plist";
    if (!isPlainRegularFile(plist)) return vel::makeError("no Info.plist of its own [" + plist + "]");
    const std::string id = vel::foundation::plist::readBundleIdentifier(plist);
    // The bundle has to name itself as Ambrel; being listed under that identifier in the registry
    // is not enough.
    if (id != kAmbrelBundleId) return vel::makeError("bundle identifier [" + id + "] is not " + kAmbrelBundleId);
    if (!isBelow(bundle, vel::platform::applicationsFolder()) &&
        !isBelow(bundle, vel::PlatformUtils::getUserHomePath()))
        return vel::makeError(std::string("outside the applications folder and the home folder"));
    return vel::makeOk();
}

void removeAmbrelInstall() {
    std::vector<std::string> exclusions{"Quarn app.app", "ambrelLegacyCompatibility"};
    // An empty text is in every path: it would exclude them all.
    if (std::string own = vel::PlatformUtils::getMainBundlePath(); !own.empty()) exclusions.push_back(std::move(own));
    // Should a path be listed twice, the round after a successful removal finds it gone in
    // checkRemovable and skips it.
    const std::vector<std::string> bundles = vel::PlatformUtils::findAppsByBundleId(kAmbrelBundleId, exclusions);
    if (!bundles.empty()) VEL_LOG(INFO, "Removing Ambrel install");
    for (const std::string& bundle : bundles) {
        VEL_LOG(INFO, "Stopping Ambrel app [{}]", bundle);
        stopAmbrelExecutables(bundle);
        auto removable = canRemoveAmbrel(bundle);
        // The registry is the user's to write: what it names is checked before anything goes.
        if (removable.isOk()) removable = checkRemovable(bundle);
        // A skipped bundle is an expected outcome and is just logged, whereas a failed removal
        // further down is also sent as telemetry.
        if (removable.isError()) {
            VEL_LOG(INFO, "Skip Ambrel app removal [{}], reason: [{}]", bundle, removable.peekErrorUnchecked());
            continue;
        }
        VEL_LOG(INFO, "Removing Ambrel app [{}]", bundle);
        auto removed = removeBundle(bundle);
        if (removed.isOk()) {
            vel::foundation::TelemetryEvent event("appintegrity.ambrel.removed");
            event.setParam("path", bundle);
            sendTelemetry(event);
            continue;
        }
        const std::string message = vel::expandFormatToStr("Failed to remove Ambrel app [{}], error: [{}]", bundle,
                                                           removed.peekErrorUnchecked().message);
        reportAmbrelError(message, bundle);
        VEL_LOG(ERROR, "{}", message);
    }
    // Runs even if no bundle was found, or if some were skipped or failed: the helper items can
    // outlast the app.
    removeAmbrelService();
}

}  // namespace vel::apps::AppIntegrity::detail
