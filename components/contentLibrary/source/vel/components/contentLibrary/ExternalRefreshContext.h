#pragma once

// One refresh of the entitlements other stores grant, through the commerce gateway: the request
// is sent, every answer goes to the owner's status handler, failed answers are retried after a
// pause, and the owner's completion gets the final status once. The refresh lives as long as the
// owner keeps the context; every callback and timer task holds it weakly, so a released context
// sends and calls nothing more. All of it runs on the queue given to start, the owner's.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/services/http/HttpRequest.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace vel::foundation {
class WorkQueueTimer;
}

namespace vel::components::contentLibrary {

class ExternalRefreshContext : public std::enable_shared_from_this<ExternalRefreshContext> {
public:
    using StatusHandler = std::function<services::HttpStatus(const services::HttpResponse&)>;
    using CompletionHandler = std::function<void(const services::HttpStatus&)>;

    // Builds the request from the user's record and the settings, sends it and returns the
    // context; the refresh goes on while the caller keeps it. Call on queue.
    static std::shared_ptr<ExternalRefreshContext> start(const domain::model::auth::AuthInfo& auth,
                                                         foundation::WorkQueueHandle queue, StatusHandler statusHandler,
                                                         CompletionHandler onComplete,
                                                         const domain::model::ContentId& firstPartyOfferId);

    // The answer comes back on the context's queue with the request, kept for a retry.
    void sendRequest(services::HttpRequest&& request);
    // Judges one answer: complete after the settle pause, retry after the retry pause, or
    // complete at once when no retry is left.
    void handleResponse(services::HttpRequest&& request, const services::HttpResponse& response);

private:
    // Everything below is touched on mWorkQueue only.
    StatusHandler mStatusHandler;
    CompletionHandler mOnComplete;
    foundation::WorkQueueHandle mWorkQueue;
    // The pause now pending; a new pause replaces it.
    std::shared_ptr<foundation::WorkQueueTimer> mTimer;
    int64_t mAttemptsLeft = 0;
};

}  // namespace vel::components::contentLibrary
