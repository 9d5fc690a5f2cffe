/*
 * Installs staged files by renaming them, after the installed file has been renamed to a backup.
 * destageFiles collects the entries that have a staged copy and shares them out through
 * runOnThreads; destageResolved then does the backup and the rename and records the outcome in
 * state that the threads share under one mutex. The first failure sets a flag that keeps further
 * files from being started. Once the threads are done, the calling thread undoes the recorded
 * files with moveDestageBack. Names come from the archive, so destagePath resolves each one below
 * the install folder before it is used.
 */
#include <vel/services/downloader/Destage.h>

#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FilePreallocation.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/FileOperations.h>
#include <quarn/stdc/Stopwatch.h>
#include <quarn/thread/ThreadPool.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vel::services::downloader {

namespace {

constexpr int64_t kMaxWorkers = 4;
// Fewer files than this per thread are not worth a thread's start.
constexpr int64_t kFilesPerWorker = 256;

std::string withSuffix(const std::string& path, std::string_view suffix) { return fmt::format("{}{}", path, suffix); }

// A name from the archive below the install folder, or nothing when it would leave it.
std::optional<std::string> destagePath(const std::string& installPath, const std::string& name) {
    // Backslashes become slashes before the check, so that a name is judged as the path it will
    // turn into: a\b.txt is resolved as a/b.txt.
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    auto resolved = vel::fs::resolveInside(installPath, relative);
    if (resolved.isError()) {
        return std::nullopt;
    }
    return std::move(resolved).unwrapUnchecked();
}

// An ordinary rename failure becomes a destage failure, which the retry loop does not repeat.
DownloadError asDestageFailure(const DownloadError& renameError, const std::string& context) {
    // Built afresh: only the details and the external code come from the rename error, and the
    // context is the path that the caller names.
    DownloadError error;
    error.extraContext = context;
    error.errorDetails = renameError.errorDetails;
    error.externalCode = renameError.externalCode;
    error.type = DownloadErrorCode::DestageFailure;
    return error;
}

}  // namespace

// Does its work with a rename, so no file data is copied. A missing file is a success, which lets
// a new file go on to destageFile without a backup.
Result<void, DownloadError> backupFile(const std::string& path) {
    if (!Quarn::IO::File::Exists(path.c_str())) {
        return makeOk();
    }
    const std::string backup = withSuffix(path, names::kBackupSuffix);
    // Cleared first, so that a code found after the rename cannot be left over from an earlier
    // call.
    PlatformUtils::setLastError(0);
    auto renamed = FileIoUtil::renameFile(path, backup, "failed to backup file");
    if (renamed.isOk()) {
        return makeOk();
    }
    const DownloadError& error = renamed.peekErrorUnchecked();
    // Only a plain FileError is recast as a destage failure; an error of another type keeps its
    // own code for the caller.
    if (error.type != DownloadErrorCode::FileError) {
        return renamed;
    }
    // Deleting the old backup does not turn this call into a success: the failure is still
    // returned, and the deletion only clears the way for a later call.
    if (Quarn::IO::File::Exists(backup.c_str())) {
        VEL_LOG(ERROR, "Old file [{}] exist, deleting it.", backup);
        ::unlink(backup.c_str());
    }
    return makeError(asDestageFailure(error, path));
}

// Expects backupFile to have moved the installed file away first. The error context is the staged
// path here, while backupFile gives the installed one.
Result<void, DownloadError> destageFile(const std::string& path) {
    const std::string staged = withSuffix(path, names::kStagedSuffix);
    PlatformUtils::setLastError(0);
    auto renamed = FileIoUtil::renameFile(staged, path, "failed to destage file");
    if (renamed.isOk() || renamed.peekErrorUnchecked().type != DownloadErrorCode::FileError) {
        return renamed;
    }
    return makeError(asDestageFailure(renamed.peekErrorUnchecked(), staged));
}

