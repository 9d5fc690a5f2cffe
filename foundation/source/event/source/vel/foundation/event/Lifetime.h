#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace vel::foundation {

// A liveness token: created with its owner and released when the owner is
// destroyed. Observers keep weak copies; a guarded call runs only while the
// token lives.
class Lifetime {
public:
    Lifetime() : mToken(std::make_shared<std::monostate>()) {}
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    std::weak_ptr<std::monostate> weak() const { return mToken; }

    // A std::function with F's signature that calls F only while the token
    // lives, holding it during the call.
    template <class F>
    auto guardedCall(F f) const {
        using Function = decltype(std::function(std::declval<F>()));
        return guardedCallImpl(std::move(f), static_cast<Function*>(nullptr));
    }

private:
    template <class F, class R, class... Args>
    std::function<R(Args...)> guardedCallImpl(F f, std::function<R(Args...)>*) const {
        return [weak = weak(), f = std::move(f)](Args... args) -> R {
            if (const auto token = weak.lock()) {
                return f(std::forward<Args>(args)...);
            }
            if constexpr (!std::is_void_v<R>) {
                return R{};
            }
        };
    }

    std::shared_ptr<std::monostate> mToken;
};

}  // namespace vel::foundation
