/*
 * Turns archive entries into download jobs and runs job lists through a set of workers.
 * transformArchiveToJob finds where an entry's data lies and how much of it a journal says is
 * done. The url overload of download picks source, sink and worker count for the main overload,
 * which sets empty jobs aside, may group the rest with planJobGroups, and starts workers over one
 * queue. Their callbacks update the byte count, the session journal and the first error, while the
 * calling thread reports progress and saves the journal until mIsRunning turns false.
 */
#include <vel/services/downloader/DownloadController.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/DownloadWorker.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FileSink.h>
#include <vel/services/downloader/FileSource.h>
#include <vel/services/downloader/HttpSourceController.h>
#include <vel/services/downloader/JobQueue.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/LocalHeaders.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/MergedHttpStream.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>

#include <unistd.h>

namespace vel::services::downloader {

namespace {

constexpr const char* kSrcCpyProgress = "srcCpyProgress";
constexpr int kReleaseNetworkWorkers = 4;

// Also works where no ConfigSystem was created: the fallback is then the value.
template <class T>
T configValue(const char* key, T fallback) {
    const auto* config = foundation::utils::Singleton<::vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback, false) : fallback;
}

Result<void, DownloadError> saveSessionJournal(SessionJournalRef journal) {
    return std::visit([](auto& ref) { return ref.get().save(); }, journal);
}

void warnJournalDeletion(protocol::Monitor& monitor, const std::string& key) {
    monitor.onWarning.notify(makeDownloadError(DownloadErrorCode::JournalError,
                                               fmt::format("Error deleting file {}", key), {},
                                               PlatformUtils::getLastError()));
}

void removeJobJournal(protocol::Monitor& monitor, const std::string& folder, const std::string& key,
                      bool isCompressed) {
    // A journal that cannot be deleted only causes a warning; the download itself goes on.
    if (!StandardJobJournal::remove(folder, key, isCompressed)) {
        warnJournalDeletion(monitor, key);
    }
}

}  // namespace

// The policy for callers that want the first error to end the whole download.
const DownloadController::CanContinueOnError DownloadController::kStopOnAnyError = [](const IndexedError&) {
    return false;
};

int networkWorkerCount() {
    // The setting is read only in a configurable build; in others the count is fixed at 4.
    if constexpr (::vel::isConfigurableBuild) {
        return configValue<int32_t>("qa.numNetworkWorkers", kReleaseNetworkWorkers);
    } else {
        return kReleaseNetworkWorkers;
    }
}

DownloadController::DownloadController(const protocol::Params& params, protocol::Control& control,
                                       protocol::Monitor& monitor)
    : mParams(params), mControl(control), mMonitor(monitor) {
    mIsRunning.store(true);
    // The listener captures this, so it must not outlive the object; the destructor removes it by
    // the id kept here.
    mControlListenerId = mControl.onCommandChanged.addListener(
            {[this] {
                 if (mControl.command.load() != protocol::Control::kRun) {
                     mIsRunning.store(false);
                     std::lock_guard lock(mWakeMutex);
                     mWakeCondition.notify_one();
                 }
             },
             foundation::Event<>::nextId(), foundation::SourceLocation{"", "DownloadController", 35}});
}

DownloadController::~DownloadController() { mControl.onCommandChanged.remove(mControlListenerId); }

void DownloadController::stopAndWake() {
    // The flag is cleared first, then the mutex is taken for the notify. download tests the flag
    // under the same mutex before it waits, so it either sees false or is already waiting and gets
    // the wake. Without the lock the wake could fall between test and wait, and the loop would
    // sleep out its second.
    mIsRunning.store(false);
    std::lock_guard lock(mWakeMutex);
    mWakeCondition.notify_one();
}

