#include <vel/foundation/platform/KorvoUtils.h>

#include <vel/foundation/plist/Plist.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/platform/IoKit.h>
#include <vel/platform/LaunchServices.h>
#include <vel/platform/Login.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <unistd.h>

namespace vel::foundation {

namespace {

constexpr const char kAppExtension[] = ".app";
// "Library/Application Support" of a home folder.
constexpr const char kApplicationSupportTail[] = ".local/share";

const std::vector<std::string>& bundleExclusions() {
    static const std::vector<std::string> exclusions = {".trash", ".backupdb", ".sparsebundle"};
    return exclusions;
}

std::string homeDataFolder(const std::string& home) { return fs::joinPaths({home.c_str(), kApplicationSupportTail}); }

// std::filesystem's append: an absolute suffix replaces the path.
std::string appendPath(const std::string& path, const std::string& suffix) {
    if (!suffix.empty() && suffix[0] == '/') return suffix;
    if (!path.empty() && path.back() == '/') return path + suffix;
    return path + "/" + suffix;
}

bool isFile(const std::string& path) {
    const auto regular = fs::isRegularFile(fs::Path(path));
    return regular.isOk() && regular.peekUnchecked();
}

}  // namespace

std::string findEnclosingClientBundle(const std::string& startPath, const std::string& suffix) {
    fs::Path current(fs::normalizePath(startPath, false));
    fs::Path previous;
    while (current != previous) {
        if (current.extension() == kAppExtension) {
            const std::string info = (current / "Contents/Info.plist").string();
            if (isFile(info) && plist::readBundleIdentifier(info) == kClientBundleIdentifier)
                return appendPath(current.string(), suffix);
        }
        previous = current;
        current = current.parent_path();
    }
    return startPath;
}

std::vector<std::string> searchAppsByBundleIdInPaths(const std::vector<std::string>& folders,
                                                     const std::string& bundleId, const std::string& excluded) {
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
        if (!dir) {
            VEL_LOG(WARN, "Couldn't get contents of {}", folder);
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        // The directory's order is the file system's; sorted, the answer is the same every time.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = fs::joinPath(folder, name);
            if (!excluded.empty() && path.find(excluded) != std::string::npos) continue;
            const std::string info = path + "/Contents/Info.plist";
            if (!isFile(info)) continue;
            if (!bundleId.empty() && plist::readBundleIdentifier(info) == bundleId) found.push_back(path);
        }
    }
    return found;
}

std::string KorvoUtilsOsxImpl::getApplicationSupportPath() {
    return platform::xdgDataHome(platform::effectiveUserHome());
}

Result<std::string, std::string> KorvoUtilsOsxImpl::getApplicationSupportPathForUser(uint32_t uid) {
    int error = 0;
    const std::string home = platform::homeOfUser(uid, &error);
    if (error != 0) return makeError(fmt::format("Failed to look up account for UID [{}], error [{}]", uid, error));
    if (home.empty() || home[0] != '/') return makeError(fmt::format("No absolute home directory for UID [{}]", uid));
    return makeOk(homeDataFolder(home));
}

std::string KorvoUtilsOsxImpl::getUserApplicationSupportPath() {
    const std::string name = PlatformUtils::getUserName();
    if (name.empty()) return getApplicationSupportPath();
    const std::string home = platform::homeOfUser(name);
    return home.empty() ? std::string() : homeDataFolder(home);
}

std::string KorvoUtilsOsxImpl::getLocalApplicationSupportPath() { return platform::localApplicationSupportFolder(); }

std::string KorvoUtilsOsxImpl::getApplicationsPath() { return platform::applicationsFolder(); }

std::string KorvoUtilsOsxImpl::getHomeDirectory() { return platform::effectiveUserHome(); }

std::string KorvoUtilsOsxImpl::getUserHomePath() {
    const std::string name = PlatformUtils::getUserName();
    if (name.empty()) return getHomeDirectory();
    return platform::homeOfUser(name);
}

std::string KorvoUtilsOsxImpl::getBundlePath() { return platform::bundleFolderOf(platform::executablePath()); }

std::string KorvoUtilsOsxImpl::getMainBundlePath() { return findEnclosingClientBundle(getBundlePath(), ""); }

std::string KorvoUtilsOsxImpl::getFrameworksPath() {
    return findEnclosingClientBundle(platform::frameworksFolder(), "Contents/Frameworks");
}

std::string KorvoUtilsOsxImpl::getResourcePath() {
    return findEnclosingClientBundle(platform::resourceFolder(), "Contents/Resources");
}

