/*
 * Renders a web page off screen, draws its frames as a texture in the Qt Quick scene and sends the
 * item's input back to the browser. The Impl wires the handlers and one client up front, but a
 * browser is created only once the item has a window, and it becomes reachable when afterCreated
 * leads to publish. A URL set before that waits in mCommon and is loaded by publish. Frames travel
 * from the buffer's changed event through requestUpdate to updatePaintNode. Reload, reset and
 * window changes all run through the same closeBrowser and createBrowser pair, with the cached URL
 * as the state that outlives a browser.
 */
#include <vel/services/cefQtUtils/CefQmlItem.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefQtUtils/BrowserCreation.h>
#include <vel/services/cefQtUtils/BufferAdapter.h>
#include <vel/services/cefQtUtils/CefAccessibleInterface.h>
#include <vel/services/cefQtUtils/CefApiWrapper.h>
#include <vel/services/cefQtUtils/CefImageTextureNode.h>
#include <vel/services/cefQtUtils/CefQmlCommon.h>
#include <vel/services/cefQtUtils/CefQtMessagePump.h>
#include <vel/services/cefQtUtils/InputForwarding.h>
#include <vel/services/cefQtUtils/PageHandlers.h>
#include <vel/services/cefQtUtils/RenderHandler.h>
#include <vel/services/cefUtils/AccessibilityHandler.h>
#include <vel/services/cefUtils/BrowserLifeSpanHandler.h>
#include <vel/services/cefUtils/CefQuarnClient.h>
#include <vel/services/cefUtils/KeyboardHandler.h>
#include <vel/services/cefUtils/MessagePump.h>
#include <vel/services/cefUtils/RequestHandler.h>
#include <vel/services/cefUtils/TextInputState.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QQuickWindow>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>

namespace vel::services::cefQtUtils {

namespace {

// A missing configuration singleton counts as a missing key: the caller gets defaultValue, so the
// item also works where no configuration was set up.
template <class T>
T configValue(const char* key, T defaultValue) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config == nullptr ? defaultValue : config->get<T>(key, defaultValue, false);
}

// Registers body under a fresh listener id and returns what addListener gives. Callers pass that
// result to AutoRemoveEventHandler::add together with the same event, which is why the event is
// named twice at each use.
template <class... Args, class F>
uint32_t listen(foundation::Event<Args...>& event, F&& body) {
    return event.addListener({std::forward<F>(body), foundation::Event<Args...>::nextId(), VEL_SOURCE_LOCATION});
}

// Types without a case of their own fall back to the arrow: 3 gives the I-beam, 6 gives the arrow.
Qt::CursorShape cursorShapeFor(cef_cursor_type_t type) {
    switch (static_cast<int>(type)) {
    case 1: return Qt::CrossCursor;
    case 2: return Qt::PointingHandCursor;
    case 3: return Qt::IBeamCursor;
    case 4: return Qt::WaitCursor;
    case 5: return Qt::WhatsThisCursor;
    default: return Qt::ArrowCursor;
    }
}

}  // namespace

// Holds everything that talks to the browser, so the public header needs none of these types.
// Member order matters: destruction runs from the bottom up, so the subscriptions go first and the
// paint buffer outlives mCommon with its client.
class CefQmlItem::Impl {
public:
    explicit Impl(CefQmlItem& owner);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void createBrowser();
    void closeBrowser();
    void reload();
    void resetBrowser();
    void cacheUrl(const std::string& url);
    void onLogout(const std::string& url);
    void publish(const CefRefPtr<CefBrowser>& browser);
    void requestUpdate();
    void startCollectCefQtTelemetry();
    void reportPaintStats();
    bool fromWindowSystem(const QKeyEvent* keyEvent) const;

    CefQmlItem& mOwner;
    // Keys from the window system and the input method's events.
    std::unique_ptr<cefUtils::TextInputState> mTextInputState;
    // The render handler gets this as a raw pointer, so it is declared before mCommon, whose
    // client is built with that handler.
    std::unique_ptr<BufferAdapter> mBufferAdapter;
    // The frame being drawn. It is kept between calls and handed to copyTo as the destination each
    // time; it is null until a frame has been copied.
    QImage mImage;
    CefQmlCommon mCommon;
    std::unique_ptr<NativeEventFilter> mNativeEventFilter;
    cefUtils::AxLayout mAccessibilityTree;
    std::unique_ptr<AccessibilityActivationListener> mAccessibilityListener;
    // The native id of the window last entered, 0 before the first. Leaving a window does not
    // reset it; the next window overwrites it before a browser is created there.
    uintptr_t mNativeWindow = 0;
    // Tells whether a browser is the one currently published. It captures a pointer to mCommon, so
    // copies of it must not be called after the Impl is gone.
    BrowserFilter mIsOwnBrowser;
    int mWindowlessFps = 30;
    // Set while paint statistics are being collected; reportPaintStats takes it out again.
    std::shared_ptr<foundation::WorkQueueTimer> mPaintStatsTimer;
    // The handlers whose filter copies the destructor clears.
    CefRefPtr<DisplayHandler> mDisplayHandler;
    CefRefPtr<LoadHandler> mLoadHandler;
    CefRefPtr<cefUtils::BrowserLifeSpanHandler> mLifeSpanHandler;
    // Declared last so that it is destroyed first, while the events it is subscribed to still
    // exist.
    foundation::AutoRemoveEventHandler mEventHandlers;
};

