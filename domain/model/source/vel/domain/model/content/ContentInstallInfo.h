#pragma once

// The install record of one piece of software and the records nested in it.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/result/Result.h>

#include <memory>
#include <string>
#include <vector>

namespace vel::domain::model::content {

// One executable that can be launched.
struct Launcher {
    RegistryFilePath exePath;
    std::string cmdArgs;
    bool requires64BitOs = false;
    bool executeElevated = false;
    bool hidden = false;
    std::string contentId;

    bool operator==(const Launcher&) const = default;
};

// What the installed content manifest says.
struct LocalInstallProperties {
    foundation::file::VersionInfo localManifestVersion;
    std::vector<Launcher> launchers;
    std::string supportedLocales;  // one text, not a list
    bool useGameVersionFromManifest = false;

    bool operator==(const LocalInstallProperties&) const = default;
};

struct LocalUninstallProperties {
    std::string uninstallCommand;
    std::string uninstallParameters;

    bool operator==(const LocalUninstallProperties&) const = default;
};

struct ContentInstallState {
    ContentInstallStatus installStatus = ContentInstallStatus::NotInstalled;
    ContentInstallStatus previousInstallStatus = ContentInstallStatus::NotInstalled;
    ModifyType modifyType = ModifyType::Install;

    bool operator==(const ContentInstallState&) const = default;
};

struct ContentInstallInfo {
    // Keeps the old status as the previous one; gives the old status.
    ContentInstallStatus setInstallStatus(ContentInstallStatus status);

    // The install folder: "base install path is empty" or
    // "content not installed. baseInstallPath=[<path>]" otherwise.
    vel::Result<std::string, std::string> getInstallLocation() const;
    // "executable path is empty" or "content not installed" otherwise.
    vel::Result<std::string, std::string> getExecutablePath() const;
    // Installed or being modified, in a folder whose store markers name Steam or the Xbox app.
    bool isOwnedBySteamOrXbox() const;

    OfferId offerId;
    SoftwareId softwareId;
    Slug baseSlug;
    std::vector<SoftwareId> dependentSoftwares;
    std::string baseInstallPath;
    std::string executablePath;
    std::string dlcSubPath;
    std::string installedVersion;
    std::string installedLocale;
    LocalInstallProperties localInstallProperties;
    LocalUninstallProperties localUninstallProperties;
    ContentInstallState detailedState;
    RegistryFilePath installCheck;
    RegistryFilePath executableCheck;

    bool operator==(const ContentInstallInfo&) const = default;
};

using ContentInstallInfoRef = std::shared_ptr<ContentInstallInfo>;
using ContentInstallInfoConstRef = std::shared_ptr<const ContentInstallInfo>;

// Installed and Uninstalling count as installed; Queued to Canceling only while an update, a
// repair or a language change runs over an existing install.
bool isInstalled(const ContentInstallInfo& info);

}  // namespace vel::domain::model::content
