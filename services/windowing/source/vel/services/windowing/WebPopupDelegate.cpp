/*
 * Fills the whole window configuration of a popup in the constructor, so that makeQmlWindow can
 * read it before any view exists, and hands two values to the QML context just before the root is
 * made.
 */
#include <vel/services/windowing/WebPopupDelegate.h>

#include <vel/services/qml/BridgedEnums.h>

#include <vel/foundation/assert/Assert.h>

#include <QHash>
#include <Qt>
#include <QVariant>

namespace vel::services::windowing {

namespace bridged = vel::services::qml::bridgedEnums;

WebPopupDelegate::WebPopupDelegate(int width, int height, bool isBrowserOwnedPopup)
    : mIsBrowserOwnedPopup(isBrowserOwnedPopup) {
    mWindowConfiguration.x = 0;
    mWindowConfiguration.y = 0;
    // The requested size is both the starting size and the lower limit, with no upper limit as -1
    // is not applied. A request for 800 by 600 opens at that size and can grow but not shrink.
    mWindowConfiguration.minimumWidth = width;
    mWindowConfiguration.minimumHeight = height;
    mWindowConfiguration.maximumWidth = -1;
    mWindowConfiguration.maximumHeight = -1;
    mWindowConfiguration.width = width;
    mWindowConfiguration.height = height;
    mWindowConfiguration.factor = 1.0f;
    mWindowConfiguration.windowFlags = Qt::Window;
    mWindowConfiguration.source = "qrc:/qml/SpaWebView.qml";
    mWindowConfiguration.viewType = static_cast<int>(bridged::ViewType::ExternalWebView);
    mWindowConfiguration.backgroundColor = 0xFFFFFFFFu;
    // 28 is 4 + 8 + 16: a main window with minimise and close icons. Bit 2 is clear, so
    // makeQmlWindow creates no render control for it.
    mWindowConfiguration.viewFlags = 28;
    mWindowConfiguration.titleId = "Client_Window_Title";
    checkConfiguration();
}

void WebPopupDelegate::checkConfiguration() const {
    VEL_ASSERT(Fatal, mWindowConfiguration.jsBridgeProxies().empty(), "Must not provide proxies to external urls");
}

void WebPopupDelegate::configureBindingsPreCreation() {
    if (mQmlView == nullptr) return;
    // The view type is stored as an int and cast back here, so QML receives the enum's own type.
    const QHash<QString, QVariant> values = {
            {QStringLiteral("ViewType"),
             QVariant::fromValue(static_cast<bridged::ViewType>(mWindowConfiguration.viewType))},
            {QStringLiteral("IsBrowserOwnedPopup"), mIsBrowserOwnedPopup},
    };
    mQmlView->updateContextProperties(values);
}

}  // namespace vel::services::windowing
