// One normal update attempt of the update controller: the stages in their order, with a look at
// the control between them.

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/services/downloader/Destage.h>
#include <vel/services/downloader/FilePreallocation.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/ScanVerify.h>
#include <vel/services/downloader/UpdateCleanup.h>
#include <vel/services/downloader/UpdateController.h>
#include <vel/services/downloader/WorkSetJobs.h>
#include <vel/services/downloader/WorkSets.h>
#include <vel/services/downloader/patch/Patchwork.h>
#include <vel/services/logging/Log.h>

#include <quarn/stdc/Stopwatch.h>

#include <fmt/format.h>

#include <optional>

namespace vel::services::downloader {

namespace {

std::string describe(const archive::ZipFileInfo& z) {
    return fmt::format(
            "fileName=[{}] compressionMethod=[{}] diskNo=[{}] crc32=[{}] compressedSize=[{}] uncompressedSize=[{}] "
            "offsetOfLocalHeader=[{}] offsetOfFileData=[{}]",
            z.fileName, z.compressionMethod, z.diskNo, z.crc32, z.compressedSize, z.uncompressedSize,
            z.offsetOfLocalHeader, static_cast<int64_t>(z.offsetOfFileData));
}

// The zip record of the whole-file job that failed, when the index names one of the jobs.
std::optional<std::string> failedFileInfo(const std::vector<DownloadJob>& jobs, int64_t index,
                                          const std::vector<patch::ArchiveIterator>& fullDownloads) {
    // A failure that belongs to no single job can carry an index outside the list; it then gets no
    // zip record.
    if (index < 0 || static_cast<size_t>(index) >= jobs.size()) {
        return std::nullopt;
    }
    const auto* destination = std::get_if<std::string>(&sinkDestination(jobs[static_cast<size_t>(index)]));
    if (destination == nullptr) {
        return std::nullopt;
    }
    for (const patch::ArchiveIterator& file : fullDownloads) {
        // The destination may hold more than the entry's name, such as the staged suffix given to
        // makeDownloadJobs, so this looks for the name inside it. The first entry that matches
        // wins.
        if (destination->find(file->fileName) != std::string::npos) {
            return describe(*file);
        }
    }
    return std::nullopt;
}

}  // namespace

// Runs the stages in a fixed order, each working on what the earlier ones left in workSet and in
// the journals. A pause or cancel request is not an error: it is noticed between stages and
// returned as a success value from stopped(). The first stage that fails ends the attempt with its
// error, except for cleanup, which only warns.
Result<protocol::Success, DownloadError> UpdateController::runAttempt(const protocol::UrlInfo& urlInfo) {
    const auto stopped = [this] {
        return static_cast<protocol::Success>(
                stopIfCancelled(mParams, mControl.command.load() == protocol::Control::kCancel, mMonitor));
    };
    // True for a pause as well as a cancel; stopped() then tells the two apart by comparing with
    // kCancel.
    const auto stopRequested = [this] { return mControl.command.load() != protocol::Control::kRun; };
    const auto timer = [this](const Quarn::StdC::Stopwatch& stopwatch, int64_t count, DownloadStep step) {
        mMonitor.onPhaseTimer.notify(
                protocol::DownloaderTimer{stopwatch.GetElapsedTimeFloat(), count, step, false, false});
    };

    VEL_LOG(DEBUG, "runAttempt() for urlInfo=[{}]", urlInfo.downloadUrl);
    if (stopRequested()) {
        return makeOk(stopped());
    }

    const uint32_t kind = mParams.jobKind;
    // Kinds 2 and 3 scan the installed files first in each attempt, kind 0 only while the journal
    // folder has no kCrcCalcs journal, and other kinds go straight to the work sets. When the scan
    // finds all files good there is nothing to download, so the attempt cleans up and completes
    // here.
    if (kind == 2 || kind == 3 ||
        (kind == 0 && !ListJournal::exists(mParams.journalFolder, std::string(names::kCrcCalcs)))) {
        if (scanVerifyFiles("", true).isOk()) {
            if (auto cleaned = cleanup(mParams, true); cleaned.isError()) {
                mMonitor.onWarning.notify(cleaned.peekErrorUnchecked());
            }
            return makeOk(protocol::Success::Completed);
        }
        // A failed scan normally just means that there is work to do, so its error is dropped. The
        // scan may also have ended because of a stop request, which has to be honoured before new
        // work starts.
        if (stopRequested()) {
            return makeOk(stopped());
        }
    }

    // Tested before the work sets are collected, so that a missing volume ends the attempt as
    // DeviceNotFound and not as some failure of a later stage.
    if (mParams.volumeInfo) {
        if (auto missing = mParams.volumeInfo->isDeviceMissing(); missing.isError()) {
            const int32_t code = PlatformUtils::getDefaultFileErrorCode();
            return makeError(makeDownloadError(DownloadErrorCode::DeviceNotFound,
                                               fmt::format("Could not preallocate folder=[{}] errorCode=[{}] error[{}]",
                                                           mParams.installFolder, code, missing.peekErrorUnchecked()),
                                               {}, code));
        }
    }

    auto collected = collectWorkSets(mParams, mMonitor, mControl);
    if (collected.isError()) {
        return makeError(collected.unwrapErrorUnchecked());
    }
    UpdateWorkSet workSet = std::move(collected).unwrapUnchecked();

    if (auto diffs = downloadPatchDiffs(*this, workSet, urlInfo.syncPackageUrl); diffs.isError()) {
        return makeError(diffs.unwrapErrorUnchecked().error);
    }
    if (stopRequested()) {
        return makeOk(stopped());
    }

    uint64_t allocated = 0;
    if (auto prepared = preAllocateFiles(mMonitor, mParams.installFolder, workSet, allocated, mParams.volumeInfo);
        prepared.isError()) {
        return makeError(prepared.unwrapErrorUnchecked());
    }

    // The whole-file jobs are made from workSet.fullDownloads further down, after this call has
    // had the same list; keep that order.
    patch::buildPatches(workSet.patches, workSet.fullDownloads, mParams.installFolder, workSet.patchBaseBytes, mControl,
                        mMonitor);
    if (stopRequested()) {
        return makeOk(stopped());
    }

    ListJournal remoteJournal(mParams.journalFolder, std::string(names::kRemotePatch));
    // The earlier entries must be loaded before the jobs are prepared, because
    // prepareRemotePatchJobs is given the journal. The download and local patch journals below
    // follow the same order.
    remoteJournal.readEntries({});
    if (auto remote = prepareRemotePatchJobs(*this, workSet, remoteJournal, urlInfo.syncPackageUrl); remote.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal,
                                 "We seem to have attempted to use multi disk support on an update, currently not "
                                 "supported");
        return makeError(remote.unwrapErrorUnchecked());
    }
    if (stopRequested()) {
        return makeOk(stopped());
    }

