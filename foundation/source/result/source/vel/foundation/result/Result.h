#pragma once

// vel::Result<T, E>: a value of T (ok), an error of E (error), or nothing
// (invalid: never set, or its content was moved out). Misuse is reported and
// then thrown, so a caller never goes on with a value that does not exist.

#include <vel/foundation/assert/Assert.h>

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace vel {

template <class T>
struct Ok {
    T value;
};

template <>
struct Ok<void> {};

template <class E>
struct Err {
    E error;
};

template <class T>
Ok<std::decay_t<T>> makeOk(T&& value) {
    return Ok<std::decay_t<T>>{std::forward<T>(value)};
}

inline Ok<void> makeOk() { return {}; }

template <class E>
Err<std::decay_t<E>> makeError(E&& error) {
    return Err<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class Result {
    struct VoidValue {};
    using Value = std::conditional_t<std::is_void_v<T>, VoidValue, T>;
    static constexpr size_t kOk = 1;
    static constexpr size_t kError = 2;

public:
    Result() = default;

    template <class U>
    requires(!std::is_void_v<T> && std::is_constructible_v<Value, U&&>) Result(Ok<U>&& ok)
        : mState(std::in_place_index<kOk>, std::move(ok.value)) {}

    template <class U>
    requires(!std::is_void_v<T> && std::is_constructible_v<Value, const U&>) Result(const Ok<U>& ok)
        : mState(std::in_place_index<kOk>, ok.value) {}

    Result(Ok<void>) requires std::is_void_v<T> : mState(std::in_place_index<kOk>) {}

    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Err<G>&& err)
        : mState(std::in_place_index<kError>, std::move(err.error)) {}

    template <class G>
    requires std::is_constructible_v<E, const G&> Result(const Err<G>& err)
        : mState(std::in_place_index<kError>, err.error) {}

    bool isOk() const {
        VEL_ASSERT(Fatal, valid(), "results must be set to ok/err before use");
        return mState.index() == kOk;
    }

    bool isError() const {
        VEL_ASSERT(Fatal, valid(), "results must be set to ok/err before use");
        return mState.index() == kError;
    }

    // Moves the value out; the result becomes invalid.
    T unwrapUnchecked() {
        if (isError() || mState.index() != kOk) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "error/invalid result may not be unwrapped as success");
            throw std::logic_error("Unwrapping error/invalid as success");
        }
        if constexpr (std::is_void_v<T>) {
            mState.template emplace<0>();
        } else {
            Value value = std::move(std::get<kOk>(mState));
            mState.template emplace<0>();
            return value;
        }
    }

    template <class U = T>
    requires(!std::is_void_v<U>) U& peekUnchecked() {
        checkPeekable();
        return std::get<kOk>(mState);
    }

    template <class U = T>
    requires(!std::is_void_v<U>) const U& peekUnchecked() const {
        checkPeekable();
        return std::get<kOk>(mState);
    }

    // Moves the error out; the result becomes invalid.
    E unwrapErrorUnchecked() {
        if (isOk()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "success result may not be unwrapped as an error");
            throw std::logic_error("Success result unwrapped as error");
        }
        E error = std::move(std::get<kError>(mState));  // invalid: std::bad_variant_access
        // The error is what is held here; said so, the reset destroys only it (g++ 12 at -O2 takes
        // the value's destruction on this path for a free of no heap object).
        if (mState.index() != kError) __builtin_unreachable();
        mState.template emplace<0>();
        return error;
    }

    E& peekErrorUnchecked() {
        checkErrorPeekable();
        return std::get<kError>(mState);
    }

    const E& peekErrorUnchecked() const {
        checkErrorPeekable();
        return std::get<kError>(mState);
    }

    // Set to ok or to an error; a default-made or unwrapped result is neither.
    bool valid() const { return mState.index() != 0; }

private:
    void checkPeekable() const {
        if (mState.index() != kOk) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "error result may not be unwrapped as success");
            throw std::logic_error("Unwrapping error as success");
        }
    }

    void checkErrorPeekable() const {
        if (mState.index() == kOk) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "success result may not be unwrapped as an error");
            throw std::logic_error("Success result unwrapped as error");
        }
    }

    std::variant<std::monostate, Value, E> mState;
};

}  // namespace vel
