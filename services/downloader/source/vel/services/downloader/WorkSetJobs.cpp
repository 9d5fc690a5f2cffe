/*
 * Turns the work of a normal update attempt into download jobs and runs them. Archive entries
 * fetched whole become one job each, while a patched file is rebuilt in its staged copy from
 * literal segments of the archive and copy segments of an installed file. Journals tell which jobs
 * are finished and how far others got, and jobs and byte counts are cut down accordingly.
 * prepareRemotePatchJobs has to come before makeLocalPatchJobs, which relies on the segment order
 * it sets. When a local copy fails, fallBackToFullDownload moves the file over to the whole
 * downloads.
 */
#include <vel/services/downloader/WorkSetJobs.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/DownloadController.h>
#include <vel/services/downloader/FileSink.h>
#include <vel/services/downloader/FileSource.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/LocalHeaders.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/downloader/UpdateController.h>

#include <quarn/stdc/Stopwatch.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>

namespace vel::services::downloader {

namespace {

constexpr int kLocalCopyWorkers = 2;

}  // namespace

// Without a ConfigSystem instance the answer is true.
bool installUnorderedJobs() {
    const auto* config = foundation::utils::Singleton<::vel::config::ConfigSystem>::getMutableUnchecked();
    return config == nullptr || config->get<bool>("flags.installUnorderedJobs", true, false);
}

// Sizes are compressed bytes. With two files of 100 and 50 bytes, the first recorded in the
// journal and the second resumed after 20, totalBytes is 150, doneBytes is 120 and one job
// remains. The first file that cannot be turned into a job fails the whole call.
Result<JobSet, DownloadError> makeDownloadJobs(ListJournal& journal, const std::vector<patch::ArchiveIterator>& files,
                                               const std::string& suffix, const protocol::Params& params,
                                               protocol::Monitor& monitor, const std::string& url) {
    JobSet set;
    set.jobs.reserve(files.size());
    std::vector<const archive::ZipFileInfo*> unfinished;
    // This pass only picks the files worth a header prefetch: those on the current disk that the
    // journal does not have yet. The loop further down handles the full list, whatever the disk.
    for (const patch::ArchiveIterator& file : files) {
        if (file->diskNo == static_cast<uint16_t>(params.currentDiskNum) &&
            !journal.contains(file->fileName + suffix, file->crc32)) {
            unfinished.push_back(&*file);
        }
    }
    auto headers = std::make_shared<LocalHeaders>();
    headers->prefetch(unfinished, url);
    // The set shares ownership of the headers because downloadJobSet later asks the same object
    // which jobs it can serve from memory.
    set.held = headers;
    for (const patch::ArchiveIterator& file : files) {
        const std::string key = file->fileName + suffix;
        const auto compressed = static_cast<int64_t>(file->compressedSize);
        set.totalBytes += compressed;
        // The CRC is part of the test, so an entry that kept its name but changed its content is
        // downloaded again.
        if (journal.contains(key, file->crc32)) {
            set.doneBytes += compressed;
            continue;
        }
        int64_t resumed = 0;
        auto job = transformArchiveToJob(resumed, file, key, key, params, monitor, url, headers.get());
        if (job.isError()) {
            return makeError(job.unwrapErrorUnchecked());
        }
        // Added before the span test, so the bytes of a file with nothing left to fetch still
        // count although its job is dropped.
        set.doneBytes += resumed;
        if (!job.peekUnchecked().spans.empty()) {
            set.jobs.push_back(std::move(job).unwrapUnchecked());
        }
    }
    return makeOk(std::move(set));
}

// Jobs whose bytes are already in memory run first, the others go over the network. The result is
// a running count that begins at range.start: the second pass starts from the first one's result
// and keeps the same end. With no jobs at all it is range.start.
Result<int64_t, IndexedError> downloadJobSet(UpdateController& controller, const JobSet& set, const Range& range,
                                             SessionJournalRef journal, const std::string& url, DownloadStep step,
                                             bool useMergedStream) {
    std::vector<DownloadJob> held, fetched;
    // Position in the split list to position in set.jobs. If jobs 1 and 3 are held, fetchedIndex
    // is {0, 2}, and an error at fetched job 1 is reported to the caller as job 2.
    std::vector<size_t> heldIndex, fetchedIndex;
    for (size_t i = 0; i < set.jobs.size(); ++i) {
        const bool inMemory = set.held && set.held->holds(set.jobs[i]);
        (inMemory ? held : fetched).push_back(set.jobs[i]);
        (inMemory ? heldIndex : fetchedIndex).push_back(i);
    }
    const auto callerIndex = [](Result<int64_t, IndexedError> done, const std::vector<size_t>& index) {
        if (done.isError()) {
            IndexedError error = done.unwrapErrorUnchecked();
            // An index that fits no job of the list is passed on as it is.
            if (error.jobIndex >= 0 && static_cast<size_t>(error.jobIndex) < index.size()) {
                error.jobIndex = static_cast<int64_t>(index[static_cast<size_t>(error.jobIndex)]);
            }
            return Result<int64_t, IndexedError>(makeError(std::move(error)));
        }
        return done;
    };
    int64_t done = range.start;
    if (!held.empty()) {
        const protocol::Params& params = controller.mParams;
        HeldBytesSourceController source(set.held);
        // The sink gets no suffix here, because makeDownloadJobs has already put it into the
        // names.
        FileSinkController sink(params.installFolder, std::string(), 0, params.volumeInfo);
        auto fromMemory =
                callerIndex(controller.download(&source, &sink, held, range, journal, step,
                                                DownloadController::kStopOnAnyError, networkWorkerCount(), false),
                            heldIndex);
        // A pause or cancel can come without an error, so the command is checked as well;
        // otherwise the network pass would start after the stop. The count returned then covers
        // only what has been done so far.
        if (fromMemory.isError() || controller.mControl.command.load() != protocol::Control::kRun) {
            return fromMemory;
        }
        done = fromMemory.peekUnchecked();
    }
    if (fetched.empty()) {
        return makeOk(done);
    }
    return callerIndex(controller.download(fetched, Range{done, range.end}, journal, url, step, useMergedStream,
                                           DownloadController::kStopOnAnyError),
                       fetchedIndex);
}

Result<int64_t, IndexedError> downloadPatchDiffs(UpdateController& controller, const UpdateWorkSet& workSet,
                                                 const std::string& syncUrl) {
    const protocol::Params& params = controller.mParams;
    std::vector<archive::ZipFileInfo> diffRecords;
    std::vector<patch::ArchiveIterator> diffs;
    for (const patch::Patch& p : workSet.patches) {
        diffRecords.push_back(*p.mDiffFile);
        diffs.push_back(p.mDiffFile);
    }
    // The journal has to be read before makeDownloadJobs, which asks it for finished diffs. The
    // diffs are stored under their own names, hence the empty suffix.
    ListJournal journal(params.journalFolder, std::string(names::kPatchDiffs));
    journal.readEntries(diffRecords);
    auto set = makeDownloadJobs(journal, diffs, "", params, controller.mMonitor, syncUrl);
    if (set.isError()) {
        return makeError(IndexedError{set.unwrapErrorUnchecked(), 0, 0});
    }
    const JobSet& jobs = set.peekUnchecked();
    // With no job left there is nothing to run or time, and the total is the running count.
    if (jobs.jobs.empty()) {
        return makeOk(jobs.totalBytes);
    }
    Quarn::StdC::Stopwatch stopwatch(Quarn::StdC::Stopwatch::kUnitsSeconds, true);
    auto done = downloadJobSet(controller, jobs, Range{jobs.doneBytes, jobs.totalBytes}, std::ref(journal), syncUrl,
                               DownloadStep::DownloadingDiffs, installUnorderedJobs());
    if (done.isError()) {
        return done;
    }
    // The timer gets only the bytes of this run: 120 done beforehand and 150 at the end are
    // reported as 30.
    controller.mMonitor.onPhaseTimer.notify(protocol::DownloaderTimer{stopwatch.GetElapsedTimeFloat(),
                                                                      done.peekUnchecked() - jobs.doneBytes,
                                                                      DownloadStep::DownloadingDiffs, false, false});
    return done;
}

// Makes one job per literal segment still to fetch and returns the bytes of this patch's literals
// that are already there. Each job begins as a job for the whole entry, which supplies the data
// start and the resume point, and is then narrowed to its segment.
Result<int64_t, DownloadError> makeRemotePatchJobs(ListJournal& journal, std::vector<DownloadJob>& remotePatchJobs,
                                                   const patch::Patch& patch, const protocol::Params& params,
                                                   protocol::Monitor& monitor, const std::string& syncUrl) {
    std::vector<const Quarn::Patch::BuiltFileInfo::Segment*> literals;
    for (const auto& segment : patch.mBuiltFileInfo.mSegments) {
        // Empty literals are dropped before the numbering below, so they take up no number.
        if (segment.mKind == Quarn::Patch::BuiltFileInfo::kKindLiteral && segment.mLength > 0) {
            literals.push_back(&segment);
        }
    }
    if (literals.empty()) {
        return makeOk(int64_t{0});
    }
    const std::string staged = patch.mSyncFile->fileName + std::string(names::kStagedSuffix);
    int64_t done = 0;
    for (size_t k = 0; k < literals.size(); ++k) {
        const auto& segment = *literals[k];
        // The number is the literal's place in the list, so the segments must come in the same
        // order in each run. Otherwise a journal entry would vouch for a different segment.
        const std::string key = staged + std::to_string(k);
        if (journal.contains(key, 0)) {
            done += segment.mLength;
            continue;
        }
        int64_t resumed = 0;
        auto made = transformArchiveToJob(resumed, patch.mSyncFile, staged, key, params, monitor, syncUrl);
        if (made.isError()) {
            return makeError(made.unwrapErrorUnchecked());
        }
        DownloadJob job = std::move(made).unwrapUnchecked();
        // The data start below is worked out from the first span, so without one no segment can be
        // placed.
        if (job.spans.empty()) {
            continue;
        }
        // The entry's data start comes from its local header (the directory's offset is only an
        // estimate); the job starts there plus what its journal had already read.
        const int64_t p = job.spans.front().src.start;
        // Say the data starts at 1000 and the segment has source offset 100 and length 50, so it
        // covers 1100 to 1150. With nothing resumed, p is 1000 and the whole segment is fetched.
        // With 120 resumed, p is 1120: 20 bytes count as done, and 1120 to 1150 remain, written
        // from the resumed position. With 150 resumed, p is 1150 and no job is left.
        const int64_t dataStart = p - resumed;
        Span span;
        span.src = Range{dataStart + segment.mSourceOffset, dataStart + segment.mSourceOffset + segment.mLength};
        span.dest_offset = segment.mTargetOffset;
        span.diskNum = job.spans.front().diskNum;
        if (span.src.end <= p) {
            done += segment.mLength;
            job.spans.clear();
        } else if (span.src.start < p) {
            done += p - span.src.start;
            span.src.start = p;
            // The write position has to move along with the source; the segment's own target
            // offset would put the remaining bytes over those already written.
            span.dest_offset = job.spans.front().dest_offset;
            job.spans = {span};
        } else {
            job.spans = {span};
        }
        // A literal segment is recorded with CRC 0; the whole file is verified later.
        job.finishesFile = true;
        job.declaredSize = -1;
        if (!job.spans.empty()) {
            remotePatchJobs.push_back(std::move(job));
        }
    }
    return makeOk(done);
}

// Sorts the segments of each patch by source offset before making its jobs. The literal numbers in
// the journal keys and the resume test in makeLocalPatchJobs both depend on that order, and a
// stable sort keeps segments with equal offsets in the same sequence from run to run.
Result<void, DownloadError> prepareRemotePatchJobs(UpdateController& controller, UpdateWorkSet& workSet,
                                                   ListJournal& journal, const std::string& syncUrl) {
    for (patch::Patch& p : workSet.patches) {
        if (p.mFullDownload) {
            continue;
        }
        // std::list::sort is stable.
        p.mBuiltFileInfo.mSegments.sort([](const auto& a, const auto& b) { return a.mSourceOffset < b.mSourceOffset; });
        auto done = makeRemotePatchJobs(journal, workSet.remotePatchJobs, p, controller.mParams, controller.mMonitor,
                                        syncUrl);
        if (done.isError()) {
            return makeError(done.unwrapErrorUnchecked());
        }
        // Finished literals count in both ends of the range, so progress after a restart begins
        // where it stood. Patches marked for full download count in neither.
        workSet.remotePatchRange.start += done.peekUnchecked();
        workSet.remotePatchRange.end += static_cast<int64_t>(p.mBuiltFileInfo.mLiteralBytes);
    }
    return makeOk();
}

// Makes one job per patch, with a span for each copy segment still to do, unlike the literals,
// which get a job each. The segments must already be in source order, because the resume test
// takes whatever lies before the paused source offset as copied.
void makeLocalPatchJobs(UpdateWorkSet& workSet, ListJournal& journal, const std::string& journalFolder,
                        protocol::Monitor& monitor) {
    for (const patch::Patch& p : workSet.patches) {
        if (p.mFullDownload) {
            continue;
        }
        const std::string key = p.mSyncFile->fileName + std::string(names::kLocalSuffix);
        if (journal.contains(key, 0)) {
            continue;
        }
        int64_t pausedSource = 0;
        int64_t pausedTarget = 0;
        if (StandardJobJournal::exists(journalFolder, key)) {
            StandardJobJournal jobJournal({journalFolder, key, false});
            auto found = jobJournal.findLatestJournalEntry(std::nullopt);
            if (found.isError()) {
                // An unreadable job journal costs only repeated work: both offsets stay 0 and the
                // copy starts from the first segment.
                monitor.onWarning.notify(found.peekErrorUnchecked());
            } else {
                pausedSource = found.peekUnchecked().sourceOffset;
                pausedTarget = found.peekUnchecked().writeOffset;
            }
        }
        std::vector<Span> spans;
        for (const auto& segment : p.mBuiltFileInfo.mSegments) {
            if (segment.mKind != Quarn::Patch::BuiltFileInfo::kKindCopy || segment.mLength <= 0) {
                continue;
            }
            const int64_t end = segment.mSourceOffset + segment.mLength;
            // Say the copy paused at source 130, target 530. A segment from 0 to 100 is skipped.
            // One from 120 to 160 with target 520 becomes 130 to 160, written from 530. One
            // starting at 200 is taken whole.
            if (pausedSource >= end) {
                continue;
            }
            Span span;
            if (segment.mSourceOffset < pausedSource) {
                span.src = Range{pausedSource, end};
                span.dest_offset = pausedTarget;
            } else {
                span.src = Range{segment.mSourceOffset, end};
                span.dest_offset = segment.mTargetOffset;
            }
            spans.push_back(span);
            workSet.localPatchRange.end += segment.mLength;
        }
        // A patch without copy segments left gets no job, so positions in localPatchJobs do not
        // match those in patches.
        if (spans.empty()) {
            continue;
        }
        DownloadJob job;
        // fallBackToFullDownload finds the patch again by this name, so it has to stay the name of
        // mFile. The destination is left empty, and distributeLocalDeltas gives its sink the
        // staged suffix.
        job.source = p.mFile->fileName;
        job.destination = std::string();
        job.journalKey = key;
        job.finishesFile = true;
        job.spans = std::move(spans);
        workSet.localPatchJobs.push_back(std::move(job));
    }
}

// The job list goes to the download unsplit, so the index in an error is a position in
// localPatchJobs. fallBackToFullDownload relies on that, and the list must not change between the
// two calls.
Result<int64_t, IndexedError> distributeLocalDeltas(UpdateController& controller, const UpdateWorkSet& workSet,
                                                    ListJournal& journal) {
    const protocol::Params& params = controller.mParams;
    Quarn::StdC::Stopwatch stopwatch(Quarn::StdC::Stopwatch::kUnitsSeconds, true);
    DirectorySourceController source(params.installFolder, 0);
    FileSinkController sink(params.installFolder, std::string(names::kStagedSuffix), 0, params.volumeInfo);
    auto copied = controller.download(&source, &sink, workSet.localPatchJobs, Range{0, workSet.localPatchRange.end},
                                      std::ref(journal), DownloadStep::DistributingDeltas,
                                      DownloadController::kStopOnAnyError, kLocalCopyWorkers, false);
    if (copied.isError()) {
        return copied;
    }
    controller.mMonitor.onPhaseTimer.notify(protocol::DownloaderTimer{
            stopwatch.GetElapsedTimeFloat(), copied.peekUnchecked(), DownloadStep::DistributingDeltas, false, false});
    return copied;
}

// Gives up on patching the file whose local copy failed. Setting mFullDownload makes
// prepareRemotePatchJobs and makeLocalPatchJobs pass over the patch from then on. An index that
// fits no job, or a source that is not a file name, leaves everything as it was.
void fallBackToFullDownload(UpdateWorkSet& workSet, const IndexedError& failure, const std::string& installFolder) {
    if (failure.jobIndex < 0 || static_cast<size_t>(failure.jobIndex) >= workSet.localPatchJobs.size()) {
        return;
    }
    const auto* name = std::get_if<std::string>(&workSet.localPatchJobs[static_cast<size_t>(failure.jobIndex)].source);
    if (name == nullptr) {
        return;
    }
    for (patch::Patch& p : workSet.patches) {
        if (p.mFile->fileName == *name) {
            p.mFullDownload = true;
            workSet.fullDownloads.push_back(p.mFile);
            break;
        }
    }
    // The staged copy may hold pieces of the abandoned patch, so it is removed. A name that does
    // not resolve inside the install folder is left alone, and the result of unlink is ignored
    // because the copy may not exist yet.
    if (auto path = vel::fs::resolveInside(installFolder, *name); path.isOk()) {
        ::unlink(fmt::format("{}{}", path.peekUnchecked(), names::kStagedSuffix).c_str());
    }
}

}  // namespace vel::services::downloader
