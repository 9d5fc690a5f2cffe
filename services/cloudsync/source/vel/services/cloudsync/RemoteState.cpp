/*
 * Takes a lock on a user's cloud saves, reads the manifest under it and makes the storage requests
 * that need that lock. A retrieval runs as a chain: the lock request's answer supplies the
 * manifest address, and the manifest's answer ends the retrieval through onComplete, with one
 * context carrying lock, deadline and partial state between the steps. Those two requests go
 * through the retry executor, while the manifest upload and the deletions are sent once per
 * authorized address. Hrefs pass checkRemoteHref when a manifest is read and again before they are
 * authorized. A finished remote state can be written to disk as the local state.
 */
#include <vel/services/cloudsync/RemoteState.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/Guard.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cloudsync/CloudTelemetry.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/LockRequests.h>
#include <vel/services/cloudsync/RegularFiles.h>
#include <vel/services/http/IoRetryExecutor.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::cloudsync::SyncStatus;
using vel::services::HttpRequest;
using vel::services::HttpRequestMethod;
using vel::services::HttpResponse;
using vel::services::HttpResultPair;

constexpr int32_t kCloudSyncFeatureArea = 15;
// Upper bound on the configured value, so a setting of 50 still gives at most 16 requests in
// flight.
constexpr size_t kMaxConcurrentDeletes = 16;
// From this many files on the configured concurrency applies; fewer go one at a time.
constexpr size_t kConcurrentDeleteThreshold = 4;

// Works without a configuration system too: when the singleton does not exist, the fallback is
// returned.
template <class T>
T setting(const char* key, T fallback) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback, false) : fallback;
}

int32_t statusOf(const HttpResponse& response) { return static_cast<int32_t>(response.status); }

// The success test of the retry executor: true hands the answer over, false sends it again.
class RetryTest {
public:
    // timeoutMs is the timeout of a single attempt, not of the whole retrieval; the deadline
    // covers the latter.
    RetryTest(RetryPolicy policy, std::chrono::steady_clock::time_point deadline, int64_t timeoutMs)
        : mPolicy(policy), mDeadline(deadline), mTimeoutMs(timeoutMs) {}

    // Called once per answer and stateful: each refusal doubles the delay that the next call
    // reckons with. A true result does not mean the request succeeded, only that this answer is
    // final, so handlers still have to check the status.
    bool operator()(const HttpResultPair& pair) {
        const int32_t status = statusOf(pair.response);
        const uint32_t networkError = pair.response.errorCode;
        if (!isTransient(status, networkError)) return true;
        const std::string url = maskUrlQueries(pair.request.url);
        // Another attempt costs its backoff delay plus, at worst, its full timeout. With a 10000
        // ms timeout and a 2000 ms delay, at least 12 s must remain before the deadline, otherwise
        // the failed answer is handed over now.
        const auto needed = std::chrono::milliseconds(mTimeoutMs + mNextDelayMs);
        if (mDeadline < std::chrono::steady_clock::now() + needed) {
            VEL_LOG(WARN,
                    "[CloudSync] Not retrying HTTP request [{}], retrieval time budget exhausted: status [{}], "
                    "network error [{}]",
                    url, status, networkError);
            // Passing the failure on as final lets the handler report it within the budget;
            // returning false would start a resend that could outlive the deadline.
            return true;
        }
        VEL_LOG(WARN,
                "[CloudSync] Retrying HTTP request [{}] in [{}ms] after transient failure: status [{}], network "
                "error [{}]",
                url, mNextDelayMs, status, networkError);
        // Follows the executor's own backoff: 1000, 2000, then 4000 ms. The start value and factor
        // must match those given to ExponentialBackoff in executeWithRetries, or the deadline test
        // and the log would reckon with the wrong wait.
        mNextDelayMs = static_cast<int64_t>(static_cast<float>(mNextDelayMs) * 2.0f);
        return false;
    }

private:
    bool isTransient(int32_t status, uint32_t networkError) const {
        // These statuses are resent under both policies: 429 and 503 are, while 404 or 403 is
        // final at once.
        if (status == 3 || status == 408 || status == 429 || (status >= 500 && status <= 599)) return true;
        // Status 0 counts as a failure only together with a network error. This group is resent
        // under AllTransientFailures alone, so under the narrower policy such an answer goes
        // straight to the handler.
        const bool transport = status == 1 || status == 99 || (status == 0 && networkError != 0);
        return transport && mPolicy == RetryPolicy::AllTransientFailures;
    }

