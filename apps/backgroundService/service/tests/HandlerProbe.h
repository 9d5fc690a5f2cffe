#pragma once

// Notes, synchronously on the broadcasting thread, the messages of the chosen types that reach
// the service's components, in the order they come.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/messaging/Mailbox.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace componenttest {

class HandlerProbe {
public:
    HandlerProbe() : mMailbox("HandlerProbe Inbox") {
        mMailbox.inbox().addListener(
                {[this](const vel::foundation::messaging::MessagePtr& m) { mMailbox.processMessage(m); },
                 vel::foundation::Event<const vel::foundation::messaging::MessagePtr&>::nextId(),
                 {}});
    }
    // Before start.
    template <class M>
    void note() {
        mMailbox.subscribe(vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this](const vel::foundation::messaging::MessagePtr& m) {
                                       std::lock_guard lock(mMutex);
                                       mSeen.push_back(m);
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
    }
    // The same, named for names() and takeNames().
    template <class M>
    void note(std::string name) {
        mNames[vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash] = std::move(name);
        note<M>();
    }
    void start() { mMailbox.registerMailbox(); }

    // The names of the noted messages seen, in order.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& m : seen()) {
            const auto it = mNames.find(m->getMessageId());
            if (it != mNames.end()) found.push_back(it->second);
        }
        return found;
    }
    std::vector<std::string> takeNames() {
        std::vector<std::string> found = names();
        clear();
        return found;
    }

    std::vector<vel::foundation::messaging::MessagePtr> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }
    size_t size() const {
        std::lock_guard lock(mMutex);
        return mSeen.size();
    }
    // The payloads of one type, in order.
    template <class M>
    std::vector<M> payloads() const {
        std::vector<M> found;
        for (const auto& m : seen())
            if (m->getMessageId() == vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash)
                found.push_back(*m->get<M>());
        return found;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mSeen.clear();
    }

private:
    mutable std::mutex mMutex;
    std::map<vel::foundation::messaging::MessageId, std::string> mNames;  // set before start
    std::vector<vel::foundation::messaging::MessagePtr> mSeen;            // guarded by mMutex
    vel::foundation::messaging::Mailbox mMailbox;
};

}  // namespace componenttest
