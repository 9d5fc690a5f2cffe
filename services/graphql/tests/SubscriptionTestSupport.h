#pragma once

// What the subscription tests share: real work queues served by one thread each, a transport
// that records every call and lets the test speak for its connection thread, timers that fire
// only when the test says so, and a recorder of subscriber events.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/services/graphql/SubscriptionManager.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace subtest {

using vel::services::graphql::GlobalComputeSubscriptionManager;
using vel::services::graphql::ISubscriptionTransport;
using vel::services::graphql::SubscriptionEventType;
using Status = ISubscriptionTransport::ConnectionStatus;
using Phase = GlobalComputeSubscriptionManager::Phase;
using vel::domain::model::auth::AccessToken;

inline constexpr auto kWait = std::chrono::seconds(20);

// "global-compute", "global-io" and "subscriber", one named thread each.
class QueueRig {
public:
    QueueRig() {
        const char* names[] = {"global-compute", "global-io", "subscriber"};
        std::vector<vel::foundation::WorkQueueParams> params;
        for (const char* name : names) {
            params.push_back({name, {}});
        }
        EXPECT_TRUE(vel::foundation::initWorkQueueSystem(params));
        for (const char* name : names) {
            const vel::foundation::WorkQueueHandle queue(name);
            auto started = std::make_shared<std::promise<std::thread::id>>();
            auto id = started->get_future();
            mThreads.emplace_back([this, queue, name, started] {
                pthread_setname_np(pthread_self(), name);
                vel::foundation::setCurrentThreadQueue(queue);
                started->set_value(std::this_thread::get_id());
                while (mRunning.load()) {
                    vel::foundation::WorkItem item;
                    if (queue.pop(item)) {
                        item.execute();
                    }
                }
            });
            mIds[name] = id.get();
        }
    }
    ~QueueRig() {
        mRunning.store(false);
        vel::foundation::stopAllWorkQueueThreads();
        for (auto& thread : mThreads) {
            thread.join();
        }
        vel::foundation::termWorkQueueSystem();
    }
    QueueRig(const QueueRig&) = delete;
    QueueRig& operator=(const QueueRig&) = delete;

    std::thread::id threadOf(const std::string& name) const { return mIds.at(name); }

    // Returns once everything queued on the queue before has run.
    static void drain(const std::string& name) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        vel::foundation::WorkQueueHandle(name).push(
                vel::foundation::WrappedTask<void()>([done] { done->set_value(); }, VEL_SOURCE_LOCATION));
        ASSERT_EQ(future.wait_for(kWait), std::future_status::ready) << name;
    }
    // Tasks of the compute and io queues post events, so the subscriber queue goes last.
    static void drainAll() {
        drain("global-compute");
        drain("global-io");
        drain("global-compute");
        drain("subscriber");
    }

private:
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mThreads;
    std::map<std::string, std::thread::id> mIds;
};

// What the fake transport saw, kept apart from it so tests read it after the manager (and the
// transport with it) is gone.
struct TransportLog {
    std::mutex mutex;
    std::condition_variable changed;
    // "connect:<token>", "disconnect", "send:<text>", "ping", in call order.
    std::vector<std::string> calls;
    ISubscriptionTransport::StatusCallback onStatus;
    ISubscriptionTransport::MessageCallback onMessage;
    ISubscriptionTransport::PongCallback onPong;

    // A connect that blocks until released, and what it found when it went on.
    bool blockConnect = false;
    bool connectEntered = false;
    bool connectReleased = false;
    bool destroyed = false;
    bool destroyedWhileConnecting = false;
    bool callsAfterDestruction = false;

    void record(std::string call) {
        {
            std::lock_guard lock(mutex);
            if (destroyed) {
                callsAfterDestruction = true;
            }
            calls.push_back(std::move(call));
        }
        changed.notify_all();
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    // The texts sent since the last take, leaving the other calls.
    std::vector<std::string> takeSent() {
        std::vector<std::string> sent;
        for (auto& call : takeCalls()) {
            if (call.rfind("send:", 0) == 0) {
                sent.push_back(call.substr(5));
            }
        }
        return sent;
    }
    bool waitForCall(const std::string& call) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait,
                                [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
    }
    void releaseConnect() {
        {
            std::lock_guard lock(mutex);
            connectReleased = true;
        }
        changed.notify_all();
    }
    bool waitConnectEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return connectEntered; });
    }

    // As the connection thread would.
    void status(Status value, const std::string& protocol = {}) {
        ISubscriptionTransport::StatusCallback callback;
        {
            std::lock_guard lock(mutex);
            callback = onStatus;
        }
        callback(value, protocol);
    }
    void message(std::string text) {
        ISubscriptionTransport::MessageCallback callback;
        {
            std::lock_guard lock(mutex);
            callback = onMessage;
        }
        callback(std::move(text));
    }
    void pong() {
        ISubscriptionTransport::PongCallback callback;
        {
            std::lock_guard lock(mutex);
            callback = onPong;
        }
        callback();
    }
};

