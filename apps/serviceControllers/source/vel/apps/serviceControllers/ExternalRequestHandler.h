#pragma once

// The queue of launch requests from outside the desktop client, with the events that tell the
// owner when they may be announced, are held for an update, or need the edition migration.

#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>

#include <deque>
#include <functional>
#include <mutex>

namespace vel::apps {

class ExternalRequestHandler {
public:
    ExternalRequestHandler() = default;

    void init(vel::foundation::WorkQueueHandle queue) { mWorkQueue = queue; }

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
    vel::foundation::WorkQueueHandle mWorkQueue;
    mutable std::recursive_mutex mMutex;
    std::deque<vel::domain::messages::application::ExternalAction> mActions;  // guarded by mMutex
};

}  // namespace vel::apps