    RetryPolicy mPolicy;
    std::chrono::steady_clock::time_point mDeadline;
    int64_t mTimeoutMs;
    // Wait before the next resend, not the one already made; it starts at the backoff's first
    // delay.
    int64_t mNextDelayMs = 1000;
};

// Common base of the upload and delete requests. Callers add their headers afterwards, including
// those that came with the authorization.
vel::services::HttpRequest storageRequest(HttpRequestMethod method, const std::string& url) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = std::chrono::milliseconds(getServiceTimeoutMs());
    request.featureArea = vel::domain::model::FeatureArea{kCloudSyncFeatureArea};
    return request;
}

// Sends once, without the retry executor, and has the completion run on the given queue. The
// function argument names the caller in the source location.
void sendStorageRequest(HttpRequest&& request, vel::foundation::WorkQueueHandle queue,
                        std::function<void(HttpRequest&&, HttpResponse&&)>&& completion, const char* function) {
    vel::services::executeHttpRequest(std::move(request), queue, std::move(completion),
                                      vel::foundation::SourceLocation{"", function, __LINE__});
}

// Characters that close a URL inside running text: white space, quotes, the angle brackets of XML
// and the square brackets that the log messages here put around values.
bool isUrlEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>' || c == '"' || c == '\'' ||
           c == ']' || c == '[';
}

// Returns -1 for a character that is no hex digit, which lets the caller tell an escape from a
// plain percent sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The host and scheme tests look at the raw text; the character and segment tests look at the
// decoded text, so an escaped spelling is judged like the plain one.
vel::Result<void, std::string> checkRemoteHref(const std::string& href) {
    if (href.empty()) return vel::makeError(std::string("empty"));
    if (href.rfind("//", 0) == 0) return vel::makeError(std::string("names another host"));
    const size_t colon = href.find(':');
    if (colon != std::string::npos && colon < href.find('/')) return vel::makeError(std::string("names a scheme"));
    // As the storage reads it: escapes decoded, then split at each '/'.
    std::string decoded;
    decoded.reserve(href.size());
    for (size_t i = 0; i < href.size(); ++i) {
        const char c = href[i];
        // An escape needs two hex digits after the percent sign; in "a%2" or "%zz" the sign is
        // kept as an ordinary character. The index test comes first so that neither digit is read
        // past the end.
        if (c == '%' && i + 2 < href.size() && hexValue(href[i + 1]) >= 0 && hexValue(href[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(href[i + 1]) * 16 + hexValue(href[i + 2]));
            // Skips the two digits; the loop's own increment steps over the percent sign.
            i += 2;
            continue;
        }
        decoded += c;
    }
    for (const char c : decoded) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters. The unsigned value keeps UTF-8 names acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '?' || c == '#')
            return vel::makeError(std::string("holds a character no storage path holds"));
    }
    size_t at = 0;
    for (;;) {
        const size_t slash = decoded.find('/', at);
        const std::string_view segment =
                std::string_view(decoded).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // Compares whole segments, so "a..b" passes. "content/%2e%2E/x" has become "content/../x"
        // by now and is refused for its second segment.
        if (segment == "." || segment == "..") return vel::makeError(std::string("has a dot segment"));
        // Tested after the segment check, so that the last segment, which no slash follows, is
        // examined too.
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return vel::makeOk();
}

std::string maskUrlQueries(const std::string& text) {
    std::string masked;
    masked.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t scheme = text.find("://", at);
        if (scheme == std::string::npos) break;
        size_t end = scheme + 3;
        while (end < text.size() && !isUrlEnd(text[end]) && text[end] != '?') ++end;
        // Starts at the old position rather than at the scheme, so the text before the URL is
        // copied along with it.
        masked.append(text, at, end - at);
        at = end;
        if (at < text.size() && text[at] == '?') {
            masked += '?';
            masked += vel::foundation::kRedactionMask;
            while (at < text.size() && !isUrlEnd(text[at])) ++at;
        }
    }
    // The rest after the last URL, or the whole text when there was none.
    masked.append(text, at, std::string::npos);
    return masked;
}