// The client starts out null because it needs the handlers, and these are made in the body. Every
// listener captures this, so the destructor has to unsubscribe them.
CefQmlItem::Impl::Impl(CefQmlItem& owner)
    : mOwner(owner),
      mTextInputState(std::make_unique<cefUtils::TextInputState>()),
      mBufferAdapter(std::make_unique<BufferAdapter>()),
      mCommon(std::make_unique<CefApiWrapper>(), nullptr) {
    // Drops the blank start URL, which is for windowed browsers. Empty means "nothing cached"
    // here: url() then asks the page, and createBrowser warns.
    mCommon.mUrl.clear();
    mEventHandlers.add(mBufferAdapter->changed, listen(mBufferAdapter->changed, [this] { requestUpdate(); }));

    // Compares identifiers, since two references to one browser need not be the same pointer. The
    // answer is false for a null browser and while none is published.
    mIsOwnBrowser = [client = &mCommon](const CefRefPtr<CefBrowser>& browser) {
        if (!browser || !client->mClient) return false;
        CefRefPtr<CefBrowser> own = client->mClient->getBrowser();
        return own && own->GetIdentifier() == browser->GetIdentifier();
    };

    mDisplayHandler = new DisplayHandler(false);
    mDisplayHandler->mIsOwnBrowser = mIsOwnBrowser;
    mEventHandlers.add(
            mDisplayHandler->fullscreenModeChange,
            listen(mDisplayHandler->fullscreenModeChange, [this](bool on) { emit mOwner.fullScreenRequested(on); }));
    mEventHandlers.add(mDisplayHandler->cursorChange,
                       listen(mDisplayHandler->cursorChange,
                              [this](cef_cursor_type_t type) { mOwner.setCursor(QCursor(cursorShapeFor(type))); }));
    // Passes on the address without caching it; the cached URL follows a successful load instead.
    mEventHandlers.add(mDisplayHandler->addressChange,
                       listen(mDisplayHandler->addressChange, [this](const std::string& url, bool isMainFrame) {
                           emit mOwner.urlChanged(QUrl(QString::fromStdString(url)), isMainFrame);
                       }));
    mEventHandlers.add(mDisplayHandler->titleChange,
                       listen(mDisplayHandler->titleChange, [this](const std::string& title) {
                           emit mOwner.titleChanged(QString::fromStdString(title));
                       }));

    CefRefPtr<FocusHandler> focusHandler = new FocusHandler;
    mEventHandlers.add(focusHandler->takeFocus,
                       listen(focusHandler->takeFocus,
                              [this](FocusHandler::Direction direction) { moveFocusInChain(&mOwner, direction); }));

    mLoadHandler = new LoadHandler;
    mLoadHandler->mIsOwnBrowser = mIsOwnBrowser;
    mEventHandlers.add(mLoadHandler->loadingStatusChange,
                       listen(mLoadHandler->loadingStatusChange, [this](PageLoadingStatus status, int code) {
                           if (status == PageLoadingStatus::Succeeded) {
                               // Takes the URL the page ended up at, so after a redirect a later
                               // reload goes to the final address. Caching comes before the signal
                               // below, so a receiver that reads url() already sees the new value.
                               auto url = mCommon.getUrl();
                               if (url.isOk()) {
                                   cacheUrl(url.peekUnchecked());
                               } else {
                                   VEL_LOG(WARN, "Failed to get browser URL, error: {}", url.peekErrorUnchecked());
                               }
                           }
                           emit mOwner.loadingStatusChanged(static_cast<int>(status), code);
                       }));
    mEventHandlers.add(mLoadHandler->logoutPageLoaded,
                       listen(mLoadHandler->logoutPageLoaded, [this](const std::string& url) { onLogout(url); }));
    // The item may have gained focus before this page was there, and no new focus event will
    // follow, so the browser is told again.
    mEventHandlers.add(mLoadHandler->loadEnd, listen(mLoadHandler->loadEnd, [this] {
                           if (!mOwner.hasFocus()) return;
                           if (CefRefPtr<CefBrowserHost> host = mCommon.getBrowserHost()) host->SetFocus(true);
                       }));

    // Read once, at construction. When false, the render handler gets a null accessibility handler
    // and no activation listener is made, so a later change of the setting does not affect this
    // item.
    const bool accessibility = configValue<bool>("cef.accessibility.enabled", true);
    CefRefPtr<CefAccessibilityHandler> accessibilityHandler;
    if (accessibility) accessibilityHandler = new cefUtils::AccessibilityHandler(&mAccessibilityTree);
    CefRefPtr<RenderHandler> renderHandler = new RenderHandler(mBufferAdapter.get(), &mOwner, accessibilityHandler);

    mLifeSpanHandler = new cefUtils::BrowserLifeSpanHandler;
    // This is the way a new browser reaches the client; until it has run, lookups through mCommon
    // find nothing.
    mEventHandlers.add(
            mLifeSpanHandler->afterCreated,
            listen(mLifeSpanHandler->afterCreated, [this](const CefRefPtr<CefBrowser>& browser) { publish(browser); }));
    mEventHandlers.add(mLifeSpanHandler->beforeClose,
                       listen(mLifeSpanHandler->beforeClose, [this](const CefRefPtr<CefBrowser>& browser) {
                           if (mCommon.mClient) mCommon.mClient->removeBrowserInstance(browser);
                       }));
    // The browser is not closed from here; the signal leaves it to the item's user to react.
    mEventHandlers.add(mLifeSpanHandler->doClose,
                       listen(mLifeSpanHandler->doClose,
                              [this](const CefRefPtr<CefBrowser>&) { emit mOwner.pageRequestedClose(); }));
    // The item's factory is read at each popup, not captured, so it may be set or replaced after
    // construction. Without one the answer is null.
    mLifeSpanHandler->popupFactory = [this](const CefString& url,
                                            const CefPopupFeatures& features) -> const CefBrowserItem* {
        if (!mOwner.mPopupFactory) return nullptr;
        return mOwner.mPopupFactory(QUrl(QString::fromStdString(url.ToString())), features.width, features.height);
    };

    CefRefPtr<cefUtils::RequestHandler> requestHandler = new cefUtils::RequestHandler;
    mEventHandlers.add(requestHandler->beforeBrowse,
                       listen(requestHandler->beforeBrowse, [this](const std::string& url, bool isMainFrame) {
                           emit mOwner.beforeBrowse(QString::fromStdString(url), isMainFrame);
                       }));

    // Comes after all handlers, since the client takes them together, and before the web channel
    // and the native filter, which both need the client.
    mCommon.mClient = cefUtils::CefQuarnClient::createOffScreenClient(mDisplayHandler, mLoadHandler, mLifeSpanHandler,
                                                                      requestHandler, focusHandler, renderHandler);
    mCommon.setupWebChannel(mEventHandlers);
    mNativeEventFilter = std::make_unique<NativeEventFilter>(&mOwner, mCommon.mClient);

    if (accessibility) {
        mAccessibilityListener = std::make_unique<AccessibilityActivationListener>();
        // Covers assistive technology that starts while a browser exists. If it started earlier
        // there is no host yet, and createBrowser switches accessibility on instead.
        mEventHandlers.add(mAccessibilityListener->onActivated(), listen(mAccessibilityListener->onActivated(), [this] {
                               if (CefRefPtr<CefBrowserHost> host = mCommon.getBrowserHost()) {
                                   host->SetAccessibilityState(STATE_ENABLED);
                               }
                           }));
    }
}