class FakeTransport : public ISubscriptionTransport {
public:
    explicit FakeTransport(std::shared_ptr<TransportLog> log) : mLog(std::move(log)) {}
    // Like the real one, its connection still reports while it ends: a late pong, then the
    // last act, a Disconnected report.
    ~FakeTransport() override {
        StatusCallback callback;
        PongCallback pong;
        {
            std::lock_guard lock(mLog->mutex);
            callback = mLog->onStatus;
            pong = mLog->onPong;
        }
        if (pong) {
            pong();
        }
        if (callback) {
            callback(Status::Disconnected, {});
        }
        std::lock_guard lock(mLog->mutex);
        mLog->destroyed = true;
        mLog->onStatus = {};
        mLog->onMessage = {};
        mLog->onPong = {};
    }

    void setCallbacks(StatusCallback onStatus, MessageCallback onMessage, PongCallback onPong) override {
        std::lock_guard lock(mLog->mutex);
        mLog->onStatus = std::move(onStatus);
        mLog->onMessage = std::move(onMessage);
        mLog->onPong = std::move(onPong);
    }
    void connect(const AccessToken& token) override {
        {
            std::unique_lock lock(mLog->mutex);
            if (mLog->blockConnect) {
                mLog->connectEntered = true;
                mLog->changed.notify_all();
                mLog->changed.wait(lock, [&] { return mLog->connectReleased; });
                mLog->destroyedWhileConnecting = mLog->destroyed;
            }
        }
        mLog->record("connect:" + token.get());
    }
    void disconnect() override { mLog->record("disconnect"); }
    void send(std::string&& text) override { mLog->record("send:" + text); }
    void ping() override { mLog->record("ping"); }

private:
    std::shared_ptr<TransportLog> mLog;
};

// Timers that never fire by themselves: the test fires the ones still held by the manager.
class ManualTimers {
public:
    struct Entry {
        std::string queue;
        std::chrono::milliseconds interval;
        std::weak_ptr<vel::foundation::WorkQueueTimer> timer;
    };

    GlobalComputeSubscriptionManager::TimerFactory factory() {
        return [this](vel::foundation::WorkQueueHandle queue, vel::foundation::WrappedTask<void()>&& task,
                      std::chrono::milliseconds interval) {
            auto timer = std::make_shared<vel::foundation::WorkQueueTimer>(
                    queue, std::move(task), vel::foundation::WorkQueueTimerMode::SingleShot, interval);
            std::lock_guard lock(mMutex);
            mEntries.push_back({queue.getName(), interval, timer});
            return timer;
        };
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mMutex);
        return mEntries;
    }
    // The timers the manager still holds, oldest first.
    std::vector<Entry> live() const {
        std::vector<Entry> alive;
        for (auto& entry : entries()) {
            if (!entry.timer.expired()) {
                alive.push_back(entry);
            }
        }
        return alive;
    }
    // Runs the timer's task on its queue, as the dispatcher would at its deadline; false when
    // the manager no longer holds it.
    static bool fire(const Entry& entry) {
        auto timer = entry.timer.lock();
        if (timer == nullptr) {
            return false;
        }
        fire(std::move(timer));
        return true;
    }
    // A timer already taken by the dispatcher fires even when its slot was emptied since.
    static void fire(std::shared_ptr<vel::foundation::WorkQueueTimer> timer) {
        timer->getQueue().push(vel::foundation::WrappedTask<void()>([timer] { timer->fire(); }, VEL_SOURCE_LOCATION));
        QueueRig::drainAll();
    }

private:
    mutable std::mutex mMutex;
    std::vector<Entry> mEntries;
};

struct Event {
    SubscriptionEventType type;
    std::string payload;
    std::thread::id thread;
    std::string queue;
};

class EventRecorder {
public:
    vel::services::graphql::SubscriptionCallback callback() {
        return [this](SubscriptionEventType type, std::string payload) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            {
                std::lock_guard lock(mMutex);
                mEvents.push_back({type, std::move(payload), std::this_thread::get_id(), name});
            }
            mChanged.notify_all();
        };
    }
    std::vector<Event> take() {
        std::lock_guard lock(mMutex);
        return std::exchange(mEvents, {});
    }
    std::vector<SubscriptionEventType> takeTypes() {
        std::vector<SubscriptionEventType> types;
        for (auto& event : take()) {
            types.push_back(event.type);
        }
        return types;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
};

}  // namespace subtest