std::shared_ptr<void> executeWithRetries(HttpRequest&& request, vel::services::HttpResultHandler&& handler,
                                         RetryPolicy policy, std::chrono::steady_clock::time_point deadline) {
    using Executor =
            vel::services::httpUtils::IoRetryExecutor<vel::foundation::ExponentialBackoff, HttpRequest, HttpResultPair>;
    // The request's timeout is read here for the deadline test, which has to happen before the
    // request is moved into the link below.
    vel::services::httpUtils::IoRetryParams<vel::foundation::ExponentialBackoff, HttpResultPair> params{
            vel::foundation::ExponentialBackoff(4, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000),
                                                2.0f),
            RetryTest(policy, deadline, static_cast<int64_t>(request.timeout.count())),
            vel::foundation::getGlobalComputeQueue()};
    auto link = Executor::link(vel::services::httpUtils::makeDefaultLink(), std::move(params));
    return link(std::move(request), std::move(handler),
                vel::foundation::concurrency::WorkQueueExecutor(vel::foundation::getGlobalComputeQueue()));
}

// Fills the context completely before sending, because the answer handlers find the callbacks, the
// criteria and the deadline only there. If the caller drops the returned pointer, a later answer
// finds no context and neither callback runs.
std::shared_ptr<RemoteStateRetrievalContext> retrieveLockedRemoteState(
        LockType lockType, uint64_t budgetMs, const CloudId& cloudId, const UserInfo& user,
        std::shared_ptr<SaveFileCriteria> criteria, std::function<void(Lock)> onLockAcquired,
        std::function<void(RemoteStateResult&&)> onComplete) {
    auto context = std::make_shared<RemoteStateRetrievalContext>();
    context->lockType = lockType;
    // One fixed point in time for both requests: what the lock request and its resends use up is
    // no longer available to the manifest request.
    context->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
    context->cloudId = cloudId;
    context->criteria = std::move(criteria);
    context->onLockAcquired = std::move(onLockAcquired);
    context->onComplete = std::move(onComplete);

    HttpRequest request;
    request.method = HttpRequestMethod::POST;
    request.timeout = std::chrono::milliseconds(getServiceTimeoutMs());
    request.url = fmt::format("{}/lock/{}/{}/{}", setting<std::string>("app.cloudSyncModernizedService.url", ""),
                              lockType == LockType::Write ? "write" : "read", user.userId.get(), cloudId.get());
    request.headers.set("X-Ambrel-AuthToken", user.authToken);
    request.featureArea = vel::domain::model::FeatureArea{kCloudSyncFeatureArea};
    addKeepAliveHeader(request);

    // The context owns the request handle, so a strong reference in the handler could keep the
    // context alive through its own request, and dropping it would no longer end the retrieval.
    std::weak_ptr<RemoteStateRetrievalContext> weak = context;
    vel::services::HttpResultHandler handler(
            [weak](HttpResultPair&& answer) {
                if (auto strong = weak.lock()) onRemoteLockAcquired(strong, std::move(answer));
            },
            vel::foundation::SourceLocation{"", "retrieveLockedRemoteState", __LINE__});
    // Uses the narrower policy: resends happen on the shared server and throttling statuses, not
    // on the transport group.
    context->lockRequest = executeWithRetries(std::move(request), std::move(handler),
                                              RetryPolicy::ConnectionAndServerFailures, context->deadline);
    return context;
}

