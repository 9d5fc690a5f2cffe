/*
 * Wires a windowed browser to the QML item that owns it and drives that browser from creation to
 * close. The program's constructor builds the handlers, joins them into the client in mCommon and
 * subscribes its reactions through mHandlers. createBrowser() starts the browser, the afterCreated
 * reaction hands it to the client, and getBrowser() reads it from there. closeWindow() sets
 * mClosing, which makes later resize, focus and close calls return early. A successful load stores
 * the page's URL and may run the frame-rate script, whose result comes back through
 * onJsTelemetry().
 */
#include <vel/services/cefQtUtils/CefBrowserWindow.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefQtUtils/BrowserCreation.h>
#include <vel/services/cefQtUtils/CefQmlWindow.h>
#include <vel/services/cefUtils/BrowserLifeSpanHandler.h>
#include <vel/services/cefUtils/CefQuarnClient.h>
#include <vel/services/cefUtils/ContextMenuHandler.h>
#include <vel/services/cefUtils/KeyboardHandler.h>
#include <vel/services/cefUtils/RequestHandler.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QColor>
#include <QResizeEvent>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <utility>

namespace vel::services::cefQtUtils {

namespace {

template <class... Args, class F>
uint32_t listen(foundation::Event<Args...>& event, F&& body) {
    return event.addListener({std::forward<F>(body), foundation::Event<Args...>::nextId(), VEL_SOURCE_LOCATION});
}

// Opaque: alpha 0xFF over red 0x1A, green 0x1D and blue 0x2E, the same layout QColor::rgba()
// gives.
constexpr uint32_t kDefaultBackground = 0xFF1A1D2E;

// Counts animation frames for 60 seconds and posts {fps} once; the application's minimising
// stops it without a report.
constexpr const char kFpsProbeScript[] = R"JS((function () {
  var frameCount = 0;
  var frameCountStopped = false;
  var frameCountAnimationId = 0;
  var lastTime = performance.now();
  var secondsToCount = 60;
  window.addEventListener('quarnAppMinimized', function () {
    frameCountStopped = true;
    cancelAnimationFrame(frameCountAnimationId);
  });
  function countFrame() {
    frameCount++;
    var elapsed = (performance.now() - lastTime) / 1000;
    if (elapsed >= secondsToCount) {
      var fps = frameCount / elapsed;
      window.cefJsTelemetry.post(JSON.stringify({ fps: fps }));
      frameCountStopped = true;
      return;
    }
    if (!frameCountStopped) frameCountAnimationId = requestAnimationFrame(countFrame);
  }
  frameCountAnimationId = requestAnimationFrame(countFrame);
})();)JS";

// The event name must stay equal to the one kFpsProbeScript listens for, or a running count would
// go on while the application is minimised.
constexpr const char kMinimizedScript[] = "window.dispatchEvent(new Event('quarnAppMinimized'));";

}  // namespace

// mCommon starts with a null client because the client can only be built from finished handlers.
// It is set before setupWebChannel and the telemetry subscription, which both dereference it.
CefBrowserWindow::CefBrowserWindow(QObject* qmlWindow)
    : QWindow(static_cast<QWindow*>(nullptr)),
      mCommon(std::make_unique<CefApiWrapper>(), nullptr),
      mNativeApi(std::make_unique<NativeApiWrapper>()),
      mQmlWindow(qmlWindow) {
    initializeWindow();
    CefQmlWindow* owner = item();
    CefRefPtr<DisplayHandler> display = setupDisplayHandler(owner);
    CefRefPtr<LoadHandler> load = setupLoadHandler(owner);
    CefRefPtr<cefUtils::BrowserLifeSpanHandler> lifeSpan = setupLifeSpanHandler(owner);
    CefRefPtr<CefKeyboardHandler> keyboard = setupKeyboardHandler(owner);
    CefRefPtr<CefRequestHandler> request = setupRequestHandler(owner);
    CefRefPtr<CefContextMenuHandler> contextMenu = new cefUtils::ContextMenuHandler;
    // Both handlers get the filter that initializeWindow() made, so that call has to come first;
    // an empty filter would be handed over otherwise.
    display->mIsOwnBrowser = mIsOwnBrowser;
    load->mIsOwnBrowser = mIsOwnBrowser;
    mCommon.mClient =
            cefUtils::CefQuarnClient::createOnScreenClient(display, load, lifeSpan, request, contextMenu, keyboard);
    mCommon.setupWebChannel(mHandlers);
    mHandlers.add(mCommon.mClient->telemetryMessageReceived,
                  listen(mCommon.mClient->telemetryMessageReceived,
                         [this](const std::string& text) { onJsTelemetry(text); }));
}

