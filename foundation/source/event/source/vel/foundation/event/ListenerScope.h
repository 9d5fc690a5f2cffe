#pragma once

// A listener on an Event that never runs again once detached. Event::remove alone cannot promise
// that: a notify already under way keeps its copy of the list and may still call the removed
// listener. Here the listener's state lives in a shared block; detach() sets its flag under the
// block's mutex (waiting for a call in progress to finish) and then removes the listener, and a
// call that arrives after detach() returns at once without touching the callback. The callback
// may detach its own scope. The destructor detaches; the event must outlive the scope.

#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/event/Event.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vel::foundation {

template <class... Args>
class ListenerScope {
public:
    using Callback = std::function<void(Args...)>;

    ListenerScope() = default;
    // The callback runs on the notifying thread.
    ListenerScope(Event<Args...>& event, Callback callback, const SourceLocation& location)
        : mEvent(&event), mState(std::make_shared<State>()) {
        mState->callback = std::move(callback);
        mId = event.addListener(typename Event<Args...>::Listener{[state = mState](Args... args) {
                                                                      std::lock_guard lock(state->mutex);
                                                                      if (state->detached) return;
                                                                      state->callback(args...);
                                                                  },
                                                                  Event<Args...>::nextId(), location});
    }
    ~ListenerScope() { detach(); }

    ListenerScope(const ListenerScope&) = delete;
    ListenerScope& operator=(const ListenerScope&) = delete;
    ListenerScope(ListenerScope&& other) noexcept
        : mEvent(std::exchange(other.mEvent, nullptr)), mId(other.mId), mState(std::move(other.mState)) {}
    ListenerScope& operator=(ListenerScope&& other) noexcept {
        if (this != &other) {
            detach();
            mEvent = std::exchange(other.mEvent, nullptr);
            mId = other.mId;
            mState = std::move(other.mState);
        }
        return *this;
    }

    // After it returns the callback is not running and never runs again. Idempotent.
    void detach() {
        if (!mState) return;
        {
            // The callback stays in the block: it may be the one detaching, still on the stack.
            std::lock_guard lock(mState->mutex);
            mState->detached = true;
        }
        mEvent->remove(mId);
        mState.reset();
        mEvent = nullptr;
    }

    bool attached() const { return mState != nullptr; }

private:
    struct State {
        // Recursive: the callback may detach its own scope.
        std::recursive_mutex mutex;
        bool detached = false;  // guarded by mutex
        Callback callback;      // set before the listener is added, never changed
    };

    Event<Args...>* mEvent = nullptr;
    uint32_t mId = 0;
    std::shared_ptr<State> mState;
};

}  // namespace vel::foundation
