#pragma once

// The queue of launch requests from outside the desktop client, with the events that tell the
// owner when they may be announced, are held for an update, or need the edition migration.

#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace vel::apps {

class ExternalRequestHandler {
public:
    ExternalRequestHandler() = default;

    // Stores the queue and registers for the platform's network-availability changes; each change
    // posts one task to the queue. term() removes the registration (the owner's post-termination).
    void init(vel::foundation::WorkQueueHandle queue);
    void term();
    uint32_t networkCallbackId() const { return mNetworkCallbackId; }

    // Listeners run on the firing thread with the handler's lock held.
    vel::foundation::Event<bool> actionRequestAvailableEvent;  // startClient
    vel::foundation::Event<> updateRequiredEvent;
    vel::foundation::Event<> tamberMigrationEvent;

    // Set by the owner before the handler asks for them.
    std::function<vel::domain::messages::update::UpdateInfo()> doGetUpdateInfo;
    std::function<bool()> doHasAnUpdateCheckCompleted;

    bool hasPendingExternalAction() const;

protected:
    // An empty provider is reported and then raises std::bad_function_call.
    vel::domain::messages::update::UpdateInfo getUpdateInfo() const;
    bool hasAnUpdateCheckCompleted() const;

private:
    void handleNetworkAvailabilityChanged(bool available);

    vel::foundation::WorkQueueHandle mWorkQueue;
    uint32_t mNetworkCallbackId = 0;
    mutable std::recursive_mutex mMutex;
    std::deque<vel::domain::messages::application::ExternalAction> mActions;  // guarded by mMutex
};

}  // namespace vel::apps
