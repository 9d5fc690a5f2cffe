/*
 * Keeps a native CefBrowserWindow in step with a QML item: changes of the item's window,
 * visibility and geometry become calls that create, reparent, show, hide and resize the browser
 * window. Entering a window creates the browser and then gives the browser window its parent;
 * until that parent is set, toggling and resizing return early. The properties go through the
 * CefQmlCommon reached from the browser window and fall back to plain defaults, such as an empty
 * URL or a zoom of 1.0, when there is none. Visibility changes are also passed to the message
 * pump, which can pace itself by them.
 */
#include <vel/services/cefQtUtils/CefQmlWindow.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/cefQtUtils/CefBrowserWindow.h>
#include <vel/services/cefQtUtils/CefQtMessagePump.h>
#include <vel/services/cefQtUtils/InputForwarding.h>
#include <vel/services/cefQtUtils/NativeApiWrapper.h>
#include <vel/services/cefQtUtils/PageHandlers.h>
#include <vel/services/cefUtils/MessagePump.h>
#include <vel/services/logging/Log.h>

#include <QScreen>

#include <cfloat>
#include <cmath>

namespace vel::services::cefQtUtils {

CefQmlWindow::CefQmlWindow(QQuickItem* parent)
    : QQuickItem(parent), mBrowserWindow(std::make_unique<CefBrowserWindow>(this)) {
    setFlag(ItemAcceptsInputMethod);
    setFlag(ItemIsFocusScope);
    setFlag(ItemHasContents);
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
    setActiveFocusOnTab(true);
    // The message pump files the item under windowed or offscreen browsers by this flag, so it has
    // to be set before the first visibility report.
    mIsWindowed = true;
    const bool visibleConnected = static_cast<bool>(
            QObject::connect(this, &QQuickItem::visibleChanged, this, &CefQmlWindow::onVisibleChanged));
    VEL_ASSERT(Error, visibleConnected,
               "QObject::connect(this, &QQuickItem::visibleChanged, this, &CefQmlWindow::onVisibleChanged)");
    const bool windowConnected =
            static_cast<bool>(QObject::connect(this, &QQuickItem::windowChanged, this, &CefQmlWindow::onWindowChanged));
    VEL_ASSERT(Error, windowConnected,
               "QObject::connect(this, &QQuickItem::windowChanged, this, &CefQmlWindow::onWindowChanged)");
}

// The base's destructor still reports its changes; the browser window is gone by then.
CefQmlWindow::~CefQmlWindow() {
    QObject::disconnect(this, &QQuickItem::visibleChanged, this, &CefQmlWindow::onVisibleChanged);
    QObject::disconnect(this, &QQuickItem::windowChanged, this, &CefQmlWindow::onWindowChanged);
    mBrowserWindow.reset();
}

void CefQmlWindow::focusBrowser() {
    if (mBrowserWindow) mBrowserWindow->focusBrowser();
}

// The hide runs first so that the pump also hears that this browser is no longer visible. The
// closed browser window object stays in mBrowserWindow, where a later reload finds it closed and
// rebuilds it.
void CefQmlWindow::requestClose() {
    if (!mBrowserWindow) return;
    toggleBrowserVisibility(false);
    mBrowserWindow->closeWindow();
}

void CefQmlWindow::triggerWebAction(int action) {
    detail::applyWebAction(action, mBrowserWindow ? mBrowserWindow->getBrowser() : nullptr);
}

void CefQmlWindow::reload() {
    if (!mBrowserWindow || mBrowserWindow->isBrowserClosed()) {
        resetBrowserWindow();
        return;
    }
    mBrowserWindow->softReload();
}

void CefQmlWindow::goBack() {
    if (mBrowserWindow) mBrowserWindow->common().goBack();
}

void CefQmlWindow::goForward() {
    if (mBrowserWindow) mBrowserWindow->common().goForward();
}

bool CefQmlWindow::canGoBack() const { return mBrowserWindow && mBrowserWindow->common().canGoBack(); }

bool CefQmlWindow::canGoForward() const { return mBrowserWindow && mBrowserWindow->common().canGoForward(); }

void CefQmlWindow::resetBrowser() { resetBrowserWindow(); }

// Ignored while the Qt window is not active, so a page cannot pull activation from another window
// through this call.
void CefQmlWindow::requestFocus() {
    if (mWindow && mWindow->isActive() && mBrowserWindow) mBrowserWindow->requestActivate();
}

void CefQmlWindow::startCollectCefQtTelemetry() {
    if (mBrowserWindow) mBrowserWindow->armFpsProbe();
}

void CefQmlWindow::onWindowChanged(QQuickWindow* window) {
    // Only the item's own pointer is dropped; the browser window keeps its old parent. Until a new
    // window arrives, requestFocus and resetBrowserWindow do nothing.
    if (window == nullptr) {
        mWindow = nullptr;
        return;
    }
    // While the browser window has no parent, the resize inside returns early and just the new
    // scale is stored.
    updateScreenInfo();
    mWindow = window;
    if (!mBrowserWindow) return;
    if (isInBrowserOwnedPopup()) {
        VEL_LOG(INFO, "Skipping browser creation for popup window");
    } else if (!mBrowserWindow->createBrowser()) {
        emit loadingStatusChanged(static_cast<int>(PageLoadingStatus::Failed), -2);
    }
    // Reached for a popup and after a failed creation too, since toggling and resizing depend on
    // this parent. mWindow is a QPointer and turns null if the window is destroyed, hence the
    // second test.
    mBrowserWindow->setParent(mWindow ? mWindow.data() : static_cast<QWindow*>(nullptr));
}

void CefQmlWindow::onVisibleChanged() {
    // Activation goes to the Qt window before the browser window is hidden below.
    if (mWindow && !isVisible() && isKeyWindow(mWindow.data())) mWindow->requestActivate();
    toggleBrowserVisibility(isVisible());
}

void CefQmlWindow::toggleBrowserVisibility(bool show) {
    if (!mBrowserWindow || mBrowserWindow->parent() == nullptr) return;
    if (show && isVisible()) {
        mBrowserWindow->showBrowserWindow();
        emit nativeBrowserShown();
        mBrowserWindow->syncBrowserGeometry();
    } else {
        mBrowserWindow->dispatchMinimizedEvent();
        mBrowserWindow->hideBrowserWindow();
    }
    // The flag has to be written before the pump is told: the pump reads it from the item to
    // decide whether to add or remove it.
    mBrowserVisible = show;
    if (cefUtils::gMessagePump) cefUtils::gMessagePump->notifyBrowserVisibilityChanged(this);
}

// With a parent of 1280 x 800 and a caption bar of 40, the browser window is placed at (0, 40)
// with a size of 1280 x 760.
void CefQmlWindow::resizeCefWindow(bool forceSyncBrowserGeometry) {
    if (!mBrowserWindow) return;
    const QWindow* parentWindow = mBrowserWindow->parent();
    if (parentWindow == nullptr) return;
    mBrowserWindow->setGeometry(0, mCaptionBarHeight, parentWindow->width(),
                                parentWindow->height() - mCaptionBarHeight);
    if (forceSyncBrowserGeometry) mBrowserWindow->syncBrowserGeometry();
    if (isVisible() && !mBrowserWindow->isVisible()) {
        mBrowserWindow->showBrowserWindow();
        emit nativeBrowserShown();
    }
}

// The item's new size is not used; the change is just the trigger to fit the browser window to its
// parent again.
void CefQmlWindow::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChanged(newGeometry, oldGeometry);
    resizeCefWindow(false);
}

