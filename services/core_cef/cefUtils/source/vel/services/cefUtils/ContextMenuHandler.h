#pragma once

// The browser's own context menu is never shown: every item of every right click is removed.
// UI thread.

#include <cef/CefContextMenu.h>

namespace vel::services::cefUtils {

class ContextMenuHandler : public CefContextMenuHandler {
public:
    void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) override;
    // Always false: no command of ours.
    bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              CefRefPtr<CefContextMenuParams> params, int commandId,
                              cef_event_flags_t eventFlags) override;

private:
    IMPLEMENT_REFCOUNTING(ContextMenuHandler);
};

}  // namespace vel::services::cefUtils
