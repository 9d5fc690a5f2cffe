#include <vel/services/graphql/Subscription.h>

#include <vel/services/logging/Log.h>

#include <utility>

namespace vel::services::graphql {

const char* toString(SubscriptionEventType type) {
    switch (type) {
    case SubscriptionEventType::Error: return "Error";
    case SubscriptionEventType::Subscribed: return "Subscribed";
    case SubscriptionEventType::Resubscribed: return "Resubscribed";
    case SubscriptionEventType::Unsubscribed: return "Unsubscribed";
    case SubscriptionEventType::Data: return "Data";
    case SubscriptionEventType::Completed: return "Completed";
    }
    return "Unknown";
}

GlobalComputeSubscription::GlobalComputeSubscription(std::string query, SubscriptionCallback&& callback,
                                                     foundation::WorkQueueHandle queue, std::string name)
    : query(std::move(query)), callback(std::move(callback)), queue(queue), name(std::move(name)) {}

void GlobalComputeSubscription::sendEvent(SubscriptionEventType type) const { sendEvent(type, std::string()); }

void GlobalComputeSubscription::sendEvent(SubscriptionEventType type, std::string payload) const {
    // The task owns a copy of the callback, so it runs even after the record is gone.
    queue.push(foundation::WrappedTask<void()>(
            [callback = callback, type, payload = std::move(payload)]() mutable {
                if (callback) {
                    callback(type, std::move(payload));
                }
            },
            foundation::SourceLocation{"", "sendEvent", __LINE__}));
}

void GlobalComputeSubscription::error(std::string_view message) const {
    VEL_LOG(ERROR, "subscription [{}] received an error [{}]", name, message);
    sendEvent(SubscriptionEventType::Error, std::string(message));
}

}  // namespace vel::services::graphql
