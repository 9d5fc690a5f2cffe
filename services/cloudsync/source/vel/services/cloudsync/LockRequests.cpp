/*
 * Builds the HTTP requests that act on an existing lock and turns each answer into an HttpResult,
 * with the lock's new data where the request yields some. Requests start in makeCloudSyncRequest,
 * which reads the settings and sets the common headers; lockRequest adds the lock id, and the
 * asynchronous ones then go through send to the HTTP client. The completions own what they need,
 * by copy or by move, so the caller's lock and user may go as soon as the call returns. Nothing is
 * remembered between calls.
 */
#include <vel/services/cloudsync/LockRequests.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/logging/Log.h>

#include <utility>

namespace vel::services::cloudsync {

namespace {

using vel::services::HttpRequest;
using vel::services::HttpRequestMethod;
using vel::services::HttpResponse;

constexpr const char* kLockHeader = "x-ambrel-sync-lock";
constexpr int32_t kCloudSyncFeatureArea = 15;

// Without a ConfigSystem the fallback stands in, so a request can be built even when no
// configuration exists.
template <class T>
T setting(const char* key, T fallback) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback, false) : fallback;
}

// Replaces the first "{}" and leaves any later one: "lock/extend/{}" with "u1" gives
// "lock/extend/u1". A format without the mark comes back unchanged.
std::string fillPath(const char* format, const std::string& argument) {
    std::string path = format;
    if (const auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, argument);
    return path;
}

// The lock header goes out even when the id is empty: the service answers that itself.
HttpRequest lockRequest(HttpRequestMethod method, const UserInfo& user, const char* pathFormat,
                        const std::string& lockId) {
    // The path argument is the user id while the lock id travels in the header, so
    // "lock/delete/{}" names the user and not the lock.
    HttpRequest request = makeCloudSyncRequest(method, user, pathFormat, user.userId.get());
    request.headers.set(kLockHeader, lockId);
    return request;
}

void send(HttpRequest&& request, vel::foundation::WorkQueueHandle queue,
          std::function<void(HttpRequest&&, HttpResponse&&)>&& completion, const char* function) {
    // __LINE__ is the same for all callers of this helper, so the function name is what tells the
    // requests apart in the source location.
    vel::services::executeHttpRequest(std::move(request), queue, std::move(completion),
                                      vel::foundation::SourceLocation{"", function, __LINE__});
}

// Extend and promote differ only in their path, their log text and the re-typing.
void sendLockUpdate(const Lock& lock, const UserInfo& user, vel::foundation::WorkQueueHandle queue,
                    std::function<void(Lock&&, HttpResult&&)> done, const char* pathFormat, const char* logText,
                    bool promote, const char* function) {
    // logText is kept as a bare pointer until the answer arrives, so it has to be a string literal
    // or live equally long. pathFormat is used up before this function returns.
    VEL_ASSERT(Error, done != nullptr, "a lock request needs its completion");
    send(
            lockRequest(HttpRequestMethod::PUT, user, pathFormat, lock.id), queue,
            [copy = lock, done = std::move(done), logText, promote](HttpRequest&&, HttpResponse&& response) mutable {
                VEL_LOG(VERBOSE, "{}: statusCode: [{}], responseBody: [{}]", logText,
                        static_cast<int32_t>(response.status), response.body);
                if (promote) copy.type = LockType::Write;
                HttpResult result(response);
                // On any other status the headers are ignored and the caller gets back the values
                // it passed in, apart from the type set above for a promotion.
                if (result.statusCode == 200) readLockHeaders(response.headers, copy);
                if (done) done(std::move(copy), std::move(result));
            },
            function);
}

// Shared by the blocking and the queued release, so both leave the same log text.
void logRelease(const HttpResponse& response) {
    VEL_LOG(VERBOSE, "Cloud Sync Delete Lock Response: statusCode: [{}], responseBody: [{}]",
            static_cast<int32_t>(response.status), response.body);
}

}  // namespace

// Widened before the multiplication: 3000000 seconds make 3000000000 ms, which an int32_t cannot
// hold. The default of 10 gives 10000.
int64_t getServiceTimeoutMs() { return static_cast<int64_t>(setting<int32_t>("cloudsync.serviceTimeout", 10)) * 1000; }

