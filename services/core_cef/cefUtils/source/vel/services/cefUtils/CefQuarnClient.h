#pragma once

// The client of every browser: hands the browser the handlers its host built, keeps the one
// browser the host publishes, closes it synchronously while the caller pumps, and carries the
// page's bridge: "web_channel_from_js" and "cef_telemetry_from_js" from the page become events,
// web-channel output goes back as "web_channel_to_js". The browser's UI thread only (the Qt main
// thread); the browser member is not locked.

#include <vel/foundation/event/Event.h>
#include <vel/services/cefUtils/BrowserLifeSpanHandler.h>

#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefContextMenu.h>
#include <cef/CefKeyboard.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefProcessMessage.h>
#include <cef/CefRequestHandler.h>

#include <chrono>
#include <functional>
#include <string>

namespace vel::services::cefUtils {

class CefQuarnClient : public CefClient {
public:
    // Runs the browser's message loop for about the given time.
    using MessagePumpProcessFor = std::function<void(std::chrono::milliseconds)>;

    // Any handler may be null.
    CefQuarnClient(CefRefPtr<CefDisplayHandler> displayHandler, CefRefPtr<CefLoadHandler> loadHandler,
                   CefRefPtr<BrowserLifeSpanHandler> lifeSpanHandler, CefRefPtr<CefRequestHandler> requestHandler,
                   CefRefPtr<CefFocusHandler> focusHandler, CefRefPtr<CefRenderHandler> renderHandler,
                   CefRefPtr<CefContextMenuHandler> contextMenuHandler, CefRefPtr<CefKeyboardHandler> keyboardHandler);

    // The off-screen item's client: no context-menu or keyboard handler.
    static CefRefPtr<CefQuarnClient> createOffScreenClient(CefRefPtr<CefDisplayHandler> displayHandler,
                                                           CefRefPtr<CefLoadHandler> loadHandler,
                                                           CefRefPtr<BrowserLifeSpanHandler> lifeSpanHandler,
                                                           CefRefPtr<CefRequestHandler> requestHandler,
                                                           CefRefPtr<CefFocusHandler> focusHandler,
                                                           CefRefPtr<CefRenderHandler> renderHandler);
    // The windowed browser's client: no focus or render handler.
    static CefRefPtr<CefQuarnClient> createOnScreenClient(CefRefPtr<CefDisplayHandler> displayHandler,
                                                          CefRefPtr<CefLoadHandler> loadHandler,
                                                          CefRefPtr<BrowserLifeSpanHandler> lifeSpanHandler,
                                                          CefRefPtr<CefRequestHandler> requestHandler,
                                                          CefRefPtr<CefContextMenuHandler> contextMenuHandler,
                                                          CefRefPtr<CefKeyboardHandler> keyboardHandler);

    CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override;
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override;
    CefRefPtr<CefFocusHandler> GetFocusHandler() override;
    CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override;
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override;
    CefRefPtr<CefLoadHandler> GetLoadHandler() override;
    CefRefPtr<CefRenderHandler> GetRenderHandler() override;
    CefRefPtr<CefRequestHandler> GetRequestHandler() override;
    // The bridge's two names are handled (true) even when their arguments are not one string.
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  cef_process_id_t sourceProcess, CefRefPtr<CefProcessMessage> message) override;

    // Publishes the browser; a null one is refused, an invalid one reported and kept.
    void setBrowserInstance(CefRefPtr<CefBrowser> browser);
    // Forgets the stored browser when it has the given one's identifier.
    void removeBrowserInstance(CefRefPtr<CefBrowser> browser);
    // Asks the browser to close, pumping 50 ms between tries; after 6 s it is closed by force.
    // On the thread that pumps the browser.
    void closeBrowserSync(CefRefPtr<CefBrowser> browser, const MessagePumpProcessFor& processFor);
    // To the main frame's renderer; dropped without a browser or main frame.
    void sendWebChannelMessage(const std::string& message);
    // The published browser, or null.
    CefRefPtr<CefBrowser> getBrowser() const { return mBrowser; }

    vel::foundation::Event<const std::string&> webChannelMessageReceived;
    vel::foundation::Event<const std::string&> telemetryMessageReceived;

private:
    // After the two events; released in the reverse order, the handlers first.
    CefRefPtr<CefBrowser> mBrowser;
    CefRefPtr<CefDisplayHandler> mDisplayHandler;
    CefRefPtr<CefLoadHandler> mLoadHandler;
    CefRefPtr<BrowserLifeSpanHandler> mLifeSpanHandler;
    CefRefPtr<CefRequestHandler> mRequestHandler;
    CefRefPtr<CefFocusHandler> mFocusHandler;
    CefRefPtr<CefRenderHandler> mRenderHandler;
    CefRefPtr<CefContextMenuHandler> mContextMenuHandler;
    CefRefPtr<CefKeyboardHandler> mKeyboardHandler;

    IMPLEMENT_REFCOUNTING(CefQuarnClient);
};

}  // namespace vel::services::cefUtils
