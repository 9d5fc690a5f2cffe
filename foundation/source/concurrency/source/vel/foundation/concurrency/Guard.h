#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vel::foundation {

// Wraps fn so that it runs only while the object still exists; the object is
// kept alive for the duration of one call only. fn is a function taking T& or
// a member function of T.
template <class T, class Fn>
auto guard(std::weak_ptr<T> object, Fn fn) {
    return [object = std::move(object), fn](auto&&... args) {
        if (const std::shared_ptr<T> strong = object.lock()) {
            if constexpr (std::is_invocable_v<Fn&, T&, decltype(args)...>) {
                std::invoke(fn, *strong, std::forward<decltype(args)>(args)...);
            } else {
                std::invoke(fn, *strong);
            }
        }
    };
}

}  // namespace vel::foundation