// Second step of the retrieval. It either ends with an error through onComplete or starts the
// manifest request; it never does both.
void onRemoteLockAcquired(const std::shared_ptr<RemoteStateRetrievalContext>& context, HttpResultPair&& answer) {
    RemoteStateRetrievalContext& retrieval = *context;
    const HttpResponse& response = answer.response;
    VEL_LOG(VERBOSE, "Cloud Sync {} Lock Response: statusCode: [{}], responseBody: [{}]",
            retrieval.lockType == LockType::Write ? "write" : "read", statusOf(response),
            maskUrlQueries(response.body));
    LockResponse lockResponse(retrieval.lockType, response);
    // Sent before the status is examined, so failed lock attempts are reported as well.
    sendLockTelemetry(retrieval.cloudId, "AcquireLock", lockResponse.result);

    if (lockResponse.result.statusCode != 200) {
        const int32_t status = statusOf(response);
        // Decides from the raw HTTP status what the user is told: 408 gives ConnectionError, while
        // 409 or 500 gives UnavailableLock. An HTTP 200 whose parsed result holds another status
        // code also ends as UnavailableLock.
        const bool unreachable = status == 1 || status == 3 || status == 98 || status == 99 || status == 408 ||
                                 (status == 0 && response.errorCode != 0);
        RemoteStateRetrievalError error{unreachable ? SyncStatus::ConnectionError : SyncStatus::UnavailableLock,
                                        fmt::format("[CloudSync] Failed to get S3 lock with statusCode [{}] and "
                                                    "error message [{}]",
                                                    lockResponse.result.statusCode, lockResponse.result.error)};
        if (retrieval.onComplete) retrieval.onComplete(vel::makeError(std::move(error)));
        return;
    }

    retrieval.remoteState.lock = lockResponse.lock;
    retrieval.remoteState.rootPath = lockResponse.host + lockResponse.root;
    // Runs before the manifest is requested, because a later retrieval error carries no lock. This
    // call is how the caller learns of a lock it holds even when the retrieval then fails.
    if (retrieval.onLockAcquired) retrieval.onLockAcquired(lockResponse.lock);

    HttpRequest request;
    request.method = HttpRequestMethod::GET;
    request.url = lockResponse.manifest;
    // Asks caches on the way to check with the storage first, since an outdated manifest would
    // describe saves that have since changed.
    request.headers.set("Cache-Control", "no-cache");
    request.headers.set("Accept", "text/xml, application/xml");
    addKeepAliveHeader(request);
    const int64_t remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(retrieval.deadline - std::chrono::steady_clock::now())
                    .count();
    // Gives the request the time left, but at least 5000 ms and never more than the service
    // timeout. With a service timeout of 10000, a remainder of 1200 gives 5000 and one of 60000
    // gives 10000. A negative remainder after the deadline is raised the same way.
    request.timeout = std::chrono::milliseconds(std::min(std::max<int64_t>(remaining, 5000), getServiceTimeoutMs()));
    request.featureArea = vel::domain::model::FeatureArea{kCloudSyncFeatureArea};

    std::weak_ptr<RemoteStateRetrievalContext> weak = context;
    vel::services::HttpResultHandler handler(vel::foundation::guard(weak, &onRemoteManifestRetrieved),
                                             vel::foundation::SourceLocation{"", "onRemoteLockAcquired", __LINE__});
    retrieval.manifestRequest = executeWithRetries(std::move(request), std::move(handler),
                                                   RetryPolicy::AllTransientFailures, retrieval.deadline);
}

// Last step of the retrieval. A missing, unreadable or unavailable manifest still completes as a
// success, told apart only by the state's status, so callers must read that before taking an empty
// file list at face value. Only a refused href completes as an error.
void onRemoteManifestRetrieved(RemoteStateRetrievalContext& context, HttpResultPair&& answer) {
    const HttpResponse& response = answer.response;
    const int32_t status = statusOf(response);
    VEL_LOG(VERBOSE, "[CloudSync] Retrieve Manifest Response: statusCode: [{}], responseBody: [{}]", status,
            response.body);
    RemoteState& state = context.remoteState;
    if (status == 200) {
        std::string reason;
        auto parsed = parseManifestXml(response.body);
        if (!parsed.isOk()) {
            reason = "parse error:[" + parsed.peekErrorUnchecked() + "]";
        } else {
            state.manifest = parsed.unwrapUnchecked();
            // A document that parses can still lack a valid snapshot; both cases meet in the same
            // non-empty reason.
            if (!state.manifest.isValid()) reason = "no valid snapshot";
        }
        if (!reason.empty()) {
            VEL_LOG(WARN, "[CloudSync] Ignoring invalid remote manifest for cloudId [{}]: {}", context.cloudId.get(),
                    reason);
            sendCloudEvent("game.cloud.warn", "invalid remote manifest", reason);
            // Whatever was parsed is dropped, so no file or snapshot of a rejected manifest
            // reaches the caller.
            state.manifest.files.clear();
            state.manifest.snapshots.clear();
            state.status = RemoteStateStatus::InvalidManifest;
        } else {
            // A file the storage would look for outside the cloud copy is never fetched, authorized
            // or deleted: the manifest is corrupted data, and the run ends on it.
            for (const File& file : state.manifest.files) {
                auto checked = checkRemoteHref(file.href);
                if (checked.isOk()) continue;
                sendCloudEvent("game.cloud.warn", "remote href outside the cloud copy", file.href);
                RemoteStateRetrievalError error{
                        SyncStatus::CorruptedDataError,
                        fmt::format("[CloudSync] The remote manifest for cloudId [{}] names the href [{}], which {}",
                                    context.cloudId.get(), file.href, checked.peekErrorUnchecked())};
                if (context.onComplete) context.onComplete(vel::makeError(std::move(error)));
                return;
            }
            state.status = RemoteStateStatus::Valid;
            // Starts only after every href has passed, and rewrites the manifest's entries in
            // place. The criteria are dereferenced here, so a retrieval that may find a valid
            // manifest needs them set.
            for (File& file : state.manifest.files) {
                convertFilePaths(file, context.criteria->pathSubstituter, PathConversion::Expand);
            }
        }
    } else if (status == 404) {
        state.status = RemoteStateStatus::Missing;
    } else {
        VEL_LOG(WARN,
                "[CloudSync] Failed to retrieve the manifest, treating cloud data as missing: statusCode [{}], "
                "network error [{}], response [{}]",
                status, response.errorCode, response.body);
        // Unlike Missing, this does not say that the storage holds no manifest, only that it could
        // not be read.
        state.status = RemoteStateStatus::Unavailable;
    }
    VEL_LOG(INFO, "[CloudSync] Computed RemoteState: Lock [{}], rootPath [{}], Number of files [{}], SnapshotId [{}] ",
            state.lock.id, state.rootPath, state.manifest.files.size(), state.manifest.snapshotId().get());
    // Moves lock and manifest out of the context, which is why the summary is logged first. The
    // context's own remoteState must not be used afterwards.
    RemoteState result = std::move(state);
    if (context.onComplete) context.onComplete(vel::makeOk(std::move(result)));
}