// The order matters: the channel is detached first, then the browser is closed while the listeners
// still work, because closing pumps the message loop and events can arrive meanwhile. Only then
// are the filters cleared and the listeners removed.
CefQmlItem::Impl::~Impl() {
    mCommon.setWebChannel(nullptr);
    // An exception leaving a destructor would end the program, so it is turned into an assertion
    // and the cleanup below still runs.
    try {
        closeBrowser();
    } catch (...) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Exception in CefQmlItem::Impl d-tor");
    }
    // The runtime may hold the handlers longer than the item lives.
    mDisplayHandler->mIsOwnBrowser = nullptr;
    mLoadHandler->mIsOwnBrowser = nullptr;
    mLifeSpanHandler->popupFactory = nullptr;
    mEventHandlers.removeAll();
}

// Stores the browser before it touches the URL: setUrl looks the browser up through the client and
// would otherwise defer the same URL again. For example, a URL set before the item had a window is
// kept, taken out here and loaded by setUrl.
void CefQmlItem::Impl::publish(const CefRefPtr<CefBrowser>& browser) {
    mCommon.mClient->setBrowserInstance(browser);
    if (mCommon.allowsPendingUrl()) {
        const std::string pending = mCommon.takePendingUrl();
        if (!pending.empty()) mOwner.setUrl(pending);
    } else {
        // A URL may have been kept before the item was marked as a browser-owned popup. It is
        // dropped, so it cannot replace the popup's own first navigation.
        mCommon.mPendingUrl.clear();
    }
}

