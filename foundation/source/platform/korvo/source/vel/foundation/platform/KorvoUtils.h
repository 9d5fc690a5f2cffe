#pragma once

// Where the suite keeps its files, and what it asks the system about users, bundles and the
// machine. Two stateless classes behind the vel::PlatformUtils facade, each reached through its
// implementation holder (a default instance plus an override the holder does not own); every
// virtual operation has a free forwarder of the same name and signature.
//
// Linux stands in for the system folders (see platform/folders): the user's Application Support is
// the XDG data home, the machine's <root>/var/lib; Library is the config home and <root>/etc;
// Applications <root>/opt; Shared <root>/var/lib/shared.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::foundation {

enum class SpecialDirectory : int32_t {
    None = 0,
    Temp = 1,
    OperatingSystem = 2,
    OperatingSystemTrash = 3,
    OperatingSystemFonts = 4,
    CurrentApplication = 5,
    UserDesktop = 6,
    CommonDesktop = 7,
    UserApplicationData = 8,
    CommonApplicationData = 9,
    UserLocalApplicationData = 10,
    UserDocuments = 11,
    CommonDocuments = 12,
    UserMusic = 13,
    CommonMusic = 14,
    UserProgramsShortcuts = 15,
    CommonProgramsShortcuts = 16,
    UserPictures = 17,
    UserMovies = 18,
    DevScratch = 19,
    DownloadData = 20,
    Applications = 21,
    ApplicationSupport = 22,
    LocalApplicationSupport = 23,
    UserApplicationSupport = 24,
    Home = 25,
    Library = 26,
    LocalLibrary = 27,
    Shared = 28,
};

// The configuration key that overrides a folder ("qa.specialDirectory.temp" ...); null for
// UserLocalApplicationData and values outside the enumeration.
const char* specialDirectoryOverrideKey(SpecialDirectory directory);

// Empty: the user the process runs as. Only ApplicationSupport honours a target user.
struct UserPathContext {
    std::optional<uint32_t> targetUser;
};

struct ConsoleUser {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string name;
};

using SpecialPathOverrides = std::unordered_map<SpecialDirectory, std::string>;

// Paths are built on the calling thread; every operation may run on any thread. subFolder and
// leaf may be null; reserved and flag have no effect.
class KorvoUtilsImpl {
public:
    virtual ~KorvoUtilsImpl() = default;

    // Replaces the process-wide map. Start-up only, before other threads resolve paths.
    virtual void setSpecialPathOverrides(SpecialPathOverrides overrides);
    // Kept; no path reads it. Over 64 characters logs a warning and is stored anyway.
    virtual void setLauncherOverrides(const std::string& profileName);
    // The folder (override, else the system's), subFolder joined and made when create is set,
    // then leaf joined (never made).
    virtual Result<std::string, std::string> getSpecialPathVerbose(SpecialDirectory directory, const char* subFolder,
                                                                   const char* leaf, bool create,
                                                                   UserPathContext context, bool flag);
    // The same with an empty context; "" on failure.
    virtual std::string getSpecialPath(SpecialDirectory directory, const char* subFolder, const char* leaf, bool create,
                                       UserPathContext context, bool flag);
    virtual std::string getUsersKorvoFilePath(const char* leaf);
    virtual std::string getUsersKorvoSubdirPath(const char* subFolder, const char* leaf, bool create,
                                                const void* reserved, bool flag);
    virtual Result<std::string, std::string> getUsersKorvoSubdirPathVerbose(const char* subFolder, const char* leaf,
                                                                            bool create, UserPathContext context,
                                                                            bool flag);
    virtual Result<std::string, std::string> getLauncherToolPathVerbose(const char* subFolder, const char* leaf,
                                                                        bool create, const void* reserved);
    virtual std::string getCommonAppPath(const char* subFolder, const char* leaf, bool create);
    virtual Result<std::string, std::string> getCommonAppPathVerbose(const char* subFolder, const char* leaf,
                                                                     bool create);
    virtual std::string getSharedPath(const char* subFolder, const char* leaf, bool create);
    virtual std::string getMachineIniPath();
    virtual std::string getDefaultGamesPath();
    virtual std::string getAmbrelDataPath();
    virtual Result<std::string, std::string> getAmbrelDataPathVerbose();
    virtual Result<std::string, std::string> getCefPath();
    virtual std::string getBrowserCacheFolderName();
    virtual std::string getCefCacheSubfolderName();
    // Four paths per profile folder of CEF/2: BrowserCache/Network, BrowserCache, Default/Network,
    // Default; empty when CEF/2 does not exist.
    virtual Result<std::vector<std::string>, std::string> getBrowserCookiesPaths();
    virtual void createDevConfigFolder();
    virtual std::string getDevConfigFilePath(const std::string& fileName);
    // Logs/ (made) with the sub-path (not made): machine-wide for root, else the user's. When that
    // fails (a user without a home, root without the machine root): a private folder (0700) in the
    // temporary folder, made once per process, never the world-writable temporary folder itself
    // where fixed file names meet other users' files and planted links could redirect them.
    virtual std::string getLogsPath(const std::string& subPath, bool flag);
    virtual std::string getCommonLogsPath();
    virtual std::string getZelCachePath();
    virtual std::string getLogsFolderPath();
    virtual std::string getCloudSyncPath(bool create, const void* reserved);
    virtual std::string getAmbrelCloudSavesPath(bool create, const void* reserved);
    // The login name: for a root process the console user's, else the real user's account.
    virtual std::string getUserName();
    virtual std::string getHomePath();
    virtual std::string getUserProfilePath();
    virtual std::string getXomPath();
    // SEC/<group>/<SHA-256 of key in hex>/, made.
    virtual Result<std::string, std::string> getSecPath(const std::string& key, const std::string& group);
    virtual Result<std::string, std::string> getUicPath(const std::string& leaf);
    virtual Result<std::string, std::string> getOfflineCachePath(const std::string& id, const std::string& leaf);
    // <common>/InstallData (fixed by the first call of the process)/<id>[/base-<baseName>].
    virtual std::string getInstallDataPath(const std::string& id, const std::string& baseName, bool idOnly);
    // False (after a warning) when the timestamp is maxAge seconds old or older; maxAge is
    // clamped to 0..2592000. Needs the process clock (Singleton<IClock>).
    virtual bool verifyCacheAge(const uint64_t& timestamp, int maxAge, const char* cacheName);
};