// mQmlWindow stays null and mIsOwnBrowser empty, so item() returns null and backgroundColor()
// gives the default.
CefBrowserWindow::CefBrowserWindow(CefRefPtr<CefDisplayHandler> displayHandler, CefRefPtr<CefLoadHandler> loadHandler,
                                   CefRefPtr<cefUtils::BrowserLifeSpanHandler> lifeSpanHandler,
                                   CefRefPtr<CefKeyboardHandler> keyboardHandler,
                                   CefRefPtr<CefRequestHandler> requestHandler,
                                   CefRefPtr<CefContextMenuHandler> contextMenuHandler,
                                   std::unique_ptr<INativeApiWrapper> nativeApi, std::unique_ptr<ICefApiWrapper> cefApi)
    : QWindow(static_cast<QWindow*>(nullptr)), mCommon(std::move(cefApi), nullptr), mNativeApi(std::move(nativeApi)) {
    mCommon.mClient = cefUtils::CefQuarnClient::createOnScreenClient(
            std::move(displayHandler), std::move(loadHandler), std::move(lifeSpanHandler), std::move(requestHandler),
            std::move(contextMenuHandler), std::move(keyboardHandler));
}

CefBrowserWindow::~CefBrowserWindow() {
    // Closing comes first because closeBrowser() pumps the message loop: events raised meanwhile
    // still find their reactions and a whole object. Only then are the reactions, which capture
    // this, removed.
    closeWindow();
    // The client and its handlers may outlive the window inside a browser that still closes.
    mHandlers.removeAll();
}

// Null once the item is destroyed, since mQmlWindow is a QPointer, and also null for an object of
// another type. Reactions therefore call this at each event instead of keeping the pointer.
CefQmlWindow* CefBrowserWindow::item() const { return qobject_cast<CefQmlWindow*>(mQmlWindow.data()); }

void CefBrowserWindow::initializeWindow() {
    setFlags(Qt::SubWindow);
    // The client is looked up at call time, so the filter can be made before the client exists.
    // With an own browser of identifier 7, a browser 7 gives true and a browser 8 false; while the
    // client holds no browser the answer is false. It captures the address of mCommon and must not
    // be called after this window is gone.
    mIsOwnBrowser = [common = &mCommon](const CefRefPtr<CefBrowser>& browser) {
        if (!browser || !common->mClient) return false;
        CefRefPtr<CefBrowser> own = common->mClient->getBrowser();
        return own && own->GetIdentifier() == browser->GetIdentifier();
    };
}

CefRefPtr<DisplayHandler> CefBrowserWindow::setupDisplayHandler(CefQmlWindow*) {
    // The browser sets the native cursor itself: the cursor event is not followed.
    CefRefPtr<DisplayHandler> handler = new DisplayHandler(true);
    mHandlers.add(handler->fullscreenModeChange, listen(handler->fullscreenModeChange, [this](bool on) {
                      if (CefQmlWindow* owner = item()) emit owner->fullScreenRequested(on);
                  }));
    mHandlers.add(handler->addressChange,
                  listen(handler->addressChange, [this](const std::string& url, bool isMainFrame) {
                      if (CefQmlWindow* owner = item()) {
                          emit owner->urlChanged(QUrl(QString::fromStdString(url)), isMainFrame);
                      }
                  }));
    mHandlers.add(handler->titleChange, listen(handler->titleChange, [this](const std::string& title) {
                      if (CefQmlWindow* owner = item()) emit owner->titleChanged(QString::fromStdString(title));
                  }));
    return handler;
}

