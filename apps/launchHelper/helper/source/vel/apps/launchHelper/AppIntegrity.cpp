#include <vel/apps/launchHelper/AppIntegrity.h>

#include <vel/apps/BuildVersion.h>
#include <vel/apps/utils/AppDirectories.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/ServiceControlManager.h>

namespace vel::apps::AppIntegrity {

namespace {

// The disk image's and the system's temporary locations of the original platform: kept as they
// are, they never match here.
constexpr const char kDiskImagePath[] = "/Volumes/Quarn app";
constexpr const char kPrivateVarPath[] = "/private/var";
constexpr const char kStagedFolderName[] = "StagedQuarnDesktop";
constexpr const char kBgsLabel[] = "com.quarn.app.backgroundservice";
constexpr const char kBgsExecutable[] = "QuarnBackgroundService";

vel::Result<void, std::string> checkRunLocation() {
    const std::string folder = vel::foundation::executableDir();
    if (folder.find(kDiskImagePath) != std::string::npos || folder.find(kPrivateVarPath) != std::string::npos)
        return vel::makeError(std::string("Running from DMG"));
    return vel::makeOk();
}

vel::Result<void, std::string> checkStagedFolder() {
    const std::string folder = vel::foundation::executableDir();
    if (vel::foundation::containsIgnoreCase(folder, kStagedFolderName))
        return vel::makeError(vel::expandFormatToStr("Running from Staged folder, path: [{}]", folder));
    return vel::makeOk();
}

vel::Result<void, std::string> validateBgsDaemon() {
    const std::string program = vel::fs::joinPath(utils::getBackgroundServiceDir(), kBgsExecutable);
    return vel::services::platform::ServiceControlManager::validateDaemonInstalled(kBgsLabel, program,
                                                                                   getBuildVersionString());
}

}  // namespace

vel::Result<void, std::string> verifyBgsInstall() {
    VEL_LOG(INFO, "verify BGS install");
    if (auto location = checkRunLocation(); location.isError()) return location;
    if (auto staged = checkStagedFolder(); staged.isError()) return staged;
    if (auto daemon = validateBgsDaemon(); daemon.isError()) return daemon;
    return vel::makeOk();
}

}  // namespace vel::apps::AppIntegrity