// The system's answers about folders, users, bundles and the machine.
class KorvoUtilsOsxImpl {
public:
    virtual ~KorvoUtilsOsxImpl() = default;

    virtual std::string getApplicationSupportPath();
    // <home of the uid's account>/.local/share. Errors: "Failed to look up account for UID [..],
    // error [..]", "No absolute home directory for UID [..]".
    virtual Result<std::string, std::string> getApplicationSupportPathForUser(uint32_t uid);
    // The login user's (getUserName) data folder, found by name.
    virtual std::string getUserApplicationSupportPath();
    virtual std::string getLocalApplicationSupportPath();
    virtual std::string getApplicationsPath();
    // The process user's home.
    virtual std::string getHomeDirectory();
    // The login user's home.
    virtual std::string getUserHomePath();
    virtual std::string getBundlePath();
    // The enclosing client bundle's folders (see findEnclosingClientBundle).
    virtual std::string getMainBundlePath();
    virtual std::string getFrameworksPath();
    virtual std::string getResourcePath();
    virtual std::string getPlugInsPath();
    virtual std::string getExecutablePath();
    virtual std::string getLibraryPath();
    virtual std::string getLocalLibraryPath();
    virtual std::string getSharedUsersPath();
    // The first of findAppsByBundleId, copies in trash, backup and disk-image folders left out.
    // Error: "unable to locate bundle with id=[..]".
    virtual Result<std::string, std::string> findAppByBundleId(const std::string& bundleId);
    // A registry path "[<bundle id>]<sub folder>": success when its bundle id resolves, else the
    // resolver's text. A path without "[...]" asks for the empty id.
    virtual Result<void, std::string> queryRegistryKey(const std::string& registryPath);
    virtual bool isAppBundlePath(const std::string& path);
    // Entries directly inside the user's and the machine's Applications folders whose
    // Contents/Info.plist names the identifier; paths holding excluded (when not empty) are left out.
    virtual std::vector<std::string> findAppsInApplicationsFolders(const std::string& bundleId,
                                                                   const std::string& excluded);
    // The bundle registry's folders of the identifier (the user's registry, then the machine's),
    // those holding any exclusion (ASCII case ignored) left out.
    virtual std::vector<std::string> findAppsByBundleId(const std::string& bundleId,
                                                        const std::vector<std::string>& exclusions);
    virtual Result<uint32_t, std::string> getConsoleUserId();
    virtual Result<std::string, std::string> getConsoleUserName();
    // Read once per process; lives until the process ends.
    virtual const std::string& getMachineSerialNumber();
};

inline constexpr const char kClientBundleIdentifier[] = "com.quarn.mac.quarnapp";

// The walk up from startPath to the first folder named *.app (case-sensitive) whose
// Contents/Info.plist has kClientBundleIdentifier, with suffix appended ('/' between; an absolute
// suffix replaces it). Without one, startPath as given.
std::string findEnclosingClientBundle(const std::string& startPath, const std::string& suffix);

