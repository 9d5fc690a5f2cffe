#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/TelemetryUrl.h>
#include <vel/services/http/upload/UploadManager.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <quarn/io/FileOperations.h>

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace vel::services::upload {

namespace {

bool isUploaded(HttpStatus status) {
    return status == HttpStatus::Ok || status == HttpStatus::Created || status == HttpStatus::NoContent;
}

void cancelAll(const std::vector<uint32_t>& requestIds) {
    for (const uint32_t id : requestIds) {
        if (id != kInvalidRequestHandle) cancelHttpRequest(id);
    }
}

}  // namespace

UploadRequest::UploadRequest(std::string source, std::string destination, vel::KVPs extraHeaders)
    : sourceFile(std::move(source)), destinationUrl(std::move(destination)), headers(std::move(extraHeaders)) {
    VEL_ASSERT(Fatal, !sourceFile.empty());
    VEL_ASSERT(Fatal, !destinationUrl.empty());
    // The library answers all ones for a file it cannot examine: -1 read as signed.
    fileSize = static_cast<int64_t>(Quarn::IO::File::GetSize(sourceFile.c_str()));
}

UploadManager::UploadManager(vel::domain::model::FeatureArea featureArea, uint64_t maxConcurrentUploads)
    : mMaxConcurrentUploads(maxConcurrentUploads == 0 ? 1 : maxConcurrentUploads), mFeatureArea(featureArea) {}

void UploadManager::uploadFiles(std::vector<UploadRequest>&& uploadRequests) {
    VEL_ASSERT(Fatal, !uploadRequests.empty(), "Must be at least one file to upload");
    VEL_ASSERT(Fatal, !onUploadProgressUpdate.empty(), "Progress callback event must be filled");
    VEL_ASSERT(Fatal, onAllUploadsComplete, "Completion callback event must be filled");

    int64_t total = 0;
    for (const UploadRequest& request : uploadRequests) total += request.fileSize;
    const bool empty = uploadRequests.empty();

    std::vector<uint32_t> superseded;
    uint64_t batchId = 0;
    {
        auto state = mState.lock();
        for (const UploadStatus& upload : state->uploads) {
            if (upload.inFlight) superseded.push_back(upload.requestId);
        }
        batchId = ++state->batchId;
        state->requests = std::move(uploadRequests);
        state->uploads.assign(state->requests.size(), UploadStatus{});
        state->nextIndex = 0;
        state->inFlightCount = 0;
        state->completedCount = 0;
        state->firstError.reset();
        state->cancelled = false;
        state->inFlightBytes = 0;
        state->completedBytes = 0;
        state->totalBytes = static_cast<uint64_t>(total);
    }
    cancelAll(superseded);

    if (empty) {
        // Nothing will ever report back: complete the batch here, unless a newer one came.
        vel::foundation::getGlobalComputeQueue().push(
                vel::foundation::WrappedTask<void()>(mLifetime.guardedCall([this, batchId] {
                    if (mState.lock()->batchId != batchId) return;
                    onAllUploadsComplete(vel::makeOk(), VEL_SOURCE_LOCATION);
                }),
                                                     VEL_SOURCE_LOCATION));
        return;
    }
    startPendingUploads(batchId);
}

void UploadManager::startPendingUploads(uint64_t batchId) {
    while (true) {
        HttpRequest request;
        uint64_t index = 0;
        {
            auto state = mState.lock();
            if (batchId != state->batchId || state->cancelled || state->firstError.has_value() ||
                state->nextIndex >= state->requests.size() || state->inFlightCount >= mMaxConcurrentUploads) {
                return;
            }
            index = state->nextIndex++;
            ++state->inFlightCount;
            state->uploads[index].inFlight = true;
            const UploadRequest& upload = state->requests[index];
            request.method = HttpRequestMethod::PUT;
            request.url = upload.destinationUrl;
            for (const auto& [name, value] : upload.headers.pairs) request.headers.set(name, value);
            request.bodyFilePath = upload.sourceFile;
        }
        request.progressCallback = mLifetime.guardedCall(
                [this, batchId, index](int64_t sent, int64_t) { handleUploadProgress(batchId, index, sent); });
        request.featureArea = mFeatureArea;

        uint32_t requestId = kInvalidRequestHandle;
        try {
            requestId = executeHttpRequest(
                    std::move(request), vel::foundation::getGlobalComputeQueue(),
                    mLifetime.guardedCall([this, batchId, index](HttpRequest&& sent, HttpResponse&& response) {
                        processUploadResult(batchId, index, sent, response);
                    }),
                    VEL_SOURCE_LOCATION);
        } catch (const std::exception& error) {
            // No client to send through: the upload fails like a transfer that never started.
            VEL_LOG(ERROR, "Upload could not be sent: {}", error.what());
            HttpResponse response;
            response.status = HttpStatus::UnknownNetworkError;
            HttpRequest failed;
            {
                auto state = mState.lock();
                if (batchId == state->batchId) failed.url = state->requests[index].destinationUrl;
            }
            response.url = failed.url;
            processUploadResult(batchId, index, failed, response);
            continue;
        }

        bool cancelNow = false;
        {
            auto state = mState.lock();
            if (batchId == state->batchId && state->uploads[index].inFlight) {
                state->uploads[index].requestId = requestId;
                cancelNow = state->cancelled || state->firstError.has_value();
            }
        }
        if (cancelNow) cancelHttpRequest(requestId);
    }
}

void UploadManager::handleUploadProgress(uint64_t batchId, uint64_t index, int64_t bytesSent) {
    std::lock_guard progressLock(mProgressMutex);
    int64_t sent = 0;
    int64_t total = 0;
    {
        auto state = mState.lock();
        if (batchId != state->batchId || index >= state->uploads.size() || !state->uploads[index].inFlight) return;
        UploadStatus& upload = state->uploads[index];
        const int64_t clamped = bytesSent < 0 ? 0 : bytesSent;
        state->inFlightBytes += static_cast<uint64_t>(clamped - upload.bytesSent);
        upload.bytesSent = clamped;
        sent = static_cast<int64_t>(state->completedBytes + state->inFlightBytes);
        total = static_cast<int64_t>(state->totalBytes);
    }
    onUploadProgressUpdate.notify(sent, total);
}

void UploadManager::processUploadResult(uint64_t batchId, uint64_t index, const HttpRequest& request,
                                        const HttpResponse& response) {
    bool firstFailure = false;
    int64_t failedBytesSent = 0;
    uint64_t completedBytes = 0;
    uint64_t totalBytes = 0;
    std::vector<uint32_t> toCancel;
    std::optional<vel::Result<void, HttpResponse>> outcome;
    {
        auto state = mState.lock();
        if (batchId != state->batchId || index >= state->uploads.size() || !state->uploads[index].inFlight) return;
        UploadStatus& upload = state->uploads[index];
        upload.inFlight = false;
        upload.requestId = kInvalidRequestHandle;
        --state->inFlightCount;

        if (isUploaded(response.status) ||
            (state->cancelled && response.status == HttpStatus::OperationManuallyCancelled)) {
            ++state->completedCount;
            state->completedBytes += static_cast<uint64_t>(state->requests[index].fileSize);
        } else if (!state->firstError.has_value()) {
            failedBytesSent = upload.bytesSent;
            state->firstError = response;
            for (const UploadStatus& other : state->uploads) {
                if (other.inFlight) toCancel.push_back(other.requestId);
            }
            firstFailure = true;
        }
        state->inFlightBytes -= static_cast<uint64_t>(upload.bytesSent);
        upload.bytesSent = 0;
        completedBytes = state->completedBytes;
        totalBytes = state->totalBytes;

        const bool ended = state->inFlightCount == 0 && (state->firstError.has_value() || state->cancelled ||
                                                         state->nextIndex >= state->requests.size());
        if (ended) {
            if (state->firstError.has_value()) {
                outcome = vel::Result<void, HttpResponse>(vel::makeError(*state->firstError));
            } else {
                outcome = vel::Result<void, HttpResponse>(vel::makeOk());
            }
        }
    }

    if (firstFailure) {
        vel::foundation::TelemetryEvent event("ulmgr.upld.erro");
        event.setParam("stat", std::to_string(static_cast<int32_t>(response.status)));
        event.setParam("orst", std::to_string(response.statusCode));
        event.setParam("nwer", std::to_string(response.errorCode));
        event.setParam("indx", std::to_string(index));
        event.setParam("fbul", std::to_string(failedBytesSent));
        event.setParam("bcml", std::to_string(completedBytes));
        event.setParam("btot", std::to_string(totalBytes));
        event.setParam("link", telemetryLink(request.url));
        event.setParam("emsg", fmt::format("peer[{}] cert[{}]", response.remoteAddress, response.certificateInfo));
        if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
            telemetry->logTelemetryEvent(event);
        }
    }
    cancelAll(toCancel);
    if (outcome) {
        onAllUploadsComplete(std::move(*outcome), VEL_SOURCE_LOCATION);
    } else {
        startPendingUploads(batchId);
    }
}

uint64_t UploadManager::cancelUploads() {
    std::vector<uint32_t> toCancel;
    uint64_t completed = 0;
    {
        auto state = mState.lock();
        state->cancelled = true;
        for (const UploadStatus& upload : state->uploads) {
            if (upload.inFlight) toCancel.push_back(upload.requestId);
        }
        completed = state->completedCount;
    }
    cancelAll(toCancel);
    return completed;
}

double UploadManager::getProgress() {
    auto state = mState.lock();
    if (state->totalBytes == 0) return 0.0;
    return static_cast<double>(state->completedBytes) / static_cast<double>(state->totalBytes);
}

uint64_t UploadManager::getBytesUploaded() { return mState.lock()->completedBytes; }

}  // namespace vel::services::upload