void addKeepAliveHeader(HttpRequest& request) {
    if (setting<bool>("cloudsync.preconnectConnections", true)) request.headers.set("Connection", "keep-alive");
}

HttpRequest makeCloudSyncRequest(HttpRequestMethod method, const UserInfo& user, const char* pathFormat,
                                 const std::string& pathArgument) {
    HttpRequest request;
    request.method = method;
    request.timeout = std::chrono::milliseconds(getServiceTimeoutMs());
    const std::string path = fillPath(pathFormat, pathArgument);
    const std::string base = setting<std::string>("app.cloudSyncModernizedService.url", std::string());
    // The slash is added here, so path formats start without one. When the address is not
    // configured, base is empty and the URL is just "/" and the path.
    request.url = base + "/" + path;
    request.headers.set("X-Ambrel-AuthToken", user.authToken);
    request.featureArea = vel::domain::model::FeatureArea{kCloudSyncFeatureArea};
    addKeepAliveHeader(request);
    return request;
}

void authorize(const Lock& lock, const AuthorizeRequests& requests, const UserInfo& user,
               vel::foundation::WorkQueueHandle queue, std::function<void(AuthorizeResponse&&)> done) {
    VEL_ASSERT(Error, done != nullptr, "a lock request needs its completion");
    // The lock id is sent along because the service authorizes the storage operations under that
    // lock; the operations themselves go in the XML body.
    HttpRequest request = lockRequest(HttpRequestMethod::PUT, user, "lock/authorize/{}", lock.id);
    request.headers.set("Content-Type", "text/xml");
    request.body = createAuthorizeRequestBody(requests);
    send(
            std::move(request), queue,
            [done = std::move(done)](HttpRequest&&, HttpResponse&& response) {
                // The body holds signed storage addresses: only the status is logged.
                VEL_LOG(VERBOSE, "Cloud Sync Authorize Response: statusCode: [{}]",
                        static_cast<int32_t>(response.status));
                // Starts from an empty lock, not from the caller's. Unless the status is 200, the
                // lock and the results keep their defaults, so the status has to be read before
                // either.
                AuthorizeResponse answer{HttpResult(response), {}, Lock{}};
                if (answer.result.statusCode == 200) {
                    readLockHeaders(response.headers, answer.lock);
                    parseAuthorizeResponseBody(response, answer.results);
                }
                if (done) done(std::move(answer));
            },
            "authorize");
}

void extendLock(const Lock& lock, const UserInfo& user, vel::foundation::WorkQueueHandle queue,
                std::function<void(Lock&&, HttpResult&&)> done) {
    // The false leaves the lock's type as it was; an extension changes just what the answer's
    // headers carry.
    sendLockUpdate(lock, user, queue, std::move(done), "lock/extend/{}", "Cloud Sync Extend Lock Response", false,
                   "extendLock");
}

void promoteToWriteLock(const Lock& lock, const UserInfo& user, vel::foundation::WorkQueueHandle queue,
                        std::function<void(Lock&&, HttpResult&&)> done) {
    sendLockUpdate(lock, user, queue, std::move(done), "lock/promotetowritelock/{}",
                   "Cloud Sync Promote to Write Lock Response", true, "promoteToWriteLock");
}

// Takes the bare id instead of a Lock, because nothing of the lock is updated or handed back.
void releaseLock(const std::string& lockId, const UserInfo& user, vel::foundation::WorkQueueHandle queue,
                 std::function<void(HttpResult&&)> done) {
    VEL_ASSERT(Error, done != nullptr, "a lock request needs its completion");
    send(
            lockRequest(HttpRequestMethod::DELETE, user, "lock/delete/{}", lockId), queue,
            [done = std::move(done)](HttpRequest&&, HttpResponse&& response) {
                logRelease(response);
                HttpResult result(response);
                if (done) done(std::move(result));
            },
            "releaseLock");
}

HttpResult releaseLockSync(std::string lockId, const UserInfo& user) {
    // The same request as in releaseLock, but the answer comes back through a future. No queue is
    // named, so a caller that is shutting its queues down can still wait for the release.
    auto pair = vel::services::httpUtils::executeAsFuture(
            lockRequest(HttpRequestMethod::DELETE, user, "lock/delete/{}", lockId));
    logRelease(pair.response);
    return HttpResult(pair.response);
}

}  // namespace vel::services::cloudsync