CefRefPtr<LoadHandler> CefBrowserWindow::setupLoadHandler(CefQmlWindow*) {
    CefRefPtr<LoadHandler> handler = new LoadHandler;
    mHandlers.add(handler->loadingStatusChange,
                  listen(handler->loadingStatusChange, [this](PageLoadingStatus status, int code) {
                      // Runs before the signal, so a receiver that reads the cached URL on success
                      // already finds the new page.
                      handlePageLoadStatusChanged(status);
                      if (CefQmlWindow* owner = item())
                          emit owner->loadingStatusChanged(static_cast<int>(status), code);
                  }));
    mHandlers.add(handler->logoutPageLoaded,
                  listen(handler->logoutPageLoaded, [this](const std::string& url) { onLogout(url); }));
    mHandlers.add(handler->loadEnd, listen(handler->loadEnd, [this] {
                      CefQmlWindow* owner = item();
                      // Returns when neither the item has focus nor this window is active, so a
                      // page that finishes in the background does not take the keyboard.
                      if (!(owner != nullptr && owner->hasFocus()) && !isActive()) return;
                      if (CefRefPtr<CefBrowserHost> host = getBrowserHost()) {
                          mCommon.mCefApi->prepareWindowedBrowser();
                          host->SetFocus(true);
                      }
                  }));
    return handler;
}

CefRefPtr<cefUtils::BrowserLifeSpanHandler> CefBrowserWindow::setupLifeSpanHandler(CefQmlWindow*) {
    CefRefPtr<cefUtils::BrowserLifeSpanHandler> handler = new cefUtils::BrowserLifeSpanHandler;
    mHandlers.add(handler->afterCreated, listen(handler->afterCreated, [this](const CefRefPtr<CefBrowser>& browser) {
                      // The client gets the browser before a pending URL is replayed, so setUrl
                      // runs with the instance already handed over.
                      mCommon.mClient->setBrowserInstance(browser);
                      if (!mCommon.allowsPendingUrl()) {
                          mCommon.mPendingUrl.clear();
                          return;
                      }
                      // Taking the URL also empties it, so a later creation event does not load it
                      // a second time.
                      const std::string pending = mCommon.takePendingUrl();
                      if (pending.empty()) return;
                      if (CefQmlWindow* owner = item()) owner->setUrl(pending);
                  }));
    mHandlers.add(handler->beforeClose, listen(handler->beforeClose, [this](const CefRefPtr<CefBrowser>& browser) {
                      // The window started this close itself, so the item is not told that the
                      // page asked for it.
                      if (mClosing) {
                          mCommon.mClient->removeBrowserInstance(browser);
                          return;
                      }
                      // Has to be asked before the removal: the filter compares with the browser
                      // the client holds, and would find no match once that is taken out.
                      const bool own = mIsOwnBrowser && mIsOwnBrowser(browser);
                      mCommon.mClient->removeBrowserInstance(browser);
                      if (!own) return;
                      VEL_LOG(INFO, "Browser closed by page, closing window, id:[{}]", browser->GetIdentifier());
                      if (CefQmlWindow* owner = item()) {
                          // Queued, so the item reacts after this close event has returned and may
                          // then destroy the window without doing so inside its own handler. With
                          // the item as context, Qt drops the call if the item is destroyed first.
                          QMetaObject::invokeMethod(
                                  owner, [owner] { emit owner->pageRequestedClose(); }, Qt::QueuedConnection);
                      }
                  }));
    mHandlers.add(handler->doClose, listen(handler->doClose, [this](const CefRefPtr<CefBrowser>&) {
                      if (CefQmlWindow* owner = item()) emit owner->pageRequestedClose();
                  }));
    // The item's factory is read at each popup, so it may be set after construction. Null is
    // returned when the item is gone or has no factory.
    handler->popupFactory = [this](const CefString& url, const CefPopupFeatures& features) -> const CefBrowserItem* {
        CefQmlWindow* owner = item();
        if (owner == nullptr || !owner->mPopupFactory) return nullptr;
        return owner->mPopupFactory(QUrl(QString::fromStdString(url.ToString())), features.width, features.height);
    };
    return handler;
}

