#pragma once

// vel::Option<T>: an optional value that must be tested before it is read. Testing it (hasValue,
// operator bool) marks it checked; reading an unchecked option is reported, and so is dropping
// one nobody ever tested. Reading an empty option throws std::bad_optional_access.

#include <vel/foundation/assert/Assert.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace vel {

template <class T>
class Option {
public:
    using ValueType = T;

    Option() = default;
    Option(std::nullopt_t) {}
    Option(const T& value) : mValue(value) {}
    Option(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>) : mValue(std::move(value)) {}

    Option(const Option& other) : mValue(other.mValue), mChecked(other.mChecked) {}
    // The source counts as checked afterwards: what it held is the target's to test.
    Option(Option&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : mValue(std::move(other.mValue)), mChecked(other.mChecked) {
        other.mValue.reset();
        other.mChecked = true;
    }

    Option& operator=(const Option& other) {
        if (this != &other) {
            mValue = other.mValue;
            mChecked = other.mChecked;
        }
        return *this;
    }

    Option& operator=(Option&& other) noexcept(
            std::is_nothrow_move_assignable_v<T>&& std::is_nothrow_move_constructible_v<T>) {
        if (this != &other) {
            mValue = std::move(other.mValue);
            mChecked = other.mChecked;
            other.mValue.reset();
            other.mChecked = true;
        }
        return *this;
    }

    ~Option() { VEL_ASSERT(Fatal, mChecked, "Checking the vel::Option value is mandatory."); }

    bool hasValue() const noexcept {
        mChecked = true;
        return mValue.has_value();
    }
    explicit operator bool() const noexcept { return hasValue(); }

    T& value() & {
        checkRead();
        return mValue.value();
    }
    const T& value() const& {
        checkRead();
        return mValue.value();
    }
    T&& value() && {
        checkRead();
        return std::move(mValue.value());
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    void checkRead() const { VEL_ASSERT(Fatal, mChecked, "taking value of optional before checking"); }

    std::optional<T> mValue;
    mutable bool mChecked = false;
};

}  // namespace vel