// A Qt Quick item gets every key through sendEvent, never as spontaneous: a key came from the
// window system when the window's filter recorded its xcb event. Without a recorded key event
// the key is the program's own; a recorded one that is not this key is reported.
bool CefQmlItem::Impl::fromWindowSystem(const QKeyEvent* keyEvent) const {
    if (mNativeEventFilter->matchesLastEvent(keyEvent)) return true;
    constexpr uint8_t kKeyPress = 2;
    constexpr uint8_t kKeyRelease = 3;
    const NativeEvent* last = mNativeEventFilter->lastEvent();
    // Other recorded events, such as a mouse button, say nothing about keys, so they do not
    // trigger the report.
    if (last != nullptr && (last->type() == kKeyPress || last->type() == kKeyRelease)) {
        foundation::detail::assertFailed(foundation::AssertLevel::Fatal,
                                         "mImpl->mNativeEventFilter->matchesLastEvent(keyEvent)", "", __LINE__,
                                         __func__, 0, "");
    }
    return false;
}

// Schedules a repaint after the buffer changed. The node pointer is used only while its token
// lives, because the scene graph may have deleted the node. Without a live node there is nothing
// to mark, and the window is asked to update as well. Without a window the call does nothing.
void CefQmlItem::Impl::requestUpdate() {
    QQuickWindow* window = mOwner.window();
    if (window == nullptr) return;
    if (mOwner.mTextureNode != nullptr && !mOwner.mTextureNodeAlive.expired()) {
        mOwner.mTextureNode->markDirty(QSGNode::DirtyGeometry | QSGNode::DirtyMaterial);
        mOwner.update();
        return;
    }
    mOwner.update();
    window->update();
}

// Collection covers this many seconds, whatever the item did meanwhile.
constexpr int kPaintStatsSeconds = 180;

// If the buffer refuses to start, no timer is made and one already running is left alone.
void CefQmlItem::Impl::startCollectCefQtTelemetry() {
    if (!mBufferAdapter->startPaintStats()) return;
    mPaintStatsTimer = foundation::WorkQueueHandle("main").createTimer(
            foundation::WrappedTask<void()>([this] { reportPaintStats(); },
                                            {"", "startCollectCefQtTelemetry", __LINE__}),
            foundation::WorkQueueTimerMode::SingleShot, std::chrono::seconds(kPaintStatsSeconds));
}

void CefQmlItem::Impl::reportPaintStats() {
    // The timer is running this task; it goes once the task returns.
    std::shared_ptr<foundation::WorkQueueTimer> timer = std::move(mPaintStatsTimer);
    // Counting stops before the numbers are read, so they belong to one closed period.
    mBufferAdapter->stopPaintStats();
    const PaintStats stats = mBufferAdapter->paintStats();
    // Without a single take there is nothing to report, and the average below would divide by
    // zero.
    if (stats.takes == 0) return;
    auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    foundation::TelemetryEvent event("cef.paints.info");
    event.setParam("maxCefPaintsPerQt", stats.maximum);
    event.setParam("minCefPaintsPerQt", stats.minimum);
    // Rates divide by the fixed period. With 5400 takes and 10800 browser paints in 180 seconds,
    // Qt took 30 frames a second, the browser painted 60, and the average is 2 paints per take.
    event.setParam("qtPaintsPerSec", stats.takes / static_cast<double>(kPaintStatsSeconds));
    event.setParam("cefPaintsPerSec", stats.totalPaints / static_cast<double>(kPaintStatsSeconds));
    event.setParam("avgCefPaintsPerQt", stats.totalPaints / static_cast<double>(stats.takes));
    telemetry->logTelemetryEvent(event);
}

// Expects mNativeWindow to be set and no browser to be published. The result is used for checks
// and accessibility alone; storing the browser is the job of publish.
void CefQmlItem::Impl::createBrowser() {
    VEL_LOG(INFO, "Create browser, URL:[{}]", mCommon.mUrl);
    if (mCommon.mUrl.empty()) VEL_LOG(WARN, "Creating browser with no URL set - CEF will not render any page");

    CefWindowInfo windowInfo;
    windowInfo.parent_view = mNativeWindow;
    windowInfo.windowless_rendering_enabled = 1;
    windowInfo.runtime_style = CEF_RUNTIME_STYLE_ALLOY;
    CefBrowserSettings settings;
    // Caps the rate at 30: a setting of 60 gives 30, a setting of 15 stays 15.
    settings.windowless_frame_rate = std::min(mWindowlessFps, 30);
    settings.background_color = 0xFFFFFFFF;

    CefRefPtr<CefBrowser> created =
            createBrowserSyncWithRetry(*mCommon.mCefApi, mCommon, windowInfo, settings, "offscreen");
    // A failed creation is reported through the same signal as a failed page load, so users of the
    // item need to handle just one path.
    if (!created) {
        emit mOwner.loadingStatusChanged(static_cast<int>(PageLoadingStatus::Failed), -2);
        return;
    }
    // The activation listener fires for the browser of that moment, so a browser created after
    // activation has to be switched on here.
    if (mAccessibilityListener && mAccessibilityListener->isActivated()) {
        if (CefRefPtr<CefBrowserHost> host = created->GetHost()) host->SetAccessibilityState(STATE_ENABLED);
    }
    if (CefRefPtr<CefBrowser> browser = mCommon.getBrowser()) {
        VEL_ASSERT(Fatal, created->IsSame(browser), "Must be the same browser instance");
    }
}

