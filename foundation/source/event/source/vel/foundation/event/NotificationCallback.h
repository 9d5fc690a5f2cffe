#pragma once

// A slot for one handler, called on the thread that invokes it. Set the handler before the
// first invocation can happen; the slot itself has no lock.

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>

#include <functional>
#include <utility>

namespace vel::foundation {

template <class... Args>
class NotificationCallback {
public:
    using Handler = std::function<void(Args...)>;

    NotificationCallback() = default;
    NotificationCallback(const NotificationCallback&) = delete;
    NotificationCallback& operator=(const NotificationCallback&) = delete;

    // A second handler is reported and still replaces the first.
    NotificationCallback& operator=(Handler handler) {
        VEL_ASSERT(Error, mCallback == nullptr,
                   "`NotificationCallback` only supports one handler at a time, call `replace` to intentionally "
                   "reassign");
        mCallback = std::move(handler);
        return *this;
    }

    void replace(Handler handler) { mCallback = std::move(handler); }

    explicit operator bool() const { return mCallback != nullptr; }

    // Without a handler only the report naming the call site.
    void operator()(Args... args, const SourceLocation& location) const {
        if (mCallback == nullptr) {
            VEL_ASSERT_UNCONDITIONAL(Error, "`NotificationCallback` called before being set, callsite:[{}]",
                                     location.toString());
            return;
        }
        mCallback(std::forward<Args>(args)...);
    }

private:
    Handler mCallback;
};

}  // namespace vel::foundation