CefRefPtr<CefKeyboardHandler> CefBrowserWindow::setupKeyboardHandler(CefQmlWindow*) {
    CefRefPtr<cefUtils::KeyboardHandler> handler = new cefUtils::KeyboardHandler;
    mHandlers.add(handler->backRequested, listen(handler->backRequested, [this] {
                      if (CefQmlWindow* owner = item()) owner->goBack();
                  }));
    mHandlers.add(handler->forwardRequested, listen(handler->forwardRequested, [this] {
                      if (CefQmlWindow* owner = item()) owner->goForward();
                  }));
    mHandlers.add(handler->zoomResetRequested, listen(handler->zoomResetRequested, [this] {
                      if (CefQmlWindow* owner = item()) emit owner->zoomActualByShortcutKeys();
                  }));
    // Maps each editing shortcut to the CefFrame method that carries it out; another shortcut of
    // this kind needs just one more pair.
    const std::pair<foundation::Event<>*, void (CefFrame::*)()> edits[] = {
            {&handler->selectAllRequested, &CefFrame::SelectAll}, {&handler->copyRequested, &CefFrame::Copy},
            {&handler->pasteRequested, &CefFrame::Paste},         {&handler->cutRequested, &CefFrame::Cut},
            {&handler->redoRequested, &CefFrame::Redo},           {&handler->undoRequested, &CefFrame::Undo},
    };
    for (const auto& [event, edit] : edits) {
        // The init-capture copies the method pointer, because a structured binding cannot be
        // captured directly in C++17 and the table is gone when the shortcut arrives. The frame is
        // looked up at that moment, so the edit goes to the one focused then.
        mHandlers.add(*event, listen(*event, [this, edit = edit] {
            invokeOnFocusedFrame([edit](CefRefPtr<CefFrame> frame) { ((*frame).*edit)(); });
        }));
    }
    return handler;
}

CefRefPtr<CefRequestHandler> CefBrowserWindow::setupRequestHandler(CefQmlWindow*) {
    CefRefPtr<cefUtils::RequestHandler> handler = new cefUtils::RequestHandler;
    mHandlers.add(handler->beforeBrowse,
                  listen(handler->beforeBrowse, [this](const std::string& url, bool isMainFrame) {
                      if (CefQmlWindow* owner = item())
                          emit owner->beforeBrowse(QString::fromStdString(url), isMainFrame);
                  }));
    return handler;
}

// Reads the property by name, so it may hold a QColor or something convertible: the string
// "#102030" gives 0xFF102030. A missing item, a missing property, a failed conversion and an
// invalid colour each lead to the default.
uint32_t CefBrowserWindow::backgroundColor() const {
    if (!mQmlWindow) return kDefaultBackground;
    QVariant color = mQmlWindow->property("color");
    if (!color.isValid() || !color.convert(QMetaType::QColor)) return kDefaultBackground;
    const QColor value = color.value<QColor>();
    return value.isValid() ? static_cast<uint32_t>(value.rgba()) : kDefaultBackground;
}

double CefBrowserWindow::effectiveDevicePixelRatio() const {
    const QWindow* parentWindow = parent();
    return parentWindow != nullptr ? parentWindow->devicePixelRatio() : devicePixelRatio();
}

bool CefBrowserWindow::createBrowser() {
    mCommon.mCefApi->prepareWindowedBrowser();
    const double ratio = effectiveDevicePixelRatio();
    const QRect area = geometry();
    CefWindowInfo windowInfo;
    // Logical size times the ratio, with the fraction cut off: 801 by 600 at 1.25 is 1001.25 by
    // 750 and becomes 1001 by 750. The origin is 0,0 because the bounds are relative to the parent
    // view.
    windowInfo.bounds = CefRect{0, 0, static_cast<int>(area.width() * ratio), static_cast<int>(area.height() * ratio)};
    windowInfo.hidden = 0;
    // winId() creates the native window if there is none yet, so the browser has a view to be
    // placed in.
    windowInfo.parent_view = static_cast<cef_window_handle_t>(winId());
    CefBrowserSettings settings;
    settings.background_color = backgroundColor();

    CefRefPtr<CefBrowser> created =
            createBrowserSyncWithRetry(*mCommon.mCefApi, mCommon, windowInfo, settings, "onscreen");
    if (!created) return false;
    // The returned reference is only checked, not kept. If the client already holds a browser, it
    // must be this one; if it holds none yet, there is nothing to compare.
    if (CefRefPtr<CefBrowser> browser = mCommon.getBrowser()) {
        VEL_ASSERT(Fatal, created->IsSame(browser), "Must be the same browser instance");
    }
    return true;
}

