#include <vel/foundation/platform/KorvoUtils.h>

#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/SpecialDirectory.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vel::foundation {

namespace {

using PathResult = Result<std::string, std::string>;

constexpr const char kAppFolder[] = "Quarnworks/Quarn app/";
constexpr const char kLauncherToolFolder[] = "Quarnworks/Quarn Launcher Tool/";
constexpr size_t kSpecialDirectoryBuffer = 1024;
constexpr size_t kMaxProfileNameLength = 64;
constexpr int kMaxCacheAge = 2592000;  // 30 days

// Process-wide; written at start-up only, before other threads resolve paths.
struct PathState {
    PathState() { overrides.max_load_factor(1.0f); }
    SpecialPathOverrides overrides;
    std::string launcherProfileName;
};

PathState& pathState() {
    static PathState state;
    return state;
}

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// The string form of a path operation: "" after the warning.
std::string orWarn(PathResult result) {
    if (result.isOk()) return result.unwrapUnchecked();
    VEL_LOG(WARN, "path construction failed: {}", result.peekErrorUnchecked());
    return {};
}

std::string orEmpty(PathResult result) { return result.isOk() ? result.unwrapUnchecked() : std::string(); }

// base + name + "/" (the name only when given) as the sub-folder of the special path.
PathResult appFolder(SpecialDirectory directory, const char* base, const char* name, const char* leaf, bool create,
                     UserPathContext context, bool flag) {
    std::string subFolder = base;
    if (name != nullptr && *name != 0) subFolder += std::string(name) + "/";
    return PlatformUtils::getSpecialPathVerbose(directory, subFolder.c_str(), leaf, create, context, flag);
}

PathResult systemFolder(SpecialDirectory directory) {
    const auto value = static_cast<int32_t>(directory);
    if (value < static_cast<int32_t>(SpecialDirectory::Applications)) {
        char buffer[kSpecialDirectoryBuffer] = {};
        const int32_t n = Quarn::IO::GetSpecialDirectory(value, buffer, 0, static_cast<int32_t>(sizeof buffer));
        if (n < 0 || static_cast<size_t>(n) >= sizeof buffer)
            return makeError(fmt::format("There was a problem getting the directory location for specialDirectory={:x}",
                                         static_cast<uint32_t>(value)));
        return makeOk(std::string(buffer, static_cast<size_t>(n)));
    }
    std::string folder;
    switch (directory) {
    case SpecialDirectory::Applications: folder = PlatformUtils::getApplicationsPath(); break;
    case SpecialDirectory::ApplicationSupport: folder = PlatformUtils::getApplicationSupportPath(); break;
    case SpecialDirectory::LocalApplicationSupport: folder = PlatformUtils::getLocalApplicationSupportPath(); break;
    case SpecialDirectory::UserApplicationSupport: folder = PlatformUtils::getUserApplicationSupportPath(); break;
    case SpecialDirectory::Home: folder = PlatformUtils::getUserHomePath(); break;
    case SpecialDirectory::Library: folder = PlatformUtils::getLibraryPath(); break;
    case SpecialDirectory::LocalLibrary: folder = PlatformUtils::getLocalLibraryPath(); break;
    case SpecialDirectory::Shared: folder = PlatformUtils::getSharedUsersPath(); break;
    default: return makeError(fmt::format("invalid special directory: {}", value));
    }
    // No answer (no home folder, say) would otherwise put the suite's folders at the root.
    if (folder.empty())
        return makeError(fmt::format("There was a problem getting the directory location for specialDirectory={:x}",
                                     static_cast<uint32_t>(value)));
    return makeOk(folder + "/");
}

bool runsAsRoot() { return ::geteuid() == 0; }

// Every user may create entries in the shared folder, so one may plant a link there that sends
// another user's (or root's) folders and files elsewhere. The folders made below it must be
// folders, not links; the first link found is the error.
Result<void, std::string> refuseLinksBelow(const std::string& base, const std::string& path) {
    if (path.size() <= base.size()) return makeOk();
    for (size_t at = path.find('/', base.size()); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        struct stat st {};
        if (::lstat(part.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) return makeError(fmt::format("Refusing a link in the shared folder: {}", part));
    }
    return makeOk();
}

// The last resort for logs: a folder of the process's own in the temporary folder, 0700 from the
// start, made once per process. Never the shared folder itself, where a fixed file name meets
// other users' files and links planted in their place.
std::string privateLogsFolder() {
    static const std::string folder = [] {
        auto temp = fs::tempDirectoryPath();
        if (temp.isError()) return std::string();
        std::string pattern = fs::joinPath(temp.unwrapUnchecked().string(), "quarn-logs-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) return std::string();
        return pattern;
    }();
    return folder;
}

}  // namespace

const char* specialDirectoryOverrideKey(SpecialDirectory directory) {
    switch (directory) {
    case SpecialDirectory::None: return "qa.specialDirectory.none";
    case SpecialDirectory::Temp: return "qa.specialDirectory.temp";
    case SpecialDirectory::OperatingSystem: return "qa.specialDirectory.OperatingSystem";
    case SpecialDirectory::OperatingSystemTrash: return "qa.specialDirectory.OperatingSystemTrash";
    case SpecialDirectory::OperatingSystemFonts: return "qa.specialDirectory.OperatingSystemFonts";
    case SpecialDirectory::CurrentApplication: return "qa.specialDirectory.currentApplication";
    case SpecialDirectory::UserDesktop: return "qa.specialDirectory.userDesktop";
    case SpecialDirectory::CommonDesktop: return "qa.specialDirectory.commonDesktop";
    case SpecialDirectory::UserApplicationData: return "qa.specialDirectory.userApplicationData";
    case SpecialDirectory::CommonApplicationData: return "qa.specialDirectory.commonApplicationData";
    case SpecialDirectory::UserLocalApplicationData: return nullptr;
    case SpecialDirectory::UserDocuments: return "qa.specialDirectory.userDocuments";
    case SpecialDirectory::CommonDocuments: return "qa.specialDirectory.commonDocuments";
    case SpecialDirectory::UserMusic: return "qa.specialDirectory.userMusic";
    case SpecialDirectory::CommonMusic: return "qa.specialDirectory.commonMusic";
    case SpecialDirectory::UserProgramsShortcuts: return "qa.specialDirectory.userProgramsShortcuts";
    case SpecialDirectory::CommonProgramsShortcuts: return "qa.specialDirectory.commonProgramsShortcuts";
    case SpecialDirectory::UserPictures: return "qa.specialDirectory.userPictures";
    case SpecialDirectory::UserMovies: return "qa.specialDirectory.userMovies";
    case SpecialDirectory::DevScratch: return "qa.specialDirectory.devScratch";
    case SpecialDirectory::DownloadData: return "qa.specialDirectory.downloadData";
    case SpecialDirectory::Applications: return "qa.specialDirectory.applications";
    case SpecialDirectory::ApplicationSupport: return "qa.specialDirectory.applicationSupport";
    case SpecialDirectory::LocalApplicationSupport: return "qa.specialDirectory.localApplicationSupport";
    case SpecialDirectory::UserApplicationSupport: return "qa.specialDirectory.userApplicationSupport";
    case SpecialDirectory::Home: return "qa.specialDirectory.home";
    case SpecialDirectory::Library: return "qa.specialDirectory.library";
    case SpecialDirectory::LocalLibrary: return "qa.specialDirectory.localLibrary";
    case SpecialDirectory::Shared: return "qa.specialDirectory.shared";
    }
    return nullptr;
}

void KorvoUtilsImpl::setSpecialPathOverrides(SpecialPathOverrides overrides) {
    pathState().overrides = std::move(overrides);
    pathState().overrides.max_load_factor(1.0f);
}

void KorvoUtilsImpl::setLauncherOverrides(const std::string& profileName) {
    if (profileName.size() > kMaxProfileNameLength)
        VEL_LOG(WARN, "Profile name is too long: {} - max 64 characters allowed", profileName);
    pathState().launcherProfileName = profileName;
}

PathResult KorvoUtilsImpl::getSpecialPathVerbose(SpecialDirectory directory, const char* subFolder, const char* leaf,
                                                 bool create, UserPathContext context, bool) {
    PathResult base = [&]() -> PathResult {
        const auto& overrides = pathState().overrides;
        if (const auto found = overrides.find(directory); found != overrides.end())
            return makeOk(fs::normalizePath(found->second, true));
        if (context.targetUser && directory != SpecialDirectory::ApplicationSupport)
            return makeError(std::string("Target user is only supported for ApplicationSupport"));
        if (context.targetUser) return PlatformUtils::getApplicationSupportPathForUser(*context.targetUser);
        return systemFolder(directory);
    }();
    if (base.isError()) {
        VEL_LOG(ERROR, "Failed to get path, error[{}]", base.peekErrorUnchecked());
        return base;
    }
    std::string path = base.peekUnchecked();
    if (subFolder != nullptr) {
        path = fs::joinPath(path, subFolder);
        if (path.empty() || path.back() != '/') path += '/';
    }
    if (create) {
        // Before, so that no folder is made through a link; after, for one planted meanwhile.
        if (directory == SpecialDirectory::Shared) {
            auto checked = refuseLinksBelow(base.peekUnchecked(), path);
            if (checked.isError()) return makeError(checked.unwrapErrorUnchecked());
        }
        auto created = directory::createDirectory(path);
        if (created.isError()) {
            const auto& error = created.peekErrorUnchecked();
            return makeError(fmt::format("create folder error: type=[{}] code=[{}]", static_cast<int32_t>(error.type),
                                         error.code));
        }
        if (directory == SpecialDirectory::Shared) {
            auto checked = refuseLinksBelow(base.peekUnchecked(), path);
            if (checked.isError()) return makeError(checked.unwrapErrorUnchecked());
        }
    }
    if (leaf != nullptr) path = fs::joinPath(path, leaf);
    return makeOk(std::move(path));
}

std::string KorvoUtilsImpl::getSpecialPath(SpecialDirectory directory, const char* subFolder, const char* leaf,
                                           bool create, UserPathContext, bool flag) {
    return orEmpty(getSpecialPathVerbose(directory, subFolder, leaf, create, UserPathContext{}, flag));
}

std::string KorvoUtilsImpl::getUsersKorvoFilePath(const char* leaf) {
    return getUsersKorvoSubdirPath("", leaf, false, nullptr, true);
}

std::string KorvoUtilsImpl::getUsersKorvoSubdirPath(const char* subFolder, const char* leaf, bool create, const void*,
                                                    bool flag) {
    return orWarn(getUsersKorvoSubdirPathVerbose(subFolder, leaf, create, UserPathContext{}, flag));
}

PathResult KorvoUtilsImpl::getUsersKorvoSubdirPathVerbose(const char* subFolder, const char* leaf, bool create,
                                                          UserPathContext context, bool flag) {
    return appFolder(SpecialDirectory::ApplicationSupport, kAppFolder, subFolder, leaf, create, context, flag);
}

PathResult KorvoUtilsImpl::getLauncherToolPathVerbose(const char* subFolder, const char* leaf, bool create,
                                                      const void*) {
    return appFolder(SpecialDirectory::ApplicationSupport, kLauncherToolFolder, subFolder, leaf, create, {}, true);
}

std::string KorvoUtilsImpl::getCommonAppPath(const char* subFolder, const char* leaf, bool create) {
    return orWarn(getCommonAppPathVerbose(subFolder, leaf, create));
}

PathResult KorvoUtilsImpl::getCommonAppPathVerbose(const char* subFolder, const char* leaf, bool create) {
    return appFolder(SpecialDirectory::LocalApplicationSupport, kAppFolder, subFolder, leaf, create, {}, true);
}

std::string KorvoUtilsImpl::getSharedPath(const char* subFolder, const char* leaf, bool create) {
    return orWarn(appFolder(SpecialDirectory::Shared, kAppFolder, subFolder, leaf, create, {}, true));
}

std::string KorvoUtilsImpl::getMachineIniPath() { return getSharedPath("", "machine.ini", false); }

std::string KorvoUtilsImpl::getDefaultGamesPath() {
    return getSpecialPath(SpecialDirectory::Applications, "Quarn Games", nullptr, false, {}, false);
}

std::string KorvoUtilsImpl::getAmbrelDataPath() {
    return getSpecialPath(SpecialDirectory::UserApplicationSupport, "Ambrel", nullptr, false, {}, true);
}

PathResult KorvoUtilsImpl::getAmbrelDataPathVerbose() {
    return getSpecialPathVerbose(SpecialDirectory::UserApplicationSupport, "Ambrel", nullptr, false, {}, true);
}

PathResult KorvoUtilsImpl::getCefPath() { return getUsersKorvoSubdirPathVerbose("CEF", nullptr, false, {}, true); }

std::string KorvoUtilsImpl::getBrowserCacheFolderName() { return "BrowserCache"; }

std::string KorvoUtilsImpl::getCefCacheSubfolderName() { return "2"; }

Result<std::vector<std::string>, std::string> KorvoUtilsImpl::getBrowserCookiesPaths() {
    auto cef = getCefPath();
    if (cef.isError()) return makeError(cef.unwrapErrorUnchecked());
    const std::string folder = fs::joinPaths({cef.peekUnchecked().c_str(), "2"});
    auto exists = fs::exists(fs::Path(folder));
    if (exists.isError())
        return makeError(fmt::format("Failed to check browser cookie directory: {}", exists.peekErrorUnchecked()));
    std::vector<std::string> paths;
    if (!exists.peekUnchecked()) return makeOk(std::move(paths));
    auto walked = fs::forEachDirectoryEntry(
            fs::Path(folder), [&](const fs::DirectoryEntryView& entry) -> Result<ItrCtrl, std::string> {
                std::error_code error;
                const bool isDirectory = entry.entry().is_directory(error);
                if (error)
                    return makeError(
                            fmt::format("Failed to check browser cache entry [{}]: {}", entry.path(), error.value()));
                if (!isDirectory) return makeOk(ItrCtrl::Continue);
                for (const char* name : {"BrowserCache", "Default"}) {
                    paths.push_back(fs::joinPaths({entry.path().c_str(), name, "Network"}));
                    paths.push_back(fs::joinPath(entry.path(), name));
                }
                return makeOk(ItrCtrl::Continue);
            });
    if (walked.isError()) return makeError(walked.unwrapErrorUnchecked());
    return makeOk(std::move(paths));
}

void KorvoUtilsImpl::createDevConfigFolder() {
    const std::string folder = getDevConfigFilePath("");
    if (folder.empty() || Quarn::IO::Directory::Exists(folder.c_str())) return;
    Quarn::IO::Directory::Create(folder.c_str());
}

std::string KorvoUtilsImpl::getDevConfigFilePath(const std::string& fileName) {
    return orWarn(appFolder(SpecialDirectory::Shared, "", "QuarnDesktopDev", fileName.c_str(), false, {}, true));
}

std::string KorvoUtilsImpl::getLogsPath(const std::string& subPath, bool flag) {
    const bool root = runsAsRoot() || process::isRunningAsRoot();
    std::string path = root ? getCommonAppPath("Logs", subPath.c_str(), true)
                            : getUsersKorvoSubdirPath("Logs", subPath.c_str(), true, nullptr, flag);
    if (!path.empty()) return path;
    return privateLogsFolder();
}

std::string KorvoUtilsImpl::getCommonLogsPath() { return getCommonAppPath("Logs", nullptr, false); }

std::string KorvoUtilsImpl::getZelCachePath() {
    if (runsAsRoot()) return getCommonAppPath("ZelCache", "", true);
    return getUsersKorvoSubdirPath("ZelCache", "", true, nullptr, false);
}

std::string KorvoUtilsImpl::getLogsFolderPath() { return getLogsPath("", false); }

std::string KorvoUtilsImpl::getCloudSyncPath(bool create, const void*) {
    return getUsersKorvoSubdirPath("cloudsync", nullptr, create, nullptr, true);
}

std::string KorvoUtilsImpl::getAmbrelCloudSavesPath(bool create, const void*) {
    return getSpecialPath(SpecialDirectory::ApplicationSupport, "Ambrel/Cloud Saves", nullptr, create, {}, true);
}

std::string KorvoUtilsImpl::getUserName() {
    std::string name;
    if (::getuid() == 0) {
        auto console = PlatformUtils::getConsoleUserName();
        if (console.isOk()) name = console.unwrapUnchecked();
    }
    if (name.empty()) name = platform::userNameOf(static_cast<unsigned>(::getuid()));
    if (name.empty()) VEL_LOG(ERROR, "Failed to get user name (login).");
    return name;
}

std::string KorvoUtilsImpl::getHomePath() {
    return getSpecialPath(SpecialDirectory::Home, nullptr, nullptr, false, {}, true);
}

std::string KorvoUtilsImpl::getUserProfilePath() { return getHomePath(); }

std::string KorvoUtilsImpl::getXomPath() { return getUsersKorvoSubdirPath("XOM", nullptr, true, nullptr, true); }

PathResult KorvoUtilsImpl::getSecPath(const std::string& key, const std::string& group) {
    const std::string digest = computeHash(key);
    const std::string relative = fs::joinPaths({"SEC", group.c_str(), digest.c_str()});
    return getUsersKorvoSubdirPathVerbose(relative.c_str(), nullptr, true, {}, true);
}

PathResult KorvoUtilsImpl::getUicPath(const std::string& leaf) {
    return getUsersKorvoSubdirPathVerbose("UIC", leaf.c_str(), true, {}, true);
}

PathResult KorvoUtilsImpl::getOfflineCachePath(const std::string& id, const std::string& leaf) {
    const std::string relative = id.empty() ? std::string("OfflineCache") : fs::joinPaths({"OfflineCache", id.c_str()});
    return PlatformUtils::getUsersKorvoSubdirPathVerbose(relative.c_str(), leaf.c_str(), true, {}, true);
}

std::string KorvoUtilsImpl::getInstallDataPath(const std::string& id, const std::string& baseName, bool idOnly) {
    static std::once_flag once;
    static std::string root;
    std::call_once(once, [&] { root = getCommonAppPath("InstallData", nullptr, false); });
    const std::string folder = fs::joinPath(root, id);
    return idOnly ? folder : fs::joinPath(folder, "base-" + baseName);
}

bool KorvoUtilsImpl::verifyCacheAge(const uint64_t& timestamp, int maxAge, const char* cacheName) {
    const int limit = std::clamp(maxAge, 0, kMaxCacheAge);
    const int64_t age = utils::Singleton<IClock>::getMutable().secondsSince(static_cast<int64_t>(timestamp));
    if (age >= limit) {
        VEL_LOG(WARN, "{} cache failed age check. age=[{}], max=[{}]", text(cacheName), age, limit);
        return false;
    }
    return true;
}

}  // namespace vel::foundation