// Sorts the jobs by source position and gives each one the source range of its whole group. On
// overlapping spans, or a gap inside a job, it warns and returns false with both vectors
// untouched. Each job needs at least one span, because front and back are read unchecked, and
// callerIndex must run parallel to jobs.
bool planJobGroups(std::vector<DownloadJob>& jobs, std::vector<int64_t>& callerIndex, int numWorkers,
                   protocol::Monitor& monitor) {
    if (jobs.empty()) {
        return true;
    }
    // Sorting positions instead of the jobs leaves the caller's vectors alone until the checks
    // below have passed.
    std::vector<size_t> order(jobs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return jobs[a].spans.front().src.start < jobs[b].spans.front().src.start;
    });

    const auto refuse = [&](const char* message) {
        DownloadError error = makeDownloadError(DownloadErrorCode::OutOfBounds, message, {}, 0);
        monitor.onWarning.notify(error);
        return false;
    };
    // Goes through the spans across job borders, so an overlap between two jobs is found as well
    // as one inside a job. Touching spans pass: [0, 100) may be followed by [100, 200) but not by
    // [99, 200).
    const Span* previous = nullptr;
    for (size_t i : order) {
        for (const Span& span : jobs[i].spans) {
            if (previous != nullptr && span.src.start < previous->src.end) {
                return refuse("overlapping source spans, not mergable");
            }
            previous = &span;
        }
    }
    // Only a gap inside a job is refused; gaps between jobs are weighed against mergeGap below.
    for (const DownloadJob& job : jobs) {
        for (size_t s = 1; s < job.spans.size(); ++s) {
            if (job.spans[s].src.start != job.spans[s - 1].src.end) {
                return refuse("source spans have gaps between them, not mergable");
            }
        }
    }

    std::vector<DownloadJob> sorted;
    std::vector<int64_t> sortedCaller;
    sorted.reserve(jobs.size());
    sortedCaller.reserve(jobs.size());
    // Both vectors get the same new order, so that an error in a sorted job can still be reported
    // under the caller's index.
    for (size_t i : order) {
        sorted.push_back(std::move(jobs[i]));
        sortedCaller.push_back(callerIndex[i]);
    }
    jobs = std::move(sorted);
    callerIndex = std::move(sortedCaller);

    const auto workers = static_cast<uint32_t>(std::max(numWorkers, 1));
    // The quotient keeps a few large groups from leaving workers idle. With the default setting
    // and 4 workers, 40 jobs allow 10 per group and 1000 jobs reach the limit of 100. Fewer jobs
    // than workers give 0, which makes each job its own group.
    const uint32_t maxJobsPerGroup = std::min(configValue<uint32_t>("app.numDownloadJobsInGroupThreshold", 100),
                                              static_cast<uint32_t>(jobs.size()) / workers);
    const uint64_t mergeGap = configValue<uint64_t>("app.downloadJobMergeGapThreshold", 1024);
    const int64_t maxGroupSize = configValue<int64_t>("app.downloadJobGroupSizeThreshold", 4194304);

    size_t first = 0;
    int64_t start = jobs[0].spans.front().src.start;
    int64_t end = jobs[0].spans.back().src.end;
    uint32_t count = 1;
    // Writes the range of the finished group into its jobs, so it must run before first, start and
    // end move on to the next group.
    const auto close = [&](size_t upTo) {
        for (size_t k = first; k < upTo; ++k) {
            jobs[k].groupSourceRange = Range{start, end};
        }
    };
    // With the default limits and one worker, jobs at [0, 1000), [1500, 3000) and [9000, 9500)
    // form two groups: the gap of 500 is merged into [0, 3000), and the gap of 6000 starts a new
    // group.
    for (size_t j = 1; j < jobs.size(); ++j) {
        // Unsigned: an overlap wraps to a huge gap and always closes the group.
        const uint64_t gap = static_cast<uint64_t>(jobs[j].spans.front().src.start) - static_cast<uint64_t>(end);
        // The size is tested before the job is added, so a group may pass maxGroupSize by its last
        // job.
        if (gap > mergeGap || count >= maxJobsPerGroup || end - start > maxGroupSize) {
            close(j);
            first = j;
            start = jobs[j].spans.front().src.start;
            // Zero, because the increment below counts the job that opens the group.
            count = 0;
        }
        end = jobs[j].spans.back().src.end;
        ++count;
    }
    // The last group has no following job that would close it.
    close(jobs.size());
    return true;
}

