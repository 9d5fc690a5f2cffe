#include <vel/services/cefQtUtils/CefQmlWindow.h>

#include <vel/services/logging/Log.h>

#include <QQuickWindow>
#include <QScreen>

#include <cmath>

namespace vel::services::cefQtUtils {

CefQmlWindow::CefQmlWindow(QQuickItem* parent) : QQuickItem(parent) { mIsWindowed = true; }

CefQmlWindow::~CefQmlWindow() { delete mNativeWindow.data(); }

void CefQmlWindow::requestClose() {
    if (mNativeWindow) mNativeWindow->hide();
}

void CefQmlWindow::triggerWebAction(int action) { detail::applyWebAction(action); }

// With no browser in the native window, a reload recreates it: nothing to recreate yet.
void CefQmlWindow::reload() { resetBrowser(); }

void CefQmlWindow::goBack() {}

void CefQmlWindow::goForward() {}

void CefQmlWindow::resetBrowser() {}

void CefQmlWindow::requestFocus() {
    QQuickWindow* parent = window();
    if (parent != nullptr && parent->isActive() && mNativeWindow) mNativeWindow->requestActivate();
}

void CefQmlWindow::updateScreenInfo() {
    if (!mNativeWindow) return;
    const qreal ratio = mNativeWindow->devicePixelRatio();
    if (std::abs(ratio - mDevicePixelRatio) <= 1.1920929e-7) return;
    const QScreen* screen = mNativeWindow->screen();
    VEL_LOG(DEBUG, "Screen dpi: [{}] -> [{}] on screen: [{}]", mDevicePixelRatio, ratio,
            screen != nullptr ? screen->name().toStdString() : std::string());
    mDevicePixelRatio = ratio;
    resizeCefWindow(true);
}

QWindow* CefQmlWindow::ensureNativeWindow() {
    QQuickWindow* parent = window();
    if (parent == nullptr) return nullptr;
    if (mNativeWindow && mNativeWindow->parent() != parent) delete mNativeWindow.data();
    if (!mNativeWindow) {
        // The parent window owns it; the destructor takes it along when the item goes first.
        mNativeWindow = new QWindow(parent);
        mDevicePixelRatio = mNativeWindow->devicePixelRatio();
    }
    return mNativeWindow.data();
}

void CefQmlWindow::resizeCefWindow(bool forceSyncBrowserGeometry) {
    QWindow* native = ensureNativeWindow();
    if (native == nullptr) return;
    const QWindow* parent = native->parent();
    native->setGeometry(0, mCaptionBarHeight, parent->width(), parent->height() - mCaptionBarHeight);
    // A browser inside would take the new geometry here with forceSyncBrowserGeometry.
    (void)forceSyncBrowserGeometry;
    if (isVisible() && !native->isVisible()) {
        native->show();
        emit nativeBrowserShown();
    }
}

void CefQmlWindow::showNativeWindow(bool forceSyncBrowserGeometry) {
    QWindow* native = ensureNativeWindow();
    if (native == nullptr) return;
    if (!native->isVisible()) {
        native->show();
        emit nativeBrowserShown();
    }
    resizeCefWindow(forceSyncBrowserGeometry);
}

void CefQmlWindow::toggleBrowserVisibility(bool show) {
    if (show && isVisible()) {
        showNativeWindow(true);
    } else if (mNativeWindow) {
        mNativeWindow->hide();
    }
    mBrowserShown = show;
    mBrowserVisible = show;
}

double CefQmlWindow::zoomFactor() const { return detail::roundZoomFactor(1.0); }

void CefQmlWindow::setZoomFactor(double) {
    // The browser would take the level log(factor) / log(1.2); without one the factor read back
    // stays 1.0, so there is no change to announce.
}

PopupCreationInfo CefQmlWindow::popupCreationInfo() {
    PopupCreationInfo info;
    info.width = static_cast<int>(width());
    info.height = static_cast<int>(height());
    return info;
}

}  // namespace vel::services::cefQtUtils
