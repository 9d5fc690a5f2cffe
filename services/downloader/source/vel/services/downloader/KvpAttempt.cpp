// One update attempt through the patch plan: the plan prepared, every target's staged file
// reserved, the three copy stages, then verification, destaging and clean-up as a normal attempt.

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/Destage.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/KvpFileManagement.h>
#include <vel/services/downloader/PreparePatchPlan.h>
#include <vel/services/downloader/ScanVerify.h>
#include <vel/services/downloader/UpdateCleanup.h>
#include <vel/services/downloader/UpdateController.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>

#include <quarn/stdc/Stopwatch.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vel::services::downloader {

namespace {

using kvp::patchplan::FileEntry;

// The preallocation's view of the volume and of what it has reserved so far.
struct Reservation {
    uint64_t blockSize = 1;
    uint64_t requiredSpace = 0;
    uint64_t allocated = 0;
    bool inPlace = false;

    uint64_t blocks(uint64_t size) const { return (size + blockSize - 1) / blockSize * blockSize; }
};

void fillDiskFull(DownloadError& error, const Reservation& r, const std::string& installFolder) {
    const uint64_t totalBytes = r.requiredSpace;
    const uint64_t totalAllocated = r.allocated;
    VEL_ASSERT(Fatal, totalBytes >= totalAllocated, "totalBytes[{}] < totalAllocated[{}]", totalBytes, totalAllocated);
    uint64_t available = 0;
    if (auto space = foundation::file::getDiskSpace(installFolder); space.isOk()) {
        available = space.peekUnchecked().availableBlocks * space.peekUnchecked().blockSize;
    }
    domain::messages::content::ModifyContentErrorData::DiskFull data;
    data.diskSpaceRequired = r.requiredSpace - r.allocated;
    data.diskSpaceAvailable = available;
    data.diskSpaceAllocated = r.allocated;
    data.isInPlaceUpdate = r.inPlace;
    data.driveLetter = fs::pathComponent(installFolder, 0);
    error.errorData.value = data;
}

}  // namespace

