#pragma once

namespace vel::services::cefQtUtils {

// Registers CefQmlItem 1.0 (module "CefQmlItem") and CefQmlWindow 1.0 (module "CefQmlWindow").
// With "cef.accessibility.enabled" (default true) it also installs the off-screen item's
// accessibility factory. Once, while the embedded browser starts, before any QML loads.
void registerBrowserItemTypes();

}  // namespace vel::services::cefQtUtils
