#pragma once

// A mailbox that records each broadcast of the types it is given as "<short name> <payload
// hex>", on the broadcasting thread, in order.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/messaging/Mailbox.h>

#include <quarn/test/TestKit.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vel::apps::test {

class MessageProbe {
public:
    // subscribe calls record for each type, before the mailbox is registered.
    explicit MessageProbe(const std::function<void(MessageProbe&)>& subscribe) : mMailbox("Probe Inbox") {
        mMailbox.inbox().addListener(
                {[this](const vel::foundation::messaging::MessagePtr& m) { mMailbox.processMessage(m); },
                 vel::foundation::Event<const vel::foundation::messaging::MessagePtr&>::nextId(),
                 {}});
        subscribe(*this);
        mMailbox.registerMailbox();
    }

    std::vector<std::string> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }

    template <class M>
    void record(const std::string& name) {
        mMailbox.subscribe(vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this, name](const vel::foundation::messaging::MessagePtr& m) {
                                       auto packed = m->serialize(0);
                                       std::lock_guard lock(mMutex);
                                       mSeen.push_back(name + " " + Quarn::Test::ToHex(packed.peekUnchecked().payload));
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mSeen;  // guarded by mMutex
    vel::foundation::messaging::Mailbox mMailbox;
};

}  // namespace vel::apps::test