void CefQmlWindow::updateScreenInfo() {
    if (!mBrowserWindow) return;
    const auto ratio = static_cast<float>(mBrowserWindow->effectiveDevicePixelRatio());
    // mScreenScale starts at 1.0, so a first screen with ratio 1.0 ends here, while a move to
    // ratio 2.0 goes on to the resize.
    if (std::abs(ratio - mScreenScale) <= FLT_EPSILON) return;
    const QScreen* screen = mBrowserWindow->screen();
    // Returning before mScreenScale is stored lets the next call see the same difference and try
    // again.
    if (screen == nullptr) return;
    VEL_LOG(DEBUG, "Screen dpi: [{}] -> [{}] on screen: [{}]", mScreenScale, ratio, screen->name().toStdString());
    mScreenScale = ratio;
    resizeCefWindow(true);
}

// Without a window there is nowhere to place a new browser, so the old one is kept. Otherwise the
// old window is closed and destroyed before the new one is built.
void CefQmlWindow::resetBrowserWindow() {
    if (!mWindow || !mBrowserWindow) return;
    // A copy, not a reference: the string belongs to the browser window that is destroyed two
    // steps later.
    const std::string url = mBrowserWindow->common().mUrl;
    mBrowserWindow->closeWindow();
    // Pointers obtained earlier from browserWindow() are invalid from here on.
    mBrowserWindow.reset();
    VEL_ASSERT(Error, not mBrowserWindow);
    mBrowserWindow = std::make_unique<CefBrowserWindow>(this);
    // The URL has to be in place before onWindowChanged, which creates the browser.
    mBrowserWindow->common().setCurrentUrl(url);
    // Called with the window the item is already in, to run the same creation and parenting steps
    // as a real window change.
    onWindowChanged(mWindow.data());
    mBrowserWindow->setGeometry(0, mCaptionBarHeight, mWindow->width(), mWindow->height() - mCaptionBarHeight);
    if (isVisible()) {
        mBrowserWindow->showBrowserWindow();
        emit nativeBrowserShown();
    }
}

