#pragma once

#include <vel/foundation/component/AppComponentBase.h>

#include <string>

namespace vel::components::contentLibrary {

// The content library. So far it takes the service's early catalog refresh by Steam App ID and
// reports it as failed: the library has no catalog store to refresh yet.
class ContentLibraryComponent : public vel::foundation::core::AppComponentBase {
public:
    // subscribeToEntitlementEvents: whether the library follows entitlement events.
    ContentLibraryComponent(vel::foundation::WorkQueueHandle queue, bool subscribeToEntitlementEvents);

    bool subscribesToEntitlementEvents() const { return mSubscribeToEntitlementEvents; }

private:
    // On the component's queue.
    void refreshOffersBySteamAppId(const std::string& steamAppId);

    bool mSubscribeToEntitlementEvents;
};

}  // namespace vel::components::contentLibrary
