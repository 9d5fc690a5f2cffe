#pragma once

// A browser and one of its frames. A frame is passed on and compared; the page-event
// handlers also read whether it is the main frame and its address (cefstandin::createFrame).

#include <cef/Cef.h>

class CefBrowser;
class CefFrame : public virtual CefBaseRefCounted {
public:
    // Frames read by the page-event handlers (cef/CefPageHandlers.h); the defaults: main, no URL.
    virtual bool IsMain();
    virtual CefString GetURL();
    // Runs the script in the frame (cef/CefNavigation.h: journalled; "window.history.go(N)" moves
    // the browser's current navigation entry). The default frame belongs to no browser.
    virtual void ExecuteJavaScript(const CefString& code, const CefString& scriptUrl, int startLine);
    virtual CefRefPtr<CefBrowser> GetBrowser();
    // Sends the message to the frame's renderer (cef/CefProcessMessage.h: journalled).
    virtual void SendProcessMessage(cef_process_id_t targetProcess, CefRefPtr<CefProcessMessage> message);
    // Journalled as "LoadURL" with the address (cef/CefPageHandlers.h); the browser's main-frame
    // address follows it, and the address's test page runs (cef/CefTestPages.h).
    virtual void LoadURL(const CefString& url);
    // Edit commands, journalled by their names.
    virtual void Copy();
    virtual void Cut();
    virtual void Paste();
    virtual void SelectAll();
    virtual void Undo();
    virtual void Redo();
};

// Browsers, their hosts and their life span. A browser made by cefstandin::createBrowser has an
// identifier counted from 1, a host and the client it was made with; closing it goes through the
// client's life-span handler (DoClose, then OnBeforeClose) at the next loop work, or inside
// CloseBrowser in the in-call mode.

#include <cef/CefKeyboard.h>
#include <cef/CefValues.h>

#include <cstdint>

class CefBrowserHost;
class CefRequestContext;
class CefNavigationEntryVisitor;
struct CefWindowInfo;
struct CefBrowserSettings;

// The input records of the host's input calls.
struct CefMouseEvent {
    int x = 0;
    int y = 0;
    uint32_t modifiers = 0;
    friend bool operator==(const CefMouseEvent&, const CefMouseEvent&) = default;
};
enum cef_mouse_button_type_t { MBT_LEFT = 0, MBT_MIDDLE = 1, MBT_RIGHT = 2 };

using cef_window_handle_t = uintptr_t;

enum cef_state_t { STATE_DEFAULT = 0, STATE_ENABLED = 1, STATE_DISABLED = 2 };

class CefBrowser : public virtual CefBaseRefCounted {
public:
    // False once the browser is gone (cefstandin::setValid); true by default.
    virtual bool IsValid();
    virtual int GetIdentifier() = 0;
    virtual bool IsLoading() = 0;
    virtual void StopLoad() = 0;
    // Null for a browser set with cefstandin::setNoHost.
    virtual CefRefPtr<CefBrowserHost> GetHost() = 0;

    // Navigation and frames for the page-event handlers (cef/CefPageHandlers.h): the calls go to
    // the stand-in's journal; the main frame's address is set with cefstandin::setMainFrameUrl.
    virtual CefRefPtr<CefFrame> GetMainFrame();
    // The main frame while there is one.
    virtual CefRefPtr<CefFrame> GetFocusedFrame();
    virtual void GoBack();
    virtual void GoForward();
    // Journalled as "Reload" and "ReloadIgnoreCache".
    virtual void Reload();
    virtual void ReloadIgnoreCache();
    // The same browser: equal identifiers.
    virtual bool IsSame(CefRefPtr<CefBrowser> that);
};

class CefBrowserHost : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    // forceClose skips the page's unload handlers; the close reaches the life-span handler.
    virtual void CloseBrowser(bool forceClose) = 0;
    // True when the close goes on (as CloseBrowser(false)); false while the page refuses, as
    // cefstandin::setTryClosePolicy tells. Accepts by default.
    virtual bool TryCloseBrowser();
    // 0 by default; cefstandin::setZoomLevel.
    virtual double GetZoomLevel();
    virtual CefRefPtr<CefRequestContext> GetRequestContext() = 0;
    // The client the browser was made with; null by default.
    virtual CefRefPtr<CefClient> GetClient();
    // Key and input-method calls (cef/CefKeyboard.h), recorded in the stand-in's key journal.
    virtual void SendKeyEvent(const CefKeyEvent& event);
    virtual void ImeSetComposition(const CefString& text, const std::vector<CefCompositionUnderline>& underlines,
                                   const CefRange& replacementRange, const CefRange& selectionRange);
    virtual void ImeCommitText(const CefString& text, const CefRange& replacementRange, int relativeCursorPos);
    virtual void ImeFinishComposingText(bool keepSelection);
    virtual void ImeCancelComposition();
    // Visits the browser's navigation entries from index 0 (only the current one with
    // currentOnly) before it returns; entries are set with cefstandin::setNavigationEntries.
    virtual void GetNavigationEntries(CefRefPtr<CefNavigationEntryVisitor> visitor, bool currentOnly);

    // Input and view calls of an off-screen browser (cef/CefPageHandlers.h), recorded in the
    // stand-in's journal with their arguments and thread.
    virtual void SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                                     int clickCount);
    virtual void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave);
    virtual void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY);
    virtual void SetFocus(bool focus);
    virtual void NotifyScreenInfoChanged();
    // Journalled as "SetZoomLevel" (the level in zoomLevel; GetZoomLevel answers it from then on)
    // and "SetAccessibilityState" (the state in state).
    virtual void SetZoomLevel(double level);
    virtual void SetAccessibilityState(cef_state_t state);
    // Journalled as "WasHidden" (hidden in flag) and "WasResized".
    virtual void WasHidden(bool hidden);
    virtual void WasResized();
    // A windowed browser's native view (cef/CefInit.h); 0 for an off-screen one.
    virtual cef_window_handle_t GetWindowHandle();
    // A browser for the client, made before the call returns; null when none could be made. UI
    // thread. The stand-in's results are in cef/CefInit.h.
    static CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                   const CefString& url, const CefBrowserSettings& settings,
                                                   CefRefPtr<CefDictionaryValue> extraInfo,
                                                   CefRefPtr<CefRequestContext> requestContext);
};

