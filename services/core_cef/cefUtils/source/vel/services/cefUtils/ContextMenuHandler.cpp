/*
 * Empties the menu model the browser is about to display, which leaves it nothing to show. The
 * command callback returns false for whatever id it is given, so it claims no command and works
 * only as the counterpart of the clearing.
 */
#include <vel/services/cefUtils/ContextMenuHandler.h>

namespace vel::services::cefUtils {

void ContextMenuHandler::OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                             CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) {
    (void)browser;
    (void)frame;
    (void)params;
    if (model) model->Clear();
}

bool ContextMenuHandler::OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                              CefRefPtr<CefContextMenuParams> params, int commandId,
                                              cef_event_flags_t eventFlags) {
    (void)browser;
    (void)frame;
    (void)params;
    (void)commandId;
    (void)eventFlags;
    return false;
}

}  // namespace vel::services::cefUtils
