#pragma once

// What a pull and a push share: a batch of transfers with the lock its authorization returned,
// the authorization of a batch, and the hand-back of a result to a session's queue.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/cloudsync/CloudSyncXml.h>
#include <vel/services/cloudsync/Lock.h>
#include <vel/services/cloudsync/RemoteState.h>
#include <vel/services/cloudsync/UserInfo.h>
#include <vel/services/logging/Log.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vel::services::cloudsync {

template <class T>
struct PullPushRequestsWithLock {
    std::vector<T> requests;  // each with its url and headers
    Lock lock;
};

// A callable for any thread that posts its result to the queue; there the handler gets it only
// while the lifetime lives (held weakly), and otherwise the result is destroyed. Nothing is
// posted once work submission is off.
template <class F>
auto dispatchResult(vel::foundation::WorkQueueHandle queue, const vel::foundation::Lifetime& lifetime, F handler) {
    return [queue, weak = lifetime.weak(), handler = std::move(handler)](auto&& result) {
        if (!vel::foundation::isWorkSubmissionEnabled()) return;
        queue.push(vel::foundation::WrappedTask<void()>(
                [weak, handler, result = std::move(result)]() mutable {
                    if (const auto alive = weak.lock()) handler(std::move(result));
                },
                vel::foundation::SourceLocation{"", "dispatchResult", __LINE__}));
    };
}

// T's first four fields are an AuthorizeRequest's. done runs on the queue, with the requests'
// addresses and headers filled by position.
template <class T>
void getUpdatedRequests(const Lock& lock, const UserInfo& user, std::vector<T>&& requests,
                        vel::foundation::WorkQueueHandle queue,
                        std::function<void(vel::Result<PullPushRequestsWithLock<T>, std::string>&&)> done) {
    VEL_LOG(DEBUG, "[CloudSync] Retrieving authorized S3 URLs for remote request...");
    AuthorizeRequests authorizeRequests;
    for (const T& request : requests) {
        authorizeRequests.push_back({request.verb, request.resource, request.md5, request.contentType});
    }
    authorizeRemoteRequests(lock, user, authorizeRequests, queue,
                            [requests = std::move(requests), done = std::move(done)](
                                    vel::Result<AuthorizeResultsWithLock, std::string>&& authorized) mutable {
                                if (!done) return;
                                if (!authorized.isOk()) {
                                    done(vel::makeError(authorized.unwrapErrorUnchecked()));
                                    return;
                                }
                                AuthorizeResultsWithLock results = authorized.unwrapUnchecked();
                                for (size_t i = 0; i < requests.size() && i < results.results.size(); ++i) {
                                    requests[i].url = results.results[i].url;
                                    requests[i].headers = std::move(results.results[i].headers);
                                }
                                done(vel::makeOk(PullPushRequestsWithLock<T>{std::move(requests), results.lock}));
                            });
}

}  // namespace vel::services::cloudsync