void CefQmlItem::Impl::closeBrowser() { mCommon.closeBrowser(); }

// By default the browser is closed and built anew. With cef.softReload set, an existing browser
// reloads its page and keeps its identity; the ignoreCache setting matters only in that case.
// Without a browser both ways end in creating one.
void CefQmlItem::Impl::reload() {
    if (CefRefPtr<CefBrowser> browser = mCommon.getBrowser()) {
        if (configValue<bool>("cef.softReload", false)) {
            if (configValue<bool>("cef.softReload.ignoreCache", false)) {
                VEL_LOG(DEBUG, "Reload browser ignoring cache, id:[{}]", browser->GetIdentifier());
                browser->ReloadIgnoreCache();
            } else {
                VEL_LOG(DEBUG, "Reload browser, id:[{}]", browser->GetIdentifier());
                browser->Reload();
            }
            return;
        }
        VEL_LOG(DEBUG, "Re-creating browser, id:[{}]", browser->GetIdentifier());
        closeBrowser();
    }
    // A browser still published here would mean that closing failed, and creating another would
    // leave two for one client.
    VEL_ASSERT(Error, !mCommon.getBrowser());
    createBrowser();
}

// Unlike reload, forgets the cached URL first, so the new browser does not return to the old page.
// Soft reload settings do not apply. A pending URL is not touched here.
void CefQmlItem::Impl::resetBrowser() {
    mCommon.mUrl.clear();
    if (CefRefPtr<CefBrowser> browser = mCommon.getBrowser()) {
        VEL_LOG(DEBUG, "Re-creating browser, id:[{}]", browser->GetIdentifier());
        closeBrowser();
    }
    createBrowser();
}

// Pages with these two schemes are shown but not remembered. With an https page cached and a qrc
// page loaded after it, mUrl keeps the https address, and a reload that re-creates the browser
// goes back there.
void CefQmlItem::Impl::cacheUrl(const std::string& url) {
    const QString scheme = QUrl(QString::fromStdString(url), QUrl::TolerantMode).scheme();
    if (scheme == QLatin1String("qrc") || scheme == QLatin1String("quarnlogin")) return;
    VEL_LOG(DEBUG, "Cache URL [{}]", url);
    mCommon.setCurrentUrl(url);
}

void CefQmlItem::Impl::onLogout(const std::string& url) {
    VEL_LOG(INFO, "Logout start");
    CefRefPtr<CefBrowser> browser = mCommon.getBrowser();
    // A valid browser is left alone. Otherwise the logout page's URL is cached first, because
    // reload creates the new browser from the cached URL.
    if (browser && browser->IsValid()) return;
    cacheUrl(url);
    reload();
}

CefQmlItem::CefQmlItem(QQuickItem* parent) : QQuickItem(parent), mImpl(std::make_unique<Impl>(*this)) {
    setFlag(ItemAcceptsInputMethod);
    setFlag(ItemIsFocusScope);
    // Without this flag Qt Quick does not call updatePaintNode and the page stays invisible.
    setFlag(ItemHasContents);
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
    setActiveFocusOnTab(true);
    // Connected after the Impl exists, since the slot uses it. The result is asserted because this
    // signal is what leads to the browser's creation and closing.
    const bool connected =
            static_cast<bool>(QObject::connect(this, &QQuickItem::windowChanged, this, &CefQmlItem::onWindowChanged));
    VEL_ASSERT(Error, connected,
               "QObject::connect(this, &QQuickItem::windowChanged, this, &CefQmlItem::onWindowChanged)");
}

// The base's destructor still reports the window change; the Impl closes the browser itself.
CefQmlItem::~CefQmlItem() { QObject::disconnect(this, &QQuickItem::windowChanged, this, &CefQmlItem::onWindowChanged); }

// The wrapper must not be null, as createBrowser dereferences it. The previous one is destroyed
// here.
void CefQmlItem::replaceCefApi(std::unique_ptr<ICefApiWrapper> cefApi) { mImpl->mCommon.mCefApi = std::move(cefApi); }

BufferAdapter& CefQmlItem::bufferAdapter() { return *mImpl->mBufferAdapter; }

