/*
 * Drives the web page inside a QmlView: it puts addresses into the QML, passes the page's signals
 * on as events, lends the page a web channel to the configured proxies and opens the popups it
 * asks for. init ties this together: it reads the web configuration, connects the root's signals
 * and gives the browser item a popup factory that captures this object. Signals then arrive in the
 * slots, where a main-frame address change decides anew whether the page keeps the channel. The
 * browser item holds pointers into this object, so teardown takes them back before their targets
 * go.
 */
#include <vel/services/windowing/QmlWebView.h>

#include <vel/services/cefQtUtils/CefBrowserItem.h>
#include <vel/services/cefQtUtils/CefQmlItem.h>
#include <vel/services/cefQtUtils/CefQmlWindow.h>
#include <vel/services/jsinterop/JsBridge.h>
#include <vel/services/qml/BridgedEnums.h>
#include <vel/services/qtUtils/ExternalUrls.h>
#include <vel/services/qtUtils/QtText.h>
#include <vel/services/windowing/QmlView.h>
#include <vel/services/windowing/WebPopupDelegate.h>
#include <vel/services/windowing/WebWindowConfiguration.h>
#include <vel/services/windowing/WindowService.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QQuickItem>
#include <QQuickView>
#include <QVariant>
#include <QWebChannel>

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vel::services::windowing {

namespace {

namespace bridged = vel::services::qml::bridgedEnums;
using vel::services::cefQtUtils::CefBrowserItem;
using vel::services::qtUtils::getBaseUrl;
using vel::services::qtUtils::toQString;
using vel::services::qtUtils::toStdString;

// Can be null, so callers test the result and fall back to a default.
const vel::config::ConfigSystem* configSystem() {
    return vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
}

// Read on the first call and kept for the life of the process: later configuration changes have no
// effect, and if there is no ConfigSystem at that moment the list stays empty.
const std::vector<std::string>& allowedPopupSites() {
    static const std::vector<std::string> sites = [] {
        const auto* config = configSystem();
        return config != nullptr ? config->get("browser.allowedPopupSites", std::vector<std::string>{}, ",")
                                 : std::vector<std::string>{};
    }();
    return sites;
}

// A test hook: false outside a configurable build.
bool allowAllPopups() {
    const auto* config = configSystem();
    return vel::isConfigurableBuild && config != nullptr && config->get<bool>("qa.browser.allowAllPopups", false);
}

// Null when no sender is registered; callers then skip their telemetry.
vel::foundation::ITelemetry* telemetry() {
    return vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
}

// Addresses in log lines go without query and fragment: popup and login pages carry codes there.
std::string logText(const QUrl& url) { return url.isEmpty() ? std::string() : toStdString(getBaseUrl(url)); }
// Goes through QUrl so that an address held as plain text loses its query and fragment too.
std::string logText(const std::string& url) { return logText(QUrl(toQString(url))); }

// One signal of the QML root and the slot that takes it. They are matched by text at run time, so
// a signature changed on one side still compiles and shows up only as a failed connect in init.
struct RootConnection {
    const char* signal;
    const char* slot;
};

// Signatures as Qt's SIGNAL and SLOT write them: "2" marks a signal, "1" a slot.
constexpr RootConnection kRootConnections[] = {
        {"pageLoadingStatusChanged(QUrl const&, int, int)", "onPageLoadingStatusChanged(QUrl const&, int, int)"},
        {"urlChanged(QUrl const&, bool)", "onUrlChanged(QUrl const&, bool)"},
        {"beforeBrowse(QString, bool)", "onBeforeBrowse(QString, bool)"},
        {"titleChanged(QString const&)", "onTitleChanged(QString const&)"},
        {"pageRequestedClose()", "onPageRequestedClose()"},
};

// The returned id is what Event::remove needs later. type_identity_t keeps the callback out of
// template deduction: Args come from the event alone, and a lambda can then convert to
// std::function.
template <class... Args>
uint32_t listen(vel::foundation::Event<Args...>& event, std::type_identity_t<std::function<void(Args...)>> callback) {
    using Event = vel::foundation::Event<Args...>;
    return event.addListener(typename Event::Listener{std::move(callback), Event::nextId(), VEL_SOURCE_LOCATION});
}

}  // namespace

// The view is not owned. There is no QObject parent either, so Qt does not delete this object;
// whoever created it does.
QmlWebView::QmlWebView(QmlView* view) : QObject(nullptr), mView(view) { VEL_ASSERT(Fatal, mView); }

// The order matters. The factory goes first because it captures this, and the item must let go of
// the channel before the channel is destroyed. The item is looked up a second time, not kept in a
// variable, because closing the popup in between runs other code.
QmlWebView::~QmlWebView() {
    if (CefBrowserItem* item = findBrowserItem()) item->mPopupFactory = nullptr;
    if (mView != nullptr) mView->setNativeEventHandler(nullptr);
    closePopupWindow();
    if (CefBrowserItem* item = findBrowserItem()) item->setWebChannel(nullptr);
    mJsBridge.reset();
    mWebChannel.reset();
    if (mRoot != nullptr) QObject::disconnect(mRoot, nullptr, this, nullptr);
    if (mRightClickFilter && mView != nullptr) mView->removeEventFilter(mRightClickFilter.get());
}

// Returns a reference, so the case without a view needs a string that outlives the call; hence the
// static empty one.
const std::string& QmlWebView::viewId() const {
    static const std::string none;
    return mView != nullptr ? mView->id() : none;
}

// Reads the item from the root's "webEngineView" property and casts it to the type that
// "CefOnscreenRendered" selects; an unset property reads as false and selects CefQmlItem. The
// result is null without a view, before a root is loaded, or when the item is of the other type.
// Looking it up each time avoids a stale pointer after the QML is reloaded.
CefBrowserItem* QmlWebView::browserItemOf(IQmlView* view) {
    if (view == nullptr) return nullptr;
    QQuickView* quickView = view->getQuickView();
    if (quickView == nullptr || quickView->rootObject() == nullptr) return nullptr;
    const bool onscreen = view->getContextProperty(QStringLiteral("CefOnscreenRendered")).toBool();
    QObject* item = quickView->rootObject()->property("webEngineView").value<QObject*>();
    if (onscreen) return qobject_cast<vel::services::cefQtUtils::CefQmlWindow*>(item);
    return qobject_cast<vel::services::cefQtUtils::CefQmlItem*>(item);
}

CefBrowserItem* QmlWebView::findBrowserItem() const { return browserItemOf(mView); }

// For operations that cannot work without the item. Teardown uses findBrowserItem instead, where a
// missing item is no error.
CefBrowserItem* QmlWebView::browserItemOrLog() const {
    CefBrowserItem* item = findBrowserItem();
    if (item == nullptr) VEL_LOG(ERROR, "CEF browser object not found, view[{}]", viewId());
    return item;
}

// The first run and a forced one fetch the root and connect to it; other runs only apply the
// configuration again. mInitialized is set at the very end, so a first run that returns early
// leaves the next one to connect.
void QmlWebView::init(bool force) {
    if (mView == nullptr) return;
    IWindowConfiguration* config = mView->delegate() != nullptr ? mView->getWindowConfiguration() : nullptr;
    // Null both for a missing configuration and for one that is not a web configuration. The
    // member is overwritten either way, so the popup factory has to test it on each call.
    mWebWindowConfig = dynamic_cast<WebWindowConfiguration*>(config);
    if (!VEL_VERIFY(Fatal, mWebWindowConfig)) return;

    const bool connect = !mInitialized || force;
    if (connect) {
        mRoot = mView->rootObject();
        if (mRoot == nullptr) {
            VEL_ASSERT_UNCONDITIONAL(Error, "[windowing] *** root object not found, view[{}]", viewId());
            return;
        }
    }

    // Runs on every init, so one without force also moves the page to the configured address.
    setUrl(mWebWindowConfig->url);

    if (connect) {
        for (const RootConnection& connection : kRootConnections) {
            // The last row, for example, becomes "2pageRequestedClose()" and
            // "1onPageRequestedClose()". A row that fails to connect is reported and the loop goes
            // on, so the other signals still work.
            const std::string signal = std::string("2") + connection.signal;
            const std::string slot = std::string("1") + connection.slot;
            if (!QObject::connect(mRoot, signal.c_str(), this, slot.c_str())) {
                const std::string condition = vel::expandFormatToStr(
                        "QObject::connect(mRoot, \"2\"\"{}\", this, \"1\"\"{}\")", connection.signal, connection.slot);
                vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Error, condition.c_str(), "",
                                                      __LINE__, __func__, 0, "");
            }
        }
        CefBrowserItem* item = findBrowserItem();
        if (item == nullptr) {
            VEL_ASSERT_UNCONDITIONAL(Error, "[windowing] *** root object not found, view[{}]", viewId());
            return;
        }
        mView->setNativeEventHandler(item->nativeEventFilter());
        item->mPopupFactory = [this](const QUrl& url, int width, int height) -> const CefBrowserItem* {
            // A later init that found no web configuration leaves nothing to decide with.
            if (mWebWindowConfig == nullptr) return nullptr;
            // A null result tells the browser item that there is no popup of ours, for instance
            // because the address went to the external browser. mPopupWindow is tested again
            // because the popupWindowOpened callback runs in between and may have led to the popup
            // being closed.
            if (!onBrowserPopupRequested(url, width, height) || !mPopupWindow) return nullptr;
            return browserItemOf(mPopupWindow->getQmlView());
        };
    }

    // An existing bridge survives an init without force. With no proxies configured there is no
    // bridge, so this runs on each init and just settles the channel again. The address is the one
    // the item reports, not the configured one.
    if (!mJsBridge || force) setupWebChannel(QUrl(toQString(getUrl())));

    // Always removed first, so a changed disableRightClick takes effect in both directions and two
    // filters are never installed at once.
    if (mRightClickFilter) {
        mView->removeEventFilter(mRightClickFilter.get());
        mRightClickFilter.reset();
    }
    if (mWebWindowConfig->disableRightClick) {
        // On the window: every mouse event for the page's item passes it, none reaches this object.
        mRightClickFilter = std::make_unique<DisableRightClickEventFilter>();
        mView->installEventFilter(mRightClickFilter.get());
    }
    mInitialized = true;
}

