#pragma once

// Turns one named notification of a notification centre into an event: while the observer
// lives, every posting (from the given sender, or from any when none is given) notifies
// notification(), on the posting thread. Neither copied nor moved: the centre's block refers to
// this object.

#include <vel/foundation/event/Event.h>
#include <vel/platform/NotificationCenter.h>

#include <string>

namespace vel::services::platform {

class NotificationObserver {
public:
    NotificationObserver(vel::platform::appkit::NotificationCenter* center, const void* object,
                         const std::string& name);
    NotificationObserver(vel::platform::appkit::NotificationCenter* center, const std::string& name)
        : NotificationObserver(center, nullptr, name) {}
    ~NotificationObserver();
    NotificationObserver(const NotificationObserver&) = delete;
    NotificationObserver& operator=(const NotificationObserver&) = delete;

    vel::foundation::Event<>& notification() { return mNotification; }

private:
    vel::foundation::Event<> mNotification;
    vel::platform::appkit::NotificationCenter* mCenter;
    std::string mName;
    vel::platform::appkit::NotificationCenter::Token mToken = 0;  // 0: nothing was added
};

}  // namespace vel::services::platform
