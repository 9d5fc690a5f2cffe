#include <vel/services/cefQtUtils/BrowserItemTypes.h>

#include <vel/services/cefQtUtils/CefQmlItem.h>
#include <vel/services/cefQtUtils/CefQmlWindow.h>

#include <QtQml>

namespace vel::services::cefQtUtils {

void registerBrowserItemTypes() {
    qmlRegisterType<CefQmlItem>("CefQmlItem", 1, 0, "CefQmlItem");
    qmlRegisterType<CefQmlWindow>("CefQmlWindow", 1, 0, "CefQmlWindow");
}

}  // namespace vel::services::cefQtUtils
