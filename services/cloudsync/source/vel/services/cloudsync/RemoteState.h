#pragma once

// The cloud side of a sync: the lock taken on the user's saves and the manifest read under it,
// with the retry rule both requests run under, and the storage requests made with a lock
// (authorizations, the manifest upload, the deletion of contents the manifest no longer names).
//
// Threads: the retrieval's answers and resends run on "global-compute", one after the other, so a
// context needs no lock; the other completions run on the queue their caller names. Nothing here
// blocks.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/cloudsync/CloudSyncXml.h>
#include <vel/services/cloudsync/Lock.h>
#include <vel/services/cloudsync/Manifest.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>
#include <vel/services/cloudsync/UserInfo.h>
#include <vel/services/http/HttpClient.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vel::services::cloudsync {

enum class RetryPolicy : int32_t {
    // Also timed-out and unknown transport failures.
    AllTransientFailures = 0,
    ConnectionAndServerFailures = 1,
};

enum class RemoteStateStatus : int32_t { Unknown = 0, Valid = 1, Missing = 2, InvalidManifest = 3, Unavailable = 4 };

struct RemoteState {
    Lock lock;
    std::string rootPath;  // the lock answer's host followed by its root
    Manifest manifest;
    RemoteStateStatus status = RemoteStateStatus::Unknown;
};

struct RemoteStateRetrievalError {
    vel::domain::model::cloudsync::SyncStatus status = vel::domain::model::cloudsync::SyncStatus::ConnectionError;
    std::string message;
};

using RemoteStateResult = vel::Result<RemoteState, RemoteStateRetrievalError>;

// Held by its creator; every pending callback refers to it weakly.
struct RemoteStateRetrievalContext {
    LockType lockType = LockType::Read;
    vel::domain::model::cloudsync::CloudId cloudId;
    std::shared_ptr<SaveFileCriteria> criteria;
    std::function<void(Lock)> onLockAcquired;
    std::function<void(RemoteStateResult&&)> onComplete;
    RemoteState remoteState;
    // Dropping them abandons pending resends.
    std::shared_ptr<void> lockRequest;
    std::shared_ptr<void> manifestRequest;
    std::chrono::steady_clock::time_point deadline;
};

struct AuthorizeResultsWithLock {
    std::vector<AuthorizeResult> results;  // one per request, in request order
    Lock lock;
};

struct ErrorWithLock {
    std::string message;
    Lock lock;
};

// One deletion run, shared by its requests.
struct RemoteDeletion {
    std::vector<AuthorizeResult> results;
    std::atomic<size_t> nextIndex{0};
    std::atomic<size_t> pending{0};
    Lock lock;
    vel::foundation::WorkQueueHandle queue;
    std::function<void(vel::Result<Lock, std::string>&&)> onComplete;
};

// Sent at most four times, 1, 2 and 4 s apart, while a whole further attempt fits before the
// deadline. The handler gets the final answer on "global-compute"; dropping the handle abandons
// the resends.
std::shared_ptr<void> executeWithRetries(vel::services::HttpRequest&& request,
                                         vel::services::HttpResultHandler&& handler, RetryPolicy policy,
                                         std::chrono::steady_clock::time_point deadline);

// The lock request of a retrieval, sent with a budget counted from now. Whoever keeps the context
// keeps the retrieval running.
std::shared_ptr<RemoteStateRetrievalContext> retrieveLockedRemoteState(
        LockType lockType, uint64_t budgetMs, const vel::domain::model::cloudsync::CloudId& cloudId,
        const UserInfo& user, std::shared_ptr<SaveFileCriteria> criteria, std::function<void(Lock)> onLockAcquired,
        std::function<void(RemoteStateResult&&)> onComplete);
void onRemoteLockAcquired(const std::shared_ptr<RemoteStateRetrievalContext>& context,
                          vel::services::HttpResultPair&& answer);
void onRemoteManifestRetrieved(RemoteStateRetrievalContext& context, vel::services::HttpResultPair&& answer);

// "game.cloud.lock"; operation "AcquireLock" or "ReleaseLock".
void sendLockTelemetry(const vel::domain::model::cloudsync::CloudId& cloudId, const std::string& operation,
                       const HttpResult& result);

// An href of the manifest names a file of the cloud copy relative to its path ("content/{key}").
// Refused (the reason as text): one that is empty, names a scheme or another host, holds a query,
// a fragment, a backslash or a control character, or has a "." or ".." segment, also spelled
// with percent escapes. The storage would resolve such a path outside the cloud copy.
vel::Result<void, std::string> checkRemoteHref(const std::string& href);

// Refuses (without sending) requests whose resource checkRemoteHref refuses.
void authorizeRemoteRequests(const Lock& lock, const UserInfo& user, const AuthorizeRequests& requests,
                             vel::foundation::WorkQueueHandle queue,
                             std::function<void(vel::Result<AuthorizeResultsWithLock, std::string>&&)> done);
// Uploads the manifest once through the single authorized address.
void onManifestAuthorized(AuthorizeResponse&& response, vel::foundation::WorkQueueHandle queue,
                          std::string&& manifestXml, std::function<void(vel::Result<Lock, ErrorWithLock>&&)> done);
// Always ends in success once every delete is answered; failed deletes are only logged.
void startRemoteDeletion(AuthorizeResultsWithLock&& authorized, vel::foundation::WorkQueueHandle queue,
                         std::function<void(vel::Result<Lock, std::string>&&)> done);
void deleteNextRemoteFile(const std::shared_ptr<RemoteDeletion>& deletion);

// The text with the query of every URL in it replaced by the redaction mask: signed storage
// addresses grant access to the user's saves by themselves.
std::string maskUrlQueries(const std::string& text);

// The greatest lastModified over every local path of the manifest; 0 without one.
uint64_t newestLastModified(const RemoteState& state);
// Stores the pulled state as the "lastsync" file at statePath and its copy at copyPath.
vel::Result<void, std::string> saveRemoteState(const vel::domain::model::personae::UserIdStr& userId,
                                               const std::string& statePath, const std::string& copyPath,
                                               const RemoteState& remoteState);

}  // namespace vel::services::cloudsync