void CefBrowserWindow::closeWindow() {
    if (isBrowserClosed()) return;
    // Detached before anything else: with no channel set, messages the page still sends while
    // closing are dropped instead of delivered.
    mCommon.setWebChannel(nullptr);
    // Set before the browser closes, so that beforeClose takes its short path and a closeWindow()
    // call made while the loop is pumped returns at once.
    mClosing = true;
    // The destructor calls this method, and an exception leaving a destructor would end the
    // program. After a failure the filters below are still emptied.
    try {
        hideBrowserWindow();
        setParent(static_cast<QWindow*>(nullptr));
        closeBrowser();
    } catch (...) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Exception in CefBrowserWindow::closeWindow");
    }
    // The handlers may outlive the window inside a browser that still closes.
    if (auto* display = dynamic_cast<DisplayHandler*>(mCommon.mClient->GetDisplayHandler().get())) {
        // The filter points at mCommon, which dies with this window. The cast gives null for a
        // display handler of another type, which is then left as it is.
        display->mIsOwnBrowser = nullptr;
    }
    if (auto* load = dynamic_cast<LoadHandler*>(mCommon.mClient->GetLoadHandler().get())) load->mIsOwnBrowser = nullptr;
}

void CefBrowserWindow::closeBrowser() { mCommon.closeBrowser(); }

// Also true before a first browser exists, so closeWindow() then does nothing and leaves mClosing
// false.
bool CefBrowserWindow::isBrowserClosed() const {
    if (mClosing) return true;
    CefRefPtr<CefBrowserHost> host = getBrowserHost();
    return !host || !host->GetBrowser();
}

void CefBrowserWindow::syncBrowserGeometry() {
    if (!isVisible()) return;
    CefRefPtr<CefBrowserHost> host = getBrowserHost();
    if (!host) return;
    mCommon.mCefApi->prepareWindowedBrowser();
    const QRect area = geometry();
    // Takes logical units, unlike the bounds in createBrowser(): an 800 by 600 window at ratio 2
    // is created with 1600 by 1200 but passes 800 by 600 here. A failure is logged and not
    // retried.
    auto framed = mNativeApi->setViewFrame(host->GetWindowHandle(), area.width(), area.height());
    if (framed.isError()) VEL_LOG(WARN, "{}", framed.peekErrorUnchecked());
}

void CefBrowserWindow::resizeEvent(QResizeEvent* event) {
    // A resize while hidden is not remembered. syncBrowserGeometry() reads the geometry afresh, so
    // a later call while visible catches up.
    if (!isVisible() || isBrowserClosed()) return;
    syncBrowserGeometry();
    QWindow::resizeEvent(event);
}

bool CefBrowserWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    return QWindow::nativeEvent(eventType, message, result);
}

void CefBrowserWindow::focusBrowser() {
    if (!isVisible() || isBrowserClosed()) return;
    CefRefPtr<CefBrowser> browser = getBrowser();
    // A loading browser is passed over; the loadEnd reaction gives it the focus later if the item
    // or the window is active then.
    if (!browser || browser->IsLoading()) return;
    mCommon.mCefApi->prepareWindowedBrowser();
    if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) host->SetFocus(true);
}

void CefBrowserWindow::showBrowserWindow() {
    mCommon.mCefApi->prepareWindowedBrowser();
    show();
}

void CefBrowserWindow::hideBrowserWindow() {
    mCommon.mCefApi->prepareWindowedBrowser();
    hide();
}

void CefBrowserWindow::dispatchMinimizedEvent() {
    CefRefPtr<CefBrowser> browser = getBrowser();
    if (!browser || !browser->GetHost()) return;
    // Sent to the main frame, the same one the frame-rate script runs in, so its listener receives
    // the event.
    if (CefRefPtr<CefFrame> frame = browser->GetMainFrame()) frame->ExecuteJavaScript(kMinimizedScript, "", 0);
}