// Needs mWebWindowConfig. The item lets go of the old channel before that is destroyed. Without
// proxies mWebChannel stays null, and toggleWebChannel then passes null even to an allowed page.
void QmlWebView::setupWebChannel(const QUrl& url) {
    if (CefBrowserItem* item = findBrowserItem()) item->setWebChannel(nullptr);
    // The bridge first: going, it takes its proxies off the channel while the channel lives.
    mJsBridge.reset();
    mWebChannel.reset();
    const auto& proxies = mWebWindowConfig->jsBridgeProxies();
    if (!proxies.empty()) {
        mWebChannel.reset(new QWebChannel());
        mJsBridge.reset(new vel::services::jsinterop::QmlJsBridge(mWebChannel.get()));
        for (const auto& proxy : proxies) {
            if (!proxy) {
                VEL_LOG(ERROR, "[windowing] Skipping an empty proxy, view[{}]", viewId());
                continue;
            }
            // Sign-in must reach the page even while the others hold their signals back.
            const bool buffered = proxy->getName() != "Authentication";
            mJsBridge->registerProxy(proxy, vel::services::jsinterop::JsProxyOptions{buffered});
        }
    }
    toggleWebChannel(url);
}

// Grants or withdraws the channel for one address. "about:blank" has no host and is not qrc, so it
// is refused whatever isWebChannelAllowed says; "qrc:/page.html" has no host either but passes if
// isWebChannelAllowed accepts an empty host.
void QmlWebView::toggleWebChannel(const QUrl& url) {
    CefBrowserItem* item = browserItemOrLog();
    if (item == nullptr) return;
    const std::string host = toStdString(url.host(QUrl::FullyDecoded));
    // A page without host gets the channel only from the application's own resources; data:,
    // file:, about: and blob: pages could be anyone's.
    const bool allowed = vel::services::qtUtils::isWebChannelAllowed(host) &&
                         (!host.empty() || url.scheme() == QLatin1String("qrc"));
    if (allowed) {
        // Only lent: this object keeps ownership, which is why each path that destroys the channel
        // first sets null here.
        item->setWebChannel(mWebChannel.get());
        return;
    }
    VEL_LOG(DEBUG, "Web channel is not allowed for url[{}], view[{}]", logText(url), viewId());
    item->setWebChannel(nullptr);
}

