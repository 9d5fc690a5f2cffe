#pragma once

// What the controller tests share: the queues "kernel0", "global-compute" and "global-io" held
// until the test runs them on its own thread (which then acts as each queue's), the PostOffice
// started, the object cache, the configuration, recording logger, telemetry and assertion
// handler, a mailbox that delivers to "kernel0" as a component's does, and a probe of the
// messages the controllers broadcast.

#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace controllertest {

using namespace std::chrono_literals;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::utils::Singleton;

// Bounds a hang only.
constexpr auto kDeadline = 30s;

template <class M>
using Concrete = vel::foundation::messaging::detail::ConcreteMessage<M>;

template <class M>
void broadcast(M value) {
    vel::foundation::messaging::Mailbox::broadcast(std::make_shared<const Concrete<M>>(std::move(value)));
}

// Notes, on the broadcasting thread, the messages of the chosen types.
class Probe {
public:
    Probe() : mMailbox("Probe Inbox") {
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
    }
    template <class M>
    void note() {
        mMailbox.subscribe(Concrete<M>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this](const MessagePtr& m) {
                                       std::lock_guard lock(mMutex);
                                       mSeen.push_back(m);
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
    }
    void start() { mMailbox.registerMailbox(); }

    template <class M>
    std::vector<M> all() const {
        std::vector<M> found;
        std::lock_guard lock(mMutex);
        for (const auto& m : mSeen) {
            if (m->getMessageId() == Concrete<M>::kPayloadTypeHash) found.push_back(*m->get<M>());
        }
        return found;
    }
    size_t size() const {
        std::lock_guard lock(mMutex);
        return mSeen.size();
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mSeen.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<MessagePtr> mSeen;  // guarded by mMutex
    vel::foundation::messaging::Mailbox mMailbox;
};

class Harness {
public:
    Harness() {
        vel::foundation::testing::initWorkQueueSystemForTests(
                {{"kernel0", {}},
                 {"global-compute", {}},
                 {"global-io", {}},
                 {"inline", [](vel::foundation::WorkItem&& item) { item.execute(); }}},
                "inline");
        Singleton<vel::config::ConfigSystem>::create();
        Singleton<vel::foundation::ObjectCache>::create();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        mailbox.inbox().addListener(
                {[this](const MessagePtr& message) {
                     kernel().push(vel::foundation::WrappedTask<void()>(
                             [this, message] { mailbox.processMessage(message); }, VEL_SOURCE_LOCATION));
                 },
                 vel::foundation::Event<const MessagePtr&>::nextId(),
                 {}});
    }
    ~Harness() {
        drop();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        Singleton<vel::foundation::ObjectCache>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::foundation::termWorkQueueSystem();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    static vel::foundation::WorkQueueHandle kernel() { return vel::foundation::WorkQueueHandle("kernel0"); }
    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }
    vel::foundation::ObjectCache& cache() { return Singleton<vel::foundation::ObjectCache>::getMutable(); }

    // Runs what the held queues hold, and what that queues, until done() holds or the deadline.
    bool runUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            runAll();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            // A timer's task arrives from the timer thread.
            vel::foundation::WorkItem item;
            if (kernel().pop(item, std::chrono::milliseconds(10))) runOne(kernel(), item);
        }
    }
    // Runs until the queues are empty.
    void runAll() {
        for (bool ran = true; ran;) {
            ran = false;
            for (const char* name : {"kernel0", "global-compute", "global-io"}) {
                const vel::foundation::WorkQueueHandle queue(name);
                vel::foundation::WorkItem item;
                while (queue.tryPop(item)) {
                    runOne(queue, item);
                    ran = true;
                }
            }
        }
    }
    // Destroys what the queues hold, unrun.
    static void drop() {
        for (const char* name : {"kernel0", "global-compute", "global-io"}) {
            const vel::foundation::WorkQueueHandle queue(name);
            vel::foundation::WorkItem item;
            while (queue.tryPop(item)) {}
        }
    }

    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    // The controller's; registered by the test once the controller subscribed.
    vel::foundation::messaging::Mailbox mailbox{"Controller Inbox"};

private:
    static void runOne(vel::foundation::WorkQueueHandle queue, vel::foundation::WorkItem& item) {
        vel::foundation::setCurrentThreadQueue(queue);
        item.execute();
        vel::foundation::setCurrentThreadQueue(vel::foundation::WorkQueueHandle());
    }
};

}  // namespace controllertest
