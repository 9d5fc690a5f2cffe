#include <vel/services/platform/NotificationObserver.h>

#include <vel/services/logging/Log.h>

namespace vel::services::platform {

NotificationObserver::NotificationObserver(vel::platform::appkit::NotificationCenter* center, const void* object,
                                           const std::string& name)
    : mCenter(center), mName(name) {
    if (center == nullptr) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "notificationCenter", "", __LINE__,
                                              "NotificationObserver", 0, {});
    }
    VEL_LOG(DEBUG, "Notification center, subscribe: [{}]", mName);
    if (center == nullptr) return;
    mToken = center->addObserver(mName, object,
                                 [this](const vel::platform::appkit::Notification&) { mNotification.notify(); });
}

NotificationObserver::~NotificationObserver() {
    if (mToken == 0) return;
    VEL_LOG(DEBUG, "Notification center, unsubscribe: [{}]", mName);
    mCenter->removeObserver(mToken);
}

}  // namespace vel::services::platform