// The address reaches the page through the "urlStr" context property, not through a call on the
// item. Without an item nothing changes, the pending request time included.
void QmlWebView::setUrl(const std::string& url) {
    CefBrowserItem* cefWebView = findBrowserItem();
    if (cefWebView == nullptr) {
        VEL_ASSERT(Error, cefWebView);
        VEL_LOG(ERROR, "CEF browser object not found, view[{}]", viewId());
        return;
    }
    // Starts the "hwin.wfrm.redy" span, which the next Started status ends.
    mLoadRequestedAt = Clock::now();
    // Up to the first zero byte, as the page's address is a C string.
    mView->updateContextProperty(QStringLiteral("urlStr"), QVariant(QString::fromUtf8(url.c_str())));
    cefWebView->requestFocus();
}

std::string QmlWebView::getUrl() const {
    CefBrowserItem* item = browserItemOrLog();
    return item != nullptr ? toStdString(item->url()) : std::string();
}

void QmlWebView::reloadPage() {
    VEL_LOG(DEBUG, "*** reloadPage() ***");
    if (CefBrowserItem* item = browserItemOrLog()) item->reload();
}

// The context property is set even while there is no browser item. An open popup gets the language
// too, and if its web view is of this class it passes it on to its own popup.
void QmlWebView::setLanguage(const std::string& language) {
    if (mView != nullptr) mView->updateContextProperty(QStringLiteral("languageStr"), QVariant(toQString(language)));
    if (mPopupWindow) {
        if (IWebView* popup = mPopupWindow->getWebView()) popup->setLanguage(language);
    }
}