const cefUtils::TextInputState& CefQmlItem::textInputState() const { return *mImpl->mTextInputState; }

void CefQmlItem::startCollectCefQtTelemetry() { mImpl->startCollectCefQtTelemetry(); }

// With a threaded render loop, Qt calls this on the render thread while the main thread is
// blocked, so it can read the item's state. The node passed in is ignored in favour of the member
// and its token.
QSGNode* CefQmlItem::updatePaintNode(QSGNode*, UpdatePaintNodeData*) {
    QQuickWindow* quickWindow = window();
    if (quickWindow == nullptr || width() <= 0 || height() <= 0) return nullptr;
    QImage& image = mImpl->mImage;
    mImpl->mBufferAdapter->copyTo(image);
    if (image.isNull()) return nullptr;
    {
        // Transparent parts of the page show the window's colour.
        QPainter painter(&image);
        // Draws beneath the pixels already there: opaque ones stay as they are, half-transparent
        // ones blend with the window's colour, and empty ones take it fully.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationOver);
        painter.fillRect(image.rect(), quickWindow->color());
    }
    // An expired token means the node was deleted, so the old pointer is replaced without being
    // dereferenced.
    if (mTextureNode == nullptr || mTextureNodeAlive.expired()) {
        mTextureNode = new CefImageTextureNode;
        mTextureNodeAlive = mTextureNode->aliveToken();
    }
    // Each frame gets a new texture, passed to the node as a unique_ptr; the node itself is
    // reused.
    mTextureNode->replaceTexture(std::unique_ptr<QSGTexture>(
            quickWindow->createTextureFromImage(image, QQuickWindow::TextureHasAlphaChannel)));
    mTextureNode->setFiltering(QSGTexture::Linear);
    mTextureNode->setRect(boundingRect());
    return mTextureNode;
}

CefRefPtr<CefBrowser> CefQmlItem::browser() const { return mImpl->mCommon.getBrowser(); }

cefUtils::AxLayout& CefQmlItem::accessibilityTree() { return mImpl->mAccessibilityTree; }

NativeEventFilter* CefQmlItem::nativeEventFilter() { return mImpl->mNativeEventFilter.get(); }

void CefQmlItem::requestClose() {
    VEL_LOG(INFO, "Browser close request");
    // This is a request, unlike closeBrowser: the page's beforeunload handlers run and may keep
    // the browser open.
    if (CefRefPtr<CefBrowserHost> host = mImpl->mCommon.getBrowserHost()) host->TryCloseBrowser();
}

void CefQmlItem::triggerWebAction(int action) {
    CefRefPtr<CefBrowser> current = browser();
    if (!current) return;
    detail::applyWebAction(action, current);
}

// Focus is taken first, so that focusInEvent can tell the browser about it before the click
// arrives.
void CefQmlItem::mousePressEvent(QMouseEvent* event) {
    forceActiveFocus();
    sendMousePress(mImpl->mCommon.getBrowserHost(), browser(), *event);
}

void CefQmlItem::mouseMoveEvent(QMouseEvent* event) { sendMouseMove(mImpl->mCommon.getBrowserHost(), *event); }

void CefQmlItem::mouseReleaseEvent(QMouseEvent* event) { sendMouseRelease(mImpl->mCommon.getBrowserHost(), *event); }

void CefQmlItem::mouseDoubleClickEvent(QMouseEvent* event) {
    forceActiveFocus();
    sendMouseDoubleClick(mImpl->mCommon.getBrowserHost(), *event);
}

void CefQmlItem::wheelEvent(QWheelEvent* event) { sendWheel(mImpl->mCommon.getBrowserHost(), *event); }

void CefQmlItem::hoverEnterEvent(QHoverEvent* event) { sendHoverEvent(mImpl->mCommon.getBrowserHost(), *event); }

void CefQmlItem::hoverMoveEvent(QHoverEvent* event) { sendHoverEvent(mImpl->mCommon.getBrowserHost(), *event); }

void CefQmlItem::hoverLeaveEvent(QHoverEvent* event) { sendHoverEvent(mImpl->mCommon.getBrowserHost(), *event); }

void CefQmlItem::focusInEvent(QFocusEvent* event) {
    QQuickItem::focusInEvent(event);
    sendFocusChange(mImpl->mCommon.getBrowserHost(), *event);
}

void CefQmlItem::focusOutEvent(QFocusEvent* event) {
    QQuickItem::focusOutEvent(event);
    sendFocusChange(mImpl->mCommon.getBrowserHost(), *event);
}

void CefQmlItem::keyPressEvent(QKeyEvent* event) {
    // Ignored, so that the key handlers of the items above see it too.
    event->ignore();
    CefRefPtr<CefBrowser> current = browser();
    // Without a browser the event stays ignored, and the items above can still handle the key.
    if (!current) return;
    if (mImpl->fromWindowSystem(event)) {
        mImpl->mTextInputState->handleEvent(current, event);
    } else {
        // A key made by the program has no native event for the text input to work with, so it
        // goes straight to the browser.
        cefUtils::sendNativeKeyEvent(current, event);
    }
}

