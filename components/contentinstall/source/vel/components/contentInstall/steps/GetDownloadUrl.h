#pragma once

// The download URL step: the just-in-time query with back-off, abandoned when the flow pauses,
// and the per-offer test overrides laid over its answer. Runs on the flow's thread and blocks it.

#include <vel/components/contentInstall/flow/ModifyContentControl.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/components/contentInstall/steps/JitUrlQuery.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::components::contentInstall {

// A failed query as the flow's error.
ModifyContentFlowError handleUrlRequestError(const DownloadUrlErr& error);

namespace GetDownloadUrl {

struct Params {
    std::string offerId;
    std::string authToken;
    std::string buildId;
    std::string preferredLanguage;
    std::string patchFromVersion;
    // Test overrides; empty: none. A local path or "file:" archive override skips the query.
    std::string overrideDownloadPath;
    std::string overrideDownloadSyncPackagePath;
    std::string overrideKvpPatchPlanUrl;
    std::string overrideKvpPatchStreamUrl;
    std::string overrideKvpPatchStreamLocaleUrl;
    vel::domain::model::content::ModifyType operation = vel::domain::model::content::ModifyType::Install;
    DownloadCdn preferredCdn = DownloadCdn::Unspecified;
    bool forceNullFileSizeVAZQuery = false;
    bool knownVersionPatching = true;
    // Used as an 8-bit count; 0 sends once.
    uint32_t maxQueryAttempts = 3;
    int64_t initialRetryWaitMs = 1000;
};

inline constexpr int64_t kMaxRetryWaitMs = 15000;
inline constexpr float kRetryWaitMultiplier = 1.75f;

// The answer, or nothing when a PAUSE ended the wait first. A CANCEL does not end it.
std::optional<DownloadUrlResult> getJitUrl(const Params& params, ModifyContentMonitor& monitor,
                                           ModifyContentControl& control);

vel::Result<DownloadUrlInfo, ModifyContentFlowError> Run(const Params& params, ModifyContentMonitor& monitor,
                                                         ModifyContentControl& control);

}  // namespace GetDownloadUrl

}  // namespace vel::components::contentInstall
