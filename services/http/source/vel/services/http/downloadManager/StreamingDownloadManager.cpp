/*
 * Downloads a batch of files one after another on a single worker thread and reports the outcome
 * through the completion queue. downloadFiles hands the batch over under mMutex; processBatch then
 * loops over streamFile, which fills the partial file, and judgeTransfer, which decides whether
 * the loop goes on. Files reach their output paths only in finishBatch, once the loop has passed
 * every download. pause, cancel and the destructor steer the worker through flags in mWorker,
 * guarded by mMutex, and by cancelling the active response, which ends a blocked read. A batch
 * stopped by the destructor reports no outcome.
 */
#include <vel/archive/Gzip.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/component/NamedQuarnThread.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/Retry.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/HttpRanges.h>
#include <vel/services/http/TelemetryUrl.h>
#include <vel/services/http/downloadManager/StreamingDownloadManager.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <span>
#include <thread>
#include <type_traits>
#include <variant>

namespace vel::services {

namespace {

using vel::foundation::AssertLevel;
using vel::foundation::FixedLengthWait;

// The manager whose outcome callback runs on this thread.
thread_local const StreamingDownloadManager* tCompletingManager = nullptr;

constexpr size_t kMaxBufferedBytes = 4194304;
// Equal to 0x20000, the capacity of one HttpStreamingBuffer; the limit on unread bytes above is 32
// times as much.
constexpr size_t kMaxEventBytes = 131072;
constexpr uint8_t kAttempts = 10;
constexpr std::chrono::milliseconds kAttemptWait{1000};

FixedLengthWait fileStepStrategy() { return FixedLengthWait(kAttempts, kAttemptWait); }

// The strategy of opening the partial file and of moving to the output paths.
FixedLengthWait streamingStrategy() {
    // The test setting cuts these steps to a single attempt, so a file failure shows at once
    // instead of after the waits.
    if constexpr (vel::isConfigurableBuild) {
        const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
        if (config != nullptr && config->get<bool>("qa.disableHttpStreamingFileRetries", false)) {
            return FixedLengthWait(1, std::chrono::milliseconds(0));
        }
    }
    return fileStepStrategy();
}

std::string configText(const std::string& key) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<std::string>(key, std::string()) : std::string();
}

bool fileExists(const vel::fs::Path& path) {
    auto found = vel::fs::exists(path);
    return found.isOk() && found.peekUnchecked();
}

std::optional<uint64_t> sizeOf(const vel::fs::Path& path) {
    auto size = vel::fs::fileSize(path);
    if (!size.isOk()) return std::nullopt;
    return size.peekUnchecked();
}

bool isOkStatus(HttpStatus status) { return status == HttpStatus::Ok || status == HttpStatus::PartialContent; }
bool isOkStatusCode(int32_t code) { return code == 200 || code == 206; }

HttpStreamingHead defaultInfo() { return HttpStreamingHead{}; }

HttpStreamingHead abortedInfo(const std::string& url) {
    HttpStreamingHead info;
    info.url = url;
    info.statusCode = 2;
    info.status = HttpStatus::OperationManuallyCancelled;
    return info;
}

void removeTempFile(const vel::fs::Path& path) {
    // A file that is not there is fine, so callers need not check; a failed removal is logged and
    // does not change their result.
    if (!fileExists(path)) return;
    if (!vel::fs::tryRemoveFile(path, {}, fileStepStrategy()).isOk()) {
        VEL_LOG(WARN, "Error removing temporary streaming download file. tempFile[{}]", path.string());
    }
}

void reportFatal(const char* condition, int32_t line, const char* function, const std::string& message) {
    foundation::detail::assertFailed(AssertLevel::Fatal, condition, "", line, function, 0, message);
}

}  // namespace

StreamingDownloadManager::StreamingDownloadManager(DownloaderConfig config, ProgressCallback&& progressCallback,
                                                   CompletionCallback&& completionCallback,
                                                   TelemetryErrorCodeMap&& mapTelemetryErrorCodeCallback,
                                                   vel::foundation::WorkQueueHandle completionQueue)
    : mConfig(std::move(config)),
      mProgressCallback(std::move(progressCallback)),
      mCompletionCallback(std::move(completionCallback)),
      mCompletionQueue(std::move(completionQueue)),
      mMapTelemetryErrorCodeCallback(std::move(mapTelemetryErrorCodeCallback)),
      mLifetime(std::make_unique<vel::foundation::Lifetime>()) {
    if (!mMapTelemetryErrorCodeCallback) {
        mMapTelemetryErrorCodeCallback = [](DownloadResult result) { return static_cast<int>(result); };
    }
    VEL_ASSERT(Fatal, mProgressCallback != nullptr);
    VEL_ASSERT(Fatal, mCompletionCallback != nullptr);
    VEL_ASSERT(Fatal, mCompletionQueue.isValid());
    VEL_ASSERT(Fatal, mMapTelemetryErrorCodeCallback != nullptr);
}

