#include <vel/components/contentLibrary/ContentLibraryComponent.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/CatalogRequestRefreshBySteamAppId.h>
#include <vel/services/logging/Log.h>

namespace vel::components::contentLibrary {

namespace {

using Refresh = vel::domain::messages::content::CatalogRequestRefreshBySteamAppId;
using RefreshMessage = vel::foundation::messaging::detail::ConcreteMessage<Refresh>;

}  // namespace

ContentLibraryComponent::ContentLibraryComponent(vel::foundation::WorkQueueHandle queue,
                                                 bool subscribeToEntitlementEvents)
    : AppComponentBase("ContentLibraryComponent", queue), mSubscribeToEntitlementEvents(subscribeToEntitlementEvents) {
    mMailbox.subscribe(RefreshMessage::kPayloadTypeHash,
                       vel::foundation::messaging::MessageHandler(
                               [this](const vel::foundation::messaging::MessagePtr& message) {
                                   if (const Refresh* refresh = message->get<Refresh>())
                                       refreshOffersBySteamAppId(refresh->steamAppId);
                               },
                               {"", "ContentLibraryComponent", __LINE__}),
                       vel::foundation::messaging::SubscriptionType::Shared);
}

void ContentLibraryComponent::refreshOffersBySteamAppId(const std::string& steamAppId) {
    VEL_LOG(WARN, "Failed to refresh catalog for Steam App ID [{}]: {}", steamAppId, "no catalog store");
}

}  // namespace vel::components::contentLibrary
