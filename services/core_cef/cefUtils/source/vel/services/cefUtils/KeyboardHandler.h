#pragma once

// Key combinations that the browser window acts on (select all, copy, paste, cut, undo, redo,
// zoom reset, back and forward), the Qt key events of the off-screen item turned into the
// browser's, and the tables that turn Control and Command keys and editing commands into
// plain key events.

#include <vel/foundation/event/Event.h>

#include <cef/CefBrowser.h>
#include <cef/CefKeyboard.h>

#include <optional>
#include <string>
#include <vector>

class QKeyEvent;

namespace vel::services::cefUtils {

struct KeyShortcut {
    int keyCode = 0;                     // the event's windows_key_code
    std::vector<int> requiredModifiers;  // event flags that must all be down; others are not checked
    vel::foundation::Event<>* event = nullptr;
};

// The browser's keyboard handler. OnPreKeyEvent runs on the UI thread and fires the events'
// listeners there; the tables never change.
class KeyboardHandler : public CefKeyboardHandler {
public:
    KeyboardHandler();

    // In an editable field the editing table whatever the event's type; elsewhere the
    // navigation table on key-up only. A match fires its event and keeps the key from the page.
    bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle osEvent,
                       bool* isKeyboardShortcut) override;

    vel::foundation::Event<> selectAllRequested;
    vel::foundation::Event<> copyRequested;
    vel::foundation::Event<> pasteRequested;
    vel::foundation::Event<> cutRequested;
    vel::foundation::Event<> undoRequested;
    vel::foundation::Event<> redoRequested;
    vel::foundation::Event<> zoomResetRequested;
    vel::foundation::Event<> backRequested;
    vel::foundation::Event<> forwardRequested;

private:
    std::vector<KeyShortcut> mNavigationShortcuts;
    std::vector<KeyShortcut> mEditingShortcuts;

    IMPLEMENT_REFCOUNTING(KeyboardHandler);
};

// A key press or release as the browser takes it: the xcb keycode (the event's native scan
// code), modifiers with the lock keys, the keypad flag, the Windows key code of the Qt key and
// the first UTF-16 unit of the text. Empty for a null event or any other event type.
std::optional<CefKeyEvent> toCefKeyEvent(const QKeyEvent* event);
// X has no flags-changed events: a modifier key's release is the key-up.
bool isKeyUpEvent(const QKeyEvent* event);

// Shift, Control, Alt, AltGr, Meta, Super, Hyper, Caps Lock and Num Lock.
bool isModifierKey(int key);

// A key event the program made itself, sent without the text input client: key-up as it is,
// key-down followed by its character when it has one.
void sendNativeKeyEvent(CefRefPtr<CefBrowser> browser, const QKeyEvent* event);

// Empty: not mapped, handle the event normally. A present, empty list: drop the event.
std::optional<std::vector<CefKeyEvent>> keyEventsForControlKey(const CefKeyEvent& event);
// The command's name, "deleteBackward:" and the like.
std::optional<std::vector<CefKeyEvent>> keyEventsForEditingCommand(const std::string& command);
// Logs each distinct command once per process.
void logUnmappedEditingCommandOnce(const std::string& command);

}  // namespace vel::services::cefUtils
