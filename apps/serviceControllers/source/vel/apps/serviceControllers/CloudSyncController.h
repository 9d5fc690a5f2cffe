#pragma once

// Cloud saves of the service: its service object and the queue and mailbox it answers on.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>

namespace vel::apps {

class CloudSyncService {};

class CloudSyncController {
public:
    CloudSyncController() = default;

    void init(vel::foundation::WorkQueueHandle queue, vel::foundation::messaging::Mailbox& mailbox) {
        mQueue = queue;
        mMailbox = &mailbox;
    }

private:
    CloudSyncService mService;
    vel::foundation::WorkQueueHandle mQueue;
    vel::foundation::messaging::Mailbox* mMailbox = nullptr;
};

}  // namespace vel::apps