// Does nothing when no telemetry service exists. The error text is added only when there is one.
void sendLockTelemetry(const CloudId& cloudId, const std::string& operation, const HttpResult& result) {
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event("game.cloud.lock");
    event.setParam("type", operation);
    event.setParam("cloud_id", cloudId.get());
    event.setParam("http_code", result.statusCode);
    event.setParam("status_code", result.httpStatus);
    // Eight hex digits with leading zeros: error 28 is sent as "0000001c".
    event.setParam("nwer", fmt::format("{:08x}", static_cast<uint32_t>(result.networkError)));
    event.setParam("request_dur_ms", result.durationMs);
    if (!result.error.empty()) event.setParam("estr", result.error);
    telemetry->logTelemetryEvent(event);
}

// Refuses the batch as a whole: one bad href means that nothing is sent, even for the good ones.
void authorizeRemoteRequests(const Lock& lock, const UserInfo& user, const AuthorizeRequests& requests,
                             vel::foundation::WorkQueueHandle queue,
                             std::function<void(vel::Result<AuthorizeResultsWithLock, std::string>&&)> done) {
    VEL_LOG(DEBUG, "[CloudSync] Retrieving authorized S3 URLs for remote requests...");
    for (const AuthorizeRequest& request : requests) {
        auto checked = checkRemoteHref(request.resource);
        if (checked.isOk()) continue;
        const std::string error = fmt::format("[CloudSync] Refusing to authorize the href [{}], which {}",
                                              request.resource, checked.peekErrorUnchecked());
        if (!done) return;
        if (!queue.isValid()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid target queue");
            return;
        }
        // Queued instead of called directly, so the refusal reaches done on the caller's queue and
        // not from inside this call.
        queue.push(vel::foundation::WrappedTask<void()>(
                [done = std::move(done), error]() mutable { done(vel::makeError(std::string(error))); },
                vel::foundation::SourceLocation{"", "authorizeRemoteRequests", __LINE__}));
        return;
    }
    // Results are matched to requests by position, so the count is kept to detect an answer that
    // is too short or too long. Such an answer is turned into an error as a whole.
    const size_t expected = requests.size();
    authorize(lock, requests, user, queue, [expected, done = std::move(done)](AuthorizeResponse&& response) {
        vel::Result<AuthorizeResultsWithLock, std::string> result;
        if (response.result.statusCode != 200) {
            result = vel::makeError(fmt::format(
                    "[CloudSync] Failed to get authorized S3 urls with statusCode [{}] and error message [{}]",
                    response.result.statusCode, response.result.error));
        } else if (response.results.size() != expected) {
            result = vel::makeError(
                    std::string("[CloudSync] AuthorizeRequests and AuthorizeResults size doesn't match"));
        } else {
            result = vel::makeOk(AuthorizeResultsWithLock{std::move(response.results), response.lock});
        }
        if (done) done(std::move(result));
    });
}

