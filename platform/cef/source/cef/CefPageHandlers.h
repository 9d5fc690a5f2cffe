#pragma once

// The page-event callbacks of a browser: display, focus, load and off-screen render handlers,
// with the screen and cursor records they take. Tests fire each callback on the UI thread
// (run by CefDoMessageLoopWork) and read the host's input and view calls from a journal.

#include <cef/Cef.h>
#include <cef/CefAccessibilityHandler.h>
#include <cef/CefBrowser.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Event flags beyond the keyboard's (cef_event_flags_t).
enum : uint32_t {
    EVENTFLAG_LEFT_MOUSE_BUTTON = 1 << 4,
    EVENTFLAG_MIDDLE_MOUSE_BUTTON = 1 << 5,
    EVENTFLAG_RIGHT_MOUSE_BUTTON = 1 << 6,
    EVENTFLAG_NUM_LOCK_ON = 1 << 8,
    EVENTFLAG_IS_KEY_PAD = 1 << 9,
};

struct CefScreenInfo {
    float device_scale_factor = 1.0f;
    int depth = 0;
    int depth_per_component = 0;
    int is_monochrome = 0;
    CefRect rect;
    CefRect available_rect;
};

using CefCursorHandle = void*;
struct CefCursorInfo {
    int hotspot_x = 0;
    int hotspot_y = 0;
    float image_scale_factor = 1.0f;
    const void* buffer = nullptr;
    int width = 0;
    int height = 0;
};

class CefDisplayHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url);
    virtual void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title);
    virtual void OnFullscreenModeChange(CefRefPtr<CefBrowser> browser, bool fullscreen);
    // True stops the browser's own console output.
    virtual bool OnConsoleMessage(CefRefPtr<CefBrowser> browser, cef_log_severity_t level, const CefString& message,
                                  const CefString& source, int line);
    // True: the change is handled; false lets the browser set the native cursor.
    virtual bool OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle cursor, cef_cursor_type_t type,
                                const CefCursorInfo& customCursorInfo);
};

enum cef_focus_source_t { FOCUS_SOURCE_NAVIGATION = 0, FOCUS_SOURCE_SYSTEM = 1 };

class CefFocusHandler : public virtual CefBaseRefCounted {
public:
    // The browser gives focus up, to the next item (next true) or the previous one.
    virtual void OnTakeFocus(CefRefPtr<CefBrowser> browser, bool next);
    // True refuses the focus.
    virtual bool OnSetFocus(CefRefPtr<CefBrowser> browser, cef_focus_source_t source);
    virtual void OnGotFocus(CefRefPtr<CefBrowser> browser);
};

class CefLoadHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack, bool canGoForward);
    virtual void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int transitionType);
    virtual void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode);
    virtual void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_errorcode_t errorCode,
                             const CefString& errorText, const CefString& failedUrl);
};

class CefRenderHandler : public virtual CefBaseRefCounted {
public:
    using RectList = std::vector<CefRect>;

    virtual CefRefPtr<CefAccessibilityHandler> GetAccessibilityHandler();
    virtual bool GetRootScreenRect(CefRefPtr<CefBrowser> browser, CefRect& rect);
    // The view's size in logical pixels; must not be empty.
    virtual void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) = 0;
    virtual bool GetScreenPoint(CefRefPtr<CefBrowser> browser, int viewX, int viewY, int& screenX, int& screenY);
    // True when screenInfo was filled in.
    virtual bool GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& screenInfo);
    virtual void OnPopupShow(CefRefPtr<CefBrowser> browser, bool show);
    virtual void OnPopupSize(CefRefPtr<CefBrowser> browser, const CefRect& rect);
    // buffer: width x height BGRA pixels, valid during the call only.
    virtual void OnPaint(CefRefPtr<CefBrowser> browser, cef_paint_element_type_t type, const RectList& dirtyRects,
                         const void* buffer, int width, int height) = 0;
};

namespace cefstandin {

// A frame of the given kind and address.
CefRefPtr<CefFrame> createFrame(bool isMain, const std::string& url);
// The address of the browser's main frame (empty until set).
void setMainFrameUrl(CefRefPtr<CefBrowser> browser, const std::string& url);

// One input, view or navigation call on a browser or its host.
struct HostCall {
    std::string call;  // "SendMouseClickEvent", "SendMouseMoveEvent", "SendMouseWheelEvent",
                       // "SetFocus", "NotifyScreenInfoChanged", "GoBack", "GoForward"
    int browser = 0;   // the browser's identifier
    CefMouseEvent event;
    cef_mouse_button_type_t button = MBT_LEFT;
    bool flag = false;  // mouseUp, mouseLeave or focus
    int clickCount = 0;
    int deltaX = 0;
    int deltaY = 0;
    std::string text;  // LoadURL's address
    double zoomLevel = 0.0;
    int state = 0;
    std::thread::id thread;
};
std::vector<HostCall> hostCalls();
void clearHostCalls();

// Each queues the callback on the UI thread; a result reaches done there. False when the
// handler is null.
bool deliverAddressChange(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser,
                          CefRefPtr<CefFrame> frame, const std::string& url);
bool deliverTitleChange(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser, const std::string& title);
bool deliverFullscreenModeChange(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser, bool fullscreen);
bool deliverConsoleMessage(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser, int level,
                           const std::string& message, const std::string& source, int line,
                           std::function<void(bool)> done = {});
bool deliverCursorChange(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser, cef_cursor_type_t type,
                         std::function<void(bool)> done = {});
bool deliverTakeFocus(CefRefPtr<CefFocusHandler> handler, CefRefPtr<CefBrowser> browser, bool next);
bool deliverLoadingStateChange(CefRefPtr<CefLoadHandler> handler, CefRefPtr<CefBrowser> browser, bool isLoading);
bool deliverLoadEnd(CefRefPtr<CefLoadHandler> handler, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                    int httpStatusCode);
bool deliverLoadError(CefRefPtr<CefLoadHandler> handler, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                      int errorCode, const std::string& errorText, const std::string& failedUrl);
bool deliverPopupShow(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser, bool show);
bool deliverPopupSize(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser, const CefRect& rect);
// A paint of width x height pixels (BGRA bytes, 4 per pixel) as the given type (view, popup or
// any other number). The stand-in holds the pixels for the call.
bool deliverPaint(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser, int type,
                  std::vector<CefRect> dirtyRects, std::vector<uint8_t> pixels, int width, int height);
// The handler's answers, asked on the UI thread.
bool askViewRect(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser, std::function<void(CefRect)> done);
// given: the record as the browser fills it before the call.
bool askScreenInfo(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser, CefScreenInfo given,
                   std::function<void(bool, CefScreenInfo)> done);

}  // namespace cefstandin
