#pragma once

// What the update controller works from in a patch-plan update: the plan read from its file and
// checked against the job, and the two patch streams it reads.

#include <kvp/patchplan/PatchPlan.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/Protocol.h>

#include <cstdint>
#include <string>

namespace vel::services::downloader {

struct KvpInfo {
    int32_t fileCount = 0;  // files preallocated by the patch-plan attempt
    kvp::patchplan::PatchPlan plan;
    std::string kpsUrl;  // the main patch stream
    int64_t kpsFileSize = 0;
    std::string kpsLocaleUrl;  // the locale patch stream
    int64_t kpsLocaleFileSize = 0;
};

// Reads the plan at relativePath below the install folder (three attempts; the first two failures
// go to the monitor's warning event), then checks it updates from the job's version, selects the
// job's locale and checks that the two stream URLs name the plan's stream files. A plan for
// another target version fires the version-mismatch event and a warning, and is used. On error
// the plan may be partly filled and must not be used.
Result<void, DownloadError> prepareKvpPatch(KvpInfo& info, const std::string& relativePath,
                                            const protocol::Params& params, bool inPlace, protocol::Monitor& monitor);

}  // namespace vel::services::downloader
