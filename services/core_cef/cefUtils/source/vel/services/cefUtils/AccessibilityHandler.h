#pragma once

// The accessibility handler of one browser item: hands the browser's notifications to the
// item's tree mirror. UI thread only, like the tree.

#include <vel/services/cefUtils/AxTree.h>

#include <cef/CefAccessibilityHandler.h>

namespace vel::services::cefUtils {

class AccessibilityHandler : public CefAccessibilityHandler {
public:
    // The layout belongs to the item and outlives the handler's use by the browser.
    explicit AccessibilityHandler(AxLayout* layout) : mLayout(layout) {}

    void OnAccessibilityTreeChange(CefRefPtr<CefValue> value) override;
    void OnAccessibilityLocationChange(CefRefPtr<CefValue> value) override;

private:
    AxLayout* mLayout;

    IMPLEMENT_REFCOUNTING(AccessibilityHandler);
};

}  // namespace vel::services::cefUtils
