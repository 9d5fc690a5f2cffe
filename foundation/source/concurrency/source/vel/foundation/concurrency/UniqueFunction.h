/*
 * Wraps a callable behind a small table of function pointers. The converting constructor picks the
 * inline or the heap table from the callable's type, and calls, moves and destruction then go
 * through mOps without knowing that type. A null mOps means empty, and mStorage then holds no live
 * object.
 */
#pragma once

// A move-only, type-erased callable. Small callables (up to two pointers,
// nothrow movable) live inline; larger ones on the heap.

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace vel::foundation {

template <class Sig>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
    // With 8-byte pointers this is 16 bytes: a lambda capturing two pointers fits, one capturing
    // three goes to the heap.
    static constexpr size_t kInlineSize = 2 * sizeof(void*);

    struct Ops {
        R (*invoke)(void* storage, Args&&... args);
        void (*relocate)(void* to, void* from) noexcept;
        void (*destroy)(void* storage) noexcept;
    };

    template <class F>
    static constexpr bool kStoredInline = sizeof(F) <= kInlineSize &&
                                          alignof(F) <= alignof(void*) && std::is_nothrow_move_constructible_v<F>;

    template <class F>
    struct InlineOps {
        static R invoke(void* storage, Args&&... args) {
            return std::invoke(*static_cast<F*>(storage), std::forward<Args>(args)...);
        }
        // Ends the source's lifetime too, so the caller must clear the source's mOps or the object
        // would be destroyed twice.
        static void relocate(void* to, void* from) noexcept {
            F* source = static_cast<F*>(from);
            ::new (to) F(std::move(*source));
            source->~F();
        }
        static void destroy(void* storage) noexcept { static_cast<F*>(storage)->~F(); }
        static constexpr Ops kOps{&invoke, &relocate, &destroy};
    };

    template <class F>
    struct HeapOps {
        static F*& pointer(void* storage) { return *static_cast<F**>(storage); }
        static R invoke(void* storage, Args&&... args) {
            return std::invoke(*pointer(storage), std::forward<Args>(args)...);
        }
        // Only the pointer changes hands; the callable keeps its address and is not moved.
        static void relocate(void* to, void* from) noexcept { ::new (to) F*(pointer(from)); }
        static void destroy(void* storage) noexcept { delete pointer(storage); }
        static constexpr Ops kOps{&invoke, &relocate, &destroy};
    };

public:
    UniqueFunction() noexcept = default;
    UniqueFunction(std::nullptr_t) noexcept {}

    template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, UniqueFunction> && std::is_invocable_r_v<R, D&, Args...>) UniqueFunction(F&& f) {
        if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
            // A null function or member pointer gives an empty object, so a later call throws
            // instead of going through null.
            if (f == nullptr) {
                return;
            }
        }
        if constexpr (kStoredInline<D>) {
            ::new (static_cast<void*>(mStorage)) D(std::forward<F>(f));
            mOps = &InlineOps<D>::kOps;
        } else {
            ::new (static_cast<void*>(mStorage)) D*(new D(std::forward<F>(f)));
            mOps = &HeapOps<D>::kOps;
        }
    }

    UniqueFunction(UniqueFunction&& other) noexcept { moveFrom(other); }

    UniqueFunction& operator=(UniqueFunction&& other) noexcept {
        if (this != &other) {
            // moveFrom overwrites the storage without destroying what is there, so the old
            // callable has to go first.
            reset();
            moveFrom(other);
        }
        return *this;
    }

    UniqueFunction& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    ~UniqueFunction() { reset(); }

    explicit operator bool() const noexcept { return mOps != nullptr; }

    // Calling an empty function throws std::bad_function_call.
    R operator()(Args... args) {
        if (mOps == nullptr) {
            throw std::bad_function_call();
        }
        return mOps->invoke(mStorage, std::forward<Args>(args)...);
    }

private:
    void reset() noexcept {
        if (mOps != nullptr) {
            mOps->destroy(mStorage);
            mOps = nullptr;
        }
    }

    // Expects this object to be empty, and leaves the other one empty.
    void moveFrom(UniqueFunction& other) noexcept {
        if (other.mOps != nullptr) {
            other.mOps->relocate(mStorage, other.mStorage);
            mOps = std::exchange(other.mOps, nullptr);
        }
    }

    alignas(void*) unsigned char mStorage[kInlineSize];
    const Ops* mOps = nullptr;
};

}  // namespace vel::foundation
