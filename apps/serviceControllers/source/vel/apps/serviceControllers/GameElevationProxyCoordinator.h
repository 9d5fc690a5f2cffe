#pragma once

// Elevated game launches: the coordinator subscribes its own handlers on the owner's mailbox
// while it is constructed, so for a message both handle, its handler runs first. Elevated
// launches are not made on this platform: each handler only notes the message.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>

namespace vel::apps {

class GameElevationProxyCoordinator {
public:
    // Subscribes during the owner's construction, while the mailbox accepts subscriptions.
    GameElevationProxyCoordinator(vel::foundation::messaging::Mailbox& mailbox, vel::foundation::WorkQueueHandle queue);

    // The owner's pre-initialisation; no elevation helper is prepared on this platform.
    void init();
    bool initialised() const { return mInitialised; }

private:
    vel::foundation::WorkQueueHandle mQueue;
    bool mInitialised = false;
};

}  // namespace vel::apps