// Takes the two renames back in reverse order: the new file returns to its staged name, which
// frees the path for the backup. The other way round, the backup would overwrite the new file, and
// the old content would then end up under the staged name.
void moveDestageBack(const std::string& installPath, const std::string& relativeName) {
    const auto path = destagePath(installPath, relativeName);
    if (!path) {
        return;
    }
    const std::string backup = withSuffix(*path, names::kBackupSuffix);
    const std::string staged = withSuffix(*path, names::kStagedSuffix);
    // A failure here does not stop the restore below. It happens for a file whose destaging failed
    // after its backup: nothing is at the path, and the staged copy still has its staged name.
    if (!Quarn::IO::File::Rename(path->c_str(), staged.c_str(), true)) {
        VEL_LOG(ERROR, "Destage and restage back failed with error=[{}], lost all update progress for, file=[{}]",
                PlatformUtils::getLastError(), relativeName);
    }
    // A new file has no backup, so nothing is left at its path, as before the run.
    if (Quarn::IO::File::Exists(backup.c_str()) && !Quarn::IO::File::Rename(backup.c_str(), path->c_str(), true)) {
        VEL_LOG(ERROR, "Destage and move back failed with error=[{}], game in broken state, file=[{}]",
                PlatformUtils::getLastError(), relativeName);
    }
}

namespace {

// path: the name resolved below the install folder, or nothing when it leaves it.
bool destageResolved(DestageParams& params, const std::string& relativeName, const std::optional<std::string>& path,
                     bool isRunningKvp, bool isInPlaceUpdate) {
    // The renames run without the lock, so that one thread's file work does not hold up the
    // others; only the bookkeeping further down is serialized.
    Result<void, DownloadError> outcome = makeOk();
    bool backedUp = false;
    if (!path) {
        outcome = makeError(makeDownloadError(
                DownloadErrorCode::DestageFailure,
                fmt::format("Refused to destage [{}] outside the install folder", relativeName), relativeName));
    } else if (auto backup = backupFile(*path); backup.isError()) {
        outcome = std::move(backup);
    } else {
        // Set before destageFile runs, so that a file whose backup was made but whose destaging
        // then fails is still recorded for the roll-back. Otherwise its old content would stay
        // under the backup name.
        backedUp = true;
        outcome = destageFile(*path);
    }

    {
        std::lock_guard lock(params.mutex);
        if (backedUp) {
            params.destagedFiles.insert(relativeName);
        }
        if (outcome.isError()) {
            DownloadError error = outcome.unwrapErrorUnchecked();
            error.isRunningKvp = isRunningKvp;
            error.isInPlaceUpdate = isInPlaceUpdate;
            // Files of other threads may fail after the first: the first one's error is the run's.
            if (params.error.type == DownloadErrorCode::None) {
                params.error = std::move(error);
            }
            VEL_LOG(WARN, "We failed to destage, going to attempt to move all old files back");
            return true;
        }
        // A failed file has returned above, so this counts completed files only.
        const int64_t done = ++params.destagedCount;
        // Under the lock, so that the counts of several threads arrive in order.
        params.monitor.onProgress.notify(
                protocol::DownloaderProgress{done, static_cast<int64_t>(params.totalCount), DownloadStep::Destaging});
    }
    return false;
}

// Renames in different folders do not wait for each other: the files are shared out to a few
// threads through one index. Without a thread the caller's own takes them all.
template <class Fn>
void runOnThreads(const std::vector<std::pair<std::string, std::string>>& items, Fn& fn) {
    const auto count = static_cast<int64_t>(items.size());
    // One worker for each full 256 files, held between 1 and 4: 600 files give 2, 5000 give 19 and
    // are cut to 4, and 100 give 0, which is raised to 1 and means no pool at all.
    const int workers = static_cast<int>(std::clamp<int64_t>(count / kFilesPerWorker, 1, kMaxWorkers));
    std::atomic<int64_t> nextIndex{0};
    using Runnable = SharedIndexRunnable<std::vector<std::pair<std::string, std::string>>::const_iterator, Fn>;
    if (workers > 1) {
        Quarn::Thread::ThreadPoolParameters parameters;
        parameters.mnMaxCount = static_cast<unsigned>(workers);
        parameters.mnInitialCount = static_cast<unsigned>(workers);
        parameters.mDefaultThreadParameters.mpName = "Destage";
        Quarn::Thread::ThreadPool pool(&parameters);
        // The pool is handed plain pointers, so the runnables are owned here and must stay alive
        // until their jobs have ended.
        std::vector<std::unique_ptr<Runnable>> runnables;
        for (int i = 0; i < workers; ++i) {
            runnables.push_back(std::make_unique<Runnable>(items.cbegin(), count, &nextIndex, fn));
            // A job that cannot be started ends the loop, but no file is lost by it, because files
            // are not bound to a thread in advance.
            if (pool.Begin(runnables.back().get()) == -1) break;
        }
        // Waits without a time limit, since the jobs use locals of this function and of its
        // caller.
        pool.WaitForJobCompletion(-1, Quarn::Thread::ThreadPool::kJobWaitAll, Quarn::Thread::kTimeoutNone);
    }
    // What no thread took (none started, or too few files to share).
    Runnable(items.cbegin(), count, &nextIndex, fn).Run();
}

}  // namespace

