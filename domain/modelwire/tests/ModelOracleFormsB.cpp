#include "ModelOracleForms.h"
#include "ModelSamples.h"

namespace vel::domain::model::test {

void detail::addModelFormsSecondHalf(std::map<std::string, Sample>& forms) {
    forms.insert({
            {"updateRequest", sample(updateRequest())},
            {"repairRequest", sample(repairRequest())},
            {"languageRequest", sample(languageRequest())},
            {"queueRequests", sample(queueRequests())},
            {"bundleInfo", sample(content::BGSBundleInfo{SoftwareId("SW-1"), gamePath(), "/opt/G.app/"})},
            {"catalogData", sample(catalogData())},
            {"volume", sample(volume())},
            {"job", sample(job())},
            {"emptyJob", sample(InstallQueueJob{})},
            {"group", sample(group())},
            {"catalogIds", sample(catalogIds())},
            {"entitlementIds", sample(entitlementIds())},
            {"emptyEntitlementIds", sample(content::CatalogIds{})},
            {"ostrelEntitlement", sample(ostrelEntitlement())},
            {"emptyOstrelEntitlement", sample(content::OstrelEntitlement{})},
            {"entitlement", sample(entitlement())},
            {"childrenEntitlement", sample(childrenEntitlement())},
            {"detectedBundle", sample(detectedBundle())},
            {"emptyDetectedBundle", sample(content::DetectedBundle{})},
            {"downloadState", sample(download::ClientDownloadState{OfferId("OFR.1"), -4})},

    });
}

}  // namespace vel::domain::model::test
