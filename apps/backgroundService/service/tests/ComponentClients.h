#pragma once

// What the component's IPC clients and its in-process subscribers receive: an IPC client of the
// component's front named as one of the suite's programs, and a mailbox that notes what the
// service's other components would see.

#include "ComponentHarness.h"

#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/services/ipc/IpcClient.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace componenttest {

// What reached one receiver, in arrival order.
struct Received {
    std::mutex mutex;
    std::vector<MessagePtr> messages;

    void add(const MessagePtr& m) {
        std::lock_guard lock(mutex);
        messages.push_back(m);
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
    std::vector<MessagePtr> take() {
        std::lock_guard lock(mutex);
        return std::exchange(messages, {});
    }
    // The type names, in order.
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& m : messages) found.push_back(m->serialize(0).peekUnchecked().typeName);
        return found;
    }
    template <class T>
    std::vector<T> all() {
        std::lock_guard lock(mutex);
        std::vector<T> found;
        for (const auto& m : messages)
            if (m->getMessageId() == vel::foundation::messaging::detail::ConcreteMessage<T>::kPayloadTypeHash)
                found.push_back(*m->get<T>());
        return found;
    }
};

// Connects a client of the component's front to the types, once the server holds its plan.
inline std::unique_ptr<vel::services::ipc::IpcClient> connectClient(ComponentHarness& h, Received& received,
                                                                    const std::string& name,
                                                                    std::vector<std::string> types) {
    auto made = std::make_unique<vel::services::ipc::IpcClient>(vel::apps::getPipeIpcEndpoint("bgs"), name, types,
                                                                vel::foundation::messaging::getMessageRegistryBinary());
    made->messageReceived.addListener({[&received](const MessagePtr& m) { received.add(m); },
                                       vel::foundation::Event<const MessagePtr&>::nextId(),
                                       {}});
    EXPECT_TRUE(made->connect(kDeadline).isOk());
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // The connection's own tasks wait on the held queue.
    while (made->querySubscriptions().size() < types.size() && std::chrono::steady_clock::now() < end) {
        h.queues.runAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return made;
}

// A subscriber inside the process to the listed types.
class InProcessProbe {
public:
    template <class... M>
    static std::unique_ptr<InProcessProbe> of() {
        auto probe = std::make_unique<InProcessProbe>();
        (probe->note<M>(), ...);
        probe->mMailbox.registerMailbox();
        return probe;
    }
    InProcessProbe() : mMailbox("InProcessProbe Inbox") {
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
    }
    Received received;

private:
    template <class M>
    void note() {
        mMailbox.subscribe(vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler([this](const MessagePtr& m) { received.add(m); },
                                                                      VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
    }
    vel::foundation::messaging::Mailbox mMailbox;
};

}  // namespace componenttest
