#include <vel/services/cefUtils/CefQuarnClient.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <utility>

namespace vel::services::cefUtils {

namespace {

constexpr char kWebChannelToJs[] = "web_channel_to_js";

constexpr std::chrono::milliseconds kClosePump{50};
constexpr std::chrono::nanoseconds kCloseTimeout{5'999'999'999};

}  // namespace

CefQuarnClient::CefQuarnClient(CefRefPtr<CefDisplayHandler> displayHandler, CefRefPtr<CefLoadHandler> loadHandler,
                               CefRefPtr<BrowserLifeSpanHandler> lifeSpanHandler,
                               CefRefPtr<CefRequestHandler> requestHandler, CefRefPtr<CefFocusHandler> focusHandler,
                               CefRefPtr<CefRenderHandler> renderHandler,
                               CefRefPtr<CefContextMenuHandler> contextMenuHandler,
                               CefRefPtr<CefKeyboardHandler> keyboardHandler)
    : mDisplayHandler(std::move(displayHandler)),
      mLoadHandler(std::move(loadHandler)),
      mLifeSpanHandler(std::move(lifeSpanHandler)),
      mRequestHandler(std::move(requestHandler)),
      mFocusHandler(std::move(focusHandler)),
      mRenderHandler(std::move(renderHandler)),
      mContextMenuHandler(std::move(contextMenuHandler)),
      mKeyboardHandler(std::move(keyboardHandler)) {}

CefRefPtr<CefQuarnClient> CefQuarnClient::createOffScreenClient(CefRefPtr<CefDisplayHandler> displayHandler,
                                                                CefRefPtr<CefLoadHandler> loadHandler,
                                                                CefRefPtr<BrowserLifeSpanHandler> lifeSpanHandler,
                                                                CefRefPtr<CefRequestHandler> requestHandler,
                                                                CefRefPtr<CefFocusHandler> focusHandler,
                                                                CefRefPtr<CefRenderHandler> renderHandler) {
    return new CefQuarnClient(std::move(displayHandler), std::move(loadHandler), std::move(lifeSpanHandler),
                              std::move(requestHandler), std::move(focusHandler), std::move(renderHandler), nullptr,
                              nullptr);
}

CefRefPtr<CefQuarnClient> CefQuarnClient::createOnScreenClient(CefRefPtr<CefDisplayHandler> displayHandler,
                                                               CefRefPtr<CefLoadHandler> loadHandler,
                                                               CefRefPtr<BrowserLifeSpanHandler> lifeSpanHandler,
                                                               CefRefPtr<CefRequestHandler> requestHandler,
                                                               CefRefPtr<CefContextMenuHandler> contextMenuHandler,
                                                               CefRefPtr<CefKeyboardHandler> keyboardHandler) {
    return new CefQuarnClient(std::move(displayHandler), std::move(loadHandler), std::move(lifeSpanHandler),
                              std::move(requestHandler), nullptr, nullptr, std::move(contextMenuHandler),
                              std::move(keyboardHandler));
}

CefRefPtr<CefContextMenuHandler> CefQuarnClient::GetContextMenuHandler() { return mContextMenuHandler; }
CefRefPtr<CefDisplayHandler> CefQuarnClient::GetDisplayHandler() { return mDisplayHandler; }
CefRefPtr<CefFocusHandler> CefQuarnClient::GetFocusHandler() { return mFocusHandler; }
CefRefPtr<CefKeyboardHandler> CefQuarnClient::GetKeyboardHandler() { return mKeyboardHandler; }
CefRefPtr<CefLifeSpanHandler> CefQuarnClient::GetLifeSpanHandler() { return mLifeSpanHandler; }
CefRefPtr<CefLoadHandler> CefQuarnClient::GetLoadHandler() { return mLoadHandler; }
CefRefPtr<CefRenderHandler> CefQuarnClient::GetRenderHandler() { return mRenderHandler; }
CefRefPtr<CefRequestHandler> CefQuarnClient::GetRequestHandler() { return mRequestHandler; }

bool CefQuarnClient::OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                              CefRefPtr<CefProcessMessage> message) {
    if (!message) return false;
    const std::u16string name = message->GetName().ToString16();
    vel::foundation::Event<const std::string&>* event = nullptr;
    if (name == u"web_channel_from_js") {
        event = &webChannelMessageReceived;
    } else if (name == u"cef_telemetry_from_js") {
        event = &telemetryMessageReceived;
    } else {
        return false;
    }
    CefRefPtr<CefListValue> arguments = message->GetArgumentList();
    if (arguments && arguments->GetSize() == 1 && arguments->GetType(0) == VTYPE_STRING) {
        event->notify(arguments->GetString(0).ToString());
    }
    return true;
}

void CefQuarnClient::setBrowserInstance(CefRefPtr<CefBrowser> browser) {
    if (!browser) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempt to set null browser");
        return;
    }
    VEL_ASSERT(Error, browser->IsValid(), "Invalid browser");
    VEL_LOG(DEBUG, "Set browser, id:[{}]", browser->GetIdentifier());
    mBrowser = std::move(browser);
}

void CefQuarnClient::removeBrowserInstance(CefRefPtr<CefBrowser> browser) {
    if (!browser) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempt to remove the browser instance using a null pointer");
        return;
    }
    const int id = browser->GetIdentifier();
    VEL_LOG(DEBUG, "Removing browser, id:[{}]", id);
    if (!mBrowser) {
        VEL_LOG(DEBUG, "Browser instance has been already removed, id:[{}]", id);
    } else if (mBrowser->GetIdentifier() == id) {
        mBrowser = nullptr;
    } else {
        VEL_LOG(WARN, "Ignore the attempt to remove unknown browser instance: [{} != {}]", mBrowser->GetIdentifier(),
                id);
    }
}

void CefQuarnClient::closeBrowserSync(CefRefPtr<CefBrowser> browser, const MessagePumpProcessFor& processFor) {
    if (!browser) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempt to close null browser");
        return;
    }
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    if (!host) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempt to close browser with null host");
        return;
    }
    const int id = browser->GetIdentifier();
    VEL_LOG(DEBUG, "Closing browser, id:[{}]", id);
    browser->StopLoad();
    vel::foundation::SimpleTimer stopwatch;
    stopwatch.start();
    for (;;) {
        VEL_LOG(VERBOSE, "Try-Closing browser, id:[{}]", id);
        if (host->TryCloseBrowser()) {
            VEL_LOG(DEBUG, "Browser is closing, id:[{}]", id);
            break;
        }
        if (processFor) processFor(kClosePump);
        if (stopwatch.elapsed() <= kCloseTimeout) continue;

        VEL_LOG(WARN, "Browser rejected to close, id:[{}]", id);
        if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
            telemetry->logTelemetryEvent(vel::foundation::TelemetryEvent("browser.close.timeout"));
        }
        VEL_LOG(WARN, "Force-Closing browser, id:[{}]", id);
        host->CloseBrowser(true);
        if (processFor) processFor(kClosePump);
        break;
    }
    host = nullptr;
    browser = nullptr;
}

void CefQuarnClient::sendWebChannelMessage(const std::string& message) {
    if (!mBrowser) return;
    CefRefPtr<CefFrame> frame = mBrowser->GetMainFrame();
    if (!frame) return;
    CefRefPtr<CefProcessMessage> out = CefProcessMessage::Create(kWebChannelToJs);
    out->GetArgumentList()->SetString(0, message);
    frame->SendProcessMessage(PID_RENDERER, out);
}

}  // namespace vel::services::cefUtils