// The entries directly inside the folders whose Contents/Info.plist names the identifier, in
// folder order and, within one folder, name order.
std::vector<std::string> searchAppsByBundleIdInPaths(const std::vector<std::string>& folders,
                                                     const std::string& bundleId, const std::string& excluded);

}  // namespace vel::foundation

namespace vel::PlatformUtils {

using foundation::ConsoleUser;
using foundation::SpecialDirectory;
using foundation::UserPathContext;

// The override while one is alive, else the default instance; never empty.
std::shared_ptr<foundation::KorvoUtilsImpl> getKorvoUtilsImpl();
// Keeps a weak reference only; empty clears it. Install before other threads use the facade.
void setKorvoUtilsImpl(const std::shared_ptr<foundation::KorvoUtilsImpl>& instance);
std::shared_ptr<foundation::KorvoUtilsOsxImpl> getKorvoUtilsOsxImpl();
void setKorvoUtilsOsxImpl(const std::shared_ptr<foundation::KorvoUtilsOsxImpl>& instance);

void setSpecialPathOverrides(foundation::SpecialPathOverrides overrides);
void setLauncherOverrides(const std::string& profileName);
Result<std::string, std::string> getSpecialPathVerbose(SpecialDirectory directory, const char* subFolder,
                                                       const char* leaf, bool create, UserPathContext context,
                                                       bool flag);
std::string getSpecialPath(SpecialDirectory directory, const char* subFolder, const char* leaf, bool create,
                           UserPathContext context, bool flag);
std::string getUsersKorvoFilePath(const char* leaf);
std::string getUsersKorvoSubdirPath(const char* subFolder, const char* leaf, bool create, const void* reserved,
                                    bool flag);
Result<std::string, std::string> getUsersKorvoSubdirPathVerbose(const char* subFolder, const char* leaf, bool create,
                                                                UserPathContext context, bool flag);
Result<std::string, std::string> getLauncherToolPathVerbose(const char* subFolder, const char* leaf, bool create,
                                                            const void* reserved);
std::string getCommonAppPath(const char* subFolder, const char* leaf, bool create);
Result<std::string, std::string> getCommonAppPathVerbose(const char* subFolder, const char* leaf, bool create);
std::string getSharedPath(const char* subFolder, const char* leaf, bool create);
std::string getMachineIniPath();
std::string getDefaultGamesPath();
std::string getAmbrelDataPath();
Result<std::string, std::string> getAmbrelDataPathVerbose();
Result<std::string, std::string> getCefPath();
std::string getBrowserCacheFolderName();
std::string getCefCacheSubfolderName();
Result<std::vector<std::string>, std::string> getBrowserCookiesPaths();
void createDevConfigFolder();
std::string getDevConfigFilePath(const std::string& fileName);
// The file in the current user's application-data folder; "" after a WARN when that has no path.
std::string getUserDataFilePath(const std::string& fileName);
std::string getLogsPath(const std::string& subPath, bool flag);
std::string getCommonLogsPath();
std::string getZelCachePath();
std::string getLogsFolderPath();
std::string getCloudSyncPath(bool create, const void* reserved);
std::string getAmbrelCloudSavesPath(bool create, const void* reserved);
std::string getUserName();
std::string getHomePath();
std::string getUserProfilePath();
std::string getXomPath();
Result<std::string, std::string> getSecPath(const std::string& key, const std::string& group);
Result<std::string, std::string> getUicPath(const std::string& leaf);
Result<std::string, std::string> getOfflineCachePath(const std::string& id, const std::string& leaf);
std::string getInstallDataPath(const std::string& id, const std::string& baseName, bool idOnly);
bool verifyCacheAge(const uint64_t& timestamp, int maxAge, const char* cacheName);

std::string getApplicationSupportPath();
Result<std::string, std::string> getApplicationSupportPathForUser(uint32_t uid);
std::string getUserApplicationSupportPath();
std::string getLocalApplicationSupportPath();
std::string getApplicationsPath();
std::string getHomeDirectory();
std::string getUserHomePath();
std::string getBundlePath();
std::string getMainBundlePath();
std::string getFrameworksPath();
std::string getResourcePath();
std::string getPlugInsPath();
std::string getExecutablePath();
std::string getLibraryPath();
std::string getLocalLibraryPath();
std::string getSharedUsersPath();
Result<std::string, std::string> findAppByBundleId(const std::string& bundleId);
Result<void, std::string> queryRegistryKey(const std::string& registryPath);
bool isAppBundlePath(const std::string& path);
std::vector<std::string> findAppsInApplicationsFolders(const std::string& bundleId, const std::string& excluded);
std::vector<std::string> findAppsByBundleId(const std::string& bundleId, const std::vector<std::string>& exclusions);
Result<uint32_t, std::string> getConsoleUserId();
Result<std::string, std::string> getConsoleUserName();
const std::string& getMachineSerialNumber();

}  // namespace vel::PlatformUtils
