#include "ModelOracleForms.h"
#include "ModelSamples.h"

namespace vel::domain::model::test {

std::map<std::string, Sample> modelForms() {
    std::map<std::string, Sample> forms;
    detail::addModelFormsFirstHalf(forms);
    detail::addModelFormsSecondHalf(forms);
    return forms;
}

void detail::addModelFormsFirstHalf(std::map<std::string, Sample>& forms) {
    forms.insert({
            {"version", sample(foundation::file::VersionInfo(-1, 2, 3, 2147483647))},
            {"registryPath", sample(gamePath())},
            {"launcher", sample(launcher())},
            {"installProperties", sample(installProperties())},
            {"uninstallProperties", sample(uninstallProperties())},
            {"installState", sample(installState())},
            {"installInfo", sample(installInfo())},
            {"emptyInstallInfo", sample(content::ContentInstallInfo{})},
            {"installInfos", sample(std::vector<content::ContentInstallInfo>{installInfo(), {}})},
            {"optionalDate", sample(optionalDate())},
            {"buildMetaData", sample(buildMetaData())},
            {"catalogDefinition", sample(catalogDefinition())},
            {"catalogMap", sample(CatalogMap{{SoftwareId("SW-1:a"), catalogDefinition()}})},
            {"offerKey", sample(offerKey())},
            {"requestData", sample(requestData())},
            {"emptyRequestData", sample(ownership::RequestData{})},
            {"counters", sample(counters())},
            {"clocks", sample(clocks())},
            {"metrics", sample(metrics())},
            {"installRequest", sample(installRequest())},
    });
}

}  // namespace vel::domain::model::test
