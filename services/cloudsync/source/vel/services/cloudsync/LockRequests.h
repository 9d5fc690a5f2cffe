#pragma once

// The requests on an existing cloud-sync lock: authorize storage operations, extend, promote to
// a write lock and release. Callable from any thread; each builds one request and hands it to the
// process HTTP client. The completions run once, on the queue the caller names, also when the
// transfer fails. Nothing is retried here.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/services/cloudsync/CloudSyncXml.h>
#include <vel/services/cloudsync/Lock.h>
#include <vel/services/cloudsync/UserInfo.h>
#include <vel/services/http/HttpRequest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vel::services::cloudsync {

// "cloudsync.serviceTimeout" (seconds, default 10) in milliseconds, read on every call.
int64_t getServiceTimeoutMs();
// "Connection: keep-alive" unless "cloudsync.preconnectConnections" is false.
void addKeepAliveHeader(vel::services::HttpRequest& request);
// The common form of every lock request: base URL "/" path, the auth token, the cloud-sync
// feature area, the time-out and the keep-alive preference.
vel::services::HttpRequest makeCloudSyncRequest(vel::services::HttpRequestMethod method, const UserInfo& user,
                                                const char* pathFormat, const std::string& pathArgument);

void authorize(const Lock& lock, const AuthorizeRequests& requests, const UserInfo& user,
               vel::foundation::WorkQueueHandle queue, std::function<void(AuthorizeResponse&&)> done);
void extendLock(const Lock& lock, const UserInfo& user, vel::foundation::WorkQueueHandle queue,
                std::function<void(Lock&&, HttpResult&&)> done);
// The lock handed back is marked Write whatever the answer; look at the status first.
void promoteToWriteLock(const Lock& lock, const UserInfo& user, vel::foundation::WorkQueueHandle queue,
                        std::function<void(Lock&&, HttpResult&&)> done);
void releaseLock(const std::string& lockId, const UserInfo& user, vel::foundation::WorkQueueHandle queue,
                 std::function<void(HttpResult&&)> done);
// Blocks the calling thread until the answer is in; for tear-down.
HttpResult releaseLockSync(std::string lockId, const UserInfo& user);

}  // namespace vel::services::cloudsync
