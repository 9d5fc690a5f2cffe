#pragma once

// The source of one job over HTTP range requests. It hands out the bytes of its ranges in order,
// paced by the controller's throttler; a failed request is retried up to three times, with a
// growing back-off, for the bytes not yet handed out. Each request asks for one range, and its
// answer is checked before any byte of it is handed out: a 206 for exactly the asked start, or a
// 200 when the range starts at 0. Any other answer, and a body that ends before its bounded
// range, count as failed requests.
//
// The worker that owns the stream calls every operation on its own thread; only cancel may come
// from any thread. Lock order: mErrorMutex before mStreamMutex; no stream lock is held while the
// stream calls the throttler.

#include <vel/services/downloader/StreamInterfaces.h>
#include <vel/services/downloader/StreamThrottler.h>
#include <vel/services/http/IHttpClient.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::services::downloader {

// The largest receive buffer of a stream, used when the throttler sets none.
inline constexpr int64_t kMaxStreamBufferSize = 4194304;

// Each range that starts where the previous one ends extends it; nothing is sorted.
std::vector<Range> mergeAdjacentRanges(const std::vector<Range>& ranges);
// "bytes=0-99,200-": the end minus 1 for a bounded range, nothing for an open one; "bytes=0-" for
// an empty list.
std::string rangeHeaderValue(const std::vector<Range>& ranges);
// What of the ranges is still missing once the first bytesDelivered of them were handed out.
std::vector<Range> remainingRanges(const std::vector<Range>& ranges, int64_t bytesDelivered);
// The throttler's buffer size as a receive buffer size: 1 to 4194303 as it is, else 4194304.
int64_t clampedStreamBufferSize(int64_t throttlerBufferSize);

class HttpSourceStream : public SourceIO {
public:
    // Starts the first request at once. The client and the throttler outlive the stream. An empty
    // range list (a job without spans) gives a stream that ends at once without a request.
    HttpSourceStream(int workerIndex, IHttpClient& httpClient, StreamThrottler& throttler, std::vector<Range>&& ranges,
                     const std::string_view& url);
    ~HttpSourceStream() override;
    HttpSourceStream(const HttpSourceStream&) = delete;
    HttpSourceStream& operator=(const HttpSourceStream&) = delete;

    void consume(int64_t bytes) override;
    // No value: cancelled, finished or failed (then ask getLastError). An empty view: nothing
    // granted or arrived yet. Waits at most 5 ms when the throttler grants nothing.
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override;
    // Final: wakes any wait, and nothing is requested or handed out after it.
    void cancel() override;
    // The error to give up with after three retries without data in between; no value while the
    // stream is fine or when a retry was just made (after its back-off).
    std::optional<DownloadError> getLastError() override;
    // HTTP streams are read strictly in order: success without effect.
    Result<void, DownloadError> seek(int64_t sourceOffset, int64_t bufferOffset) override;

private:
    // The error callback of the current request: the first error of a request wins.
    void handleError(const HttpStreamingError& error);
    // The caller holds mErrorMutex.
    void handleRetry();
    // Starts the request for the first missing range; the caller holds mStreamMutex. False when
    // nothing is missing.
    bool startRequest(bool firstRequest, int64_t bufferSize);
    // Reads the next data of the current request, at most maxBytes, checking its head first.
    std::optional<BytesRef> readCurrentRequest(size_t maxBytes);
    // A 206 for exactly the asked start and at most the asked end, or a 200 for a range at 0.
    bool acceptHead(const HttpStreamingHead& head);
    // A failure of ours for the current request, stored like one of the transport; the request
    // is stopped and nothing more of it is read.
    void failCurrentRequest(std::vector<int64_t> codes, std::string message);
    int64_t currentRequestLeft() const;

    const int32_t mWorkerIndex;
    IHttpClient& mHttpClient;
    // Replaced and destroyed on the worker thread under mStreamMutex; cancel reaches it from
    // other threads under the same mutex.
    std::unique_ptr<HttpStreamingResponse> mResponse;
    std::optional<DownloadError> mError;  // guarded by mErrorMutex
    StreamThrottler& mThrottler;
    const std::vector<Range> mRanges;  // after merging
    const std::string mUrl;
    // Bytes handed out since construction, across restarts: the resume point. Worker thread.
    int64_t mBytesReceived = 0;
    // Retries since the last read that handed out data. Worker thread.
    int8_t mRetryCount = 0;

    // The current request, all worker thread only: its range, mBytesReceived when it started,
    // the end of the bytes its head announced (-1: unknown), whether its head passed, and whether
    // nothing more is to be read from it.
    Range mRequestRange;
    int64_t mRequestBase = 0;
    int64_t mRequestEnd = -1;
    bool mHeadAccepted = false;
    bool mRequestOver = true;
    bool mFinished = false;  // everything asked for was handed out

    std::mutex mStreamMutex;
    std::mutex mErrorMutex;
    // Notified by cancel; the throttle wait and the back-off wait on it with mStreamMutex.
    std::condition_variable mWakeCondition;
    std::atomic<bool> mActive{true};
};

}  // namespace vel::services::downloader
