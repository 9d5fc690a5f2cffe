/*
 * Turns a tree or location notification into a UI task: both public calls go through deliver,
 * which queues one task that later calls the handler from CefDoMessageLoopWork.
 */
#include <cef/CefAccessibilityHandler.h>

#include <utility>

namespace {

class AccessibilityTask : public CefTask {
public:
    AccessibilityTask(CefRefPtr<CefAccessibilityHandler> handler, CefRefPtr<CefValue> value, bool location)
        : mHandler(std::move(handler)), mValue(std::move(value)), mLocation(location) {}

    void Execute() override {
        if (mLocation) {
            mHandler->OnAccessibilityLocationChange(mValue);
        } else {
            mHandler->OnAccessibilityTreeChange(mValue);
        }
    }

private:
    // Holding references keeps the handler and value alive until the task runs or is dropped, even
    // if the caller lets go of both.
    CefRefPtr<CefAccessibilityHandler> mHandler;
    CefRefPtr<CefValue> mValue;
    bool mLocation;

    IMPLEMENT_REFCOUNTING(AccessibilityTask);
};

bool deliver(CefRefPtr<CefAccessibilityHandler> handler, CefRefPtr<CefValue> value, bool location) {
    // Checked before queuing because Execute dereferences the handler without a test; a null value
    // is passed on as it is.
    if (!handler) return false;
    return CefPostTask(TID_UI, new AccessibilityTask(std::move(handler), std::move(value), location));
}

}  // namespace

namespace cefstandin {

bool deliverAccessibilityTreeChange(CefRefPtr<CefAccessibilityHandler> handler, CefRefPtr<CefValue> value) {
    return deliver(std::move(handler), std::move(value), false);
}

bool deliverAccessibilityLocationChange(CefRefPtr<CefAccessibilityHandler> handler, CefRefPtr<CefValue> value) {
    return deliver(std::move(handler), std::move(value), true);
}

}  // namespace cefstandin
