/*
 * Gathers a response body in memory and hands it, with its request, to the completion through the
 * poster. The header step checks the announced length against the request's limit and reserves
 * space; each data step checks the limit again before it appends. A failure on the way sets
 * mLastError and the Error state together, and the completion step turns that error into the
 * response's status and code before it moves everything out.
 */
#include <netsdk/core/Tolm.h>
#include <netsdk/http/NetHttp.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>
#include <vel/services/tolmHttp/HttpDebugLog.h>
#include <vel/services/tolmHttp/TolmDownloadRequestHandler.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace vel::services::tolmHttp {

namespace {

constexpr size_t kBodyExcerpt = 128;

}  // namespace

TolmDownloadRequestHandler::TolmDownloadRequestHandler(uint32_t requestId, HttpRequest&& request,
                                                       Completion&& onComplete, Poster&& post,
                                                       std::shared_ptr<HttpStreamingBufferPool> pool)
    : TolmRequestHandler(requestId, std::move(request), std::move(pool)),
      mPost(std::move(post)),
      mOnComplete(std::move(onComplete)) {
    VEL_ASSERT(Fatal, static_cast<bool>(mPost), "A buffered request needs a poster");
}

// onResponseComplete reads the timer's elapsed time, so the timer is started here for a request
// that is aborted before it is sent.
int32_t TolmDownloadRequestHandler::abortWithError(int32_t error) {
    if (error == kErrorNoNetwork) mResponse.body = kNoNetworkBody;
    mRequestTimer.start();
    return setLastError(error);
}

void TolmDownloadRequestHandler::fail(int32_t error) {
    mLastError = error;
    setRequestState(RequestState::Error);
}

void TolmDownloadRequestHandler::readResponseHeaders(const char* headerText) {
    TolmRequestHandler::readResponseHeaders(headerText);
    if (isTerminalState(mRequestState) || mRequest.method == HttpRequestMethod::HEAD) return;
    // Without a positive length there is nothing to check or reserve; onData still enforces the
    // limit.
    if (mContentLength <= 0) return;
    const uint64_t length = static_cast<uint64_t>(mContentLength);
    // A limit of 0 means no limit. With a limit of 1000, a length of 1000 passes and 1001 fails
    // before body bytes are stored.
    if (mRequest.maxResponseSize != 0 && mRequest.maxResponseSize < length) {
        fail(kErrorResponseTooLarge);
        return;
    }
    try {
        // The announced length is only a hint: 10 MiB reserves 4 MiB, and append grows the rest as
        // data arrives.
        mResponse.body.reserve(std::min<uint64_t>(length, kMaxReserve));
    } catch (const std::bad_alloc&) {
        fail(kErrorNoBuffer);
    } catch (const std::length_error&) {
        fail(kErrorNoBuffer);
    }
}

void TolmDownloadRequestHandler::onData(const void* data, size_t size) {
    if (isTerminalState(mRequestState)) return;
    // Checked before the append, so the body never passes the limit: with 900 of 1000 bytes held,
    // a block of 101 is dropped whole.
    if (mRequest.maxResponseSize != 0 && mResponse.body.size() + size > mRequest.maxResponseSize) {
        fail(kErrorResponseTooLarge);
        return;
    }
    try {
        mResponse.body.append(static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
        fail(kErrorNoBuffer);
    } catch (const std::length_error&) {
        fail(kErrorNoBuffer);
    }
}

void TolmDownloadRequestHandler::onResponseComplete() {
    TolmRequestHandler::onResponseComplete();
    mResponse.url = mRequest.url;
    mResponse.statusCode = mStatusCode;
    mResponse.status = toHttpResultCode(mLastError, mStatusCode);
    int32_t error = mLastError;
    // Neither an error nor a status was recorded, so resolveLastError supplies the code.
    if (error == 0 && mStatusCode == 0) error = resolveLastError();
    mResponse.errorCode = static_cast<uint32_t>(error);
    mResponse.remoteAddress = peerAddressText();
    mResponse.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(mRequestTimer.elapsed());
    if (mCertificateInfo.valid) {
        mResponse.certificateInfo = certificateSummary();
        mResponse.certificateHash = mCertificateInfo.record.fingerprint();
    }
    if (error != 0 && error != kErrorCancelled) {
        const std::string& body = mResponse.body;
        // Keeps the end of the body: for 300 bytes, from is 172 and the last 128 are logged.
        const size_t from = body.size() > kBodyExcerpt ? body.size() - kBodyExcerpt : 0;
        VEL_LOG(ERROR,
                "conn[{:08x}] req[{}] HttpRequest send failed: url[{}] status[{}/{}] error[{:08x}] size[{}] body[{}]",
                getConnectionId(), mRequestId, mUrl, mStatusCode, static_cast<int32_t>(mResponse.status),
                static_cast<uint32_t>(error), mContentLength, printableMasked(std::string_view(body).substr(from)));
    }
    // The handler gives up the request and the response here; the poster may run the
    // completion on any thread.
    mPost(vel::foundation::UniqueFunction<void()>(
            [task = std::move(mOnComplete), request = std::move(mRequest), response = std::move(mResponse)]() mutable {
                // An empty completion is allowed; the pair is then destroyed with the task.
                if (task) task(HttpResultPair{std::move(request), std::move(response)});
            }));
}

}  // namespace vel::services::tolmHttp