// Blocks until the run ends. The result is the byte position reached, counted from range.start, or
// the first error that canContinueOnError declines, under the caller's job index. A run stopped by
// a command also returns Ok with the bytes so far, so the caller must look at the command to tell
// it from a complete one.
Result<int64_t, IndexedError> DownloadController::download(SourceIOController* source, SinkIOController* sink,
                                                           const std::vector<DownloadJob>& jobs, const Range& range,
                                                           SessionJournalRef sessionJournal, DownloadStep step,
                                                           const CanContinueOnError& canContinueOnError, int numWorkers,
                                                           bool groupJobs) {
    if (jobs.empty()) {
        return makeOk(range.start);
    }

    // The working list: jobs with spans, grouped when asked, each with its index in the caller's
    // list; jobs without a span (empty entries) are finished here and never reach a worker.
    std::vector<DownloadJob> working;
    // working[k] came from jobs[callerIndex[k]]: if the second of four jobs is empty, this holds
    // 0, 2, 3 until grouping reorders it.
    std::vector<int64_t> callerIndex;
    std::vector<int64_t> emptyJobs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].spans.empty()) {
            emptyJobs.push_back(static_cast<int64_t>(i));
        } else {
            working.push_back(jobs[i]);
            callerIndex.push_back(static_cast<int64_t>(i));
        }
    }
    if (groupJobs) {
        // A refused plan leaves the list in the caller's order, without groups.
        (void)planJobGroups(working, callerIndex, numWorkers, mMonitor);
    }

    std::optional<Result<int64_t, IndexedError>> result;
    // Begins at range.start, so that bytes done before this call count in the progress.
    std::atomic<int64_t> bytesDone{range.start};
    std::atomic<int> remainingWorkers{numWorkers};
    // Set anew on each call, because an earlier download leaves the flag false. A stop command
    // given before this call keeps the wait loop from being entered.
    mIsRunning.store(mControl.command.load() == protocol::Control::kRun);

    // Added before the current limit is read below, so a change in between is not missed. The
    // listener holds the plain source pointer and therefore has to be removed before this function
    // returns.
    const uint32_t throttleListener = mControl.onThrottleChanged.addListener(
            {[source](int64_t limit) { source->setMaxSourceRateBps(limit); }, foundation::Event<int64_t>::nextId(),
             foundation::SourceLocation{"", "download", 284}});
    source->setMaxSourceRateBps(mControl.maxSourceRateBps.load());

    // The key type must match the journal: a ListJournal takes a string key with the CRC, a
    // MapJournal the progress marker. A mismatch asserts and records nothing.
    const auto recordFinished = [&](const DownloadJob& job, uint32_t crc) {
        std::visit(
                [&](auto& ref) {
                    using Journal = std::decay_t<decltype(ref.get())>;
                    if constexpr (std::is_same_v<Journal, ListJournal>) {
                        if (const auto* key = std::get_if<std::string>(&job.journalKey)) {
                            ref.get().add(*key, crc, job.isCompressed);
                        } else {
                            VEL_ASSERT_UNCONDITIONAL(Error, "Invalid journal type for ListSessionJournal");
                        }
                    } else {
                        if (const auto* key = std::get_if<MapJournalKey>(&job.journalKey)) {
                            ref.get().setLocked(kSrcCpyProgress, key->progressMarker);
                        } else {
                            VEL_ASSERT_UNCONDITIONAL(Error, "Invalid journal type for MapJournal");
                        }
                    }
                },
                sessionJournal);
    };

    DownloadWorker::Callbacks callbacks;
    callbacks.onProgress = [&](DownloadProgress progress) {
        // Counted before the index is checked, so bytes reported without a valid job still reach
        // the total.
        bytesDone.fetch_add(progress.bytes);
        if (progress.jobIndex < 0 || static_cast<size_t>(progress.jobIndex) >= working.size()) {
            return;
        }
        const DownloadJob& job = working[static_cast<size_t>(progress.jobIndex)];
        // A job that ends before its file does, as when an entry continues on another disk, is not
        // recorded.
        if (progress.jobFinished && job.finishesFile) {
            recordFinished(job, progress.crc);
        }
    };
    callbacks.onFinished = [&] {
        // fetch_sub returns the value before the subtraction: four workers see 4, 3, 2 and 1, and
        // the one that sees 1 is the last and ends the wait.
        if (remainingWorkers.fetch_sub(1) <= 1) {
            stopAndWake();
        }
    };
    // Returns true when the download may go on in spite of the error. The index is translated from
    // the working list to the caller's before canContinueOnError sees it.
    callbacks.onError = [&](IndexedError e) -> bool {
        const bool known = e.jobIndex >= 0 && static_cast<size_t>(e.jobIndex) < working.size();
        if (known) {
            const DownloadJob& job = working[static_cast<size_t>(e.jobIndex)];
            const auto* key = std::get_if<std::string>(&job.journalKey);
            // With the journal gone, the next attempt reads this entry from its beginning instead
            // of resuming behind data that did not decompress.
            if (e.error.type == DownloadErrorCode::Decompression && key != nullptr) {
                removeJobJournal(mMonitor, mParams.journalFolder, *key, job.isCompressed);
            }
            e.jobIndex = callerIndex[static_cast<size_t>(e.jobIndex)];
        }
        if (canContinueOnError(e)) {
            return true;
        }
        // The exchange lets one caller through: a later error, or one that comes after a stop,
        // ends here. So result is written at most once and needs no lock.
        if (!mIsRunning.exchange(false)) {
            return false;
        }
        e.bytesDone = bytesDone.load();
        result.emplace(makeError(std::move(e)));
        std::lock_guard lock(mWakeMutex);
        mWakeCondition.notify_one();
        return false;
    };

    const auto reportProgress = [&] {
        mMonitor.onProgress.notify(protocol::DownloaderProgress{bytesDone.load(), range.end, step});
    };
    // A failed save is logged and sent out as a warning, but does not end the download.
    const auto writeJournal = [&] {
        if (auto saved = saveSessionJournal(sessionJournal); saved.isError()) {
            const DownloadError& error = saved.peekErrorUnchecked();
            VEL_LOG(ERROR, "failed to write sessionJournal to disk: [{}]", error.errorDetails);
            mMonitor.onWarning.notify(error);
        }
    };

    reportProgress();
    // No worker will report these jobs, so their files are recorded here.
    for (int64_t index : emptyJobs) {
        const DownloadJob& job = jobs[static_cast<size_t>(index)];
        if (job.finishesFile) {
            recordFinished(job, 0);
        }
    }

    JobQueue queue(working);
    // A list does not move its elements when it grows, so each worker keeps its address.
    std::list<DownloadWorker> workers;
    for (int i = 0; i < numWorkers; ++i) {
        workers.emplace_back(i, DownloadWorker::Params{*source, *sink, queue, callbacks, mParams.journalFolder});
    }
    for (DownloadWorker& worker : workers) {
        worker.run();
    }

    // Wakes about once a second for a report and a save, or earlier through the condition. A
    // spurious wake only means one more report.
    while (mIsRunning.load()) {
        {
            std::unique_lock lock(mWakeMutex);
            if (mIsRunning.load()) {
                mWakeCondition.wait_for(lock, std::chrono::seconds(1));
            }
        }
        // Outside the lock, so that listeners and the journal write do not block a worker that
        // wants to signal.
        reportProgress();
        // A cancel writes no journal from the moment it is seen.
        if (mControl.command.load() != protocol::Control::kCancel) {
            writeJournal();
        }
    }

    // The workers go first, because their callbacks refer to locals of this function; the final
    // byte count and the result are read after that.
    workers.clear();
    reportProgress();
    mControl.onThrottleChanged.remove(throttleListener);

    if (!result) {
        result.emplace(makeOk(bytesDone.load()));
    }
    // Catches the files that finished after the last save in the loop.
    if (mControl.command.load() != protocol::Control::kCancel) {
        writeJournal();
    }
    return std::move(*result);
}

