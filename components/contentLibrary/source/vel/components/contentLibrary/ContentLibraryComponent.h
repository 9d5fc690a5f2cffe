#pragma once

#include <vel/foundation/component/AppComponentBase.h>

#include <memory>

namespace vel::components::contentLibrary {

// The signed-in user's library in the service: the account backend's entitlements joined with the
// catalog, filtered, linked and announced. All of its work is set up and torn down by its Impl;
// the lifecycle hooks stay empty.
class ContentLibraryComponent : public vel::foundation::core::AppComponentBase {
public:
    class Impl;

    // subscribeToEntitlementEvents: whether the library opens the ownership subscription.
    ContentLibraryComponent(vel::foundation::WorkQueueHandle queue, bool subscribeToEntitlementEvents);
    ~ContentLibraryComponent() override;

    bool subscribesToEntitlementEvents() const { return mSubscribeToEntitlementEvents; }

protected:
    Impl& impl() { return *mImpl; }

private:
    bool mSubscribeToEntitlementEvents;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::components::contentLibrary