void CefQmlItem::keyReleaseEvent(QKeyEvent* event) {
    event->ignore();
    CefRefPtr<CefBrowser> current = browser();
    if (!current) return;
    using WebAction = qml::coreBridgedEnums::WebAction;
    // The first match runs the edit and ends the handler, so the browser does not see that
    // release. With Ctrl+C, releasing C while Ctrl is down copies; if Ctrl goes up first, the
    // release of C no longer matches and is forwarded below.
    const std::pair<QKeySequence::StandardKey, WebAction> edits[] = {
            {QKeySequence::Copy, WebAction::Copy},   {QKeySequence::Cut, WebAction::Cut},
            {QKeySequence::Paste, WebAction::Paste}, {QKeySequence::SelectAll, WebAction::SelectAll},
            {QKeySequence::Undo, WebAction::Undo},   {QKeySequence::Redo, WebAction::Redo}};
    for (const auto& [key, action] : edits) {
        if (event->matches(key)) {
            detail::applyWebAction(static_cast<int>(action), current);
            return;
        }
    }
    (void)mImpl->fromWindowSystem(event);
    // The answer of the check above is dropped on purpose: a release takes this path wherever it
    // came from, and the call is made for its report of a mismatched key.
    mImpl->mTextInputState->handleEvent(current, event);
}

void CefQmlItem::inputMethodEvent(QInputMethodEvent* event) {
    // The browser may be null here; the event is accepted either way.
    mImpl->mTextInputState->inputMethodEvent(browser(), *event);
    event->accept();
}

QVariant CefQmlItem::inputMethodQuery(Qt::InputMethodQuery query) const {
    const QVariant answer = mImpl->mTextInputState->inputMethodQuery(query);
    // The base answers whether the item takes input at all.
    return answer.isValid() ? answer : QQuickItem::inputMethodQuery(query);
}

void CefQmlItem::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) {
    // After this call the browser asks the render handler for the view's size and paints again;
    // without it, frames would keep the old size.
    if (CefRefPtr<CefBrowserHost> host = mImpl->mCommon.getBrowserHost()) host->WasResized();
    QQuickItem::geometryChanged(newGeometry, oldGeometry);
}

// The zoom belongs to the browser host, so re-creating the browser loses it. It is read before and
// set again after; a factor of 1.44, for example, is level 2 and comes back as level 2.
void CefQmlItem::reload() {
    VEL_LOG(INFO, "Reload browser");
    CefRefPtr<CefBrowserHost> host = mImpl->mCommon.getBrowserHost();
    const double zoomLevel = host ? host->GetZoomLevel() : 0.0;
    mImpl->reload();
    // Looked up again because the first host may belong to the browser just closed. Level 0 is the
    // default and needs no restoring.
    host = mImpl->mCommon.getBrowserHost();
    if (host && std::abs(zoomLevel) > DBL_EPSILON) {
        host->SetZoomLevel(zoomLevel);
        emit zoomFactorChanged();
    }
}

void CefQmlItem::goBack() { mImpl->mCommon.goBack(); }

void CefQmlItem::goForward() { mImpl->mCommon.goForward(); }

bool CefQmlItem::canGoBack() const { return mImpl->mCommon.canGoBack(); }

bool CefQmlItem::canGoForward() const { return mImpl->mCommon.canGoForward(); }

void CefQmlItem::resetBrowser() {
    VEL_LOG(INFO, "Reset browser");
    mImpl->resetBrowser();
}

void CefQmlItem::requestFocus() { forceActiveFocus(); }

void CefQmlItem::updateScreenInfo() {
    CefRefPtr<CefRenderHandler> handler = mImpl->mCommon.mClient->GetRenderHandler();
    // The client returns the general handler type, and the cast reaches this module's own method.
    // A handler of another type is skipped.
    if (auto* own = dynamic_cast<RenderHandler*>(handler.get())) {
        if (CefRefPtr<CefBrowser> current = browser()) own->updateScreenInfo(current);
    }
}

void CefQmlItem::toggleBrowserVisibility(bool show) {
    CefRefPtr<CefBrowserHost> host = mImpl->mCommon.getBrowserHost();
    if (!host) return;
    host->WasHidden(!show);
    // Both flags are set before the message pump is notified, so it finds the new state if it
    // reads them from the item. Without a browser the method returned earlier and they keep their
    // old values.
    mBrowserShown = show;
    mBrowserVisible = show;
    if (cefUtils::gMessagePump) cefUtils::gMessagePump->notifyBrowserVisibilityChanged(this);
}

