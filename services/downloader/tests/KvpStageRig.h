#pragma once

// One patch-plan job for the copy-stage tests: its folders, records, a controller whose stage
// members the tests call, and what the monitor reported.

#include <vel/services/downloader/UpdateController.h>

#include <quarn/test/TestKit.h>

#include <kvp/patchplan/PatchPlan.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::downloader::test {

class StageController : public UpdateController {
public:
    using UpdateController::applyKvpLocalCopy;
    using UpdateController::applyKvpRemoteCopy;
    using UpdateController::prepareOrderedKvpCopyJobs;
    using UpdateController::prepareUnorderedKvpCopyJobs;
    using UpdateController::UpdateController;

    void setInPlace(bool inPlace) { mIsInPlaceUpdate = inPlace; }
};

struct StageRig {
    StageRig() {
        params.installFolder = install.path();
        params.journalFolder = journals.path();
        monitor.onWarning.addListener({[this](const DownloadError& e) {
                                           std::lock_guard lock(mutex);
                                           warnings.push_back(e);
                                       },
                                       foundation::Event<const DownloadError&>::nextId(),
                                       {}});
        monitor.onProgress.addListener({[this](protocol::DownloaderProgress p) {
                                            std::lock_guard lock(mutex);
                                            progress.push_back(p);
                                        },
                                        foundation::Event<protocol::DownloaderProgress>::nextId(),
                                        {}});
        controller = std::make_unique<StageController>(params, control, monitor);
    }

    std::vector<DownloadError> warningsSeen() {
        std::lock_guard lock(mutex);
        return warnings;
    }
    std::vector<protocol::DownloaderProgress> progressSeen() {
        std::lock_guard lock(mutex);
        return progress;
    }
    void clearReports() {
        std::lock_guard lock(mutex);
        warnings.clear();
        progress.clear();
    }
    std::string at(const std::string& name) const { return install / name; }

    Quarn::Test::TempDir install{"quarn-kvp-install"};
    Quarn::Test::TempDir journals{"quarn-kvp-journals"};
    protocol::Params params;
    protocol::Control control;
    protocol::Monitor monitor;
    std::mutex mutex;
    std::vector<DownloadError> warnings;
    std::vector<protocol::DownloaderProgress> progress;
    std::unique_ptr<StageController> controller;
};

inline kvp::patchplan::FileEntry planFile(const std::string& path, uint64_t size,
                                          std::vector<uint32_t> localeIndices = {}) {
    kvp::patchplan::FileEntry f;
    f.path = path;
    f.size = size;
    f.localeIndices = std::move(localeIndices);
    return f;
}

}  // namespace vel::services::downloader::test
