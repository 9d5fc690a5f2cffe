#pragma once

// The delegate of a popup web window: "qrc:/qml/SpaWebView.qml" as an external web view of the
// requested size, without start page, proxies or right-click filter.

#include <vel/services/windowing/WebWindowConfiguration.h>
#include <vel/services/windowing/WindowDelegate.h>

namespace vel::services::windowing {

class WebPopupDelegate : public WindowDelegateBase<WebWindowConfiguration> {
public:
    WebPopupDelegate(int width, int height, bool isBrowserOwnedPopup);

    // Publishes "ViewType" and "IsBrowserOwnedPopup" together.
    void configureBindingsPreCreation() override;

protected:
    // A page of any site is shown here: a configuration that would hand it the application's
    // objects is reported.
    void checkConfiguration() const;

private:
    bool mIsBrowserOwnedPopup;
};

}  // namespace vel::services::windowing
