#pragma once

// Multicast event. Listeners added with add() are posted to their work queue
// and run there only while their owner's Lifetime lives; raw listeners are
// called on the notifying thread.

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/event/Lifetime.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vel::foundation {

namespace detail {

// How a notified argument is kept in a queued task: views become owned text.
template <class T>
struct StoredArg {
    using type = std::decay_t<T>;
};
template <>
struct StoredArg<std::string_view> {
    using type = std::string;
};
template <>
struct StoredArg<const char*> {
    using type = std::string;
};

template <class T>
decltype(auto) passStored(typename StoredArg<std::decay_t<T>>::type& stored) {
    if constexpr (std::is_same_v<std::decay_t<T>, const char*>) {
        return stored.c_str();
    } else if constexpr (std::is_same_v<std::decay_t<T>, std::string_view>) {
        return std::string_view(stored);
    } else {
        return static_cast<const typename StoredArg<std::decay_t<T>>::type&>(stored);
    }
}

// Calls one listener; an escaping std::exception becomes a Fatal report
// naming the listener's location.
template <class Callback, class... Args>
void callListenerGuarded(const Callback& callback, const SourceLocation& location, Args&&... args) {
    if (!callback) {
        return;
    }
    try {
        callback(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        const std::string message =
                ::vel::expandFormatToStr("UncaughtException {}: in {}", e.what(), location.toString());
        assertFailed(AssertLevel::Fatal, "kUnconditionalAssert", "", __LINE__, "operator()", 0, message);
    }
}

}  // namespace detail

template <class... Args>
class Event {
public:
    using Callback = std::function<void(Args...)>;

    struct Listener {
        Callback callback;
        uint32_t id = 0;
        SourceLocation location;
    };

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // The next listener id of this event type (the first is 1).
    static uint32_t nextId() { return ++sNextId; }

    // Posts handler to queue on every notify; it runs only while lifetime lives.
    uint32_t add(WorkQueueHandle queue, const Lifetime& lifetime, const Callback& handler,
                 const SourceLocation& location) {
        Callback forward = [queue, handler, weak = lifetime.weak()](Args... args) {
            queue.push(WrappedTask<void()>(
                    [handler, weak,
                     stored = std::tuple<typename detail::StoredArg<std::decay_t<Args>>::type...>(
                             std::forward<Args>(args)...)]() mutable {
                        if (const auto token = weak.lock()) {
                            std::apply([&](auto&... values) { handler(detail::passStored<Args>(values)...); }, stored);
                        }
                    },
                    SourceLocation{"", "operator()", __LINE__}));
        };
        return addListener(Listener{std::move(forward), nextId(), location});
    }

    uint32_t addListener(Listener&& listener) {
        const uint32_t id = listener.id;
        std::lock_guard lock(mMutex);
        mListeners.push_back(std::move(listener));
        return id;
    }

    bool remove(uint32_t id) {
        std::lock_guard lock(mMutex);
        for (auto it = mListeners.begin(); it != mListeners.end(); ++it) {
            if (it->id == id) {
                mListeners.erase(it);
                return true;
            }
        }
        return false;
    }

    bool empty() const {
        std::lock_guard lock(mMutex);
        return mListeners.empty();
    }

    // Calls every listener outside the lock, in the order of addition.
    void notify(Args... args) {
        std::vector<Listener> listeners;
        {
            std::lock_guard lock(mMutex);
            listeners = mListeners;
        }
        for (const Listener& listener : listeners) {
            detail::callListenerGuarded(listener.callback, listener.location, args...);
        }
    }

    const Lifetime& getLifetime() const { return mLifetime; }

private:
    static inline std::atomic<uint32_t> sNextId{0};

    mutable std::mutex mMutex;
    std::vector<Listener> mListeners;
    Lifetime mLifetime;
};

// Removers of listeners recorded for an owner; each does nothing once its
// event is gone.
class AutoRemoveEventHandler {
public:
    template <class... Args>
    void add(Event<Args...>& event, uint32_t id) {
        std::function<void()> remover = event.getLifetime().guardedCall([&event, id] { event.remove(id); });
        std::lock_guard lock(mMutex);
        mRemovers.push_back(std::move(remover));
    }

    // Runs and forgets every recorded remover.
    void removeAll() {
        std::vector<std::function<void()>> removers;
        {
            std::lock_guard lock(mMutex);
            removers.swap(mRemovers);
        }
        for (auto& remover : removers) {
            remover();
        }
    }

private:
    std::mutex mMutex;
    std::vector<std::function<void()>> mRemovers;
};

}  // namespace vel::foundation