Result<protocol::Success, DownloadError> UpdateController::runKVPAttempt(const protocol::UrlInfo& urlInfo) {
    const auto stopRequested = [this] { return mControl.command.load() != protocol::Control::kRun; };
    const auto stopped = [this] {
        return makeOk(static_cast<protocol::Success>(
                stopIfCancelled(mParams, mControl.command.load() == protocol::Control::kCancel, mMonitor)));
    };

    VEL_LOG(DEBUG, "runKVPAttempt() for Patch plan URL=[{}], KPS URL=[{}], locale KPS URL=[{}]", urlInfo.kppUrl,
            urlInfo.kpsUrl, urlInfo.kpsLocaleUrl);
    if (stopRequested()) {
        return stopped();
    }

    Quarn::StdC::Stopwatch stopwatch(Quarn::StdC::Stopwatch::kUnitsSeconds, true);
    DownloaderSignature downloader = [this](const std::vector<DownloadJob>& jobs, const Range& range,
                                            ListJournal& journal, const std::string& url, DownloadStep step) {
        return download(jobs, range, std::ref(journal), url, step, false, kStopOnAnyError);
    };
    auto outcome = PreparePatchPlan::run(mParams, mMonitor, urlInfo, mControl, stopwatch, std::move(downloader));
    if (!outcome) {
        return stopped();
    }
    if (outcome->isError()) {
        return makeError(std::move(*outcome).unwrapErrorUnchecked());
    }
    PreparePatchPlanResult prepared = std::move(*outcome).unwrapUnchecked();
    mIsInPlaceUpdate = prepared.updateMethod == DecidedUpdateMethod::InPlace;
    KvpInfo& kvpInfo = prepared.kvpInfo;

    auto registry = preAllocateKvpFiles(prepared);
    if (registry.isError()) {
        return makeError(std::move(registry).unwrapErrorUnchecked());
    }
    KvpFileManagement files = std::move(registry).unwrapUnchecked();

    // Each stage's time and count go to the monitor, also when it fails.
    const auto stage = [&](DownloadStep step, auto&& body) -> std::function<std::optional<DownloadError>()> {
        return [&, step, body]() -> std::optional<DownloadError> {
            stopwatch.Restart();
            Result<int64_t, IndexedError> done = body(step);
            const int64_t count = done.isOk() ? done.peekUnchecked() : done.peekErrorUnchecked().bytesDone;
            mMonitor.onPhaseTimer.notify(
                    protocol::DownloaderTimer{stopwatch.GetElapsedTimeFloat(), count, step, true, mIsInPlaceUpdate});
            if (done.isError()) {
                return std::move(done).unwrapErrorUnchecked().error;
            }
            return std::nullopt;
        };
    };
    const std::function<std::optional<DownloadError>()> stages[] = {
            stage(DownloadStep::MovingLocalDeltas,
                  [&](DownloadStep step) { return applyKvpLocalCopy<KvpCopyStage::Source>(kvpInfo, files, step); }),
            stage(DownloadStep::Downloading, [&](DownloadStep) { return applyKvpRemoteCopy(kvpInfo, files); }),
            stage(DownloadStep::DistributingDeltas,
                  [&](DownloadStep step) { return applyKvpLocalCopy<KvpCopyStage::Target>(kvpInfo, files, step); }),
    };
    for (const auto& run : stages) {
        if (stopRequested()) {
            return stopped();
        }
        if (std::optional<DownloadError> failed = run()) {
            return makeError(std::move(*failed));
        }
    }
    if (stopRequested()) {
        return stopped();
    }

    shrinkKvpInPlaceFiles(files);
    if (featureFlags::isFeatureEnabled("Eager_Cleanup", false)) {
        deleteRemovedKvpFiles(mParams, kvpInfo);
    }

    if (auto verified = scanVerifyFiles(std::string(names::kStagedSuffix), false); verified.isError()) {
        if (stopRequested()) {
            return stopped();
        }
        // The next patch-plan attempt copies the local pieces again; the other stage journals stay.
        const std::string localJournal =
                mParams.journalFolder + "/" + std::string(names::kLocalKvpPatch) + std::string(names::kJournalFileTail);
        std::remove(localJournal.c_str());
        DownloadError error = makeDownloadError(DownloadErrorCode::VerificationFailure, "Could not verify files",
                                                verified.peekErrorUnchecked());
        error.isRunningKvp = true;
        error.isInPlaceUpdate = mIsInPlaceUpdate;
        return makeError(std::move(error));
    }

    if (auto destaged = destageFiles(mMonitor, mParams, true, mIsInPlaceUpdate); destaged.isError()) {
        DownloadError error = std::move(destaged).unwrapErrorUnchecked();
        error.isRunningKvp = true;
        error.isInPlaceUpdate = mIsInPlaceUpdate;
        return makeError(std::move(error));
    }
    deleteRemovedKvpFiles(mParams, kvpInfo);
    deleteFilesFromDeleteList(mParams.installFolder, mParams.deleteList);

    if (mParams.normalPassAfterPatchPlan) {
        // Not a failure: run hands the rest of the session to normal attempts and keeps the journals.
        DownloadError handOver;
        handOver.isRunningKvp = true;
        handOver.isInPlaceUpdate = mIsInPlaceUpdate;
        handOver.internalError = static_cast<uint32_t>(InternalErrorType::NormalPassAfterPatchPlan);
        return makeError(std::move(handOver));
    }

    stopwatch.Restart();
    mMonitor.onProgress.notify(protocol::DownloaderProgress{0, 1, DownloadStep::Cleanup});
    if (auto cleaned = cleanup(mParams, true); cleaned.isError()) {
        mMonitor.onWarning.notify(cleaned.peekErrorUnchecked());
    }
    mMonitor.onPhaseTimer.notify(protocol::DownloaderTimer{stopwatch.GetElapsedTimeFloat(), kvpInfo.fileCount,
                                                           DownloadStep::Cleanup, true, mIsInPlaceUpdate});
    stopwatch.Stop();
    return makeOk(protocol::Success::Completed);
}

