/*
 * Decides by CRC-32 which of the job's files can be trusted to match the archive, and deletes the
 * paths an update drops. In a scan pass, scanVerifyFiles selects the entries, picks the staged or
 * installed copy of each, has download() read them, and hands the recorded CRCs to
 * processScanResults for the verdict. Two list journals carry the state: "crcCalcs" holds what was
 * read, and the main list, the one with the empty name, holds the files already proven, so a later
 * pass need not read them again. verifyFromJournals reaches its verdict from the "download" list
 * without reading file data. A failed verdict is an error string with the encoded indices of
 * missing and corrupted files.
 */
#include <vel/services/downloader/ScanVerify.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FileSource.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/downloader/UpdateCleanup.h>
#include <vel/services/downloader/UpdateController.h>
#include <vel/services/logging/Log.h>

#include <quarn/stdc/Stopwatch.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace vel::services::downloader {

namespace {

// The size of the regular file at name below the install folder, or -1 (also for a name that
// leaves the folder).
int64_t regularFileSize(const std::string& installFolder, const std::string& name) {
    // An empty file yields 0, so callers test for existence with >= 0 and not with > 0.
    auto resolved = vel::fs::resolveInside(installFolder, name);
    if (resolved.isError()) {
        return -1;
    }
    // lstat does not follow a link in the last path component, so a symbolic link counts as no
    // regular file even when its target is one.
    struct stat st {};
    if (::lstat(resolved.peekUnchecked().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

// Reads a developer switch that exists only in configurable builds; elsewhere, or before the
// config system exists, the answer is false.
bool assertOnCrcFailures() {
    if constexpr (::vel::isConfigurableBuild) {
        const auto* config = foundation::utils::Singleton<::vel::config::ConfigSystem>::getMutableUnchecked();
        return config != nullptr && config->get<bool>("qa.assertOnUpdateCrcFailures", false, false);
    } else {
        return false;
    }
}

// Null when the selection's index lies outside the archive's directory. The pointer goes into
// params.archiveEntries, so that vector must not change while it is in use.
const archive::ZipFileInfo* recordOf(const protocol::Params& params, const DownloadArchiveFile& e) {
    return e.index < params.archiveEntries.size() ? &params.archiveEntries[e.index] : nullptr;
}

// If encoding fails the text is empty, but callers still wrap it in an error, so the verdict stays
// a failure.
std::string encoded(const FileIoUtil::InvalidFilesTracker& tracker) { return tracker.encode().value_or(""); }

// A list that cannot be saved only raises a warning: the verdict in memory still holds, and the
// cost is proof that a later pass cannot find.
void saveMainList(ListJournal& list, protocol::Monitor& monitor) {
    if (auto saved = list.save(); saved.isError()) {
        monitor.onWarning.notify(saved.peekErrorUnchecked());
    }
}

}  // namespace

// For an update (job kind 1) entries that are no download candidates are left out, even required
// ones. Empty files have no data to check.
std::vector<DownloadArchiveFile> selectFilesToVerify(const protocol::Params& params) {
    std::vector<DownloadArchiveFile> selection;
    for (const DownloadArchiveFile& e : params.archiveFiles) {
        const archive::ZipFileInfo* file = recordOf(params, e);
        if (file == nullptr || (params.jobKind == 1 && !e.downloadCandidate) || e.ignored ||
            file->uncompressedSize == 0 || e.skipVerification) {
            continue;
        }
        // A required file is selected even when absent, so that processScanResults can report it
        // missing; an optional one counts only if it is installed.
        if (e.required || regularFileSize(params.installFolder, file->fileName) >= 0) {
            selection.push_back(e);
        }
    }
    return selection;
}

// The key is the chosen path plus the CRC suffix, so the staged and the installed copy of one file
// have separate records. A copy whose size differs from the archive's is not worth reading:
// without a matching record it cannot pass processScanResults by its CRC.
std::optional<VerificationItem> chooseVerificationItem(const protocol::Params& params, const archive::ZipFileInfo& file,
                                                       bool initialScan, const std::string& suffix,
                                                       const ListJournal& crcCalcs, const ListJournal& mainList) {
    const auto size = static_cast<int64_t>(file.uncompressedSize);
    const std::string localKey = file.fileName + std::string(names::kCrcSuffix);
    if (initialScan) {
        // Only the name is looked up, not the CRC: a recorded mismatch is a result too, and
        // reading the same file again would not change it.
        if (!crcCalcs.containsName(localKey) && regularFileSize(params.installFolder, file.fileName) == size) {
            return VerificationItem{file.fileName, localKey};
        }
        return std::nullopt;
    }
    const std::string staged = file.fileName + suffix;
    const std::string stagedKey = staged + std::string(names::kCrcSuffix);
    // Here the CRC must match as well, so a staged copy recorded with another CRC is read again.
    if (crcCalcs.contains(stagedKey, file.crc32)) {
        return std::nullopt;
    }
    if (regularFileSize(params.installFolder, staged) == size) {
        return VerificationItem{staged, stagedKey};
    }
    if (!mainList.contains(file.fileName, file.crc32) && regularFileSize(params.installFolder, file.fileName) == size) {
        return VerificationItem{file.fileName, localKey};
    }
    return std::nullopt;
}

// Builds a job with one span that covers the rest of the file. For a 1000-byte file whose journal
// record stands at 400, the span is 400 to 1000, its CRC continues from the record's value, and
// resumed is 400. A record at 1000 or beyond, or a negative one, is refused and the file is read
// from 0.
DownloadJob makeCrcJob(const protocol::Params& params, const archive::ZipFileInfo& file, const VerificationItem& item,
                       int64_t& resumed) {
    const auto size = static_cast<int64_t>(file.uncompressedSize);
    Span span;
    span.src = Range{0, size};
    span.entryCrc32 = file.crc32;
    resumed = 0;
    if (StandardJobJournal::exists(params.journalFolder, item.key)) {
        // The journal is opened as uncompressed, which is why the lookup passes no begin offset;
        // findLatestJournalEntry asserts that the two agree.
        StandardJobJournal journal({params.journalFolder, item.key, false});
        auto found = journal.findLatestJournalEntry(std::nullopt);
        // A reader writes where it reads; anything else is not this file's record.
        if (found.isOk() && found.peekUnchecked().sourceOffset >= 0 && found.peekUnchecked().sourceOffset < size &&
            found.peekUnchecked().writeOffset == found.peekUnchecked().sourceOffset) {
            const JournalEntry& record = found.peekUnchecked();
            resumed = record.sourceOffset;
            span.src.start = record.sourceOffset;
            span.dest_offset = record.writeOffset;
            span.crcSeed = record.crc;
        }
    }
    DownloadJob job;
    job.source = item.path;
    job.destination = std::string();
    job.journalKey = item.key;
    job.finishesFile = true;
    job.spans.push_back(span);
    return job;
}

// Runs one pass: before the download with initialScan set, after it without. The error is either
// the encoded list of bad files or the plain text "paused/cancelled", so a caller must look at the
// control command before it decodes the text.
Result<void, std::string> UpdateController::scanVerifyFiles(const std::string& suffix, bool initialScan) {
    const std::string crcCalcsName(names::kCrcCalcs);
    // Taken before the list is opened and saved below, so that it tells whether an earlier pass
    // left one behind.
    const bool crcListExisted = ListJournal::exists(mParams.journalFolder, crcCalcsName);
    Quarn::StdC::Stopwatch stopwatch(Quarn::StdC::Stopwatch::kUnitsSeconds, true);
    ListJournal crcCalcs(mParams.journalFolder, crcCalcsName);
    crcCalcs.readEntries({});

    const std::vector<DownloadArchiveFile> selection = selectFilesToVerify(mParams);
    std::vector<DownloadJob> jobs;
    Range range;
    {
        ListJournal mainList(mParams.journalFolder, "");
        mainList.readEntries({});
        for (const DownloadArchiveFile& e : selection) {
            // The index needs no check here, since selectFilesToVerify drops entries without a
            // directory record.
            const archive::ZipFileInfo& file = mParams.archiveEntries[e.index];
            const auto item = chooseVerificationItem(mParams, file, initialScan, suffix, crcCalcs, mainList);
            if (!item) {
                continue;
            }
            int64_t resumed = 0;
            jobs.push_back(makeCrcJob(mParams, file, *item, resumed));
            // The range sums up all jobs: a 1000-byte file resumed at 400 and a fresh one of 500
            // give start 400 and end 1500.
            range.start += resumed;
            range.end += static_cast<int64_t>(file.uncompressedSize);
        }
        // processScanResults opens the same journal again later, so this instance is closed first.
        mainList.close();
    }
    if (auto saved = crcCalcs.save(); saved.isError()) {
        mMonitor.onWarning.notify(saved.peekErrorUnchecked());
    }

    const DownloadStep step = initialScan ? DownloadStep::ScanningFiles : DownloadStep::Verifying;
    int64_t count = 0;
    {
        DirectorySourceController source(mParams.installFolder, 0);
        NullSinkController sink;
        // A read error does not end the pass. The files left without a record are judged below
        // like those with a wrong CRC, so one unreadable file does not hide the state of the
        // others.
        auto read = download(&source, &sink, jobs, range, std::ref(crcCalcs), step, kStopOnAnyError, 2, false);
        if (read.isError()) {
            VEL_LOG(WARN, "crc read check failed, [{}]", read.peekErrorUnchecked().error.errorDetails);
            count = read.peekErrorUnchecked().bytesDone;
        } else {
            // The total includes the resumed bytes; taking off range.start leaves what this pass
            // read, so the timer's figure fits its seconds. With start 400 and a total of 1500
            // that is 1100.
            count = read.peekUnchecked() - range.start;
        }
    }
    // An initial scan that found no earlier "crcCalcs" starts afresh, so old entries of the main
    // list must not vouch for files. This has to happen before processScanResults reads that list.
    if (initialScan && !crcListExisted) {
        ListJournal::remove(mParams.journalFolder, "");
    }
    // After a pause or cancel some files may be unread, and judging now would mark them as
    // corrupted.
    if (mControl.command.load() != protocol::Control::kRun) {
        return makeError(std::string("paused/cancelled"));
    }
    auto result = processScanResults(selection, crcCalcs, suffix, initialScan);
    mMonitor.onPhaseTimer.notify(protocol::DownloaderTimer{stopwatch.GetElapsedTimeFloat(), count, step, false, false});
    return result;
}

// Judges each selected file from the records alone; the disk is asked only whether the copies
// exist. Proven files are added to the main list and the others go into the tracker.
Result<void, std::string> UpdateController::processScanResults(const std::vector<DownloadArchiveFile>& selection,
                                                               const ListJournal& crcJournal, const std::string& suffix,
                                                               bool initialScan) const {
    ListJournal mainList(mParams.journalFolder, "");
    mainList.readEntries({});
    FileIoUtil::InvalidFilesTracker tracker;
    // At most one warning is raised per pass, and none on an initial scan. Three bad files after a
    // download give three tracked indices and three log lines but one warning, for the first of
    // them.
    bool reportPending = !initialScan;
    const auto report = [&](const std::string& name, const std::string& text) {
        if (!reportPending) {
            return;
        }
        DownloadError error = makeDownloadError(DownloadErrorCode::VerificationFailure, text, name);
        error.isRunningKvp = mIsRunningKvp;
        error.isInPlaceUpdate = mIsInPlaceUpdate;
        mMonitor.onWarning.notify(error);
        reportPending = false;
    };

    for (const DownloadArchiveFile& e : selection) {
        const archive::ZipFileInfo* file = recordOf(mParams, e);
        if (file == nullptr) {
            continue;
        }
        const std::string staged = file->fileName + suffix;
        const std::string stagedKey = staged + std::string(names::kCrcSuffix);
        const std::string localKey = file->fileName + std::string(names::kCrcSuffix);
        const bool stagedExists = regularFileSize(mParams.installFolder, staged) >= 0;
        const bool installedExists = regularFileSize(mParams.installFolder, file->fileName) >= 0;

        bool corrupted = false;
        if (e.required && !stagedExists && !installedExists) {
            tracker.missing.push_back(e.index);
            if (!initialScan) {
                const std::string text = fmt::format("File {} not found", file->fileName);
                report(file->fileName, text);
                VEL_LOG(WARN, "{}", text);
            }
            continue;
        }
        // The order of these cases matters. A staged copy decides first: if it exists without a
        // matching record the file is corrupted, even when the installed one is good. Only without
        // a staged copy may the main list or the installed file's own record vouch, and neither
        // does so for a file excluded from patching.
        if (crcJournal.contains(stagedKey, file->crc32)) {
            mainList.add(file->fileName, file->crc32, false);
            if (e.excludedFromPatching) {
                VEL_LOG(DEBUG, "checked excludedFromPatching {}", file->fileName);
            }
        } else if (stagedExists) {
            corrupted = true;
        } else if (!e.excludedFromPatching && mainList.contains(file->fileName, file->crc32)) {
        } else if (!e.excludedFromPatching && crcJournal.contains(localKey, file->crc32)) {
            mainList.add(file->fileName, file->crc32, false);
        } else if (mIsRunningKvp && e.excludedFromPatching) {
            // The patch plan does not cover such a file, so having no staged copy is no failure
            // while the plan is followed.
            VEL_LOG(DEBUG, "files explicitly excluded from the patch: {}", file->fileName);
        } else if (mIsRunningKvp && !e.required) {
            // An optional file that does not match is tolerated as well while the patch plan is
            // followed; outside it the same file is corrupted.
            VEL_LOG(DEBUG, "Ignoring KVP verification result for excluded file: {}", file->fileName);
        } else {
            corrupted = true;
        }
        if (!corrupted) {
            continue;
        }
        // The tracker holds positions in archiveEntries, not in the selection: an entry with index
        // 7 that comes first in the selection is stored as 7.
        tracker.corrupted.push_back(e.index);
        const std::string text = fmt::format("File {} did not crc verify", file->fileName);
        if (assertOnCrcFailures()) {
            const bool stagedFileCrcSuccess = false;
            (void)VEL_VERIFY(Fatal, stagedFileCrcSuccess, "{}", text);
        }
        // An initial scan expects files that differ from the new archive, so it neither cleans up
        // nor warns about them.
        if (!initialScan) {
            cleanupFileTemps(mParams, *file);
            report(file->fileName, text);
        }
        VEL_LOG(WARN, "{}", text);
    }

    // Saved before the verdict is returned, so that files proven in this pass stay proven even
    // when others failed.
    saveMainList(mainList, mMonitor);
    if (!tracker.missing.empty() || !tracker.corrupted.empty()) {
        return makeError(encoded(tracker));
    }
    return makeOk();
}

// Looks at required, non-empty files only. A file passes if the main list already has it or if the
// "download" list holds its staged name with the archive's CRC, in which case it is added to the
// main list.
Result<void, std::string> verifyFromJournals(const protocol::Params& params, protocol::Monitor& monitor) {
    Quarn::StdC::Stopwatch stopwatch(Quarn::StdC::Stopwatch::kUnitsSeconds, true);
    ListJournal downloads(params.journalFolder, std::string(names::kDownload));
    downloads.readEntries({});
    ListJournal mainList(params.journalFolder, "");
    mainList.readEntries({});
    FileIoUtil::InvalidFilesTracker tracker;
    bool reportPending = true;

    for (const DownloadArchiveFile& e : params.archiveFiles) {
        const archive::ZipFileInfo* file = recordOf(params, e);
        if (file == nullptr || !e.required || file->uncompressedSize == 0) {
            continue;
        }
        const std::string staged = file->fileName + std::string(names::kStagedSuffix);
        if (mainList.contains(file->fileName, file->crc32)) {
            continue;
        }
        if (downloads.contains(staged, file->crc32)) {
            mainList.add(file->fileName, file->crc32, false);
            continue;
        }
        // Existence does not make the file pass; it only sorts it under corrupted or missing and
        // picks the text of the single warning.
        const bool exists = regularFileSize(params.installFolder, staged) >= 0;
        if (reportPending) {
            const std::string text = exists ? fmt::format("File {} did not crc verify", file->fileName)
                                            : fmt::format("File {} not found", file->fileName);
            monitor.onWarning.notify(makeDownloadError(DownloadErrorCode::VerificationFailure, text, file->fileName));
            reportPending = false;
        }
        cleanupFileTemps(params, *file);
        (exists ? tracker.corrupted : tracker.missing).push_back(e.index);
    }

    saveMainList(mainList, monitor);
    monitor.onPhaseTimer.notify(protocol::DownloaderTimer{stopwatch.GetElapsedTimeFloat(),
                                                          static_cast<int64_t>(params.archiveFiles.size()),
                                                          DownloadStep::Verifying, false, false});
    if (!tracker.missing.empty() || !tracker.corrupted.empty()) {
        return makeError(encoded(tracker));
    }
    return makeOk();
}

// Deletion is best effort: an entry that cannot be resolved or is already gone is passed over, and
// the loop goes on with the next.
void deleteFilesFromDeleteList(const std::string& installFolder, const std::vector<std::string>& deleteList) {
    const std::string root = vel::fs::normalizePathNoTrailingSeparator(installFolder);
    for (const std::string& entry : deleteList) {
        // One leading '/' names the install folder's top, as the list is written.
        std::string relative = entry;
        // Backslashes become slashes first, so that an entry like "data\old.bin" is split into
        // folders before it is normalized and resolved.
        std::replace(relative.begin(), relative.end(), '\\', '/');
        relative = vel::fs::normalizeRelativePath(relative);
        auto resolved = vel::fs::resolveInside(installFolder, relative);
        if (resolved.isError()) {
            VEL_LOG(WARN, "Skipped the deleted path [{}]: {}", entry, resolved.peekErrorUnchecked());
            continue;
        }
        const std::string path = std::move(resolved).unwrapUnchecked();
        // Without this test an entry that resolves to the install folder itself would make
        // remove_all below delete the whole installation.
        if (path == root) {
            VEL_LOG(WARN, "Skipped the deleted path [{}]: it names the install folder", entry);
            continue;
        }
        // Because lstat looks at the link itself, a link to a folder takes the unlink branch and
        // its target stays.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        // With an error code, remove_all reports a file system error through it instead of
        // throwing out of the loop.
        std::error_code error;
        if (S_ISDIR(st.st_mode)) {
            // Links inside are removed as links, never followed.
            std::filesystem::remove_all(path, error);
            VEL_LOG(DEBUG, "Directory deleted for game update {}", path);
        } else {
            ::unlink(path.c_str());
            VEL_LOG(DEBUG, "File deleted for game update {}", path);
        }
    }
}

}  // namespace vel::services::downloader
