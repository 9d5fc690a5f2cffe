#pragma once

// A std::shared_ptr whose every access to the object first checks that it holds one: an empty
// one reports "Invalid value" and throws std::logic_error instead of dereferencing null.

#include <vel/foundation/assert/Assert.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vel::services::qtUtils {

template <class T>
class QSharedPtr {
public:
    QSharedPtr() = default;
    QSharedPtr(std::nullptr_t) {}
    explicit QSharedPtr(T* object) : mPointer(object) {}
    // The deleter runs when the last owner lets go, as with std::shared_ptr.
    template <class Deleter>
    QSharedPtr(T* object, Deleter deleter) : mPointer(object, std::move(deleter)) {}
    QSharedPtr(std::shared_ptr<T> pointer) : mPointer(std::move(pointer)) {}
    template <class U>
    QSharedPtr(const QSharedPtr<U>& other) : mPointer(other.shared()) {}

    T* operator->() const {
        checkValue();
        return mPointer.get();
    }
    T& operator*() const {
        checkValue();
        return *mPointer;
    }
    // The object, or null; unchecked.
    T* get() const { return mPointer.get(); }
    const std::shared_ptr<T>& shared() const { return mPointer; }
    explicit operator bool() const { return static_cast<bool>(mPointer); }
    long use_count() const { return mPointer.use_count(); }
    void reset() { mPointer.reset(); }

    friend bool operator==(const QSharedPtr& a, const QSharedPtr& b) { return a.mPointer == b.mPointer; }
    friend bool operator==(const QSharedPtr& a, std::nullptr_t) { return a.mPointer == nullptr; }

private:
    void checkValue() const {
        if (!mPointer) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Invalid value");
            throw std::logic_error("Invalid value");
        }
    }

    std::shared_ptr<T> mPointer;
};

}  // namespace vel::services::qtUtils