std::string KorvoUtilsOsxImpl::getPlugInsPath() {
    return findEnclosingClientBundle(platform::plugInsFolder(), "Contents/PlugIns");
}

std::string KorvoUtilsOsxImpl::getExecutablePath() { return platform::executablePath(); }

std::string KorvoUtilsOsxImpl::getLibraryPath() { return platform::xdgConfigHome(platform::effectiveUserHome()); }

std::string KorvoUtilsOsxImpl::getLocalLibraryPath() { return platform::localLibraryFolder(); }

std::string KorvoUtilsOsxImpl::getSharedUsersPath() {
    // Made on first need, as the system's own shared folder always exists; an error leaves the
    // caller's folder creation to report it.
    platform::ensureSharedFolder();
    return platform::sharedFolder();
}

Result<std::string, std::string> KorvoUtilsOsxImpl::findAppByBundleId(const std::string& bundleId) {
    const std::vector<std::string> found = findAppsByBundleId(bundleId, bundleExclusions());
    if (found.empty()) return makeError(fmt::format("unable to locate bundle with id=[{}]", bundleId));
    return makeOk(found.front());
}

Result<void, std::string> KorvoUtilsOsxImpl::queryRegistryKey(const std::string& registryPath) {
    const size_t open = registryPath.find('[');
    const size_t close = open == std::string::npos ? std::string::npos : registryPath.find(']', open + 1);
    const std::string key =
            close == std::string::npos ? std::string() : registryPath.substr(open + 1, close - open - 1);
    auto found = findAppByBundleId(key);
    if (found.isError()) return makeError(found.unwrapErrorUnchecked());
    return makeOk();
}

bool KorvoUtilsOsxImpl::isAppBundlePath(const std::string& path) {
    return path.size() >= 4 && endsWithIgnoreCase(path, kAppExtension);
}

std::vector<std::string> KorvoUtilsOsxImpl::findAppsInApplicationsFolders(const std::string& bundleId,
                                                                          const std::string& excluded) {
    std::vector<std::string> folders;
    const std::string home = platform::effectiveUserHome();
    if (!home.empty()) folders.push_back(platform::userApplicationsFolder(home));
    folders.push_back(platform::applicationsFolder());
    return searchAppsByBundleIdInPaths(folders, bundleId, excluded);
}

std::vector<std::string> KorvoUtilsOsxImpl::findAppsByBundleId(const std::string& bundleId,
                                                               const std::vector<std::string>& exclusions) {
    // Root's registry is the machine's; a user sees their own registrations first.
    std::vector<std::string> registries = {platform::bundleRegistryPath()};
    const std::string machine = platform::machineRegistryPath();
    if (registries.front() != machine) registries.push_back(machine);
    std::vector<std::string> found;
    for (const std::string& registry : registries) {
        if (registry.empty()) continue;
        for (const auto& [id, folder] : platform::readBundleRegistry(registry)) {
            if (id != bundleId) continue;
            const std::string path = fs::normalizePath(folder, false);
            if (path.empty()) continue;
            if (std::any_of(exclusions.begin(), exclusions.end(),
                            [&](const std::string& part) { return containsIgnoreCase(path, part); }))
                continue;
            found.push_back(path);
        }
    }
    return found;
}

namespace {

Result<ConsoleUser, std::string> consoleUser() {
    const platform::ConsoleSession session = platform::consoleSession();
    switch (session.state) {
    case platform::ConsoleSession::State::None: return makeError(std::string("Failed to retrieve user info"));
    case platform::ConsoleSession::State::Greeter: return makeError(std::string("Current console user is loginwindow"));
    case platform::ConsoleSession::State::User: break;
    }
    return makeOk(ConsoleUser{session.uid, session.gid, session.name});
}

}  // namespace

Result<uint32_t, std::string> KorvoUtilsOsxImpl::getConsoleUserId() {
    auto user = consoleUser();
    if (user.isError()) return makeError(user.unwrapErrorUnchecked());
    return makeOk(user.unwrapUnchecked().uid);
}

Result<std::string, std::string> KorvoUtilsOsxImpl::getConsoleUserName() {
    auto user = consoleUser();
    if (user.isError()) return makeError(user.unwrapErrorUnchecked());
    return makeOk(user.unwrapUnchecked().name);
}

const std::string& KorvoUtilsOsxImpl::getMachineSerialNumber() { return platform::platformSerialNumber(); }

}  // namespace vel::foundation