// Both outcomes hand back the lock from the authorization answer, so the caller can go on with it
// or release it after a failure too.
void onManifestAuthorized(AuthorizeResponse&& response, vel::foundation::WorkQueueHandle queue,
                          std::string&& manifestXml, std::function<void(vel::Result<Lock, ErrorWithLock>&&)> done) {
    // Exactly one result is expected, for the manifest itself; front() below relies on this test.
    // On failure done is called directly, before anything is sent.
    if (response.result.statusCode != 200 || response.results.size() != 1) {
        ErrorWithLock error{fmt::format("[CloudSync] Failed to authorize manifest: statusCode [{}], result count "
                                        "[{}], error [{}]",
                                        response.result.statusCode, response.results.size(), response.result.error),
                            response.lock};
        if (done) done(vel::makeError(std::move(error)));
        return;
    }
    AuthorizeResult& target = response.results.front();
    // Only the url is moved out of target; its headers are still read below.
    HttpRequest request = storageRequest(HttpRequestMethod::PUT, std::move(target.url));
    request.headers.set("Connection", "keep-alive");
    request.headers.set("Content-Type", "text/xml");
    for (const auto& [name, value] : target.headers) request.headers.set(name, value);
    request.body = std::move(manifestXml);
    // The lock is copied into the completion because the success and the error branch both return
    // it.
    sendStorageRequest(
            std::move(request), queue,
            [lock = response.lock, done = std::move(done)](HttpRequest&&, HttpResponse&& answer) {
                const int32_t status = statusOf(answer);
                VEL_LOG(VERBOSE, "[CloudSync] Push Manifest Response: statusCode: [{}], responseBody: [{}]", status,
                        answer.body);
                if (!done) return;
                if (status == 200 || status == 201 || status == 204) {
                    done(vel::makeOk(lock));
                    return;
                }
                done(vel::makeError(ErrorWithLock{
                        fmt::format("[CloudSync] Failed to push the manifest with statusCode [{}] and error message "
                                    "[{}]",
                                    status, answer.body),
                        lock}));
            },
            "onManifestAuthorized");
}

// Starts a few chains of deletions, each of which sends its next request when the previous one is
// answered. The last answer overall calls done.
void startRemoteDeletion(AuthorizeResultsWithLock&& authorized, vel::foundation::WorkQueueHandle queue,
                         std::function<void(vel::Result<Lock, std::string>&&)> done) {
    // Without this exit an empty run would send nothing, get no answer and never call done.
    if (authorized.results.empty()) {
        if (done) done(vel::makeOk(std::move(authorized.lock)));
        return;
    }
    auto deletion = std::make_shared<RemoteDeletion>();
    const size_t count = authorized.results.size();
    deletion->results = std::move(authorized.results);
    // Counts answers still to come, not requests still to send. It must be set before the first
    // request goes out, since each answer decrements it.
    deletion->pending.store(count);
    deletion->lock = std::move(authorized.lock);
    deletion->queue = queue;
    deletion->onComplete = std::move(done);

    size_t concurrency = 1;
    if (count >= kConcurrentDeleteThreshold) {
        const auto configured = setting<uint32_t>("cloudsync.maxConcurrentDeletes", 4);
        // A configured 0 becomes 1, because with no chain at all the run would never finish.
        concurrency = configured == 0 ? 1 : std::min<size_t>(configured, kMaxConcurrentDeletes);
    }
    // No more chains than files: 5 files with a setting of 16 start 5.
    concurrency = std::min(concurrency, count);
    VEL_LOG(DEBUG, "[CloudSync] Deleting [{}] remote files with up to [{}] concurrent requests", count, concurrency);
    for (size_t i = 0; i < concurrency; ++i) deleteNextRemoteFile(deletion);
}