void QmlWebView::setZoomFactor(float factor) {
    if (CefBrowserItem* item = browserItemOrLog()) item->setZoomFactor(static_cast<double>(factor));
}

void QmlWebView::resetWebEngineBrowser() {
    if (CefBrowserItem* item = browserItemOrLog()) item->resetBrowser();
}

void QmlWebView::startCollectCefQtTelemetry() {
    if (CefBrowserItem* item = browserItemOrLog()) item->startCollectCefQtTelemetry();
}

// Reaches only the bridge that exists now; one built by a later setupWebChannel starts from its
// own default.
void QmlWebView::setSignalBuffering(bool on) {
    if (mJsBridge) mJsBridge->setSignalBuffering(on);
}

// Entry from the QML signal. The cast does not check the number; an unknown one ends in the
// default branch of the overload below.
void QmlWebView::onPageLoadingStatusChanged(const QUrl& url, int status, int code) {
    onPageLoadingStatusChanged(toStdString(url.toString()), static_cast<PageLoadingStatus>(status), code);
}

void QmlWebView::onUrlChanged(const QUrl& url, bool isMainFrame) {
    // A subframe must not decide about the channel: its host would otherwise grant or withdraw it
    // for the whole page.
    if (!isMainFrame) return;
    // Before the event, so listeners run with the channel already settled for the new address.
    toggleWebChannel(url);
    urlChangedEvent.notify(toStdString(url.toString()));
}

void QmlWebView::onBeforeBrowse(const QString& url, bool isMainFrame) {
    if (isMainFrame) beforeBrowseEvent.notify(toStdString(url));
}

void QmlWebView::onTitleChanged(const QString& title) { titleChangedEvent.notify(toStdString(title)); }

