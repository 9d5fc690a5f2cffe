#include <vel/apps/serviceControllers/GameElevationProxyCoordinator.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/gls/ElevatedLaunch.h>
#include <vel/services/logging/Log.h>

namespace vel::apps {

namespace {

namespace messaging = vel::foundation::messaging;
namespace msg = vel::domain::messages;

template <class M>
void subscribeNoted(messaging::Mailbox& mailbox, int line) {
    mailbox.subscribe(messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                      messaging::MessageHandler(
                              [](const messaging::MessagePtr&) {
                                  VEL_LOG(DEBUG, "Elevation proxy: [{}] noted",
                                          messaging::detail::ConcreteMessage<M>::kTypeName);
                              },
                              {"", "GameElevationProxyCoordinator", line}),
                      messaging::SubscriptionType::Shared);
}

}  // namespace

GameElevationProxyCoordinator::GameElevationProxyCoordinator(messaging::Mailbox& mailbox,
                                                             vel::foundation::WorkQueueHandle queue)
    : mQueue(queue) {
    subscribeNoted<msg::content::EntitlementDataLoaded>(mailbox, __LINE__);
    subscribeNoted<msg::content::EntitlementDataUnloaded>(mailbox, __LINE__);
    subscribeNoted<msg::content::InstallStoreAdded>(mailbox, __LINE__);
    subscribeNoted<msg::application::ClientProcessId>(mailbox, __LINE__);
    subscribeNoted<msg::gls::RequestElevatedGameLaunch>(mailbox, __LINE__);
    subscribeNoted<msg::gls::ElevatedLaunchInfoRequest>(mailbox, __LINE__);
}

void GameElevationProxyCoordinator::init() {
    mInitialised = true;
    VEL_LOG(DEBUG, "Elevation proxy: initialised");
}

}  // namespace vel::apps