    ListJournal downloadJournal(mParams.journalFolder, std::string(names::kDownload));
    downloadJournal.readEntries({});
    auto made = makeDownloadJobs(downloadJournal, workSet.fullDownloads, std::string(names::kStagedSuffix), mParams,
                                 mMonitor, urlInfo.downloadUrl);
    if (made.isError()) {
        return makeError(made.unwrapErrorUnchecked());
    }
    const JobSet fileJobs = std::move(made).unwrapUnchecked();

    const bool unordered = installUnorderedJobs();
    Quarn::StdC::Stopwatch stopwatch(Quarn::StdC::Stopwatch::kUnitsSeconds, true);
    // Both downloads report on one scale that starts at the bytes already done. With a
    // remotePatchRange of 100 to 500, 50 done and 1000 total file bytes, the range is 150 to 1500;
    // if the patch jobs end at 550, the file jobs get 550 to 1500 and the first timer counts 400
    // bytes.
    const Range range{workSet.remotePatchRange.start + fileJobs.doneBytes,
                      workSet.remotePatchRange.end + fileJobs.totalBytes};

    auto first = download(workSet.remotePatchJobs, range, std::ref(remoteJournal), urlInfo.syncPackageUrl,
                          DownloadStep::Downloading, unordered, kStopOnAnyError);
    // Closed before the result is looked at, so that failure, stop and success all go on with a
    // closed journal.
    remoteJournal.close();
    if (first.isError()) {
        timer(stopwatch, first.peekErrorUnchecked().bytesDone - range.start, DownloadStep::Downloading);
        return makeError(first.unwrapErrorUnchecked().error);
    }
    const int64_t afterFirst = first.peekUnchecked();
    if (stopRequested()) {
        timer(stopwatch, afterFirst - range.start, DownloadStep::Downloading);
        return makeOk(stopped());
    }

