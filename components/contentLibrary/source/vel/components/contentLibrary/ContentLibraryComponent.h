#pragma once

#include <vel/foundation/component/AppComponentBase.h>

namespace vel::components::contentLibrary {

class ContentLibraryComponent : public vel::foundation::core::AppComponentBase {
public:
    // subscribeToEntitlementEvents: whether the library follows entitlement events.
    ContentLibraryComponent(vel::foundation::WorkQueueHandle queue, bool subscribeToEntitlementEvents)
        : AppComponentBase("ContentLibraryComponent", queue),
          mSubscribeToEntitlementEvents(subscribeToEntitlementEvents) {}

    bool subscribesToEntitlementEvents() const { return mSubscribeToEntitlementEvents; }

private:
    bool mSubscribeToEntitlementEvents;
};

}  // namespace vel::components::contentLibrary
