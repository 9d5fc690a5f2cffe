/*
 * Fills the caller's map with named sample messages, so a form can be looked up by its name.
 * sample() turns a message into a Sample, and the part of a key before the dot is the message's
 * type. Beside many filled forms stands a default-built or edge one, such as the largest cache id
 * next to zero.
 */
#include "ContentOracleForms.h"
#include "MessageSamples.h"

namespace vel::domain::messages::content::test {

void detail::addFormsThree(std::map<std::string, Sample>& forms) {
    // insert() leaves a key that is already in the map as it is and silently drops the new sample,
    // so a name has to be unique across everything put into the map. PreLaunchError.absent and
    // PreLaunchError.zero keep apart an optional lifecycle type that is missing and one that is
    // present with value 0.
    forms.insert({
            {"GetCatalogStoreReq", sample(GetCatalogStoreReq{})},
            {"GetInstallQueue", sample(GetInstallQueue{})},
            {"RefreshInstallStateRequest", sample(RefreshInstallStateRequest{{SoftwareId("SW-1:a")}})},
            {"RefreshInstallStateRequest.empty", sample(RefreshInstallStateRequest{})},
            {"ChangeInstalledLocale", sample(ChangeInstalledLocale{"fr_FR", "OFR.1", "content-1"})},
            {"ChangeInstalledLocale.empty", sample(ChangeInstalledLocale{})},
            {"CheckBgsFileAccess", sample(CheckBgsFileAccess{"/var/lib/x \"y\".txt"})},
            {"CheckBgsFileAccessCompleted", sample(CheckBgsFileAccessCompleted{true})},
            {"CheckBgsFileAccessCompleted.false", sample(CheckBgsFileAccessCompleted{false})},
            {"PreLaunchError", sample(preLaunchError())},
            {"PreLaunchError.absent", sample(preLaunchErrorWith(std::nullopt, GamePreLaunchError::None))},
            {"PreLaunchError.zero", sample(preLaunchErrorWith(0, static_cast<GamePreLaunchError>(-1)))},
            {"InstallGameRequest", sample(installGame())},
            {"InstallGameRequest.default", sample(InstallGameRequest{})},
            {"ContentInstallStateChanged", sample(installStateChanged())},
            {"ContentInstallStateChanged.default", sample(ContentInstallStateChanged{})},
            {"BaseGameInstallStateChanged", sample(BaseGameInstallStateChanged{42, {SoftwareId("SW-1:a")}})},
            {"BaseGameInstallStateChanged.default", sample(BaseGameInstallStateChanged{})},
            {"InstallStoreAdded", sample(InstallStoreAdded{UINT64_MAX})},
            {"InstallStoreAdded.zero", sample(InstallStoreAdded{})},
            {"CatalogRequestRefresh", sample(CatalogRequestRefresh{{OfferId("a"), OfferId("b")}})},
            {"DownloadWarningOccurred", sample(DownloadWarningOccurred{"slow disk \t \"x\"", OfferId("OFR.1")})},
    });
}

}  // namespace vel::domain::messages::content::test
