#include "ContentOracleForms.h"
#include "MessageSamples.h"

namespace vel::domain::messages::content::test {

std::map<std::string, Sample> ourForms() {
    std::map<std::string, Sample> forms;
    detail::addFormsOne(forms);
    detail::addFormsTwo(forms);
    detail::addFormsThree(forms);
    detail::addFormsFour(forms);
    return forms;
}

void detail::addFormsOne(std::map<std::string, Sample>& forms) {
    forms.insert({
            {"BaseGameInstallUpdated",
             sample(BaseGameInstallUpdated{{samples::installInfo(), model::content::ContentInstallInfo{}}})},
            {"BaseGameInstallUpdated.empty", sample(BaseGameInstallUpdated{})},
            {"InstallStatus", sample(installStatus())},
            {"InstallStatus.empty", sample(InstallStatus{})},
            {"InstallErrorOccurred", sample(installError())},
            {"InstallErrorOccurred.prepare", sample(prepareError())},
            {"InstallErrorOccurred.sharing", sample(sharingError())},
            {"InstallErrorOccurred.wrongDisk", sample(wrongDiskError())},
            {"GetInstallStatus", sample(GetInstallStatus{})},
            {"ReloadEntitlements",
             sample(ReloadEntitlements{model::content::EntitlementLoadTrigger::PendingInstall, true, {}})},
            {"ReloadEntitlements.content",
             sample(ReloadEntitlements{static_cast<model::content::EntitlementLoadTrigger>(-1), false,
                                       ContentId("content-1")})},
            {"GameStatusInfoRequest", sample(GameStatusInfoRequest{1, "", {}})},
            {"GameStatusInfoRequest.full", sample(GameStatusInfoRequest{UINT64_MAX, "MT-1", {"OFR.1", "OFR.2"}})},
            {"LocalHostGameLaunchRequest", sample(launchRequest())},
            {"DetectBundles", sample(detectBundles())},
            {"DetectBundles.empty", sample(DetectBundles{})},
            {"CatalogUpdated", sample(CatalogUpdated{R"({"data":null,"schema":{"version":10}})"})},
            {"CatalogUpdated.text", sample(CatalogUpdated{"not json {"})},
            {"InstallUpdated", sample(installUpdated())},
            {"InstallUpdated.empty", sample(InstallUpdated{})},
            {"InstallQueueReadiness", sample(InstallQueueReadiness{true})},
            {"InstallQueueReadiness.false", sample(InstallQueueReadiness{false})},
            {"GameStatusInfoResponse", sample(statusResponse())},
            {"GameStatusInfoResponse.empty", sample(GameStatusInfoResponse{})},
            {"LocalHostGameLaunchResponse", sample(LocalHostGameLaunchResponse{7, true})},
            {"LocalHostGameLaunchResponse.default", sample(LocalHostGameLaunchResponse{})},
            {"VerifyDetectedBundles", sample(verifyBundles())},
            {"VerifyDetectedBundles.empty", sample(VerifyDetectedBundles{})},
            {"RefreshExternalEntitlementsStatus",
             sample(RefreshExternalEntitlementsStatus{"{\"error\":\"not found \xc3\xa9\"}", 404,
                                                      model::content::EntitlementLoadTrigger::SessionChangeRefresh})},
            {"RefreshExternalEntitlementsStatus.default", sample(RefreshExternalEntitlementsStatus{})},
            {"DetectBundles.oneEmpty", sample(DetectBundles{{model::content::BGSBundleInfo{}}})},
            {"ReloadEntitlements.default", sample(ReloadEntitlements{})},
            {"InstallErrorOccurred.default", sample(InstallErrorOccurred{})},
    });
}

}  // namespace vel::domain::messages::content::test
