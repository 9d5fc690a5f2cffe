// A copyable function wrapper that keeps its callable inside itself: no allocation ever. A callable
// larger than kStorageSize bytes, or aligned more strictly than std::max_align_t, does not compile.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace quarnstl {

template <size_t kStorageSize, typename Signature>
class fixed_function;

template <size_t kStorageSize, typename R, typename... Args>
class fixed_function<kStorageSize, R(Args...)> {
public:
    fixed_function() noexcept = default;
    fixed_function(std::nullptr_t) noexcept {}

    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, fixed_function> && !std::is_same_v<D, std::nullptr_t> &&
                                          std::is_invocable_r_v<R, D&, Args...>>>
    fixed_function(F&& f) {
        static_assert(sizeof(D) <= kStorageSize, "callable does not fit the inline storage");
        static_assert(alignof(D) <= alignof(std::max_align_t), "callable is aligned too strictly");
        static_assert(std::is_copy_constructible_v<D>, "callable must be copyable");
        if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
            if (f == nullptr) return;
        }
        ::new (static_cast<void*>(mStorage)) D(std::forward<F>(f));
        mpOps = &kOps<D>;
    }

    fixed_function(const fixed_function& other) {
        if (other.mpOps) {
            other.mpOps->copy(mStorage, other.mStorage);
            mpOps = other.mpOps;
        }
    }

    fixed_function& operator=(const fixed_function& other) {
        if (this != &other) {
            reset();
            if (other.mpOps) {
                other.mpOps->copy(mStorage, other.mStorage);
                mpOps = other.mpOps;
            }
        }
        return *this;
    }

    fixed_function& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    ~fixed_function() { reset(); }

    explicit operator bool() const noexcept { return mpOps != nullptr; }
    bool empty() const noexcept { return mpOps == nullptr; }

    // Calling an empty function is a programming error and aborts.
    R operator()(Args... args) const {
        if (!mpOps) std::abort();
        return mpOps->invoke(const_cast<unsigned char*>(mStorage), std::forward<Args>(args)...);
    }

    void reset() noexcept {
        if (mpOps) {
            mpOps->destroy(mStorage);
            mpOps = nullptr;
        }
    }

private:
    struct Ops {
        R (*invoke)(void*, Args&&...);
        void (*copy)(void*, const void*);
        void (*destroy)(void*) noexcept;
    };

    template <typename D>
    static constexpr Ops kOps = {
            [](void* s, Args&&... args) -> R { return (*static_cast<D*>(s))(std::forward<Args>(args)...); },
            [](void* to, const void* from) { ::new (to) D(*static_cast<const D*>(from)); },
            [](void* s) noexcept { static_cast<D*>(s)->~D(); },
    };

    alignas(std::max_align_t) unsigned char mStorage[kStorageSize];
    const Ops* mpOps = nullptr;
};

}  // namespace quarnstl