Result<KvpFileManagement, DownloadError> UpdateController::preAllocateKvpFiles(PreparePatchPlanResult& prepared) {
    VEL_LOG(DEBUG, "Preallocating disk space for KVP patch files");
    Quarn::StdC::Stopwatch stopwatch(Quarn::StdC::Stopwatch::kUnitsSeconds, true);

    auto space = FileIoUtil::checkFreeSpace(mParams.installFolder);
    if (space.isError()) {
        return makeError(std::move(space).unwrapErrorUnchecked());
    }
    Reservation r;
    r.blockSize = space.peekUnchecked().blockSize == 0 ? 1 : space.peekUnchecked().blockSize;
    r.requiredSpace = prepared.requiredSpace;
    r.inPlace = prepared.updateMethod == DecidedUpdateMethod::InPlace;

    KvpInfo& kvpInfo = prepared.kvpInfo;
    const kvp::patchplan::PatchPlan& plan = kvpInfo.plan;
    const auto pairs = kvp::patchplan::getModifiedFilePairs(plan, false);
    const auto added = kvp::patchplan::getAddedFiles(plan);
    const auto total = static_cast<int64_t>(pairs.size() + added.size());
    int64_t done = 0;
    KvpFileManagement files(mParams.installFolder);
    const auto progress = [&] {
        mMonitor.onProgress.notify(protocol::DownloaderProgress{done, total, DownloadStep::PreallocatingFiles});
    };
    const auto staged = [&](KvpFileItem& item, const FileEntry& target,
                            bool addedFile) -> std::optional<DownloadError> {
        auto allocated = allocateStagedFile(item, mParams.installFolder, target);
        if (allocated.isOk()) {
            r.allocated += r.blocks(target.size);
            return std::nullopt;
        }
        DownloadError error = toDownloadError(allocated.peekErrorUnchecked(), std::nullopt);
        if (error.type == DownloadErrorCode::DiskFull) {
            fillDiskFull(error, r, mParams.installFolder);
            if (!addedFile) {
                // With this run may take back the choice of method.
                error.internalError = static_cast<uint32_t>(InternalErrorType::KvpNormalMethodDiskFull);
            }
        }
        error.isRunningKvp = true;
        if (addedFile) {
            error.isInPlaceUpdate = r.inPlace;
        }
        return error;
    };

    for (const auto& [sourceIndex, targetIndex] : pairs) {
        ++done;
        progress();
        const FileEntry& target = kvp::patchplan::getFile(plan, targetIndex);
        const FileEntry& source = kvp::patchplan::getFile(plan, sourceIndex);
        KvpFileItem& item = files.item(source.path);
        if (r.inPlace) {
            auto resized = allocateInPlace(mMonitor, item, target, mParams.installFolder, mParams.journalFolder);
            if (resized.isError()) {
                DownloadError error = std::move(resized).unwrapErrorUnchecked();
                if (error.type == DownloadErrorCode::DiskFull) {
                    fillDiskFull(error, r, mParams.installFolder);
                }
                return makeError(std::move(error));
            }
            switch (resized.peekUnchecked()) {
            case ResizeInstruction::Shrink:
                files.shrinkList.try_emplace(source.path, static_cast<int64_t>(target.size));
                break;
            case ResizeInstruction::None:
            case ResizeInstruction::Grown: break;
            default: VEL_ASSERT_UNCONDITIONAL(Fatal, "unhandled ResizeInstruction"); break;
            }
            // Only the growth: the old blocks are the installed file's own.
            const uint64_t newBlocks = r.blocks(target.size);
            const uint64_t oldBlocks = r.blocks(source.size);
            if (newBlocks > oldBlocks) {
                r.allocated += newBlocks - oldBlocks;
            }
        } else if (auto failed = staged(item, target, false)) {
            return makeError(std::move(*failed));
        }
        ++kvpInfo.fileCount;
    }
    for (kvp::patchplan::FileIndex index : added) {
        ++done;
        progress();
        const FileEntry& target = kvp::patchplan::getFile(plan, index);
        if (auto failed = staged(files.item(target.path), target, true)) {
            return makeError(std::move(*failed));
        }
        ++kvpInfo.fileCount;
    }

    progress();
    stopwatch.Stop();
    mMonitor.onPhaseTimer.notify(protocol::DownloaderTimer{stopwatch.GetElapsedTimeFloat(), total,
                                                           DownloadStep::PreallocatingFiles, true, r.inPlace});
    return makeOk(std::move(files));
}

void UpdateController::shrinkKvpInPlaceFiles(const KvpFileManagement& files) const {
    for (const auto& [path, size] : files.shrinkList) {
        const auto found = files.items.find(path);
        if (found == files.items.end()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Failed to find source file for [{}]", path.string());
            continue;
        }
        const KvpFileItem& item = found->second;
        if (!item.stagedPresent) {
            continue;
        }
        if (fs::resizeFile(fs::Path(std::filesystem::path(item.stagedPath)), static_cast<uint64_t>(size)).isError()) {
            VEL_LOG(ERROR, "Failed to shrink file [{}] to [{}]", item.stagedPath, size);
        }
    }
}

}  // namespace vel::services::downloader
