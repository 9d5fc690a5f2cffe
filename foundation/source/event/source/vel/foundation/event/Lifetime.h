#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vel::foundation {

// A liveness token: created with its owner and released when the owner is
// destroyed. Observers keep weak copies; a guarded call runs only while the
// token lives.
class Lifetime {
public:
    // Whether the owner's end waits for the guarded calls running on other threads, so that
    // none of them still uses the owner once its destructor has gone past the token (the token
    // is the owner's last member, destroyed first). A call on the destroying thread itself is
    // not waited for.
    enum class EndWaits { No, ForRunningCalls };

    explicit Lifetime(EndWaits waits = EndWaits::No)
        : mToken(std::make_shared<std::monostate>()),
          mCalls(waits == EndWaits::ForRunningCalls ? std::make_shared<Calls>() : nullptr) {}
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;
    ~Lifetime() {
        if (!mCalls) return;
        std::unique_lock lock(mCalls->mutex);
        mCalls->ended = true;
        const auto self = std::this_thread::get_id();
        mCalls->idle.wait(lock, [&] {
            return std::all_of(mCalls->running.begin(), mCalls->running.end(),
                               [&](const std::thread::id& id) { return id == self; });
        });
    }

    std::weak_ptr<std::monostate> weak() const { return mToken; }

    // A std::function with F's signature that calls F only while the token
    // lives, holding it during the call.
    template <class F>
    auto guardedCall(F f) const {
        using Function = decltype(std::function(std::declval<F>()));
        return guardedCallImpl(std::move(f), static_cast<Function*>(nullptr));
    }

private:
    struct Calls {
        std::mutex mutex;
        std::condition_variable idle;
        std::vector<std::thread::id> running;
        bool ended = false;
    };
    // Counts a call as running from a successful enter() to its end.
    class RunningCall {
    public:
        explicit RunningCall(std::shared_ptr<Calls> calls) : mCalls(std::move(calls)) {}
        RunningCall(const RunningCall&) = delete;
        RunningCall& operator=(const RunningCall&) = delete;
        bool enter() {
            if (!mCalls) return true;
            std::lock_guard lock(mCalls->mutex);
            if (mCalls->ended) return false;
            mCalls->running.push_back(std::this_thread::get_id());
            mEntered = true;
            return true;
        }
        ~RunningCall() {
            if (!mEntered) return;
            std::lock_guard lock(mCalls->mutex);
            auto& running = mCalls->running;
            running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
            mCalls->idle.notify_all();
        }

    private:
        std::shared_ptr<Calls> mCalls;
        bool mEntered = false;
    };

    template <class F, class R, class... Args>
    std::function<R(Args...)> guardedCallImpl(F f, std::function<R(Args...)>*) const {
        return [weak = weak(), calls = mCalls, f = std::move(f)](Args... args) -> R {
            if (const auto token = weak.lock()) {
                RunningCall call(calls);
                if (call.enter()) return f(std::forward<Args>(args)...);
            }
            if constexpr (!std::is_void_v<R>) {
                return R{};
            }
        };
    }

    std::shared_ptr<std::monostate> mToken;
    std::shared_ptr<Calls> mCalls;
};

}  // namespace vel::foundation
