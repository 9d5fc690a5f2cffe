#pragma once

namespace vel::services::cefQtUtils {

// Registers CefQmlItem 1.0 (module "CefQmlItem") and CefQmlWindow 1.0 (module "CefQmlWindow").
// With "cef.accessibility.enabled" (default true) it also installs the off-screen item's
// accessibility factory. Once, while the embedded browser starts, before any QML loads.
void registerBrowserItemTypes();

// CefQmlWindow 1.0 in module "CefQmlWindow" and CefQmlItem 1.0 in module "CefQmlItem", one each,
// as the runtime registers them once the browser started.
void registerCefQmlWindow();
void registerCefQmlItem();

}  // namespace vel::services::cefQtUtils