QString CefQmlWindow::url() const {
    if (!mBrowserWindow) return {};
    const CefQmlCommon& common = mBrowserWindow->common();
    if (!common.mUrl.empty()) return QString::fromStdString(common.mUrl);
    // Asked of the page when no URL is cached; an error result becomes an empty string.
    auto url = common.getUrl();
    return url.isOk() ? QString::fromStdString(url.peekUnchecked()) : QString();
}

void CefQmlWindow::setUrl(const std::string& url) {
    if (!mBrowserWindow) return;
    CefQmlCommon& common = mBrowserWindow->common();
    CefRefPtr<CefBrowser> browser = common.getBrowser();
    // Before the browser exists the URL is handed over for later, even an empty one.
    if (!browser) {
        common.deferUrl(url);
        return;
    }
    // A URL deferred earlier must not replace this one. The clearing comes before the early
    // returns, so an empty URL also drops the pending one.
    common.mPendingUrl.clear();
    // Setting the same URL again during its load does not restart it; once the load has ended, the
    // same URL is loaded anew.
    if (url == common.mUrl && browser->IsLoading()) return;
    if (url.empty()) return;
    if (browser->IsLoading()) browser->StopLoad();
    common.setCurrentUrl(url);
    if (CefRefPtr<CefFrame> frame = browser->GetMainFrame()) frame->LoadURL(url);
}

QString CefQmlWindow::language() const {
    return mBrowserWindow ? QString::fromStdString(mBrowserWindow->common().mLanguage) : QString();
}

void CefQmlWindow::setLanguage(const std::string& language) {
    if (mBrowserWindow) mBrowserWindow->common().setLanguage(language);
}

double CefQmlWindow::zoomFactor() const { return mBrowserWindow ? mBrowserWindow->common().zoomFactor() : 1.0; }

void CefQmlWindow::setZoomFactor(double factor) {
    CefRefPtr<CefBrowserHost> host = mBrowserWindow ? mBrowserWindow->getBrowserHost() : nullptr;
    if (!host) return;
    // The factor is read before and after the change, and the signal is sent if the two readings
    // differ. Setting the factor already in use therefore stays silent.
    const double before = zoomFactor();
    host->SetZoomLevel(zoomFactorToLevel(factor));
    if (std::abs(zoomFactor() - before) > DBL_EPSILON) emit zoomFactorChanged();
}

QWebChannel* CefQmlWindow::webChannel() const {
    return mBrowserWindow ? mBrowserWindow->common().mWebChannel.data() : nullptr;
}

void CefQmlWindow::setWebChannel(QWebChannel* channel) {
    if (mBrowserWindow) mBrowserWindow->common().setWebChannel(channel);
}

bool CefQmlWindow::isInBrowserOwnedPopup() const {
    return mBrowserWindow && mBrowserWindow->common().mIsInBrowserOwnedPopup;
}

void CefQmlWindow::setIsInBrowserOwnedPopup(bool inPopup) {
    if (mBrowserWindow) mBrowserWindow->common().mIsInBrowserOwnedPopup = inPopup;
}

PopupCreationInfo CefQmlWindow::popupCreationInfo() {
    PopupCreationInfo info;
    if (!mBrowserWindow) return info;
    info.parentView = static_cast<uintptr_t>(mBrowserWindow->winId());
    info.client = mBrowserWindow->common().mClient;
    info.width = mBrowserWindow->geometry().width();
    info.height = mBrowserWindow->geometry().height();
    return info;
}

}  // namespace vel::services::cefQtUtils
