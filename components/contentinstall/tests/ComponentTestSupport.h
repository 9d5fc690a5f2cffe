#pragma once

// What the content components' tests share: a machine root and home of their own, the process
// configuration and object cache, a recording logger, the work queues (the component's, served
// by a thread of the test, and "global-io" with workers the test can hold), a probe of
// broadcast messages and the application object the watcher's event thread needs.

#include "InstallStateTestSupport.h"

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::components::contentInstall::test {

inline constexpr const char* kComponentQueue = "kernel0";
inline constexpr const char* kProbeQueue = "component-inline";
inline constexpr size_t kGlobalIoWorkers = 2;
inline constexpr std::chrono::seconds kDeadline = Quarn::Test::kEventWait;

// Polls until the condition holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Threads that serve one queue until destroyed.
class QueueWorkers {
public:
    QueueWorkers(const char* queue, size_t count) : mQueue(queue) {
        for (size_t i = 0; i < count; ++i) {
            mThreads.emplace_back([this] {
                {
                    std::lock_guard lock(mMutex);
                    mIds.push_back(std::this_thread::get_id());
                }
                while (mRunning) {
                    vel::foundation::WorkItem item;
                    if (mQueue.pop(item, std::chrono::milliseconds(10))) item.execute();
                }
            });
        }
        waitUntil([&] {
            std::lock_guard lock(mMutex);
            return mIds.size() == mThreads.size();
        });
    }
    ~QueueWorkers() {
        // Stopped first: a held worker returns without taking the tasks queued behind it.
        mRunning = false;
        release();
        for (auto& thread : mThreads) thread.join();
    }
    QueueWorkers(const QueueWorkers&) = delete;
    QueueWorkers& operator=(const QueueWorkers&) = delete;

    std::vector<std::thread::id> ids() const {
        std::lock_guard lock(mMutex);
        return mIds;
    }

    // Occupies every worker until release.
    void hold() {
        mGate = std::promise<void>();
        std::shared_future<void> gate = mGate.get_future().share();
        auto held = std::make_shared<std::atomic<size_t>>(0);
        for (size_t i = 0; i < mThreads.size(); ++i) {
            mQueue.push(vel::foundation::WrappedTask<void()>(
                    [gate, held] {
                        ++*held;
                        gate.wait();
                    },
                    VEL_SOURCE_LOCATION));
        }
        mHolding = true;
        waitUntil([&] { return *held == mThreads.size(); });
    }
    void release() {
        if (mHolding) mGate.set_value();
        mHolding = false;
    }
    // Returns once every task queued before the call has run (one worker per sentinel).
    bool drain() {
        auto done = std::make_shared<std::atomic<size_t>>(0);
        for (size_t i = 0; i < mThreads.size(); ++i) {
            mQueue.push(vel::foundation::WrappedTask<void()>([done] { ++*done; }, VEL_SOURCE_LOCATION));
        }
        return waitUntil([&] { return *done == mThreads.size(); });
    }
    // Runs f on the queue and waits for it.
    void run(std::function<void()> f) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        mQueue.push(vel::foundation::WrappedTask<void()>(
                [f = std::move(f), done] {
                    f();
                    done->set_value();
                },
                VEL_SOURCE_LOCATION));
        ASSERT_EQ(finished.wait_for(kDeadline), std::future_status::ready);
    }

private:
    vel::foundation::WorkQueueHandle mQueue;
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mThreads;
    mutable std::mutex mMutex;
    std::vector<std::thread::id> mIds;
    std::promise<void> mGate;
    bool mHolding = false;
};

// Records every broadcast of M with the thread that broadcast it.
template <class M>
class MessageProbe {
public:
    MessageProbe() : mMailbox("MessageProbe Inbox") {
        using namespace vel::foundation::messaging;
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
        mMailbox.subscribe(vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                           MessageHandler(
                                   [this](const MessagePtr& m) {
                                       std::lock_guard lock(mMutex);
                                       mSeen.push_back(*m->get<M>());
                                       if (onMessage) onMessage();
                                   },
                                   VEL_SOURCE_LOCATION),
                           SubscriptionType::Shared);
        mMailbox.registerMailbox();
    }

    std::vector<M> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }
    size_t count() const { return seen().size(); }

    // Called under the probe's lock, on the broadcasting thread.
    std::function<void()> onMessage;

private:
    vel::foundation::messaging::Mailbox mMailbox;
    mutable std::mutex mMutex;
    std::vector<M> mSeen;
};

struct QtApplication {
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// Everything but the component; the queues start with it and stop when it goes.
class ComponentEnvironment {
public:
    ComponentEnvironment() {
        ::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1);
        ::setenv("HOME", home.path().c_str(), 1);
        vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::create();
        std::vector<vel::foundation::WorkQueueParams> params{{kComponentQueue}, {"global-io"}};
        params.emplace_back(kProbeQueue, [](vel::foundation::WorkItem&& item) { item.execute(); });
        vel::foundation::testing::initWorkQueueSystemForTests(params, kProbeQueue);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        queue = vel::foundation::WorkQueueHandle(kComponentQueue);
        component = std::make_unique<QueueWorkers>(kComponentQueue, 1);
        globalIo = std::make_unique<QueueWorkers>("global-io", kGlobalIoWorkers);
    }
    ~ComponentEnvironment() {
        component.reset();
        globalIo.reset();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::stopAllWorkQueueThreads();
        vel::foundation::termWorkQueueSystem();
        vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::destroy();
        ::unsetenv("QUARN_MACHINE_ROOT");
        ::setenv("HOME", oldHome.c_str(), 1);
    }
    ComponentEnvironment(const ComponentEnvironment&) = delete;
    ComponentEnvironment& operator=(const ComponentEnvironment&) = delete;

    // Lines of the given text.
    std::vector<vel::foundation::testing::LogLine> linesOf(const std::string& message) const {
        std::vector<vel::foundation::testing::LogLine> found;
        for (const auto& line : services.logger.lines()) {
            if (line.message == message) found.push_back(line);
        }
        return found;
    }

    std::string oldHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    Quarn::Test::TempDir root{"machine-root"};
    Quarn::Test::TempDir home{"home"};
    QtApplication application;
    vel::foundation::testing::RecordingServices services;
    ProcessConfig config;
    vel::foundation::WorkQueueHandle queue;
    std::unique_ptr<QueueWorkers> component;  // the component's queue, one thread
    std::unique_ptr<QueueWorkers> globalIo;
};

}  // namespace vel::components::contentInstall::test
