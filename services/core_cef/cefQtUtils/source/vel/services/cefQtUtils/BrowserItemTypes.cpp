/*
 * Registers the two browser items with QML, together or one at a time, and installs the
 * accessibility factory along with the off-screen item unless configuration turns it off.
 */
#include <vel/services/cefQtUtils/BrowserItemTypes.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefQtUtils/CefAccessibleInterface.h>
#include <vel/services/cefQtUtils/CefQmlItem.h>
#include <vel/services/cefQtUtils/CefQmlWindow.h>

#include <QtQml>

namespace vel::services::cefQtUtils {

void registerBrowserItemTypes() {
    qmlRegisterType<CefQmlItem>("CefQmlItem", 1, 0, "CefQmlItem");
    qmlRegisterType<CefQmlWindow>("CefQmlWindow", 1, 0, "CefQmlWindow");
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    // No configuration system counts as enabled, the same as the key's default.
    if (config == nullptr || config->get<bool>("cef.accessibility.enabled", true, false)) {
        installCefAccessibleFactory();
    }
}

void registerCefQmlWindow() { qmlRegisterType<CefQmlWindow>("CefQmlWindow", 1, 0, "CefQmlWindow"); }

void registerCefQmlItem() {
    qmlRegisterType<CefQmlItem>("CefQmlItem", 1, 0, "CefQmlItem");
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    // Repeats the test above; running both paths is harmless for the factory, which is installed
    // once per process.
    if (config == nullptr || config->get<bool>("cef.accessibility.enabled", true, false)) {
        installCefAccessibleFactory();
    }
}

}  // namespace vel::services::cefQtUtils