struct CefWindowInfo {
    cef_window_handle_t parent_view = 0;
    CefRect bounds;
    int hidden = 0;
    int windowless_rendering_enabled = 0;
    cef_runtime_style_t runtime_style = CEF_RUNTIME_STYLE_DEFAULT;
};

struct CefPopupFeatures {
    int x = 0;
    int xSet = 0;
    int y = 0;
    int ySet = 0;
    int width = 0;
    int widthSet = 0;
    int height = 0;
    int heightSet = 0;
    int isPopup = 1;
};

struct CefBrowserSettings {
    int windowless_frame_rate = 0;
    // ARGB; 0 leaves the runtime's default.
    uint32_t background_color = 0;
};

enum cef_window_open_disposition_t {
    CEF_WOD_UNKNOWN = 0,
    CEF_WOD_CURRENT_TAB = 1,
    CEF_WOD_NEW_FOREGROUND_TAB = 3,
    CEF_WOD_NEW_POPUP = 5,
};

// Every callback on the UI thread.
class CefLifeSpanHandler : public virtual CefBaseRefCounted {
public:
    // True cancels the popup; windowInfo and client may be changed to host it.
    virtual bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                               const CefString& targetFrameName, cef_window_open_disposition_t targetDisposition,
                               bool userGesture, const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo,
                               CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                               CefRefPtr<CefDictionaryValue>& extraInfo, bool* noJavascriptAccess);
    virtual void OnBeforeDevToolsPopup(CefRefPtr<CefBrowser> browser, CefWindowInfo& windowInfo,
                                       CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                                       CefRefPtr<CefDictionaryValue>& extraInfo, bool* useDefaultWindow);
    virtual void OnAfterCreated(CefRefPtr<CefBrowser> browser);
    // False lets the close go on.
    virtual bool DoClose(CefRefPtr<CefBrowser> browser);
    virtual void OnBeforeClose(CefRefPtr<CefBrowser> browser);
};

namespace cefstandin {

// A new browser of the client (may be null) over the request context (may be null). No
// callback is made.
CefRefPtr<CefBrowser> createBrowser(CefRefPtr<CefClient> client, CefRefPtr<CefRequestContext> context = nullptr);
void setLoading(CefRefPtr<CefBrowser> browser, bool loading);
int stopLoadCalls(CefRefPtr<CefBrowser> browser);
int closeBrowserCalls(CefRefPtr<CefBrowser> browser);
// CloseBrowser delivers DoClose and OnBeforeClose before it returns; off (the default): at the
// next loop work.
void setCloseInsideCall(bool inside);

struct PopupRequest {
    bool cancelled = false;
    CefWindowInfo windowInfo;
    CefRefPtr<CefClient> client;
    CefBrowserSettings settings;
    CefRefPtr<CefDictionaryValue> extraInfo;
    bool noJavascriptAccess = false;
};
// The page of the browser opens a popup: its client's life-span handler is asked, with a
// default window information and the browser's client; what the handler left is returned.
PopupRequest requestPopup(CefRefPtr<CefBrowser> browser, const std::string& url, const CefPopupFeatures& features);

// Browsers made, alive and not yet closed through a life-span handler.
int openBrowserCount();
// True once the browser's close reached its client's life-span handler; the browser reports
// nothing more from then on.
bool isClosed(CefRefPtr<CefBrowser> browser);

// IsValid's answer for the browser.
void setValid(CefRefPtr<CefBrowser> browser, bool valid);
// GetHost gives null while set.
void setNoHost(CefRefPtr<CefBrowser> browser, bool none);
// TryCloseBrowser refuses this many times, then accepts; kRefuseForever never accepts.
inline constexpr int kRefuseForever = -1;
void setTryClosePolicy(CefRefPtr<CefBrowser> browser, int refusals);
int tryCloseCalls(CefRefPtr<CefBrowser> browser);
void setZoomLevel(CefRefPtr<CefBrowser> browser, double level);

namespace detail {
// The native view the browser's GetWindowHandle gives, destroyed with the browser's close.
void setWindowHandle(CefRefPtr<CefBrowser> browser, cef_window_handle_t handle);
}  // namespace detail

}  // namespace cefstandin
