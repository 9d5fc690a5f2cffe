#include <vel/services/downloader/HttpSourceStream.h>

#include <vel/services/http/HttpRanges.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

namespace vel::services::downloader {

namespace {

using namespace std::chrono_literals;

constexpr auto kThrottleWait = 5ms;
constexpr auto kRetryBackoffStep = 500ms;
constexpr int8_t kSilentRetries = 2;
constexpr int32_t kStatusOk = 200;
constexpr int32_t kStatusPartialContent = 206;

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? Range::kUnlimited : std::numeric_limits<int64_t>::min();
    return sum;
}

}  // namespace

std::vector<Range> mergeAdjacentRanges(const std::vector<Range>& ranges) {
    std::vector<Range> merged;
    for (const Range& range : ranges) {
        if (!merged.empty() && merged.back().end == range.start) {
            merged.back().end = range.end;
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

std::string rangeHeaderValue(const std::vector<Range>& ranges) {
    if (ranges.empty()) return "bytes=0-";
    std::string value = "bytes=";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) value += ',';
        const Range& range = ranges[i];
        if (range.end == Range::kUnlimited) {
            value += fmt::format("{}-", range.start);
        } else {
            value += fmt::format("{}-{}", range.start, range.end - 1);
        }
    }
    return value;
}

std::vector<Range> remainingRanges(const std::vector<Range>& ranges, int64_t bytesDelivered) {
    std::vector<Range> remaining;
    int64_t before = 0;
    for (const Range& range : ranges) {
        const int64_t after = saturatingAdd(before, range.end - range.start);
        if (after <= bytesDelivered) {
            // Handed out whole.
        } else if (bytesDelivered <= before) {
            remaining.push_back(range);
        } else {
            remaining.push_back(Range{range.start + (bytesDelivered - before), range.end});
        }
        before = after;
    }
    return remaining;
}

int64_t clampedStreamBufferSize(int64_t throttlerBufferSize) {
    return throttlerBufferSize >= 1 && throttlerBufferSize < kMaxStreamBufferSize ? throttlerBufferSize
                                                                                  : kMaxStreamBufferSize;
}

HttpSourceStream::HttpSourceStream(int workerIndex, IHttpClient& httpClient, StreamThrottler& throttler,
                                   std::vector<Range>&& ranges, const std::string_view& url)
    : mWorkerIndex(workerIndex),
      mHttpClient(httpClient),
      mThrottler(throttler),
      mRanges(mergeAdjacentRanges(ranges)),
      mUrl(url) {
    const int64_t bufferSize = clampedStreamBufferSize(mThrottler.getBufferSize());
    std::lock_guard lock(mStreamMutex);
    if (!startRequest(true, bufferSize)) mFinished = true;
}

HttpSourceStream::~HttpSourceStream() {
    std::lock_guard lock(mStreamMutex);
    mResponse.reset();
}

bool HttpSourceStream::startRequest(bool firstRequest, int64_t bufferSize) {
    // The old request ends before the next one starts.
    mResponse.reset();
    const std::vector<Range> missing = remainingRanges(mRanges, mBytesReceived);
    if (missing.empty()) {
        mRequestOver = true;
        return false;
    }
    // One range per request: a list of several draws a multipart or a whole-file answer from
    // ordinary servers, neither of which is the bytes in order.
    mRequestRange = missing.front();
    mRequestBase = mBytesReceived;
    mRequestEnd = -1;
    mHeadAccepted = false;
    mRequestOver = false;

    HttpRequest request;
    request.url = mUrl;
    request.headers.set("Range", rangeHeaderValue({mRequestRange}));
    // Lets the worker's client reuse its connection; a retry goes without it.
    if (firstRequest) request.headers.set("Connection", "keep-alive");
    mResponse = mHttpClient.sendStreamingRequest(request, static_cast<size_t>(bufferSize),
                                                 [this](HttpStreamingError error) { handleError(error); });
    return true;
}

int64_t HttpSourceStream::currentRequestLeft() const {
    if (mRequestRange.end == Range::kUnlimited) return Range::kUnlimited;
    return (mRequestRange.end - mRequestRange.start) - (mBytesReceived - mRequestBase);
}

std::optional<BytesRef> HttpSourceStream::getFrontBuffer(size_t maxSize) {
    if (!mActive.load()) return std::nullopt;
    if (!mFinished && !mRequestOver && currentRequestLeft() <= 0) {
        // This range is handed out: on to the next one.
        const int64_t bufferSize = clampedStreamBufferSize(mThrottler.getBufferSize());
        std::lock_guard lock(mStreamMutex);
        if (!mActive.load()) return std::nullopt;
        if (!startRequest(false, bufferSize)) mFinished = true;
    }
    if (mFinished || mRequestOver) return std::nullopt;

    const int64_t target = clampedStreamBufferSize(mThrottler.getBufferSize());
    if (mResponse) {
        const int64_t current = mResponse->getBufferSize();
        if (current != target) {
            VEL_LOG(DEBUG, "[{}] Throttler updates buffer size [{}] -> [{}]", mWorkerIndex, current, target);
            mResponse->setBufferSize(target);
        }
    }

    // Never past the current range: an answer of the whole file is read only that far.
    const auto wanted = static_cast<int64_t>(std::min<uint64_t>(maxSize, static_cast<uint64_t>(currentRequestLeft())));
    const int64_t granted = mThrottler.getChunkSize(mWorkerIndex, wanted);
    if (granted > 0) {
        std::optional<BytesRef> view = readCurrentRequest(static_cast<size_t>(granted));
        const int64_t read = view ? static_cast<int64_t>(view->size()) : 0;
        mThrottler.onBytesRead(mWorkerIndex, granted, read);
        if (read > 0) {
            mBytesReceived += read;
            mRetryCount = 0;
        }
        return view;
    }
    std::unique_lock lock(mStreamMutex);
    mWakeCondition.wait_for(lock, kThrottleWait, [this] { return !mActive.load(); });
    return BytesRef{};
}

std::optional<BytesRef> HttpSourceStream::readCurrentRequest(size_t maxBytes) {
    if (!mResponse) {
        failCurrentRequest({}, fmt::format("The HTTP client did not start the request for [{}]",
                                           rangeHeaderValue({mRequestRange})));
        return std::nullopt;
    }
    for (;;) {
        HttpStreamingEvent event = mResponse->getNextEvent(maxBytes);
        if (const auto* head = std::get_if<HttpStreamingHead>(&event)) {
            if (!acceptHead(*head)) return std::nullopt;
            continue;
        }
        if (const auto* data = std::get_if<HttpStreamingData>(&event)) {
            if (!mHeadAccepted) {
                failCurrentRequest({}, fmt::format("Body bytes without a response head for [{}]",
                                                   rangeHeaderValue({mRequestRange})));
                return std::nullopt;
            }
            return data->bytes;
        }
        const auto& complete = std::get<HttpStreamingComplete>(event);
        mRequestOver = true;
        // A failed request's callback has run by now and stored its error.
        if (!mActive.load() || complete.error) return std::nullopt;
        if (!mHeadAccepted && !acceptHead(complete.head)) return std::nullopt;
        const int64_t delivered = mBytesReceived - mRequestBase;
        int64_t expected = -1;
        if (mRequestRange.end != Range::kUnlimited) {
            expected = mRequestRange.end - mRequestRange.start;
        } else if (mRequestEnd >= 0) {
            expected = mRequestEnd - mRequestRange.start;
        }
        if (expected >= 0 && delivered < expected) {
            // Not the end of the data: the rest is asked for again.
            failCurrentRequest({}, fmt::format("The answer to [{}] ended after {} of {} bytes",
                                               rangeHeaderValue({mRequestRange}), delivered, expected));
            return std::nullopt;
        }
        mFinished = true;
        return std::nullopt;
    }
}

bool HttpSourceStream::acceptHead(const HttpStreamingHead& head) {
    const int32_t status = head.statusCode;
    const std::string& contentRange = head.headers.get("Content-Range");
    bool accepted = false;
    if (status == kStatusPartialContent) {
        auto parsed = parseContentRange(contentRange);
        if (parsed.isOk()) {
            const ContentRange range = parsed.peekUnchecked();
            const bool bounded = mRequestRange.end != Range::kUnlimited;
            accepted = range.first == static_cast<uint64_t>(mRequestRange.start) && range.last >= range.first &&
                       (!bounded || range.last < static_cast<uint64_t>(mRequestRange.end)) &&
                       range.last < static_cast<uint64_t>(Range::kUnlimited);
            if (accepted) mRequestEnd = static_cast<int64_t>(range.last) + 1;
        }
    } else if (status == kStatusOk && mRequestRange.start == 0) {
        // The whole resource from its first byte: read as far as the range goes.
        accepted = true;
        mRequestEnd = head.contentLength;
    }
    if (!accepted) {
        failCurrentRequest({status}, fmt::format("Unexpected answer to [{}]: status [{}], Content-Range [{}]",
                                                 rangeHeaderValue({mRequestRange}), status, contentRange));
        return false;
    }
    mHeadAccepted = true;
    return true;
}

void HttpSourceStream::failCurrentRequest(std::vector<int64_t> codes, std::string message) {
    mRequestOver = true;
    {
        std::lock_guard lock(mStreamMutex);
        if (mResponse) mResponse->cancel();
    }
    handleError(HttpStreamingError{std::move(codes), 0, std::move(message)});
}

void HttpSourceStream::consume(int64_t bytes) {
    std::lock_guard lock(mStreamMutex);
    if (!mActive.load() || !mResponse || bytes <= 0) return;
    mResponse->finishedBytes(static_cast<size_t>(bytes));
}

void HttpSourceStream::cancel() {
    std::lock_guard lock(mStreamMutex);
    mActive.exchange(false);
    if (mResponse) mResponse->cancel();
    mWakeCondition.notify_all();
}

Result<void, DownloadError> HttpSourceStream::seek(int64_t, int64_t) { return makeOk(); }

void HttpSourceStream::handleError(const HttpStreamingError& error) {
    std::lock_guard lock(mErrorMutex);
    if (mError) return;
    const DownloadErrorCode type = error.type == 1 ? DownloadErrorCode::Ssl : DownloadErrorCode::Network;
    std::optional<int32_t> externalCode;
    if (!error.codes.empty()) externalCode = static_cast<int32_t>(error.codes.front());
    mError = makeDownloadError(type,
                               fmt::format("Downloader Http Error: codes=[{}], type=[{}]", fmt::join(error.codes, ","),
                                           static_cast<int>(type)),
                               error.message, externalCode);
    VEL_LOG(ERROR, "{}", mError->errorDetails);
}

std::optional<DownloadError> HttpSourceStream::getLastError() {
    std::lock_guard lock(mErrorMutex);
    if (!mError) return std::nullopt;
    if (mRetryCount > kSilentRetries) {
        VEL_LOG(INFO, "Download had repeated errors, returning error");
        return mError;
    }
    VEL_LOG(WARN, "Download error occured, silently retrying http request, ctx=[{}]", mError->extraContext);
    handleRetry();
    return std::nullopt;
}

void HttpSourceStream::handleRetry() {
    ++mRetryCount;
    const auto deadline = std::chrono::steady_clock::now() + kRetryBackoffStep * mRetryCount;
    const int64_t bufferSize = clampedStreamBufferSize(mThrottler.getBufferSize());
    // The back-off waits with mStreamMutex, which cancel holds while it notifies: no wake-up is lost.
    std::unique_lock lock(mStreamMutex);
    mWakeCondition.wait_until(lock, deadline, [this] { return !mActive.load(); });
    if (!mActive.load()) return;
    mError.reset();
    if (!startRequest(false, bufferSize)) mFinished = true;
}

}  // namespace vel::services::downloader