Result<int64_t, IndexedError> DownloadController::download(const std::vector<DownloadJob>& jobs, const Range& range,
                                                           SessionJournalRef sessionJournal, const std::string& url,
                                                           DownloadStep step, bool useMergedStream,
                                                           const CanContinueOnError& canContinueOnError) {
    const bool http = isHttpUrl(url);
    // Only an http source is read by several workers; a local file gets one.
    const int numWorkers = http ? networkWorkerCount() : 1;
    std::unique_ptr<SourceIOController> source;
    if (!http) {
        source = std::make_unique<FileSourceController>(url);
    } else if (useMergedStream) {
        source = std::make_unique<MergedHttpStreamController>(url);
    } else {
        source = std::make_unique<HttpSourceController>(url);
    }
    auto sink = std::make_unique<FileSinkController>(mParams.installFolder, std::string(), 0, mParams.volumeInfo);
    // The last argument makes grouping follow the choice of the merged stream, whose jobs get
    // their group ranges from planJobGroups.
    auto result = download(source.get(), sink.get(), jobs, range, sessionJournal, step, canContinueOnError, numWorkers,
                           useMergedStream);
    sink.reset();
    source.reset();
    return result;
}

// --- transformArchiveToJob ---

namespace {

// Whether a journal record can be resumed from: it lies inside the entry, and for a stored entry
// the bytes written match the bytes read. A stale journal (an earlier archive with the same entry
// name, or two names that share one journal file) fails this.
bool recordFitsEntry(const JournalEntry& record, const archive::ZipFileInfo& z, bool isCompressed, int64_t start,
                     int64_t end, bool sameDisk) {
    if (record.writeOffset < 0 || static_cast<uint64_t>(record.writeOffset) > z.uncompressedSize) {
        return false;
    }
    // A source offset from another disk counts within that disk, so it cannot be compared with
    // this range, and the write offset alone decides.
    if (!sameDisk) {
        return true;
    }
    if (record.sourceOffset < start || record.sourceOffset > end) {
        return false;
    }
    // Stored data is written one to one: with data from 1000 on, a record at source 3000 must have
    // 2000 bytes written. Compressed data has no such fixed relation.
    return isCompressed || record.writeOffset == record.sourceOffset - start;
}

// Finds by address which list the iterator points into, since comparing it with the end of another
// list would be undefined. The iterator is dereferenced and must not be an end iterator.
const std::vector<archive::ZipFileInfo>& entryList(const protocol::Params& params,
                                                   const std::vector<archive::ZipFileInfo>::const_iterator& entry) {
    const auto& sync = params.syncFiles;
    const bool inSync = !sync.empty() && &*entry >= sync.data() && &*entry < sync.data() + sync.size();
    return inSync ? sync : params.archiveEntries;
}

}  // namespace

