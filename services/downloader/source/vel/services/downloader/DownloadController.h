#pragma once

// Runs one download: groups neighbouring jobs for merged streams, hands the jobs to a pool of
// workers, counts and reports progress, writes the session journal every second and stops on the
// first failure the caller does not tolerate or when the caller's control asks it to. Beside it,
// the planning of one zip entry as a resumable job.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/Protocol.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::downloader {

class LocalHeaders;

class DownloadController {
public:
    using CanContinueOnError = downloader::CanContinueOnError;

    // Answers false for every error: nothing is tolerated.
    static const CanContinueOnError kStopOnAnyError;

    // The three objects are the caller's and outlive the controller.
    DownloadController(const protocol::Params& params, protocol::Control& control, protocol::Monitor& monitor);
    virtual ~DownloadController();
    DownloadController(const DownloadController&) = delete;
    DownloadController& operator=(const DownloadController&) = delete;

    virtual Result<protocol::DownloadSuccess, DownloadError> run(const protocol::UrlInfo& urlInfo) = 0;

    // Blocks the calling thread until the download is over; calls must not overlap. range.start
    // is what was done before this call, range.end the total; both only count. On success the
    // bytes done. The jobIndex of an error names the job in the caller's list, also when the
    // grouping sorted the working list; a worker that could not start reports -1.
    Result<int64_t, IndexedError> download(SourceIOController* source, SinkIOController* sink,
                                           const std::vector<DownloadJob>& jobs, const Range& range,
                                           SessionJournalRef sessionJournal, DownloadStep step,
                                           const CanContinueOnError& canContinueOnError, int numWorkers,
                                           bool groupJobs);

    // An archive at url (HTTP, else a local path) into the params' install folder.
    Result<int64_t, IndexedError> download(const std::vector<DownloadJob>& jobs, const Range& range,
                                           SessionJournalRef sessionJournal, const std::string& url, DownloadStep step,
                                           bool useMergedStream, const CanContinueOnError& canContinueOnError);

protected:
    const protocol::Params& mParams;
    protocol::Control& mControl;
    protocol::Monitor& mMonitor;

private:
    void stopAndWake();

    uint32_t mControlListenerId = 0;
    // Notified under mWakeMutex, so a wake-up between the loop's check and its wait is not lost.
    std::mutex mWakeMutex;
    std::condition_variable mWakeCondition;
    // True while the current download should go on; its exchange decides which stopping error
    // alone is recorded.
    std::atomic<bool> mIsRunning{true};
};

// Sorts jobs (and callerIndex beside them) by source start and sets the group source ranges of
// neighbouring jobs, reading the thresholds from the configuration at each call. False, after a
// warning to the monitor, when spans overlap or a job's spans have gaps: then both are left as
// they were and no job has a group. Every job has a span.
bool planJobGroups(std::vector<DownloadJob>& jobs, std::vector<int64_t>& callerIndex, int numWorkers,
                   protocol::Monitor& monitor);

// The job of one archive entry, resumed from its job journal when that journal's newest usable
// record lies inside the entry; any other journal is removed with the destination and the entry
// starts afresh. path is below the install folder, journalKey names the job journal, archiveUrl
// is the archive's URL or local path. The data start is read from the local header (out of
// headers when they hold it), which must agree with the central record. The job refuses output
// past the entry's declared size.
Result<DownloadJob, DownloadError> transformArchiveToJob(int64_t& resumedBytes,
                                                         const std::vector<archive::ZipFileInfo>::const_iterator& entry,
                                                         const std::string& path, const std::string& journalKey,
                                                         const protocol::Params& params, protocol::Monitor& monitor,
                                                         const std::string& archiveUrl,
                                                         const LocalHeaders* headers = nullptr);

// "qa.numNetworkWorkers" in a configurable build, else 4.
int networkWorkerCount();

}  // namespace vel::services::downloader
