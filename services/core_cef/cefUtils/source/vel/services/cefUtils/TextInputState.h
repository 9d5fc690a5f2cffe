#pragma once

// The off-screen item's text input: its browser and the text input client made for it. Key
// presses from the window system go through the client; the item's input-method events (the
// preedit as marked text, the commit as inserted text) and its cursor-rectangle query reach it
// outside key events. Main thread only.

#include <vel/services/cefUtils/TextInputClient.h>

#include <cef/CefBrowser.h>

#include <QVariant>
#include <Qt>

#include <memory>

class QInputMethodEvent;
class QKeyEvent;

namespace vel::services::cefUtils {

class TextInputState {
public:
    TextInputState();
    ~TextInputState();

    // A key press or release that the window system delivered. Modifier keys and releases go to
    // the browser as they are; a key-down is bracketed by the client, which gets the key's
    // text as inserted text.
    void handleEvent(CefRefPtr<CefBrowser> browser, const QKeyEvent* nativeEvent);
    // Makes the client on first use and again whenever the browser changes.
    void ensureTextInputContext(CefRefPtr<CefBrowser> browser);

    void inputMethodEvent(CefRefPtr<CefBrowser> browser, const QInputMethodEvent& event);
    // Qt::ImCursorRectangle, in the item's coordinates; nothing for the other queries.
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const;

    // Null until the first key or input-method event.
    CefTextInputClientOSRMac* client() const { return mTextInputClient.get(); }

private:
    CefRefPtr<CefBrowser> mBrowser;
    std::unique_ptr<CefTextInputClientOSRMac> mTextInputClient;
};

}  // namespace vel::services::cefUtils