void QmlWebView::onPageRequestedClose() { pageRequestedCloseEvent.notify(); }

// Times a load in two spans: request to start, and start to success or failure. With setUrl at
// 10.0 s, Started at 10.4 s and Succeeded at 11.9 s, "hwin.wfrm.redy" gets 0.4 and
// "hwin.wfrm.load" gets 1.5. A stopped load sends a marker but no span.
void QmlWebView::onPageLoadingStatusChanged(const std::string& url, PageLoadingStatus status, int code) {
    VEL_LOG(DEBUG, "[windowing] page loading, view[{}], status[{}], code[{}], url[{}]", viewId(),
            static_cast<int>(status), code, logText(url));
    // Statuses without an address are dropped whole: no times, no telemetry, no event.
    if (url.empty()) return;
    const std::string viewTypeText = toStdString(mView->getContextProperty(QStringLiteral("ViewType")).toString());
    const Clock::time_point now = Clock::now();
    const char* marker = nullptr;
    switch (status) {
    case PageLoadingStatus::Started:
        mLoadStartedAt = now;
        // min() means that no setUrl is waiting. A load the page starts by itself, such as a
        // followed link, therefore sends no "hwin.wfrm.redy" span.
        if (mLoadRequestedAt != Clock::time_point::min()) {
            sendLoadSpan("hwin.wfrm.redy", mLoadRequestedAt, now);
            mLoadRequestedAt = Clock::time_point::min();
        }
        marker = "window_load_started";
        break;
    case PageLoadingStatus::Stopped: marker = "window_load_stopped"; break;
    case PageLoadingStatus::Succeeded:
        sendLoadSpan("hwin.wfrm.load", mLoadStartedAt, now);
        marker = "window_load_succeeded";
        break;
    case PageLoadingStatus::Failed:
        sendLoadSpan("hwin.wfrm.fail", mLoadStartedAt, now);
        marker = "window_load_failed";
        break;
    default: VEL_LOG(DEBUG, "[windowing] *** unexpected page loading status: [{}]", static_cast<int>(status)); break;
    }
    // Skipped without a telemetry sender, as the spans are.
    if (marker != nullptr) {
        if (auto* sender = telemetry()) sender->logMarker(marker, viewTypeText);
    }
    // The same property as above, now as a number: the marker takes its text, the event its
    // integer, which is 0 if the value does not convert. Listeners are notified for an unknown
    // status too.
    const int viewType = mView->getContextProperty(QStringLiteral("ViewType")).toInt();
    pageLoadingStatusChangedEvent.notify(viewType, url, status, makePageLoadResult(status, code));
}

void QmlWebView::sendLoadSpan(const char* eventId, Clock::time_point start, Clock::time_point end) {
    auto* sender = telemetry();
    if (sender == nullptr) return;
    vel::foundation::TelemetryEvent event(eventId);
    // In seconds: 1500000000 ns is sent as 1.5.
    event.setParam("span", static_cast<double>(std::chrono::nanoseconds(end - start).count()) / 1e9);
    sender->logTelemetryEvent(event);
}

// Compares the whole address, fragment included, so plain "about:blank" does not match.
bool QmlWebView::isBlockedPopupUrl(const QUrl& url) { return url == QUrl(QStringLiteral("about:blank#blocked")); }

// True means the popup window was opened here; false means the address was handed to
// openExternalUrl. That happens for addresses forced outside, for sites not on the allowed list
// and when the window cannot be created. Needs mWebWindowConfig, which the factory tests before
// calling.
bool QmlWebView::onBrowserPopupRequested(const QUrl& url, int width, int height) {
    if (!vel::services::qtUtils::isForceExternalBrowser(url)) {
        // A popup's own popups skip the site test: its page is already outside the application.
        if (mWebWindowConfig->viewType != static_cast<int>(bridged::ViewType::ExternalWebView) && !allowAllPopups() &&
            !isBlockedPopupUrl(url) && !vel::services::qtUtils::isUrlAllowed(url, allowedPopupSites())) {
            vel::services::qtUtils::openExternalUrl(url);
            return false;
        }
        if (createPopup(url, width, height, true)) {
            // createPopup only builds the window; the address is set here, before the window is
            // normalized and before popupWindowOpened hears of it.
            if (IWebView* popupView = mPopupWindow->getWebView()) popupView->setUrl(toStdString(url.toString()));
            mPopupWindow->normalize();
            if (popupWindowOpened) popupWindowOpened(*mPopupWindow);
            return true;
        }
        VEL_LOG(WARN, "[windowing] Opening '{}' externally because the popup window could not be created",
                logText(url));
    }
    vel::services::qtUtils::openExternalUrl(url);
    return false;
}