// For a caller that has only the name; destageFiles has resolved its paths already and goes to
// destageResolved directly.
bool destageFileRun(DestageParams& params, const std::string& relativeName, bool isRunningKvp, bool isInPlaceUpdate) {
    return destageResolved(params, relativeName, destagePath(params.installPath, relativeName), isRunningKvp,
                           isInPlaceUpdate);
}

Result<void, DownloadError> destageFiles(protocol::Monitor& monitor, const protocol::Params& params, bool isRunningKvp,
                                         bool isInPlaceUpdate) {
    Quarn::StdC::Stopwatch stopwatch(Quarn::StdC::Stopwatch::kUnitsSeconds, true);
    // Each name with its path, resolved once.
    std::vector<std::pair<std::string, std::string>> toDestage;
    // Collecting the files first gives the progress reports their total before the first move. An
    // entry without a staged copy is left out and is no error.
    for (const archive::ZipFileInfo& file : params.archiveEntries) {
        auto path = destagePath(params.installFolder, file.fileName);
        if (!path) {
            VEL_LOG(WARN, "Skipped destaging [{}]: it leaves the install folder", file.fileName);
            continue;
        }
        if (Quarn::IO::File::Exists(withSuffix(*path, names::kStagedSuffix).c_str())) {
            toDestage.emplace_back(file.fileName, std::move(*path));
        }
    }

    std::unordered_set<std::string> destaged;
    // Room for all names up front, so that the set does not have to rehash while a thread holds
    // the mutex.
    destaged.reserve(toDestage.size());
    DownloadError error;
    std::mutex mutex;
    int64_t destagedCount = 0;
    DestageParams run{monitor, params.installFolder, error, mutex, destaged, destagedCount, toDestage.size()};
    std::atomic<bool> failed{false};
    auto destageOne = [&](const std::pair<std::string, std::string>& item) {
        // The flag is read before each file: after a failure the other threads finish the file in
        // hand and pass over the rest, whose staged copies stay where they are.
        if (!failed.load() && destageResolved(run, item.first, item.second, isRunningKvp, isInPlaceUpdate)) {
            failed.store(true);
        }
    };
    runOnThreads(toDestage, destageOne);
    stopwatch.Stop();

    // From here on the shared state is read without the mutex, because runOnThreads returns only
    // when its jobs are done.
    if (!failed) {
        monitor.onPhaseTimer.notify(protocol::DownloaderTimer{stopwatch.GetElapsedTimeFloat(), destagedCount,
                                                              DownloadStep::Destaging, false, false});
        return makeOk();
    }
    int64_t k = 0;
    // The set has no order and the roll-back needs none, as each file is restored by itself.
    for (const std::string& name : destaged) {
        moveDestageBack(params.installFolder, name);
        monitor.onProgress.notify(protocol::DownloaderProgress{++k, destagedCount, DownloadStep::Rollback});
    }
    VEL_LOG(INFO, "Deleting crc files.");
    // Deleted only on the failure path and after the files are back; a successful run leaves both
    // in place.
    ListJournal::remove(params.journalFolder, "");
    ListJournal::remove(params.journalFolder, std::string(names::kCrcCalcs));
    return makeError(std::move(error));
}

}  // namespace vel::services::downloader
