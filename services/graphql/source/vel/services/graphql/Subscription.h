#pragma once

#include <vel/foundation/concurrency/WorkQueue.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vel::services::graphql {

// Names one subscription of one manager; 0 names none. Never reused.
using SubscriptionHandle = uint32_t;

enum class SubscriptionEventType : int32_t {
    Error = 0,
    Subscribed = 1,
    Resubscribed = 2,
    Unsubscribed = 3,
    Data = 4,
    Completed = 5,
};

// The event's name; "Unknown" for any other value.
const char* toString(SubscriptionEventType type);

using SubscriptionCallback = std::function<void(SubscriptionEventType, std::string)>;

// One subscription, owned by its manager. Events go to the callback as tasks on
// `queue`, never on the calling thread; a posted event is delivered even when
// the record is gone by then.
class GlobalComputeSubscription {
public:
    GlobalComputeSubscription(std::string query, SubscriptionCallback&& callback, foundation::WorkQueueHandle queue,
                              std::string name);

    void sendEvent(SubscriptionEventType type) const;
    void sendEvent(SubscriptionEventType type, std::string payload) const;
    // Logs the message with the record's name, then delivers it as an Error.
    void error(std::string_view message) const;

    std::string query;
    SubscriptionCallback callback;
    foundation::WorkQueueHandle queue;
    std::string name;
};

}  // namespace vel::services::graphql