QString CefQmlItem::url() const {
    const CefQmlCommon& common = mImpl->mCommon;
    // The cached URL wins over the page's own, so while a page with an uncached scheme is shown
    // this still gives the last ordinary address.
    if (!common.mUrl.empty()) return QString::fromStdString(common.mUrl);
    auto url = common.getUrl();
    return url.isOk() ? QString::fromStdString(url.peekUnchecked()) : QString();
}

// Without a browser the URL is deferred; with one it is loaded, unless it is empty or already
// being loaded.
void CefQmlItem::setUrl(const std::string& url) {
    CefQmlCommon& common = mImpl->mCommon;
    CefRefPtr<CefBrowser> browser = common.getBrowser();
    if (!browser) {
        if (common.allowsPendingUrl()) {
            VEL_LOG(WARN, "setUrl called before browser is initialized, deferring URL: [{}]", url);
        }
        common.deferUrl(url);
        return;
    }
    // Happens before the checks below, so a call that is then ignored still drops an older pending
    // URL.
    common.mPendingUrl.clear();
    // Setting the same URL twice in a row would stop and restart its load. Once loading has
    // finished, the same URL is accepted and loads the page again.
    if (url == common.mUrl && browser->IsLoading()) {
        VEL_LOG(WARN, "The URL is already set => ignore while loading, url=[{}]", url);
        return;
    }
    if (url.empty()) {
        VEL_LOG(WARN, "Setting empty URL => ignore");
        return;
    }
    VEL_LOG(INFO, "Set URL [{}]", url);
    if (browser->IsLoading()) browser->StopLoad();
    // Cached before the load starts, so a repeated call meanwhile is caught by the check above.
    // Schemes that cacheUrl skips are not caught that way.
    mImpl->cacheUrl(url);
    if (CefRefPtr<CefFrame> frame = browser->GetMainFrame()) frame->LoadURL(url);
}

QString CefQmlItem::language() const { return QString::fromStdString(mImpl->mCommon.mLanguage); }

void CefQmlItem::setLanguage(const std::string& language) { mImpl->mCommon.setLanguage(language); }

double CefQmlItem::zoomFactor() const { return mImpl->mCommon.zoomFactor(); }

void CefQmlItem::setZoomFactor(double factor) {
    CefRefPtr<CefBrowserHost> host = mImpl->mCommon.getBrowserHost();
    if (!host) return;
    // Both readings are rounded to two decimals, so a change too small to show there emits
    // nothing, and neither does setting 1.2 when the zoom is already at level 1.
    const double before = zoomFactor();
    host->SetZoomLevel(zoomFactorToLevel(factor));
    if (zoomFactor() != before) emit zoomFactorChanged();
}

// Null once the channel has been destroyed elsewhere, because it is held by a QPointer.
QWebChannel* CefQmlItem::webChannel() const { return mImpl->mCommon.mWebChannel.data(); }

void CefQmlItem::setWebChannel(QWebChannel* channel) { mImpl->mCommon.setWebChannel(channel); }

bool CefQmlItem::isInBrowserOwnedPopup() const { return mImpl->mCommon.mIsInBrowserOwnedPopup; }

// Has to be set before the item enters its window, where it decides whether a browser is created.
void CefQmlItem::setIsInBrowserOwnedPopup(bool inPopup) { mImpl->mCommon.mIsInBrowserOwnedPopup = inPopup; }

int CefQmlItem::browserWindowlessFps() const { return mImpl->mWindowlessFps; }

// A running browser keeps its rate; the value is read at the next creation.
void CefQmlItem::setBrowserWindowlessFps(int fps) { mImpl->mWindowlessFps = fps; }

// The popup's browser is meant to use this item's client, so its events reach the handlers wired
// above. The parent view is 0 until the item has entered a window.
PopupCreationInfo CefQmlItem::popupCreationInfo() {
    PopupCreationInfo info;
    info.parentView = mImpl->mNativeWindow;
    info.client = mImpl->mCommon.mClient;
    return info;
}

void CefQmlItem::onWindowChanged(QQuickWindow* window) {
    // The node belongs to the scene graph of the window left, which deletes it in its own time.
    mTextureNode = nullptr;
    mTextureNodeAlive.reset();
    if (window == nullptr) {
        mImpl->closeBrowser();
        return;
    }
    updateScreenInfo();
    // Asking for the id makes Qt create the native window if there is none yet. It must be stored
    // before createBrowser, which uses it as the parent view.
    mImpl->mNativeWindow = static_cast<uintptr_t>(window->winId());
    // The browser of such a popup is made elsewhere and arrives through publish; creating one here
    // would give the item a second.
    if (isInBrowserOwnedPopup()) {
        VEL_LOG(INFO, "Skipping browser creation for popup window");
        return;
    }
    mImpl->createBrowser();
}

}  // namespace vel::services::cefQtUtils