void CefBrowserWindow::softReload() {
    CefRefPtr<CefBrowser> browser = getBrowser();
    if (!browser) return;
    if (mNativeApi->getConfigBool("cef.softReload.ignoreCache", false)) {
        browser->ReloadIgnoreCache();
    } else {
        browser->Reload();
    }
}

void CefBrowserWindow::onLogout(const std::string& url) {
    VEL_LOG(INFO, "Logout start");
    CefRefPtr<CefBrowser> browser = getBrowser();
    // A valid browser finishes its own navigation.
    if (browser && browser->IsValid()) return;
    // Also clears a pending URL, so an address deferred before the logout is not loaded by a
    // browser created afterwards.
    mCommon.setCurrentUrl(url);
    softReload();
}

void CefBrowserWindow::handlePageLoadStatusChanged(PageLoadingStatus status) {
    if (status != PageLoadingStatus::Succeeded) return;
    // Fails only without a browser; a browser without a main frame gives an empty string, which is
    // stored like any other URL.
    auto url = mCommon.getUrl();
    if (url.isError()) {
        VEL_LOG(WARN, "Failed to get browser URL, error: {}", url.peekErrorUnchecked());
        return;
    }
    const std::string page = url.peekUnchecked();
    mCommon.setCurrentUrl(page);
    // Disarms as it tests, so one arming gives one run. The earlier returns leave the flag alone:
    // after a failed load the probe stays armed for the next successful one.
    if (!mFpsProbeArmed.exchange(false)) return;
    CefRefPtr<CefBrowser> browser = getBrowser();
    if (CefRefPtr<CefFrame> frame = browser ? browser->GetMainFrame() : nullptr) {
        frame->ExecuteJavaScript(kFpsProbeScript, page, 0);
    }
}

void CefBrowserWindow::invokeOnFocusedFrame(const std::function<void(CefRefPtr<CefFrame>)>& action) {
    CefRefPtr<CefBrowser> browser = getBrowser();
    if (!browser) {
        VEL_LOG(WARN, "No browser available for shortcut action.");
        return;
    }
    CefRefPtr<CefFrame> frame = browser->GetFocusedFrame();
    if (!frame) {
        VEL_LOG(WARN, "No focused frame available for shortcut action.");
        return;
    }
    // The action is reached only with a frame, so callers need no null check of their own.
    action(frame);
}

// Two calls before a load return false and then true, and still lead to a single run.
bool CefBrowserWindow::armFpsProbe() { return mFpsProbeArmed.exchange(true); }

// Text that is not a JSON object is dropped without a log line.
void CefBrowserWindow::onJsTelemetry(const std::string& text) {
    auto parsed = foundation::json::parseObject(text);
    if (parsed.isError()) return;
    auto fps = foundation::json::getNumber(parsed.peekUnchecked(), "fps");
    const double value = fps.isOk() ? fps.peekUnchecked().get<double>() : 0.0;
    // A missing number became 0 above and stops here. Written as a negation, the test would also
    // reject NaN, which value <= 0 lets through. {"fps": 59.9} passes, {"fps": 0} does not.
    if (!(value > 0)) return;
    auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    foundation::TelemetryEvent event("cef.paints.info");
    event.setParam("cefPaintsPerSec", value);
    // The script counts only the page's animation frames, so the other parameters are sent as
    // constant zeros.
    event.setParam("maxCefPaintsPerQt", 0);
    event.setParam("minCefPaintsPerQt", 0);
    event.setParam("qtPaintsPerSec", 0);
    event.setParam("avgCefPaintsPerQt", 0);
    telemetry->logTelemetryEvent(event);
}

// Changes the cached URL and drops a pending one; the browser itself is not navigated.
void CefBrowserWindow::resetUrl() { mCommon.setCurrentUrl(CefQmlCommon::kBlankUrl); }

void CefBrowserWindow::resetUrlAndReload() {
    resetUrl();
    softReload();
}

}  // namespace vel::services::cefQtUtils