StreamingDownloadManager::~StreamingDownloadManager() {
    // An outcome task that already took the token may still be running its callback on the
    // completion queue: wait for it, unless that callback is what destroys the manager.
    const std::weak_ptr<std::monostate> token = mLifetime->weak();
    // Tasks still waiting on the queue can no longer lock the token and return without calling
    // back; one already running keeps it alive.
    mLifetime.reset();
    std::unique_ptr<BatchState> dropped;
    Quarn::Thread::Thread thread;
    bool joinThread = false;
    {
        std::lock_guard lock(mMutex);
        mWorker.shuttingDown = true;
        dropped = std::move(mWorker.pendingBatch);
        // Ends a getNextEvent that waits for the network, so that the join below does not have to
        // sit out the transfer.
        if (mWorker.activeResponse != nullptr) mWorker.activeResponse->cancel();
        thread = mWorker.thread;
        joinThread = mWorker.threadStarted;
    }
    mWake.notify_all();
    // Joined without mMutex, which the worker needs to see the flag and leave its loop.
    if (joinThread) thread.WaitForEnd();
    // Inside the manager's own callback the token is held further up this very call stack and
    // would not expire, so waiting here would hang.
    if (tCompletingManager != this) {
        while (!token.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Result<DownloadStart, DownloadResult> StreamingDownloadManager::downloadFiles(
        std::vector<DownloadRequest>&& downloadRequests, const SharedRequestInfo& info) {
    if (downloadRequests.empty()) {
        reportFatal("not downloadRequests.empty()", __LINE__, "downloadFiles", "Must be at least one file to download");
    }
    {
        std::lock_guard lock(mMutex);
        // One batch at a time. The slot is taken before the slow disk checks, so a second caller
        // fails here, and each failure path below has to give the slot back.
        if (mWorker.batchActive) return makeError(DownloadResult::SubmissionFailed);
        mWorker.batchActive = true;
        // Reset when the slot is taken and not again, so a pause or cancel that arrives while the
        // batch is being prepared still reaches the worker.
        mWorker.pauseRequested = false;
        mWorker.cancelRequested = false;
    }
    auto space = isSufficientFreeSpaceAvailable(mConfig, downloadRequests, info.additionalRequiredBytes);
    if (space.isError()) {
        std::lock_guard lock(mMutex);
        mWorker.batchActive = false;
        return makeError(space.unwrapErrorUnchecked());
    }

    auto batch = std::make_unique<BatchState>();
    batch->downloads.reserve(downloadRequests.size());
    for (DownloadRequest& request : downloadRequests) {
        batch->totalBytes += request.expectedSize;
        batch->downloads.emplace_back(std::move(request), mConfig.tempFileFolder, info.tempNameQualifier);
    }
    const bool isResuming = std::any_of(batch->downloads.begin(), batch->downloads.end(),
                                        [](const Download& download) { return download.partialTempFileExists(); });

    std::string failure;
    {
        std::lock_guard lock(mMutex);
        mWorker.completedBytes = 0;
        mWorker.streamBytes = 0;
        mWorker.fileBytes = 0;
        mWorker.fileSize = 0;
        // All files count as remaining at first; accountBytes takes each one out when its turn
        // comes.
        mWorker.remainingBytes = batch->totalBytes;
        if (mWorker.shuttingDown) {
            failure = toString(DownloadResult::SubmissionFailed);
        } else if (!mWorker.threadStarted) {
            // The thread starts with the first batch and serves later ones. It blocks on mMutex,
            // held here, until pendingBatch is set.
            auto started = makeNamedQuarnThread(
                    "StreamingDownloadManager", [this] { threadMain(); }, Quarn::Thread::ThreadParameters());
            if (started.isOk()) {
                mWorker.thread = started.unwrapUnchecked();
                mWorker.threadStarted = true;
            } else {
                failure = started.unwrapErrorUnchecked();
            }
        }
        if (failure.empty()) mWorker.pendingBatch = std::move(batch);
    }
    if (!failure.empty()) {
        {
            std::lock_guard lock(mMutex);
            mWorker.batchActive = false;
        }
        VEL_LOG(ERROR, "Failed to start streaming download thread: {}", failure);
        return makeError(DownloadResult::SubmissionFailed);
    }
    mWake.notify_one();
    return makeOk(DownloadStart{isResuming});
}

void StreamingDownloadManager::pause() {
    {
        std::lock_guard lock(mMutex);
        // Ignored between batches. Within one, the flag tells the worker why its cancelled read
        // ended.
        if (mWorker.batchActive) {
            mWorker.pauseRequested = true;
            if (mWorker.activeResponse != nullptr) mWorker.activeResponse->cancel();
        }
    }
    mWake.notify_all();
}

void StreamingDownloadManager::cancel() {
    {
        std::lock_guard lock(mMutex);
        // Once finishBatch has begun to move files the call has no effect, so a cancel does not
        // leave the batch half delivered.
        if (mWorker.batchActive && !mWorker.completing) {
            mWorker.cancelRequested = true;
            if (mWorker.activeResponse != nullptr) mWorker.activeResponse->cancel();
        }
    }
    mWake.notify_all();
}

double StreamingDownloadManager::getProgress() {
    std::lock_guard lock(mMutex);
    // remainingBytes covers the files after the current one, whose size comes from fileSize. With
    // 100 bytes completed, 50 remaining and 50 of 200 bytes of the current file, the result is 150
    // / 350, about 0.43.
    const uint64_t all = mWorker.completedBytes + mWorker.remainingBytes + mWorker.fileSize;
    const uint64_t done = mWorker.completedBytes + mWorker.fileBytes;
    if (all == 0) return 0.0;
    return static_cast<double>(std::min(all, done)) / static_cast<double>(all);
}

uint64_t StreamingDownloadManager::getBytesDownloaded() {
    std::lock_guard lock(mMutex);
    return mWorker.completedBytes + mWorker.fileBytes;
}

// The lock is released on return, so the answer can be stale at once; code that must decide and
// act in one step, as finishBatch does, takes mMutex itself.
bool StreamingDownloadManager::flag(bool WorkerState::*member) {
    std::lock_guard lock(mMutex);
    return mWorker.*member;
}

bool StreamingDownloadManager::stopPending() {
    std::lock_guard lock(mMutex);
    return mWorker.shuttingDown || mWorker.cancelRequested || mWorker.pauseRequested;
}

void StreamingDownloadManager::threadMain() {
    std::unique_lock lock(mMutex);
    while (true) {
        mWake.wait(lock, [this] { return mWorker.shuttingDown || mWorker.pendingBatch != nullptr; });
        if (mWorker.shuttingDown) break;
        std::unique_ptr<BatchState> batch = std::move(mWorker.pendingBatch);
        // Released for the whole batch, so that pause, cancel, the progress queries and the
        // outcome task can take mMutex meanwhile.
        lock.unlock();
        processBatch(*batch);
        batch.reset();
        lock.lock();
    }
}

void StreamingDownloadManager::processBatch(BatchState& batch) {
    const vel::fs::Path folder(mConfig.tempFileFolder);
    auto createDirectoryResult = vel::fs::tryCreateDirectories(folder, {}, fileStepStrategy());
    if (!createDirectoryResult.isOk()) {
        // Reported only; if the folder is really missing, opening the partial file fails and ends
        // the batch with FileWriteError.
        foundation::detail::assertFailed(
                AssertLevel::Error, "createDirectoryResult.isOk()", "", __LINE__, "processBatch", 0,
                ::vel::expandFormatToStr("Failed to create temporary directory [{}]", mConfig.tempFileFolder));
    }
    cleanupOldFiles(mConfig.tempFileFolder, batch.downloads);

    bool firstPass = true;
    // One pass settles at most one file: skipped because it is done, or transferred and judged. A
    // file can take more passes, for instance when a resumed attempt is refused and starts again
    // from 0.
    while (true) {
        if (flag(&WorkerState::shuttingDown)) return;
        if (flag(&WorkerState::cancelRequested)) {
            removeAllTempFiles(batch);
            queueCompletion(DownloadResult::Canceled);
            return;
        }
        // A pause in the first pass is left to streamFile, which checks the flags before it opens
        // the file; judgeTransfer then queues Paused.
        if (!firstPass && flag(&WorkerState::pauseRequested)) {
            queueCompletion(DownloadResult::Paused);
            return;
        }
        accountBytes(batch);
        if (batch.currentIndex >= batch.downloads.size()) {
            finishBatch(batch);
            return;
        }
        const Download& download = batch.downloads[batch.currentIndex];
        // A done file counts as finished, also one left by an earlier batch, so a resumed batch
        // does not load it again.
        if (download.doneTempFileExists()) {
            ++batch.currentIndex;
            continue;
        }
        if (!firstPass && flag(&WorkerState::pauseRequested)) {
            queueCompletion(DownloadResult::Paused);
            return;
        }
        if (flag(&WorkerState::shuttingDown)) return;

        uint64_t offset = 0;
        // The size on disk is the resume offset: 1000 bytes give the range "bytes=1000-". An empty
        // partial file or an unreadable size gives 0, a fresh start.
        if (download.partialTempFileExists()) offset = sizeOf(download.partialTempFilePath).value_or(0);
        const HttpRequest request = buildRequest(download, offset);
        StreamResult result = streamFile(request, download.partialTempFilePath, offset);
        if (judgeTransfer(batch, request, result, offset) != PassEnd::Continue) return;
        firstPass = false;
    }
}

// The order matters: stop flags are looked at before the transfer's own result, because a
// cancelled read would otherwise pass for a failed one. Continue sends processBatch round again,
// for the next file or the same one; Delivered means an outcome is queued, Stopped that none will
// be.
StreamingDownloadManager::PassEnd StreamingDownloadManager::judgeTransfer(BatchState& batch, const HttpRequest& request,
                                                                          StreamResult& result, uint64_t offset) {
    const Download& download = batch.downloads[batch.currentIndex];
    if (flag(&WorkerState::shuttingDown)) return PassEnd::Stopped;
    if (flag(&WorkerState::cancelRequested)) {
        removeAllTempFiles(batch);
        queueCompletion(DownloadResult::Canceled);
        return PassEnd::Delivered;
    }
    // The partial file is kept, and a later batch resumes from it. A file error is not hidden by
    // the pause and is handled below.
    if (flag(&WorkerState::pauseRequested) && !result.fileError) {
        queueCompletion(DownloadResult::Paused);
        return PassEnd::Delivered;
    }
    // The file opened had another length than the offset, so the server's bytes would not fit its
    // end. Once it is removed the next pass starts at 0; if it stays, the batch ends.
    if (result.sizeMismatch) {
        if (vel::fs::tryRemoveFile(download.partialTempFilePath, {}, fileStepStrategy()).isOk()) {
            return PassEnd::Continue;
        }
        sendErrorTelemetry(batch, request, result.response, DownloadResult::OldTempFileRemovalError, std::nullopt);
        queueCompletion(DownloadResult::OldTempFileRemovalError);
        return PassEnd::Delivered;
    }
    if (result.fileError) {
        result.response.status = HttpStatus::UnknownNetworkError;
        removeTempFile(download.partialTempFilePath);
        sendErrorTelemetry(batch, request, result.response, DownloadResult::FileWriteError, result.fileError);
        queueCompletion(DownloadResult::FileWriteError);
        return PassEnd::Delivered;
    }

    HttpStreamingHead& response = result.response;
    bool type3 = false;
    if (result.error) {
        // An error can follow a good head, and the good status must not survive it, or the file
        // would be taken as complete.
        if (isOkStatus(response.status)) {
            response.status =
                    result.error->type == 1 ? HttpStatus::SecureConnectionError : HttpStatus::UnknownNetworkError;
        }
        // The codes are 32-bit values widened with their sign; the cast gives the same 32 bits
        // back, so -1 becomes 0xFFFFFFFF.
        if (!result.error->codes.empty()) response.errorCode = static_cast<uint32_t>(result.error->codes.front());
        type3 = result.error->type == 3;
    } else if (isOkStatus(response.status)) {
        if (response.contentLength >= 0) {
            // A stream may end without an error yet short: 600 bytes announced and 599 received is
            // treated as a network error.
            if (response.contentLength != response.bytesReceived) response.status = HttpStatus::UnknownNetworkError;
        } else {
            // No length was announced, so the one in Content-Range is compared if it can be read.
            // If it fits or there is none, progress is reported here once, because the read loop
            // reports none without a length.
            auto rangeLength = getContentRangeLength(response.headers.get("Content-Range"));
            if (rangeLength.isOk() && static_cast<int64_t>(rangeLength.peekUnchecked()) != response.bytesReceived) {
                response.status = HttpStatus::UnknownNetworkError;
            } else if (response.bytesReceived > 0) {
                updateProgress(response.bytesReceived, response.bytesReceived, static_cast<int64_t>(offset));
            }
        }
    }
    const bool transferOk = isOkStatus(response.status);

    {
        std::lock_guard lock(mMutex);
        batch.pauseSnapshot = mWorker.pauseRequested;
    }
    const FileVerdict verdict = evaluateFileResult(batch, result, transferOk, type3, offset);
    // Success as completion with report set means that the problem goes to telemetry while the
    // batch goes on.
    if (verdict.report) sendErrorTelemetry(batch, request, response, verdict.telemetry, std::nullopt);

    if (flag(&WorkerState::shuttingDown)) return PassEnd::Stopped;
    // Checked again, because inflating and hashing the file take time and a cancel may have come
    // meanwhile.
    if (flag(&WorkerState::cancelRequested)) {
        removeAllTempFiles(batch);
        queueCompletion(DownloadResult::Canceled);
        return PassEnd::Delivered;
    }
    if (verdict.completion != DownloadResult::Success) {
        queueCompletion(verdict.completion);
        return PassEnd::Delivered;
    }
    return PassEnd::Continue;
}

// Turns the transfer's result into what happens to the files and the index: done and on to the
// next, pause with the partial file kept, a restart from 0, or the batch's failure. The returned
// completion ends the batch unless it is Success.
StreamingDownloadManager::FileVerdict StreamingDownloadManager::evaluateFileResult(BatchState& batch,
                                                                                   const StreamResult& result,
                                                                                   bool transferOk, bool type3,
                                                                                   uint64_t offset) {
    if (batch.currentIndex >= batch.downloads.size()) {
        return {DownloadResult::UnknownError, DownloadResult::UnknownError, true};
    }
    const Download& download = batch.downloads[batch.currentIndex];
    const HttpStreamingHead& response = result.response;
    const bool resumed = offset != 0;

    if (isOkStatus(response.status) ||
        (response.status == HttpStatus::OperationManuallyCancelled && batch.pauseSnapshot)) {
        if (!transferOk) {
            removeTempFile(download.partialTempFilePath);
            return {DownloadResult::UnknownError, DownloadResult::UnknownError, true};
        }
        // currentIndex moves only after the done file passed every step. On failure the partial
        // file goes as well, so that a later batch does not resume from it.
        const DownloadResult finished = markDownloadComplete(batch);
        if (finished == DownloadResult::Success) {
            ++batch.currentIndex;
            return {};
        }
        removeTempFile(download.partialTempFilePath);
        return {finished, finished, true};
    }
    if (isAlreadyComplete(download, response, offset)) {
        const DownloadResult finished = markDownloadComplete(batch);
        if (finished == DownloadResult::Success) {
            ++batch.currentIndex;
            return {DownloadResult::Success, DownloadResult::Success, true};
        }
        removeTempFile(download.partialTempFilePath);
        return {finished, finished, true};
    }
    // Pausing keeps the partial file, so what arrived must look like file data: a good status with
    // a binary type, or no bytes at all. 416 is left out because the same offset would be refused
    // again.
    const bool mayPause =
            mConfig.pauseOnDownloadError && !type3 &&
            ((result.receivedData && isOkStatusCode(response.statusCode) && isBinaryContentType(response.headers)) ||
             (!result.receivedData && response.statusCode != 416));
    if (mayPause) return {DownloadResult::PausedOnError, DownloadResult::PausedOnError, true};

    DownloadResult code = DownloadResult::UnknownNetworkError;
    if (response.status == HttpStatus::SecureConnectionError) {
        code = DownloadResult::SecureConnectionError;
    } else if (response.status == HttpStatus::ConnectionToServerTimedOut) {
        code = DownloadResult::ConnectionTimeoutError;
    } else if (response.statusCode >= 400 && response.statusCode <= 599) {
        code = static_cast<DownloadResult>(response.statusCode);
    }
    if (resumed) {
        // The partial data may be what the server refuses: start the file again from scratch.
        if (vel::fs::tryRemoveFile(download.partialTempFilePath, {}, fileStepStrategy()).isOk()) {
            // Success lets the loop go on while telemetry gets the real code. The next pass has
            // offset 0, so another failure does not come back here and the file is not restarted
            // without end.
            return {DownloadResult::Success, code, true};
        }
        removeTempFile(download.partialTempFilePath);
        return {DownloadResult::OldTempFileRemovalError, DownloadResult::OldTempFileRemovalError, true};
    }
    removeTempFile(download.partialTempFilePath);
    return {code, code, true};
}

bool StreamingDownloadManager::isAlreadyComplete(const Download& download, const HttpStreamingHead& response,
                                                 uint64_t offset) const {
    if (!mConfig.markFullPausedFilesComplete || offset == 0 || response.statusCode != 416) return false;
    auto total = parseUnsatisfiedContentRange(response.headers.get("Content-Range"));
    if (!total.isOk()) return false;
    const std::optional<uint64_t> size = sizeOf(download.partialTempFilePath);
    return size.has_value() && *size == total.peekUnchecked();
}

void StreamingDownloadManager::finishBatch(BatchState& batch) {
    bool cancelled = false;
    {
        std::lock_guard lock(mMutex);
        cancelled = mWorker.cancelRequested;
        // Set under the same lock that read cancelRequested, so a cancel is either seen here or
        // finds completing set and does nothing.
        if (!cancelled) mWorker.completing = true;
    }
    if (cancelled) {
        removeAllTempFiles(batch);
        queueCompletion(DownloadResult::Canceled);
        return;
    }
    for (const Download& download : batch.downloads) {
        if (flag(&WorkerState::shuttingDown)) return;
        const DownloadResult moved = moveToOutputPaths(download);
        if (moved != DownloadResult::Success) {
            queueCompletion(moved);
            return;
        }
    }
    const DownloadResult cleanup = cleanupTempFolder(mConfig.tempFileFolder);
    // The files are in place by now, so a folder that stays is logged and the batch still
    // succeeds.
    if (cleanup != DownloadResult::Success) {
        VEL_LOG(WARN, "Failed to remove temporary file folder. tempFileFolder[{}], tempFolderCleanupResult[{}]",
                mConfig.tempFileFolder, static_cast<int32_t>(cleanup));
    }
    queueCompletion(DownloadResult::Success);
}

HttpRequest StreamingDownloadManager::buildRequest(const Download& download, uint64_t offset) const {
    HttpRequest request;
    request.url = download.request.sourceUrl;
    request.featureArea = mConfig.featureArea;
    request.headers.set("Pragma", "akamai-x-cache-on, akamai-x-get-request-id");
    request.headers.set("Connection", "keep-alive");
    // The caller's headers overwrite the two defaults above; Accept-Encoding and the resume range
    // are set after them.
    for (const auto& [name, value] : download.request.headers) request.headers[name] = value;
    request.headers.set("Accept-Encoding", "");
    if (offset != 0) request.headers.set("Range", fmt::format("bytes={}-", offset));
    return request;
}

// Fills the partial file from one request and describes what happened in StreamResult; it removes
// no file and queues no outcome, which is left to judgeTransfer. From a non-zero offset it
// appends, unless the server answers with the whole file.
StreamingDownloadManager::StreamResult StreamingDownloadManager::streamFile(const HttpRequest& request,
                                                                            const vel::fs::Path& path,
                                                                            uint64_t offset) {
    StreamResult result;
    result.response = defaultInfo();

    bool aborted = false;
    std::optional<FileError> openError;
    std::unique_ptr<vel::fs::IFileStream> file;
    // One try of the retry loop. true ends the retries, also for a stop or a size mismatch, which
    // further tries would not cure; false asks for another try.
    const auto openAttempt = [&]() -> bool {
        if (stopPending()) {
            aborted = true;
            return true;
        }
        auto opened = vel::fs::openFile(
                path, vel::fs::Access::Write,
                offset == 0 ? vel::fs::CreateDisposition::CreateAlways : vel::fs::CreateDisposition::OpenAlways,
                vel::fs::Sharing::Read);
        if (opened.isError()) {
            openError = FileError{opened.unwrapErrorUnchecked(), "open"};
            return false;
        }
        std::unique_ptr<vel::fs::IFileStream> stream = opened.unwrapUnchecked();
        if (offset != 0) {
            if (stream->size() != offset) {
                result.sizeMismatch = true;
                return true;
            }
            auto seek = stream->setPosition(0, vel::fs::SeekFrom::End);
            if (seek.isError()) {
                openError = FileError{seek.unwrapErrorUnchecked(), "seek"};
                return false;
            }
        }
        openError.reset();
        file = std::move(stream);
        return true;
    };
    foundation::tryUntilOk(openAttempt, {}, streamingStrategy());

    if (aborted || flag(&WorkerState::shuttingDown)) {
        result.response = abortedInfo(request.url);
        return result;
    }
    if (result.sizeMismatch) return result;
    if (file == nullptr) {
        result.fileError = openError;
        return result;
    }

    std::unique_ptr<HttpStreamingResponse> response;
    try {
        response = sendStreamingHttpRequest(request, kMaxBufferedBytes, {});
    } catch (const std::exception& error) {
        VEL_LOG(ERROR, "Streaming request failed to start: {}", error.what());
    }
    if (response == nullptr) {
        result.response.url = request.url;
        result.response.status = HttpStatus::UnknownNetworkError;
        return result;
    }
    [&] {
        std::lock_guard lock(mMutex);
        if (mWorker.activeResponse != nullptr) {
            reportFatal("workerState.activeResponse == nullptr", __LINE__, "operator()",
                        "Only one streaming response may be active");
        }
        // Published as a raw pointer for pause, cancel and the destructor, which cancel it from
        // their own threads. It has to be cleared at the end of this method, before response is
        // destroyed.
        mWorker.activeResponse = response.get();
        // A stop requested before the pointer was published found nothing to cancel, so that is
        // made up for here under the same lock.
        if (mWorker.shuttingDown || mWorker.cancelRequested || mWorker.pauseRequested) response->cancel();
    }();

    std::optional<HttpStreamingHead> firstResponse;
    bool acceptingData = false;
    bool complete = false;
    bool stopReading = false;
    int64_t progressOffset = static_cast<int64_t>(offset);
    while (!stopReading) {
        HttpStreamingEvent event = response->getNextEvent(kMaxEventBytes);
        if (auto* head = std::get_if<HttpStreamingHead>(&event)) {
            firstResponse = *head;
            // With 1000 bytes on disk, a 206 body continues at byte 1000 and is appended. A 200
            // body begins at byte 0, so appending it would repeat the first 1000 bytes.
            if (offset != 0 && head->statusCode == 200) {
                // The server sends the whole file: start it again.
                file.reset();
                auto reopened = vel::fs::openFile(path, vel::fs::Access::Write,
                                                  vel::fs::CreateDisposition::CreateAlways, vel::fs::Sharing::Read);
                if (reopened.isError()) {
                    result.fileError = FileError{reopened.unwrapErrorUnchecked(), "reopen"};
                    response->cancel();
                    stopReading = true;
                } else {
                    file = reopened.unwrapUnchecked();
                    progressOffset = 0;
                }
            }
            acceptingData = isOkStatusCode(head->statusCode);
        } else if (auto* data = std::get_if<HttpStreamingData>(&event)) {
            if (data->bytes.size() == 0) continue;
            result.receivedData = true;
            if (stopPending()) {
                result.interrupted = true;
                stopReading = true;
            } else if (firstResponse && acceptingData && file != nullptr) {
                const std::span<const uint8_t> bytes(data->bytes.data(), data->bytes.size());
                auto written = file->write(bytes);
                if (written.isError()) {
                    result.fileError = FileError{written.unwrapErrorUnchecked(), "write"};
                    response->cancel();
                    stopReading = true;
                } else {
                    // Only after the write: the bytes point into the client's buffer and stay
                    // unchanged until they are given back.
                    response->finishedBytes(bytes.size());
                    if (data->contentLength > 0) {
                        updateProgress(data->bytesReceived, data->contentLength, progressOffset);
                    }
                }
            } else {
                // The body of an error status is not file data: nothing of it is written, and the
                // head kept in firstResponse supplies the status below.
                response->cancel();
                stopReading = true;
            }
        } else if (auto* finished = std::get_if<HttpStreamingComplete>(&event)) {
            result.response = finished->head;
            result.error = finished->error;
            complete = true;
            stopReading = true;
        }
    }

    // A stop outranks everything the transfer reported. Clearing fileError matters: judgeTransfer
    // would otherwise choose FileWriteError over Paused.
    if (result.interrupted || stopPending()) {
        result.response = abortedInfo(request.url);
        result.error.reset();
        result.fileError.reset();
        result.interrupted = true;
        result.receivedData = false;
        result.sizeMismatch = false;
    } else if (result.fileError) {
        result.response = firstResponse.value_or(defaultInfo());
        result.response.status = HttpStatus::UnknownNetworkError;
    } else if (!complete) {
        // Reading was broken off at an error status, so that head is the result. In the other
        // cases a good status must not be passed on for an unfinished body.
        if (firstResponse && !isOkStatusCode(firstResponse->statusCode)) {
            result.response = *firstResponse;
        } else {
            result.response = firstResponse.value_or(defaultInfo());
            result.response.status = HttpStatus::UnknownNetworkError;
        }
    }
    [&] {
        std::lock_guard lock(mMutex);
        if (mWorker.activeResponse != response.get()) {
            reportFatal("workerState.activeResponse == state.response.get()", __LINE__, "operator()",
                        "Active response must belong to current streaming transfer");
        }
        mWorker.activeResponse = nullptr;
    }();
    return result;
}

DownloadResult StreamingDownloadManager::markDownloadComplete(BatchState& batch) {
    const Download& download = batch.downloads[batch.currentIndex];
    if (mConfig.unzipTempFile) {
        const vel::archive::ResultCode inflated =
                vel::archive::decompressFile(download.partialTempFilePath.string(), download.doneTempFilePath.string());
        if (inflated != vel::archive::ResultCode::Success) {
            // A done file left behind would be taken as finished by a later pass. The partial file
            // is removed by the caller.
            removeTempFile(download.doneTempFilePath);
            return DownloadResult::TempFileUnzipError;
        }
        if (!vel::fs::tryRemoveFile(download.partialTempFilePath, {}, fileStepStrategy()).isOk()) {
            VEL_LOG(WARN, "Failed to remove temporary download file [{}] on individual file completion.",
                    download.partialTempFilePath.string());
        }
    } else if (!vel::fs::tryRename(download.partialTempFilePath, download.doneTempFilePath, {}, fileStepStrategy())
                        .isOk()) {
        return DownloadResult::TempFileDoneRenameError;
    }
    if (download.request.expectedMd5) {
        // Checked on the done file, after inflation, so with unzipTempFile the expected digest has
        // to be that of the inflated content. Raw bytes are compared, not hex text.
        if (foundation::md5File(download.doneTempFilePath.string()) != *download.request.expectedMd5) {
            removeTempFile(download.doneTempFilePath);
            return DownloadResult::BadHash;
        }
    }
    return DownloadResult::Success;
}

DownloadResult StreamingDownloadManager::moveToOutputPaths(const Download& download) {
    const size_t count = download.request.outputFilePaths.size();
    size_t index = 0;
    for (const vel::fs::Path& output : download.request.outputFilePaths) {
        ++index;
        if (!vel::fs::tryCreateDirectories(output.parent_path(), {}, streamingStrategy()).isOk()) {
            return DownloadResult::FileCopyError;
        }
        // The done file is copied to all paths but the last and renamed to that one: three outputs
        // make two copies and one rename. The rename must come last, since it takes the source
        // away.
        if (index < count) {
            if (!foundation::file::tryCopyFile(download.doneTempFilePath.string(), output.string(), {},
                                               streamingStrategy())) {
                return DownloadResult::FileCopyError;
            }
        } else if (!vel::fs::tryRename(download.doneTempFilePath, output, {}, streamingStrategy()).isOk()) {
            return DownloadResult::FileRenameError;
        }
    }
    return DownloadResult::Success;
}

void StreamingDownloadManager::accountBytes(BatchState& batch) {
    // False when the same file is tried again; its expected size must not be taken from
    // remainingBytes twice. With files of 100 and 50 bytes, remaining goes 150, 50, 0, and
    // completed grows by the first file's size on disk when the second one's turn comes.
    const bool changed = !(batch.hasAccounted && batch.currentIndex == batch.accountedIndex);
    uint64_t taken = 0;
    if (changed && batch.currentIndex > 0 && batch.currentIndex - 1 < batch.downloads.size()) {
        taken = sizeOf(batch.downloads[batch.currentIndex - 1].doneTempFilePath).value_or(0);
    }
    {
        std::lock_guard lock(mMutex);
        mWorker.streamBytes = 0;
        mWorker.fileBytes = 0;
        mWorker.fileSize = 0;
        if (changed) {
            if (batch.currentIndex < batch.downloads.size()) {
                const uint64_t expected = batch.downloads[batch.currentIndex].request.expectedSize;
                mWorker.remainingBytes = mWorker.remainingBytes > expected ? mWorker.remainingBytes - expected : 0;
            }
            mWorker.completedBytes += taken;
        }
    }
    batch.accountedIndex = batch.currentIndex;
    batch.hasAccounted = true;
}

void StreamingDownloadManager::updateProgress(int64_t received, int64_t contentLength, int64_t offset) {
    int64_t completed = 0;
    int64_t remaining = 0;
    {
        std::lock_guard lock(mMutex);
        mWorker.streamBytes = static_cast<uint64_t>(received);
        mWorker.fileBytes = static_cast<uint64_t>(received + offset);
        // received and contentLength cover this request only, so the offset completes both:
        // resumed at 400 with 100 of 600 bytes received gives 500 of 1000.
        mWorker.fileSize = static_cast<uint64_t>(contentLength + offset);
        completed = static_cast<int64_t>(mWorker.completedBytes);
        remaining = static_cast<int64_t>(mWorker.remainingBytes);
    }
    const int64_t all = contentLength + offset + completed + remaining;
    const int64_t done = std::min(std::max<int64_t>(received + offset + completed, 0), all);
    // Runs on the worker thread after mMutex is released, so the callback can use getProgress,
    // pause or cancel, which lock it.
    mProgressCallback(done, all);
}

void StreamingDownloadManager::removeAllTempFiles(const BatchState& batch) {
    // Goes over all downloads, not only the current one, as earlier ones have done files and later
    // ones may have partial files from an earlier batch.
    for (const Download& download : batch.downloads) {
        removeTempFile(download.partialTempFilePath);
        removeTempFile(download.doneTempFilePath);
    }
}

void StreamingDownloadManager::queueCompletion(DownloadResult result) {
    // The callback is captured by value so that it outlives a manager it destroys, and the token
    // held during the task makes a destructor on another thread wait.
    mCompletionQueue.push(foundation::WrappedTask<void()>(
            [this, callback = mCompletionCallback, result, weak = mLifetime->weak()] {
                const auto token = weak.lock();
                if (token == nullptr) return;
                {
                    std::lock_guard lock(mMutex);
                    // Cleared before the callback, which can then start the next batch with
                    // downloadFiles.
                    mWorker.batchActive = false;
                    mWorker.completing = false;
                }
                // The callback may destroy the manager: nothing of it is touched afterwards.
                tCompletingManager = this;
                callback(result);
                tCompletingManager = nullptr;
            },
            foundation::SourceLocation{"", "queueCompletion", __LINE__}));
}

void StreamingDownloadManager::sendErrorTelemetry(const BatchState& batch, const HttpRequest& request,
                                                  const HttpStreamingHead& response, DownloadResult code,
                                                  const std::optional<FileError>& fileError) {
    uint64_t streamBytes = 0;
    uint64_t fileBytes = 0;
    uint64_t fileSize = 0;
    {
        // Copied under one lock so that the three values belong together; the mapping callback and
        // telemetry run without it.
        std::lock_guard lock(mMutex);
        streamBytes = mWorker.streamBytes;
        fileBytes = mWorker.fileBytes;
        fileSize = mWorker.fileSize;
    }
    const int mapped = mMapTelemetryErrorCodeCallback(code);
    foundation::TelemetryEvent event("dlmgr.dnld.erro");
    event.setParam("type", mConfig.telemetryType);
    // Padded to four digits: without a mapping of its own, BadHash gives DMEC-0012 and a 404 gives
    // DMEC-0404.
    event.setParam("ecod", fmt::format("DMEC-{:04d}", mapped));
    event.setParam("stat", std::to_string(static_cast<int32_t>(response.status)));
    event.setParam("orst", std::to_string(response.statusCode));
    event.setParam("nwer", std::to_string(response.errorCode));
    event.setParam("rqid", response.headers.get("X-Akamai-Request-ID"));
    event.setParam("cinf", response.headers.get("X-Cache"));
    event.setParam("indx", std::to_string(batch.currentIndex));
    event.setParam("sbdl", std::to_string(streamBytes));
    event.setParam("fbdl", std::to_string(fileBytes));
    event.setParam("fsiz", std::to_string(fileSize));
    // The request's URL may carry credentials or a signature, which telemetryLink cuts away.
    event.setParam("link", telemetryLink(request.url));
    event.setParam("rang", request.headers.get("Range"));
    event.setParam("emsg", fmt::format("peer[{}] cert[{}]", response.remoteAddress, response.certificateInfo));
    if (fileError) {
        event.setParam("ferr", fileError->code);
        event.setParam("fop", fileError->operation);
    }
    if (!mConfig.correlationIdConfigKey.empty()) event.setParam("uuid", configText(mConfig.correlationIdConfigKey));
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

}  // namespace vel::services
