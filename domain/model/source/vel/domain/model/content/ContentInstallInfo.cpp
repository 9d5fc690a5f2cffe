/*
 * Tracks the install status of one content record and derives from it whether the content counts
 * as installed. The path getters and the store-owner check go through isInstalled, so a change to
 * its status table changes their answers too.
 */
#include <vel/domain/model/content/ContentInstallInfo.h>

#include <vel/domain/model/ownership/InstallOwner.h>

#include <fmt/format.h>

namespace vel::domain::model::content {

// The old status is read before either field is written. Setting the same status twice loses the
// earlier one: Queued, Active, Active leaves Active as the previous status too.
ContentInstallStatus ContentInstallInfo::setInstallStatus(ContentInstallStatus status) {
    const ContentInstallStatus old = detailedState.installStatus;
    detailedState.previousInstallStatus = old;
    detailedState.installStatus = status;
    return old;
}

// The path is tested first, so a record with neither path nor install reports the empty path.
vel::Result<std::string, std::string> ContentInstallInfo::getInstallLocation() const {
    if (baseInstallPath.empty()) {
        return vel::makeError(std::string("base install path is empty"));
    }
    if (!isInstalled(*this)) {
        return vel::makeError(fmt::format("content not installed. baseInstallPath=[{}]", baseInstallPath));
    }
    return vel::makeOk(baseInstallPath);
}

vel::Result<std::string, std::string> ContentInstallInfo::getExecutablePath() const {
    if (!isInstalled(*this)) {
        return vel::makeError(std::string("content not installed"));
    }
    if (executablePath.empty()) {
        return vel::makeError(std::string("executable path is empty"));
    }
    return vel::makeOk(executablePath);
}

bool ContentInstallInfo::isOwnedBySteamOrXbox() const {
    const auto location = getInstallLocation();
    if (!location.isOk()) return false;
    const auto owner = ownership::detectInstallOwner(location.peekUnchecked());
    return owner == ownership::PlatformType::Steam || owner == ownership::PlatformType::Microsoft;
}

// A job of type Install has nothing usable on disk yet: a paused Update gives true, a paused
// Install false.
bool isInstalled(const ContentInstallInfo& info) {
    switch (info.detailedState.installStatus) {
    case ContentInstallStatus::Installed:
    case ContentInstallStatus::Uninstalling: return true;
    case ContentInstallStatus::Queued:
    case ContentInstallStatus::Active:
    case ContentInstallStatus::Paused:
    case ContentInstallStatus::Canceling:
        return info.detailedState.modifyType == ModifyType::Update ||
               info.detailedState.modifyType == ModifyType::Repair ||
               info.detailedState.modifyType == ModifyType::ChangeLanguage;
    default: return false;
    }
}

}  // namespace vel::domain::model::content
