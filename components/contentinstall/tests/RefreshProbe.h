/*
 * Records the offer ids of each catalog refresh it receives, so a test can compare the whole list
 * afterwards. Messages pass from the inbox listener through the mailbox to the subscribed handler,
 * which appends under a mutex shared with the reader.
 */
#pragma once

// A mailbox subscribed to the catalog refresh broadcast, for the tests of what sends it.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/foundation/messaging/Mailbox.h>

#include <mutex>
#include <vector>

namespace vel::components::contentInstall::test {

// Its handler runs on the broadcasting thread.
class RefreshProbe {
public:
    using Refresh = vel::domain::messages::content::CatalogRequestRefresh;
    using OfferIds = std::vector<vel::domain::model::OfferId>;

    RefreshProbe() : mMailbox("RefreshProbe Inbox") {
        // Processes a message as soon as it arrives, so no thread has to serve this mailbox. The
        // lambdas keep this pointer, so the probe must stay where it was built.
        mMailbox.inbox().addListener(
                {[this](const vel::foundation::messaging::MessagePtr& m) { mMailbox.processMessage(m); },
                 vel::foundation::Event<const vel::foundation::messaging::MessagePtr&>::nextId(),
                 {}});
        mMailbox.subscribe(vel::foundation::messaging::detail::ConcreteMessage<Refresh>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this](const vel::foundation::messaging::MessagePtr& m) {
                                       std::lock_guard lock(mMutex);
                                       mSeen.push_back(m->get<Refresh>()->offerIds);
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
        // Comes last, once the listener and the subscription are in place.
        mMailbox.registerMailbox();
    }

    std::vector<OfferIds> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }

private:
    vel::foundation::messaging::Mailbox mMailbox;
    mutable std::mutex mMutex;
    std::vector<OfferIds> mSeen;
};

}  // namespace vel::components::contentInstall::test