// Keeps one popup per view: the previous one is closed first, and stays closed even if creating
// the new one fails. On success mPopupWindow is set, which the caller relies on.
bool QmlWebView::createPopup(const QUrl& url, int width, int height, bool isBrowserOwnedPopup) {
    VEL_LOG(INFO, "[windowing] Handling request to open url '{}' in a new window with a popup", logText(url));
    closePopupWindow();
    if (isBlockedPopupUrl(url)) {
        width = 460;
        height = 900;
    }
    WindowPlacement placement = mView->getWindowPlacement();
    // One missing dimension replaces both: a request for 800 by 0 from a view of 1280 by 720 gives
    // 1280 by 720. The blocked page never gets here with a zero, as its size was fixed above.
    if (width == 0 || height == 0) {
        width = placement.width;
        height = placement.height;
    }
    const std::string name = vel::expandFormatToStr("{}_popup", viewId());
    auto result = WindowService::createWebWindow(std::make_unique<WebPopupDelegate>(width, height, isBrowserOwnedPopup),
                                                 name);
    const bool isWindowValid = result.isOk();
    if (!VEL_VERIFY(Fatal, isWindowValid, "Failed to create child web window")) {
        VEL_LOG(ERROR, "Failed to create child web window [{}], error: [{}]", name, result.peekErrorUnchecked());
        return false;
    }
    mPopupWindow = result.unwrapUnchecked();
    // With this bit clear, as in a viewFlags of 5, the popup becomes transient for this view,
    // which asks the window system to keep it above. With it set, as in 3, the popup stays an
    // independent window.
    if ((mWebWindowConfig->viewFlags & 2) == 0) {
        IQmlView* popupView = mPopupWindow->getQmlView();
        if (popupView != nullptr && popupView->getQuickView() != nullptr) {
            popupView->getQuickView()->setTransientParent(mView);
        }
    }
    // The id is kept so that closePopupWindow can unsubscribe; the listener captures this and must
    // not outlive it.
    mPopupClosedSubscription = listen(mPopupWindow->closed, [this] { closePopupWindow(); });
    const int viewType = mWebWindowConfig->viewType;
    if (viewType != static_cast<int>(bridged::ViewType::SpaWebView) &&
        viewType != static_cast<int>(bridged::ViewType::SpaWebViewWithoutMenu)) {
        // Shifts the popup so it does not cover its opener exactly: from a view at 100, 80 it goes
        // to 126, 106. Popups of the two Spa view types skip this and keep the position they were
        // created with.
        placement.x += 26;
        placement.y += 26;
        mPopupWindow->setPlacement(placement);
    }
    return true;
}

// May be called at any time, also without a popup. The destructor, createPopup and the popup's own
// closed event all end here.
void QmlWebView::closePopupWindow() {
    if (!mPopupWindow) return;
    // Out of the member first: the popup may be closing from inside its own closed event, and
    // nothing it does on the way may reach it through here again.
    std::unique_ptr<IWindow> popup = std::move(mPopupWindow);
    // Before release, so a closed event fired while the popup shuts down no longer calls back into
    // this object.
    popup->closed.remove(mPopupClosedSubscription);
    // The window's own release, called through the arrow, not the one of unique_ptr: the pointer
    // still owns the window until the reset below.
    popup->release();
    popup.reset();
}

}  // namespace vel::services::windowing