    // Starts at afterFirst rather than range.start, so that progress continues from the patch jobs
    // instead of jumping back.
    auto second = downloadJobSet(*this, fileJobs, Range{afterFirst, range.end}, std::ref(downloadJournal),
                                 urlInfo.downloadUrl, DownloadStep::Downloading, unordered);
    downloadJournal.close();
    if (second.isError()) {
        IndexedError failure = second.unwrapErrorUnchecked();
        // jobIndex counts within fileJobs.jobs, so the lookup must use that same list. The record
        // is added to the error before it is moved out below.
        if (auto info = failedFileInfo(fileJobs.jobs, failure.jobIndex, workSet.fullDownloads)) {
            failure.error.zipFileInfo = std::move(*info);
        }
        // bytesDone is a point on the shared scale, not a length, hence the subtraction.
        timer(stopwatch, failure.bytesDone - afterFirst, DownloadStep::Downloading);
        return makeError(std::move(failure.error));
    }
    timer(stopwatch, second.peekUnchecked() - afterFirst, DownloadStep::Downloading);
    if (stopRequested()) {
        return makeOk(stopped());
    }

    // With more disks to come, the attempt pauses before local patching, verification and
    // destaging, so those stages run only in the attempt for the last disk.
    if (mParams.currentDiskNum != mParams.maxDiskNum) {
        VEL_LOG(INFO,
                "Downloader completed, awaiting for the next disk, => pause here. (currentDiskInfo.diskNum={} != "
                "maxDiskNum={}",
                mParams.currentDiskNum, mParams.maxDiskNum);
        return makeOk(protocol::Success::Paused);
    }

    {
        ListJournal localJournal(mParams.journalFolder, std::string(names::kLocalPatch));
        localJournal.readEntries({});
        makeLocalPatchJobs(workSet, localJournal, mParams.journalFolder, mMonitor);
        if (!workSet.localPatchJobs.empty()) {
            if (auto copied = distributeLocalDeltas(*this, workSet, localJournal); copied.isError()) {
                IndexedError failure = copied.unwrapErrorUnchecked();
                // The fallback gets the failure, with its job index, before the details are
                // prefixed and the error is moved out. The attempt still ends with an error; the
                // whole file is not fetched within it.
                fallBackToFullDownload(workSet, failure, mParams.installFolder);
                failure.error.errorDetails = "Patch local failed to transfer, " + failure.error.errorDetails;
                return makeError(std::move(failure.error));
            }
        }
        localJournal.close();
    }
    if (stopRequested()) {
        return makeOk(stopped());
    }

    // Kind 0 is checked from the journals, while other kinds have the staged files scanned. This
    // scan looks at names with the staged suffix, unlike the one at the start, which passes an
    // empty suffix.
    const auto verified = kind != 0 ? scanVerifyFiles(std::string(names::kStagedSuffix), false)
                                    : verifyFromJournals(mParams, mMonitor);
    if (verified.isError()) {
        // Verification can also fail because it was interrupted. Returning here keeps the
        // journals, which hold the progress of the stages above.
        if (stopRequested()) {
            return makeOk(stopped());
        }
        // After a real mismatch the recorded progress can't be relied on. Without these journals
        // the next attempt finds no earlier entries and does the work of these stages again.
        for (std::string_view name : {names::kPatchDiffs, names::kLocalPatch, names::kRemotePatch, names::kDownload}) {
            ListJournal::remove(mParams.journalFolder, std::string(name));
        }
        return makeError(makeDownloadError(DownloadErrorCode::VerificationFailure, "Could not verify files",
                                           verified.peekErrorUnchecked()));
    }

    // Destaging comes only after verification has passed, and the delete list is applied only
    // after destaging has succeeded; an earlier error return leaves the list unapplied.
    if (auto destaged = destageFiles(mMonitor, mParams, false, false); destaged.isError()) {
        return makeError(destaged.unwrapErrorUnchecked());
    }
    deleteFilesFromDeleteList(mParams.installFolder, mParams.deleteList);

    mMonitor.onProgress.notify(protocol::DownloaderProgress{0, 1, DownloadStep::Cleanup});
    stopwatch.Restart();
    // The update is in place by now, so a cleanup failure is reported as a warning and the attempt
    // still completes.
    if (auto cleaned = cleanup(mParams, true); cleaned.isError()) {
        mMonitor.onWarning.notify(cleaned.peekErrorUnchecked());
    }
    // The count for this step is the number of archive entries, not bytes.
    timer(stopwatch, static_cast<int64_t>(mParams.archiveEntries.size()), DownloadStep::Cleanup);
    return makeOk(protocol::Success::Completed);
}

}  // namespace vel::services::downloader
