#pragma once

// Base of every application component: a named mailbox bound to the work
// queue of the kernel that drives the component's lifecycle hooks.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Mailbox.h>

#include <cstdint>
#include <string>

namespace vel::foundation::core {

class AppComponentBase {
public:
    AppComponentBase(const char* name, WorkQueueHandle workQueue);
    virtual ~AppComponentBase();
    AppComponentBase(const AppComponentBase&) = delete;
    AppComponentBase& operator=(const AppComponentBase&) = delete;

    // Before the kernel thread exists, on the controller's thread.
    virtual void onPreInit() {}
    // The rest on the kernel thread, except onPostTerm (controller's thread,
    // after the kernel thread has been joined).
    virtual void onInit() {}
    virtual void onUpdate() {}
    virtual void onSuspend() {}
    virtual void onResume() {}
    // The last hook from which messages may be broadcast.
    virtual void onPreTerm() {}
    virtual void onTerm() {}
    virtual void onPostTerm() {}

    const std::string& getName() const { return mName; }

protected:
    friend class Kernel;

    std::string mName;
    WorkQueueHandle mWorkQueue;
    messaging::Mailbox mMailbox;
    uint32_t mInboxListenerId = 0;

private:
    // A delivery still queued when the component goes is dropped.
    Lifetime mDeliveryLifetime;
};

}  // namespace vel::foundation::core
