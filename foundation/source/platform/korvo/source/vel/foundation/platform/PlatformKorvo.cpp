#include <vel/foundation/platform/KorvoUtils.h>

#include <vel/foundation/platform/ImplHolder.h>

#include <utility>

// Every forwarder holds the current instance for the whole call.
namespace vel::PlatformUtils {

std::shared_ptr<foundation::KorvoUtilsImpl> getKorvoUtilsImpl() {
    return foundation::implHolder<foundation::KorvoUtilsImpl>().get();
}

void setKorvoUtilsImpl(const std::shared_ptr<foundation::KorvoUtilsImpl>& instance) {
    foundation::implHolder<foundation::KorvoUtilsImpl>().set(instance);
}

std::shared_ptr<foundation::KorvoUtilsOsxImpl> getKorvoUtilsOsxImpl() {
    return foundation::implHolder<foundation::KorvoUtilsOsxImpl>().get();
}

void setKorvoUtilsOsxImpl(const std::shared_ptr<foundation::KorvoUtilsOsxImpl>& instance) {
    foundation::implHolder<foundation::KorvoUtilsOsxImpl>().set(instance);
}

void setSpecialPathOverrides(foundation::SpecialPathOverrides overrides) {
    return getKorvoUtilsImpl()->setSpecialPathOverrides(std::move(overrides));
}

void setLauncherOverrides(const std::string& profileName) {
    return getKorvoUtilsImpl()->setLauncherOverrides(profileName);
}

Result<std::string, std::string> getSpecialPathVerbose(SpecialDirectory directory, const char* subFolder,
                                                       const char* leaf, bool create, UserPathContext context,
                                                       bool flag) {
    return getKorvoUtilsImpl()->getSpecialPathVerbose(directory, subFolder, leaf, create, context, flag);
}

std::string getSpecialPath(SpecialDirectory directory, const char* subFolder, const char* leaf, bool create,
                           UserPathContext context, bool flag) {
    return getKorvoUtilsImpl()->getSpecialPath(directory, subFolder, leaf, create, context, flag);
}

std::string getUsersKorvoFilePath(const char* leaf) { return getKorvoUtilsImpl()->getUsersKorvoFilePath(leaf); }

std::string getUsersKorvoSubdirPath(const char* subFolder, const char* leaf, bool create, const void* reserved,
                                    bool flag) {
    return getKorvoUtilsImpl()->getUsersKorvoSubdirPath(subFolder, leaf, create, reserved, flag);
}

Result<std::string, std::string> getUsersKorvoSubdirPathVerbose(const char* subFolder, const char* leaf, bool create,
                                                                UserPathContext context, bool flag) {
    return getKorvoUtilsImpl()->getUsersKorvoSubdirPathVerbose(subFolder, leaf, create, context, flag);
}

Result<std::string, std::string> getLauncherToolPathVerbose(const char* subFolder, const char* leaf, bool create,
                                                            const void* reserved) {
    return getKorvoUtilsImpl()->getLauncherToolPathVerbose(subFolder, leaf, create, reserved);
}

std::string getCommonAppPath(const char* subFolder, const char* leaf, bool create) {
    return getKorvoUtilsImpl()->getCommonAppPath(subFolder, leaf, create);
}

Result<std::string, std::string> getCommonAppPathVerbose(const char* subFolder, const char* leaf, bool create) {
    return getKorvoUtilsImpl()->getCommonAppPathVerbose(subFolder, leaf, create);
}

std::string getSharedPath(const char* subFolder, const char* leaf, bool create) {
    return getKorvoUtilsImpl()->getSharedPath(subFolder, leaf, create);
}

std::string getMachineIniPath() { return getKorvoUtilsImpl()->getMachineIniPath(); }

std::string getDefaultGamesPath() { return getKorvoUtilsImpl()->getDefaultGamesPath(); }

std::string getAmbrelDataPath() { return getKorvoUtilsImpl()->getAmbrelDataPath(); }

Result<std::string, std::string> getAmbrelDataPathVerbose() { return getKorvoUtilsImpl()->getAmbrelDataPathVerbose(); }

Result<std::string, std::string> getCefPath() { return getKorvoUtilsImpl()->getCefPath(); }

std::string getBrowserCacheFolderName() { return getKorvoUtilsImpl()->getBrowserCacheFolderName(); }

std::string getCefCacheSubfolderName() { return getKorvoUtilsImpl()->getCefCacheSubfolderName(); }

Result<std::vector<std::string>, std::string> getBrowserCookiesPaths() {
    return getKorvoUtilsImpl()->getBrowserCookiesPaths();
}

void createDevConfigFolder() { return getKorvoUtilsImpl()->createDevConfigFolder(); }

std::string getDevConfigFilePath(const std::string& fileName) {
    return getKorvoUtilsImpl()->getDevConfigFilePath(fileName);
}

std::string getUserDataFilePath(const std::string& fileName) {
    return getKorvoUtilsImpl()->getUsersKorvoFilePath(fileName.c_str());
}

std::string getLogsPath(const std::string& subPath, bool flag) {
    return getKorvoUtilsImpl()->getLogsPath(subPath, flag);
}

std::string getCommonLogsPath() { return getKorvoUtilsImpl()->getCommonLogsPath(); }

std::string getZelCachePath() { return getKorvoUtilsImpl()->getZelCachePath(); }

std::string getLogsFolderPath() { return getKorvoUtilsImpl()->getLogsFolderPath(); }

std::string getCloudSyncPath(bool create, const void* reserved) {
    return getKorvoUtilsImpl()->getCloudSyncPath(create, reserved);
}

std::string getAmbrelCloudSavesPath(bool create, const void* reserved) {
    return getKorvoUtilsImpl()->getAmbrelCloudSavesPath(create, reserved);
}

std::string getUserName() { return getKorvoUtilsImpl()->getUserName(); }

std::string getHomePath() { return getKorvoUtilsImpl()->getHomePath(); }

std::string getUserProfilePath() { return getKorvoUtilsImpl()->getUserProfilePath(); }

std::string getXomPath() { return getKorvoUtilsImpl()->getXomPath(); }

Result<std::string, std::string> getSecPath(const std::string& key, const std::string& group) {
    return getKorvoUtilsImpl()->getSecPath(key, group);
}

Result<std::string, std::string> getUicPath(const std::string& leaf) { return getKorvoUtilsImpl()->getUicPath(leaf); }

Result<std::string, std::string> getOfflineCachePath(const std::string& id, const std::string& leaf) {
    return getKorvoUtilsImpl()->getOfflineCachePath(id, leaf);
}

std::string getInstallDataPath(const std::string& id, const std::string& baseName, bool idOnly) {
    return getKorvoUtilsImpl()->getInstallDataPath(id, baseName, idOnly);
}

bool verifyCacheAge(const uint64_t& timestamp, int maxAge, const char* cacheName) {
    return getKorvoUtilsImpl()->verifyCacheAge(timestamp, maxAge, cacheName);
}

std::string getApplicationSupportPath() { return getKorvoUtilsOsxImpl()->getApplicationSupportPath(); }

Result<std::string, std::string> getApplicationSupportPathForUser(uint32_t uid) {
    return getKorvoUtilsOsxImpl()->getApplicationSupportPathForUser(uid);
}

std::string getUserApplicationSupportPath() { return getKorvoUtilsOsxImpl()->getUserApplicationSupportPath(); }

std::string getLocalApplicationSupportPath() { return getKorvoUtilsOsxImpl()->getLocalApplicationSupportPath(); }

std::string getApplicationsPath() { return getKorvoUtilsOsxImpl()->getApplicationsPath(); }

std::string getHomeDirectory() { return getKorvoUtilsOsxImpl()->getHomeDirectory(); }

std::string getUserHomePath() { return getKorvoUtilsOsxImpl()->getUserHomePath(); }

std::string getBundlePath() { return getKorvoUtilsOsxImpl()->getBundlePath(); }

std::string getMainBundlePath() { return getKorvoUtilsOsxImpl()->getMainBundlePath(); }

std::string getFrameworksPath() { return getKorvoUtilsOsxImpl()->getFrameworksPath(); }

std::string getResourcePath() { return getKorvoUtilsOsxImpl()->getResourcePath(); }

std::string getPlugInsPath() { return getKorvoUtilsOsxImpl()->getPlugInsPath(); }

std::string getExecutablePath() { return getKorvoUtilsOsxImpl()->getExecutablePath(); }

std::string getLibraryPath() { return getKorvoUtilsOsxImpl()->getLibraryPath(); }

std::string getLocalLibraryPath() { return getKorvoUtilsOsxImpl()->getLocalLibraryPath(); }

std::string getSharedUsersPath() { return getKorvoUtilsOsxImpl()->getSharedUsersPath(); }

Result<std::string, std::string> findAppByBundleId(const std::string& bundleId) {
    return getKorvoUtilsOsxImpl()->findAppByBundleId(bundleId);
}

Result<void, std::string> queryRegistryKey(const std::string& registryPath) {
    return getKorvoUtilsOsxImpl()->queryRegistryKey(registryPath);
}

bool isAppBundlePath(const std::string& path) { return getKorvoUtilsOsxImpl()->isAppBundlePath(path); }

std::vector<std::string> findAppsInApplicationsFolders(const std::string& bundleId, const std::string& excluded) {
    return getKorvoUtilsOsxImpl()->findAppsInApplicationsFolders(bundleId, excluded);
}

std::vector<std::string> findAppsByBundleId(const std::string& bundleId, const std::vector<std::string>& exclusions) {
    return getKorvoUtilsOsxImpl()->findAppsByBundleId(bundleId, exclusions);
}

Result<uint32_t, std::string> getConsoleUserId() { return getKorvoUtilsOsxImpl()->getConsoleUserId(); }

Result<std::string, std::string> getConsoleUserName() { return getKorvoUtilsOsxImpl()->getConsoleUserName(); }

const std::string& getMachineSerialNumber() { return getKorvoUtilsOsxImpl()->getMachineSerialNumber(); }

}  // namespace vel::PlatformUtils
