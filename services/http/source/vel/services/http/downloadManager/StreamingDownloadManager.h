#pragma once

// Downloads a batch of whole files over HTTP, one after the other, on a thread of its own
// ("StreamingDownloadManager", started with the first batch and kept until destruction). Each
// file streams into a temporary file, resumes with a range request when the same batch comes
// again, is checked, and waits as a done file until the whole batch is finished; then every
// file is moved to its output paths. Progress runs on the download thread; the outcome is
// posted to the completion queue. Every public operation may be called from any thread.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/http/HttpStreamingResponse.h>
#include <vel/services/http/downloadManager/DownloadTypes.h>

#include <quarn/thread/Thread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vel::services {

class alignas(64) StreamingDownloadManager {
public:
    using ProgressCallback = std::function<void(long long, long long)>;
    using CompletionCallback = std::function<void(DownloadResult)>;
    using TelemetryErrorCodeMap = std::function<int(DownloadResult)>;

    // An empty mapping is the identity. Missing callbacks or an invalid queue are reported.
    StreamingDownloadManager(DownloaderConfig config, ProgressCallback&& progressCallback,
                             CompletionCallback&& completionCallback,
                             TelemetryErrorCodeMap&& mapTelemetryErrorCodeCallback,
                             vel::foundation::WorkQueueHandle completionQueue);
    // Waits for the download thread; a batch in progress ends without an outcome and keeps its
    // temporary files, and no outcome is delivered after this returns.
    virtual ~StreamingDownloadManager();

    StreamingDownloadManager(const StreamingDownloadManager&) = delete;
    StreamingDownloadManager& operator=(const StreamingDownloadManager&) = delete;

    // SubmissionFailed while a batch is active (until its outcome ran), while shutting down or
    // when the thread cannot start; InsufficientDiskSpace at once, checked on this thread.
    virtual Result<DownloadStart, DownloadResult> downloadFiles(std::vector<DownloadRequest>&& downloadRequests,
                                                                const SharedRequestInfo& info);
    // Outcome Paused; the temporary files stay for a later resume.
    virtual void pause();
    // Outcome Canceled and the batch's temporary files removed, unless every file is already
    // downloaded.
    virtual void cancel();
    virtual double getProgress();
    virtual uint64_t getBytesDownloaded();

private:
    struct FileError {
        int32_t code = 0;
        std::string operation;
    };

    struct BatchState {
        std::vector<Download> downloads;
        uint64_t currentIndex = 0;
        uint64_t accountedIndex = 0;
        bool hasAccounted = false;
        uint64_t totalBytes = 0;
        bool pauseSnapshot = false;
    };

    // Guarded by mMutex.
    struct WorkerState {
        Quarn::Thread::Thread thread;
        bool threadStarted = false;
        std::unique_ptr<BatchState> pendingBatch;
        uint64_t completedBytes = 0;
        uint64_t remainingBytes = 0;
        uint64_t streamBytes = 0;
        uint64_t fileBytes = 0;
        uint64_t fileSize = 0;
        HttpStreamingResponse* activeResponse = nullptr;
        bool pauseRequested = false;
        bool cancelRequested = false;
        bool batchActive = false;
        bool completing = false;
        bool shuttingDown = false;
    };

    struct StreamResult {
        HttpStreamingHead response;
        std::optional<HttpStreamingError> error;
        std::optional<FileError> fileError;
        bool receivedData = false;
        bool sizeMismatch = false;
        bool interrupted = false;
    };

    struct FileVerdict {
        // Success: go on with the next pass.
        DownloadResult completion = DownloadResult::Success;
        DownloadResult telemetry = DownloadResult::Success;
        bool report = false;
    };

    enum class PassEnd { Continue, Delivered, Stopped };

    void threadMain();
    void processBatch(BatchState& batch);
    PassEnd judgeTransfer(BatchState& batch, const HttpRequest& request, StreamResult& result, uint64_t offset);
    FileVerdict evaluateFileResult(BatchState& batch, const StreamResult& result, bool transferOk, bool type3,
                                   uint64_t offset);
    void finishBatch(BatchState& batch);
    StreamResult streamFile(const HttpRequest& request, const vel::fs::Path& path, uint64_t offset);
    HttpRequest buildRequest(const Download& download, uint64_t offset) const;
    bool isAlreadyComplete(const Download& download, const HttpStreamingHead& response, uint64_t offset) const;
    DownloadResult markDownloadComplete(BatchState& batch);
    DownloadResult moveToOutputPaths(const Download& download);
    void accountBytes(BatchState& batch);
    void updateProgress(int64_t received, int64_t contentLength, int64_t offset);
    void removeAllTempFiles(const BatchState& batch);
    void queueCompletion(DownloadResult result);
    void sendErrorTelemetry(const BatchState& batch, const HttpRequest& request, const HttpStreamingHead& response,
                            DownloadResult code, const std::optional<FileError>& fileError);
    bool flag(bool WorkerState::*member);
    bool stopPending();

    DownloaderConfig mConfig;
    ProgressCallback mProgressCallback;
    CompletionCallback mCompletionCallback;
    vel::foundation::WorkQueueHandle mCompletionQueue;
    TelemetryErrorCodeMap mMapTelemetryErrorCodeCallback;
    // Released first by the destructor; queued outcome tasks then do nothing.
    std::unique_ptr<vel::foundation::Lifetime> mLifetime;
    alignas(64) std::mutex mMutex;
    alignas(64) WorkerState mWorker;
    alignas(64) std::condition_variable mWake;
};

}  // namespace vel::services
