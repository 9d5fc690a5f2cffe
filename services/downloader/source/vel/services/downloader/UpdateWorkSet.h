#pragma once

// What one normal update attempt has to do with the job's files: rebuild some from patches and
// download the rest whole.

#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/patch/Patch.h>

#include <cstdint>
#include <vector>

namespace vel::services::downloader {

struct UpdateWorkSet {
    std::vector<patch::Patch> patches;  // in the selection's order
    std::vector<DownloadJob> remotePatchJobs;
    Range remotePatchRange;  // {done, total}
    std::vector<DownloadJob> localPatchJobs;
    Range localPatchRange;
    std::vector<patch::ArchiveIterator> fullDownloads;  // largest compressed size first
    int64_t patchBaseBytes = 0;                         // the local sizes of the patches
};

}  // namespace vel::services::downloader
