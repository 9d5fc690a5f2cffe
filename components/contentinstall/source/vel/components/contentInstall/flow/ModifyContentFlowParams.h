#pragma once

// Everything one modify-content run needs, filled by the content install component when it
// starts a job and read by the flow and its steps. Text fields are empty when not set.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/model/installJobs/VolumeInfo.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::components::contentInstall {

struct ModifyContentFlowParams {
    std::string jobId;
    std::string offerId;
    std::string softwareId;
    std::string slug;
    vel::domain::model::ModifyType modifyType = vel::domain::model::ModifyType::Install;
    bool isAutoUpdate = false;
    std::string locale;
    std::string installDataPath;  // the flow's working folder: journals, markers, caches
    std::string displayName;
    std::string contentId;
    std::string baseInstallPath;
    std::string dlcSubPath;
    std::string installPath;
    vel::domain::model::RegistryFilePath installCheck;
    std::string dipManifestRelativePath;
    std::string installerPath;
    std::string touchupArgument;
    std::string buildIdentifierOverride;
    std::string downloadSyncPackagePath;
    std::string downloadPath;
    std::string kvpPatchPlanUrl;
    std::string kvpPatchStreamUrl;
    std::string kvpPatchStreamLocaleUrl;
    int32_t updateMethodOverride = 0;  // 0: decided by configuration
    int32_t maxRetryCount = 0;         // attempts allowed after the first
    DownloadCdn preferredCdn = DownloadCdn::Unspecified;
    uint32_t currentDiskNo = 0;
    uint32_t expectingDiskNo = 0;
    std::string clientUserName;
    std::string contentLocation;
    bool isItd = false;  // installs from a disc
    std::string installedVersion;
    std::string serverVersion;
    bool isFreshStart = false;  // look for stale download journals before the first attempt
    bool forceNullFileSizeVAZQuery = false;
    std::optional<vel::domain::model::VolumeInfo> volumeInfo;
    std::string bundleOfferId;  // the offer the changed-licence query asks about
};

}  // namespace vel::components::contentInstall