void deleteNextRemoteFile(const std::shared_ptr<RemoteDeletion>& deletion) {
    // The atomic increment gives each caller its own index, so parallel chains never take the same
    // file. The counter may run past the size, once for each chain that finds nothing left.
    const size_t index = deletion->nextIndex.fetch_add(1);
    // The chain just ends here. Completion is not reported, because other chains may still wait
    // for answers.
    if (index >= deletion->results.size()) return;
    AuthorizeResult& target = deletion->results[index];
    HttpRequest request = storageRequest(HttpRequestMethod::DELETE, std::move(target.url));
    request.headers.set("Connection", "keep-alive");
    for (const auto& [name, value] : target.headers) request.headers.set(name, value);
    sendStorageRequest(
            std::move(request), deletion->queue,
            [deletion](HttpRequest&&, HttpResponse&& answer) {
                const int32_t status = statusOf(answer);
                VEL_LOG(VERBOSE, "[CloudSync] Delete Remote File Response: statusCode: [{}], responseBody: [{}]",
                        status, answer.body);
                // 404 counts as done, since the file is gone either way. Other failures are logged
                // and do not stop the run.
                if (status != 200 && status != 204 && status != 404) {
                    VEL_LOG(WARN, "[CloudSync] Failed to delete unused remote file: statusCode [{}], responseBody [{}]",
                            status, answer.body);
                }
                // fetch_sub returns the value before the decrement, so exactly one answer sees 1
                // and finishes the run. With three files the answers see 3, 2 and 1; the first two
                // try to continue their chain.
                if (deletion->pending.fetch_sub(1) != 1) {
                    deleteNextRemoteFile(deletion);
                    return;
                }
                // Moving is allowed because only the last answer gets here.
                Lock lock = std::move(deletion->lock);
                if (deletion->onComplete) deletion->onComplete(vel::makeOk(std::move(lock)));
            },
            "deleteNextRemoteFile");
}

uint64_t newestLastModified(const RemoteState& state) {
    uint64_t newest = 0;
    for (const File& file : state.manifest.files) {
        for (const LocalPath& local : file.localPaths) {
            newest = std::max(newest, static_cast<uint64_t>(local.lastModified));
        }
    }
    return newest;
}

// Builds the local state from the manifest, with files grouped by content, and writes it before
// making the copy. A digest that cannot be decoded returns before anything is written.
vel::Result<void, std::string> saveRemoteState(const vel::domain::model::personae::UserIdStr& userId,
                                               const std::string& statePath, const std::string& copyPath,
                                               const RemoteState& remoteState) {
    const Manifest& manifest = remoteState.manifest;
    VEL_ASSERT(Error, manifest.isValid(), "[CloudSync] RemoteState must contain a valid manifest");
    LocalState state;
    state.history = manifest.snapshots;
    state.currentLocalSnapshotId = manifest.snapshotId();
    state.userId = userId;
    for (const File& file : manifest.files) {
        auto digest = vel::foundation::base64Decode(file.md5);
        if (!digest.isOk()) {
            return vel::makeError("Invalid base64 encoding found in content hash: " + digest.peekErrorUnchecked());
        }
        // The key is the size and the digest in hex: 1024 bytes give "1024-" followed by two
        // digits per digest byte. Manifest entries with equal size and digest therefore fall
        // together.
        std::string key = fmt::format("{}-", static_cast<uint64_t>(file.size));
        // The cast keeps a byte such as 0xFF from being formatted as a negative number where char
        // is signed.
        for (const char byte : digest.peekUnchecked()) key += fmt::format("{:02x}", static_cast<uint8_t>(byte));
        // Entries are created from here, so a manifest file without a local path is not recorded
        // and adds nothing to the total size.
        for (const LocalPath& local : file.localPaths) {
            // Further paths with the same content join the existing entry, which keeps the href of
            // the first. The size is added once per content: 1024 bytes stored at two paths add
            // 1024, not 2048.
            auto found = state.filesMap.find(key);
            if (found != state.filesMap.end()) {
                found->second.localPaths.push_back(local);
                continue;
            }
            state.filesMap.emplace(key, File{file.size, file.href, file.md5, {local}});
            state.totalSize += static_cast<uint64_t>(file.size);
        }
    }
    auto saved = saveLocalState(statePath, state);
    // The copy is made from the file just saved, so it is not attempted when saving failed.
    if (!saved.isOk()) return saved;

    // Written beside the copy and renamed over it: the folder is the user's, and a link planted at
    // the copy's name must not make a root service write through it.
    auto copied = copyStateFile(statePath, copyPath);
    // When only the copy fails, the call reports an error although the state at statePath has
    // already been written.
    if (copied.isOk()) return vel::makeOk();
    return vel::makeError(fmt::format("Failed to copy local state to Quarn App state path with platform error code: {}",
                                      copied.peekErrorUnchecked()));
}

}  // namespace vel::services::cloudsync