// Builds the job for the part of one entry that lies on the current disk. resumedBytes becomes the
// number of source bytes already done on this disk, or 0. When nothing is left to read, the job
// has no span.
Result<DownloadJob, DownloadError> transformArchiveToJob(int64_t& resumedBytes,
                                                         const std::vector<archive::ZipFileInfo>::const_iterator& entry,
                                                         const std::string& path, const std::string& journalKey,
                                                         const protocol::Params& params, protocol::Monitor& monitor,
                                                         const std::string& archiveUrl, const LocalHeaders* headers) {
    const archive::ZipFileInfo& z = *entry;
    // Method 8 is deflate in the ZIP format; an entry with another method is handled as stored.
    const bool isCompressed = z.compressionMethod == 8;
    const bool onCurrentDisk = z.diskNo == static_cast<uint16_t>(params.currentDiskNum);
    resumedBytes = 0;

    // The directory's data offset is an estimate (wrong with data descriptors): the start comes
    // from the local header.
    bool finishesFile = true;
    // The end is found in steps: the end of the disk, then the next entry's header if that is on
    // this disk, then the exact size for an entry on the last disk.
    int64_t end = params.currentDiskSize;
    // The entry may be one of the sync archive's: its neighbour is looked up in its own list.
    const auto& entries = entryList(params, entry);
    const auto next = std::next(entry);
    if (next != entries.end()) {
        if (next->diskNo == static_cast<uint16_t>(params.currentDiskNum)) {
            // An upper bound only, as a data descriptor may lie between the data and the next
            // header.
            end = static_cast<int64_t>(next->offsetOfLocalHeader);
        } else {
            finishesFile = false;
        }
    }
    // An entry that began on an earlier disk goes on at the first byte of this one.
    int64_t start = 0;
    if (onCurrentDisk) {
        auto dataStart = readDataStart(z, archiveUrl, headers);
        if (dataStart.isError()) {
            return makeError(dataStart.unwrapErrorUnchecked());
        }
        start = dataStart.peekUnchecked();
    }
    if (z.diskNo == static_cast<uint16_t>(params.maxDiskNum)) {
        // Compared with the room above start, so that the check cannot overflow as the sum could.
        if (z.compressedSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - start)) {
            return makeError(makeDownloadError(
                    DownloadErrorCode::DataExpectation,
                    fmt::format("The entry's compressed size {} is out of range, file={}", z.compressedSize, path),
                    archiveUrl));
        }
        // Exact where the next header is not: data at 1000 with 500 compressed bytes ends at 1500,
        // even if a 16-byte descriptor puts the next header at 1516.
        end = start + static_cast<int64_t>(z.compressedSize);
    }
    // Catches directory offsets that contradict the local header, such as a next header before
    // this entry's data.
    if (end < start) {
        return makeError(makeDownloadError(
                DownloadErrorCode::DataExpectation,
                fmt::format("The entry's data ends at {} before it starts at {}, file={}", end, start, path),
                archiveUrl));
    }

    Span span;
    span.entryCrc32 = z.crc32;
    span.diskNum = params.currentDiskNum;
    // start moves on when the entry is resumed; this keeps the beginning for the record check and
    // for resumedBytes.
    const int64_t dataStart = start;
    if (StandardJobJournal::exists(params.journalFolder, journalKey)) {
        StandardJobJournal journal({params.journalFolder, journalKey, isCompressed});
        auto found = journal.findLatestJournalEntry(isCompressed ? std::optional<int64_t>(dataStart) : std::nullopt);
        if (found.isOk()) {
            const JournalEntry& record = found.peekUnchecked();
            const bool sameDisk = record.diskNum == params.currentDiskNum;
            // A record that does not fit is turned into an error, so that it takes the same way
            // out as an unreadable journal.
            if (!recordFitsEntry(record, z, isCompressed, dataStart, end, sameDisk)) {
                found = makeError(makeDownloadError(
                        DownloadErrorCode::JournalRestoreFailure,
                        fmt::format("the journal record (source {}, written {}) lies outside the entry [{}, {}) of "
                                    "size {}, job={}",
                                    record.sourceOffset, record.writeOffset, dataStart, end, z.uncompressedSize,
                                    journalKey),
                        journalKey));
            }
        }
        if (found.isError()) {
            const DownloadError& error = found.peekErrorUnchecked();
            VEL_LOG(WARN, "Download journal failed to read, redownloading, file=[{}], reason=[{}]", path,
                    error.errorDetails);
            // Journal and partly written file go together, and start stays at the beginning of the
            // data, so the entry is read again in full.
            removeJobJournal(monitor, params.journalFolder, journalKey, isCompressed);
            // The entry's name is outside input: only a destination inside the install folder goes.
            if (auto destination = vel::fs::resolveInside(params.installFolder, path); destination.isOk()) {
                ::unlink(destination.peekUnchecked().c_str());
            }
            monitor.onWarning.notify(error);
        } else {
            const JournalEntry& record = found.peekUnchecked();
            // The write offset and the CRC belong to the output file and carry over from an
            // earlier disk, but the source offset is used only on its own disk. With data from
            // 1000 and a record at 3000, reading starts at 3000 and resumedBytes is 2000.
            span.dest_offset = record.writeOffset;
            span.crcSeed = record.crc;
            if (record.diskNum == params.currentDiskNum) {
                start = record.sourceOffset;
                resumedBytes = record.sourceOffset - dataStart;
            }
        }
    }

    DownloadJob job;
    job.source = path;
    job.destination = std::string();
    job.journalKey = journalKey;
    job.isCompressed = isCompressed;
    job.finishesFile = finishesFile;
    // A size that does not fit the signed type is not passed on, and declaredSize keeps its
    // default.
    if (z.uncompressedSize <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        job.declaredSize = static_cast<int64_t>(z.uncompressedSize);
    }
    // An empty range gets no span; download sets such jobs aside before planJobGroups, which
    // relies on a first span.
    if (start != end) {
        span.src = Range{start, end};
        job.spans.push_back(span);
    }
    return makeOk(std::move(job));
}

}  // namespace vel::services::downloader
