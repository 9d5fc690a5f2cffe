#pragma once

// Uploads a batch of local files, each by one HTTP PUT of its contents to its own URL, with at
// most a fixed number in flight. Progress is an event fired on the HTTP worker thread; the end
// of a batch is one call of onAllUploadsComplete on the "global-compute" queue: success when
// every upload succeeded or the batch was cancelled, else the first failed upload's response.
// The first failure stops the batch and cancels the uploads in flight. A new batch supersedes
// a running one, which then never completes.

#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/event/NotificationCallback.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/services/http/HttpRequest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::upload {

struct UploadRequest {
    // Empty texts are reported; the size is read here, once.
    UploadRequest(std::string sourceFile, std::string destinationUrl, vel::KVPs headers);

    std::string sourceFile;
    std::string destinationUrl;
    vel::KVPs headers;
    // -1 when the file cannot be examined.
    int64_t fileSize = -1;
};

class UploadManager {
public:
    // A limit of 0 is 1.
    UploadManager(vel::domain::model::FeatureArea featureArea, uint64_t maxConcurrentUploads);

    UploadManager(const UploadManager&) = delete;
    UploadManager& operator=(const UploadManager&) = delete;

    // Starts the first uploads and returns. An empty list is reported and completes at once
    // with success, so that a waiting caller is not left hanging.
    void uploadFiles(std::vector<UploadRequest>&& uploadRequests);
    // Stops starting uploads and cancels those in flight; the batch completes (with success,
    // unless a failure came first) once they report back. The count completed so far.
    uint64_t cancelUploads();
    // Completed bytes over all bytes of the batch; 0 for an empty total.
    double getProgress();
    uint64_t getBytesUploaded();

    // (bytes sent, total bytes) of the current batch.
    vel::foundation::Event<int64_t, int64_t> onUploadProgressUpdate;
    vel::foundation::NotificationCallback<vel::Result<void, vel::services::HttpResponse>> onAllUploadsComplete;

private:
    struct UploadStatus {
        uint32_t requestId = 0;
        int64_t bytesSent = 0;
        bool inFlight = false;
    };

    struct State {
        std::vector<UploadRequest> requests;
        std::vector<UploadStatus> uploads;
        uint64_t batchId = 0;
        uint64_t nextIndex = 0;
        uint64_t inFlightCount = 0;
        uint64_t completedCount = 0;
        std::optional<HttpResponse> firstError;
        bool cancelled = false;
        uint64_t inFlightBytes = 0;
        uint64_t completedBytes = 0;
        uint64_t totalBytes = 0;
    };

    void startPendingUploads(uint64_t batchId);
    void handleUploadProgress(uint64_t batchId, uint64_t index, int64_t bytesSent);
    void processUploadResult(uint64_t batchId, uint64_t index, const HttpRequest& request,
                             const HttpResponse& response);

    uint64_t mMaxConcurrentUploads;
    vel::domain::model::FeatureArea mFeatureArea;
    vel::foundation::LockedValue<State> mState;
    // Taken before mState's lock, never after.
    std::mutex mProgressMutex;
    // Last: released first, so client callbacks arriving later do nothing; one already running
    // on another thread (the completion on the compute queue) is waited for.
    vel::foundation::Lifetime mLifetime{vel::foundation::Lifetime::EndWaits::ForRunningCalls};
};

}  // namespace vel::services::upload
