#pragma once

// The browser's off-screen accessibility callbacks, and the test control that delivers a
// notification to a handler the way the browser does: on the UI thread.

#include <cef/Cef.h>
#include <cef/CefValues.h>

class CefAccessibilityHandler : public virtual CefBaseRefCounted {
public:
    // A dictionary of tree updates and events for one tree.
    virtual void OnAccessibilityTreeChange(CefRefPtr<CefValue> value) = 0;
    // A list of node location changes.
    virtual void OnAccessibilityLocationChange(CefRefPtr<CefValue> value) = 0;
};

namespace cefstandin {

// Queue the call on the UI thread (run by CefDoMessageLoopWork); false when the handler is null.
bool deliverAccessibilityTreeChange(CefRefPtr<CefAccessibilityHandler> handler, CefRefPtr<CefValue> value);
bool deliverAccessibilityLocationChange(CefRefPtr<CefAccessibilityHandler> handler, CefRefPtr<CefValue> value);

}  // namespace cefstandin
