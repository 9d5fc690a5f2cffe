#include <vel/services/cefQtUtils/CefQmlItem.h>

#include <vel/services/logging/Log.h>

namespace vel::services::cefQtUtils {

CefQmlItem::CefQmlItem(QQuickItem* parent) : QQuickItem(parent) {}

CefQmlItem::~CefQmlItem() = default;

void CefQmlItem::requestClose() { VEL_LOG(INFO, "Browser close request"); }

void CefQmlItem::triggerWebAction(int action) { detail::applyWebAction(action); }

void CefQmlItem::reload() { VEL_LOG(INFO, "Reload browser"); }

void CefQmlItem::goBack() {}

void CefQmlItem::goForward() {}

void CefQmlItem::resetBrowser() { VEL_LOG(INFO, "Reset browser"); }

void CefQmlItem::requestFocus() { forceActiveFocus(); }

void CefQmlItem::updateScreenInfo() {}

void CefQmlItem::toggleBrowserVisibility(bool show) {
    mBrowserShown = show;
    mBrowserVisible = show;
}

double CefQmlItem::zoomFactor() const { return detail::roundZoomFactor(1.0); }

void CefQmlItem::setZoomFactor(double) {
    // The browser would take the level log(factor) / log(1.2); without one the factor read back
    // stays 1.0, so there is no change to announce.
}

PopupCreationInfo CefQmlItem::popupCreationInfo() {
    PopupCreationInfo info;
    info.width = static_cast<int>(width());
    info.height = static_cast<int>(height());
    return info;
}

}  // namespace vel::services::cefQtUtils
