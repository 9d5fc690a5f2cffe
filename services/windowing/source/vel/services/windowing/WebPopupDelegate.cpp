#include <vel/services/windowing/WebPopupDelegate.h>

#include <vel/services/qml/BridgedEnums.h>

#include <vel/foundation/assert/Assert.h>

#include <QHash>
#include <QVariant>

namespace vel::services::windowing {

namespace bridged = vel::services::qml::bridgedEnums;

WebPopupDelegate::WebPopupDelegate(int width, int height, bool isBrowserOwnedPopup)
    : mIsBrowserOwnedPopup(isBrowserOwnedPopup) {
    mWindowConfiguration.width = width;
    mWindowConfiguration.height = height;
    mWindowConfiguration.source = "qrc:/qml/SpaWebView.qml";
    mWindowConfiguration.viewType = static_cast<int>(bridged::ViewType::ExternalWebView);
    mWindowConfiguration.viewFlags = 28;
    mWindowConfiguration.titleId = "Client_Window_Title";
    // A page of any site is shown here: the application's objects stay out of reach.
    VEL_ASSERT(Fatal, mWindowConfiguration.jsBridgeProxies().empty(), "Must not provide proxies to external urls");
}

void WebPopupDelegate::configureBindingsPreCreation() {
    if (mQmlView == nullptr) return;
    const QHash<QString, QVariant> values = {
            {QStringLiteral("ViewType"),
             QVariant::fromValue(static_cast<bridged::ViewType>(mWindowConfiguration.viewType))},
            {QStringLiteral("IsBrowserOwnedPopup"), mIsBrowserOwnedPopup},
    };
    mQmlView->updateContextProperties(values);
}

}  // namespace vel::services::windowing
