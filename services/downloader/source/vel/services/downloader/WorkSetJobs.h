#pragma once

// The transfers of a normal update attempt's work set, each resumable through its own list
// journal: the patches' diff files and the literal segments of the new files from the sync archive,
// the copied segments from the installed files, and the whole-file downloads from the archive.

#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/Protocol.h>
#include <vel/services/downloader/UpdateWorkSet.h>
#include <vel/services/downloader/patch/Patch.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vel::services::downloader {

class ListJournal;
class LocalHeaders;
class UpdateController;

// "flags.installUnorderedJobs" (default true): downloads may reorder and merge their jobs.
bool installUnorderedJobs();

struct JobSet {
    std::vector<DownloadJob> jobs;
    int64_t doneBytes = 0;   // compressed bytes already downloaded
    int64_t totalBytes = 0;  // compressed bytes of every file
    // The reads of the local headers, with the data of the entries between them.
    std::shared_ptr<const LocalHeaders> held;
};

// One job per file not yet recorded in journal with its CRC, to "<name><suffix>" below the
// install folder, resumed from its job journal.
Result<JobSet, DownloadError> makeDownloadJobs(ListJournal& journal, const std::vector<patch::ArchiveIterator>& files,
                                               const std::string& suffix, const protocol::Params& params,
                                               protocol::Monitor& monitor, const std::string& url);

// The jobs of set whose bytes set.held holds, from memory, then the others from url; an archive
// byte the header reads fetched is not asked for again. range as for DownloadController::download;
// an error's jobIndex names the job in set.jobs.
Result<int64_t, IndexedError> downloadJobSet(UpdateController& controller, const JobSet& set, const Range& range,
                                             SessionJournalRef journal, const std::string& url, DownloadStep step,
                                             bool useMergedStream);

// The diff of every patch from the sync archive, journalled in "patchDiffs"; the diff bytes done.
Result<int64_t, IndexedError> downloadPatchDiffs(UpdateController& controller, const UpdateWorkSet& workSet,
                                                 const std::string& syncUrl);

// Appends one job per literal segment of the patch not yet in journal; the literal bytes done.
Result<int64_t, DownloadError> makeRemotePatchJobs(ListJournal& journal, std::vector<DownloadJob>& remotePatchJobs,
                                                   const patch::Patch& patch, const protocol::Params& params,
                                                   protocol::Monitor& monitor, const std::string& syncUrl);

// The remote jobs of every kept patch, its segments sorted by source offset first.
Result<void, DownloadError> prepareRemotePatchJobs(UpdateController& controller, UpdateWorkSet& workSet,
                                                   ListJournal& journal, const std::string& syncUrl);

// One job per kept patch whose copy is not yet in journal, from the installed file into its staged
// copy, resumed from its job journal.
void makeLocalPatchJobs(UpdateWorkSet& workSet, ListJournal& journal, const std::string& journalFolder,
                        protocol::Monitor& monitor);

// Runs the local jobs on two workers; the bytes copied.
Result<int64_t, IndexedError> distributeLocalDeltas(UpdateController& controller, const UpdateWorkSet& workSet,
                                                    ListJournal& journal);

// The file of the failed local job (looked up in localPatchJobs, bounds checked) is downloaded
// whole from now on, and its staged copy goes.
void fallBackToFullDownload(UpdateWorkSet& workSet, const IndexedError& failure, const std::string& installFolder);

}  // namespace vel::services::downloader
