#include "ContentOracleForms.h"
#include "MessageSamples.h"

namespace vel::domain::messages::content::test {

void detail::addFormsTwo(std::map<std::string, Sample>& forms) {
    forms.insert({
            {"LoadEntitlementsFailed",
             sample(LoadEntitlementsFailed{LoadEntitlementsFailed::ErrorType::Offline,
                                           model::content::EntitlementLoadTrigger::SessionChangeRefresh})},
            {"LoadEntitlementsFailed.unnamed",
             sample(LoadEntitlementsFailed{static_cast<LoadEntitlementsFailed::ErrorType>(9),
                                           static_cast<model::content::EntitlementLoadTrigger>(-1)})},
            {"RefreshInstallStateCompleted",
             sample(RefreshInstallStateCompleted{{SoftwareId("SW-1:a"), SoftwareId("SW-2")}, true})},
            {"RefreshInstallStateCompleted.empty", sample(RefreshInstallStateCompleted{})},
            {"ContentUninstallStatus",
             sample(ContentUninstallStatus{OfferId("OFR.1"), UninstallState::FileAccessDenied})},
            {"ContentUninstallStatus.default", sample(ContentUninstallStatus{})},
            {"ContentUpdated", sample(contentUpdated())},
            {"ContentUpdated.empty", sample(ContentUpdated{})},
            {"InstallCompleted",
             sample(InstallCompleted{OfferId("abcde"), true, true, false, model::content::ModifyType::Update})},
            {"InstallCompleted.repair",
             sample(InstallCompleted{OfferId("OFR.4"), false, true, true, model::content::ModifyType::Repair})},
            {"InstallCompleted.default", sample(InstallCompleted{})},
            {"InstallConfigUpdated", sample(InstallConfigUpdated{})},
            {"InstallConfigUpdated.set", sample(InstallConfigUpdated{true, true, INT64_MIN, false})},
            {"InstallContentRequestMsg", sample(InstallContentRequestMsg{samples::installRequest()})},
            {"InstallContentRequestMsg.empty", sample(InstallContentRequestMsg{})},
            {"ContentControlRequest", sample(ContentControlRequest{model::content::InstallControlReqType::Cancel,
                                                                   {OfferId("OFR.1"), OfferId("OFR.2")},
                                                                   Slug("slug-c")})},
            {"ContentControlRequest.unnamed",
             sample(ContentControlRequest{static_cast<model::content::InstallControlReqType>(7), {}, {}})},
            {"ContentUninstallRequest", sample(uninstallRequest())},
            {"ContentUninstallRequest.default", sample(ContentUninstallRequest{})},
            {"ClearInstallFinishList", sample(ClearInstallFinishList{})},
            {"UpdateContentRequestMsg", sample(UpdateContentRequestMsg{samples::updateRequest()})},
            {"RepairContentRequestMsg", sample(RepairContentRequestMsg{samples::repairRequest()})},
            {"LanguageChangeRequestMsg", sample(LanguageChangeRequestMsg{samples::languageRequest()})},
            {"RefreshInstallLocaleRequest",
             sample(RefreshInstallLocaleRequest{{SoftwareId("SW-1:a"), SoftwareId("SW-2")}})},
            {"RefreshInstallLocaleRequest.empty", sample(RefreshInstallLocaleRequest{})},
            {"CheckGameInstalledRequest", sample(CheckGameInstalledRequest{OfferId("OFR.1")})},
            {"CheckGameInstalledRequest.empty", sample(CheckGameInstalledRequest{})},
    });
}

}  // namespace vel::domain::messages::content::test
