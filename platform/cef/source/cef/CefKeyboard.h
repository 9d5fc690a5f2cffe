#pragma once

// Key events and input-method records of an off-screen browser, and the keyboard handler the
// browser asks before the page sees a key. The host's key and input-method calls
// (cef/CefBrowser.h) go to a key journal of their own that tests read.

#include <cef/Cef.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class CefBrowser;

enum cef_key_event_type_t { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN = 1, KEYEVENT_KEYUP = 2, KEYEVENT_CHAR = 3 };

struct CefKeyEvent {
    cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN;
    uint32_t modifiers = 0;  // cef_event_flags_t
    int windows_key_code = 0;
    int native_key_code = 0;
    int is_system_key = 0;
    char16_t character = 0;
    char16_t unmodified_character = 0;
    int focus_on_editable_field = 0;
    friend bool operator==(const CefKeyEvent&, const CefKeyEvent&) = default;
};

// The platform's own event behind a key event; null when there is none.
using CefEventHandle = void*;

struct CefRange {
    uint32_t from = 0;
    uint32_t to = 0;
    CefRange() = default;
    CefRange(uint32_t from_, uint32_t to_) : from(from_), to(to_) {}
    static CefRange InvalidRange() { return CefRange(UINT32_MAX, UINT32_MAX); }
    friend bool operator==(const CefRange&, const CefRange&) = default;
};

using cef_color_t = uint32_t;  // ARGB
enum cef_composition_underline_style_t { CEF_CUS_SOLID = 0, CEF_CUS_DOT = 1, CEF_CUS_DASH = 2, CEF_CUS_NONE = 3 };

struct CefCompositionUnderline {
    CefRange range;
    cef_color_t color = 0;
    cef_color_t background_color = 0;
    int thick = 0;
    cef_composition_underline_style_t style = CEF_CUS_SOLID;
    friend bool operator==(const CefCompositionUnderline&, const CefCompositionUnderline&) = default;
};

// UI thread. Both defaults return false: the key goes on to the page.
class CefKeyboardHandler : public virtual CefBaseRefCounted {
public:
    // True keeps the event from the page; isKeyboardShortcut may be null.
    virtual bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle osEvent,
                               bool* isKeyboardShortcut);
    virtual bool OnKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle osEvent);
};

namespace cefstandin {

// One key or input-method call on a browser's host.
struct KeyCall {
    std::string call;  // "SendKeyEvent", "ImeSetComposition", "ImeCommitText",
                       // "ImeFinishComposingText", "ImeCancelComposition"
    int browser = 0;   // the browser's identifier
    CefKeyEvent event;
    std::u16string text;
    std::vector<CefCompositionUnderline> underlines;
    CefRange replacementRange;
    CefRange selectionRange;
    int relativeCursorPos = 0;
    bool keepSelection = false;
    std::thread::id thread;
};
std::vector<KeyCall> keyCalls();
void clearKeyCalls();

struct PreKeyAnswer {
    bool handled = false;
    bool isKeyboardShortcut = false;
};
// The browser offers the event to the handler before the page, on the calling thread; a null
// handler keeps the defaults (not handled).
PreKeyAnswer offerPreKeyEvent(CefRefPtr<CefKeyboardHandler> handler, CefRefPtr<CefBrowser> browser,
                              const CefKeyEvent& event);

}  // namespace cefstandin
