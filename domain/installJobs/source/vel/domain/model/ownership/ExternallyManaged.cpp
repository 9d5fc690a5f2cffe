#include <vel/domain/model/ownership/ExternallyManaged.h>

#include <vel/domain/model/ownership/InstallOwner.h>

namespace vel::domain::model::ownership {

namespace {

using content::ContentInstallStatus;

// The folder's owner while the record has files on disk that a job keeps; NULL when not installed,
// while uninstalling and without a path.
PlatformType installOwner(const content::ContentInstallInfo& info) {
    if (info.baseInstallPath.empty()) return PlatformType::Null;
    const auto& state = info.detailedState;
    bool counts = false;
    switch (state.installStatus) {
    case ContentInstallStatus::Installed: counts = true; break;
    case ContentInstallStatus::Queued:
    case ContentInstallStatus::Active:
    case ContentInstallStatus::Paused:
    case ContentInstallStatus::Canceling:
        counts = state.modifyType == content::ModifyType::Update || state.modifyType == content::ModifyType::Repair ||
                 state.modifyType == content::ModifyType::ChangeLanguage;
        break;
    default: break;
    }
    return counts ? detectInstallOwner(info.baseInstallPath) : PlatformType::Null;
}

}  // namespace

bool isExternallyManaged(const content::Entitlement& entitlement, const content::ContentInstallInfo& installInfo) {
    if (entitlement.isExternallyManaged()) return true;
    if (entitlement.catalogDef.isPDLC) return false;
    return isOwnershipPlatform2or4(installOwner(installInfo));
}

}  // namespace vel::domain::model::ownership
