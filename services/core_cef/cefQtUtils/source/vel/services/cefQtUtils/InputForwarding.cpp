/*
 * Translates Qt mouse, hover, wheel and focus events into calls on a CEF browser host, and
 * converts URLs and zoom values between the two libraries. Each send function builds its CEF event
 * from the Qt event and the current lock keys, passes it on and keeps nothing; a null host makes
 * it do nothing. Positions stay relative to the item that received the event.
 */
#include <vel/services/cefQtUtils/InputForwarding.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/KeyState.h>

#include <QFocusEvent>
#include <QHoverEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <array>
#include <cmath>
#include <utility>

namespace vel::services::cefQtUtils {

namespace {

// Natural logarithm of 1.2, the base used in zoomLevelToFactor; the two have to change together.
constexpr double kLn1_2 = 0.1823215567939546;

bool configBool(const char* key, bool defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config == nullptr ? defaultValue : config->get<bool>(key, defaultValue);
}

uint32_t buttonFlags(Qt::MouseButtons buttons) {
    static const std::array<std::pair<Qt::MouseButton, uint32_t>, 3> table = {{
            {Qt::LeftButton, EVENTFLAG_LEFT_MOUSE_BUTTON},
            {Qt::MiddleButton, EVENTFLAG_MIDDLE_MOUSE_BUTTON},
            {Qt::RightButton, EVENTFLAG_RIGHT_MOUSE_BUTTON},
    }};
    // The flags add up: left and right held together give both bits.
    uint32_t flags = 0;
    for (const auto& [button, flag] : table) {
        if (buttons.testFlag(button)) flags |= flag;
    }
    return flags;
}

void sendClick(const CefRefPtr<CefBrowserHost>& host, const QMouseEvent& event, bool mouseUp, int clickCount) {
    if (const auto button = toCefMouseButton(event.button())) {
        host->SendMouseClickEvent(toCefMouseEvent(event), *button, mouseUp, clickCount);
    }
}

}  // namespace

std::optional<cef_mouse_button_type_t> toCefMouseButton(Qt::MouseButton button) {
    // Read once, at the first call, and kept for the life of the process; a later change of the
    // setting has no effect here.
    static const bool middleEnabled = configBool("app.enableMouseMiddleClick", false);
    if (button == Qt::LeftButton) return MBT_LEFT;
    if (button == Qt::MiddleButton && middleEnabled) return MBT_MIDDLE;
    // The right button ends here as well, so no click is sent for it, though buttonFlags still
    // reports it as held.
    return std::nullopt;
}

uint32_t toCefEventFlags(Qt::KeyboardModifiers modifiers) {
    static const std::array<std::pair<Qt::KeyboardModifier, uint32_t>, 5> table = {{
            {Qt::ShiftModifier, EVENTFLAG_SHIFT_DOWN},
            {Qt::ControlModifier, EVENTFLAG_CONTROL_DOWN},
            {Qt::AltModifier, EVENTFLAG_ALT_DOWN},
            {Qt::MetaModifier, EVENTFLAG_COMMAND_DOWN},
            {Qt::KeypadModifier, EVENTFLAG_IS_KEY_PAD},
    }};
    uint32_t flags = 0;
    for (const auto& [modifier, flag] : table) {
        if (modifiers.testFlag(modifier)) flags |= flag;
    }
    return flags;
}

// Asked of the keyboard at the moment of the call, because Qt's modifiers carry neither Caps Lock
// nor Num Lock.
uint32_t lockKeyFlags() {
    uint32_t flags = 0;
    if (vel::platform::isKeyPressed(vel::platform::kCapsLock)) flags |= EVENTFLAG_CAPS_LOCK_ON;
    if (vel::platform::isKeyPressed(vel::platform::kNumLock)) flags |= EVENTFLAG_NUM_LOCK_ON;
    return flags;
}

CefMouseEvent toCefMouseEvent(const QMouseEvent& event) {
    CefMouseEvent out;
    out.x = qRound(event.localPos().x());
    out.y = qRound(event.localPos().y());
    // On a release, Qt's buttons() no longer contains the button just let go, so its flag is
    // absent.
    out.modifiers = buttonFlags(event.buttons()) | toCefEventFlags(event.modifiers()) | lockKeyFlags();
    return out;
}

void sendMousePress(CefRefPtr<CefBrowserHost> host, CefRefPtr<CefBrowser> browser, const QMouseEvent& event) {
    if (!host) return;
    if (const auto button = toCefMouseButton(event.button())) {
        host->SendMouseClickEvent(toCefMouseEvent(event), *button, false, 1);
        return;
    }
    // Clicks need the host alone; the browser is used just for the navigation buttons. These act
    // on the press, and their release sends nothing because they map to no CEF button.
    if (!browser) return;
    if (event.button() == Qt::BackButton) {
        browser->GoBack();
    } else if (event.button() == Qt::ForwardButton) {
        browser->GoForward();
    }
}

void sendMouseRelease(CefRefPtr<CefBrowserHost> host, const QMouseEvent& event) {
    if (host) sendClick(host, event, true, 1);
}

void sendMouseDoubleClick(CefRefPtr<CefBrowserHost> host, const QMouseEvent& event) {
    // Qt delivers a double click in place of the second press, so it goes out as a button-down
    // with a count of 2; its release follows through sendMouseRelease.
    if (host) sendClick(host, event, false, 2);
}

void sendMouseMove(CefRefPtr<CefBrowserHost> host, const QMouseEvent& event) {
    if (host) host->SendMouseMoveEvent(toCefMouseEvent(event), false);
}

void sendHoverEvent(CefRefPtr<CefBrowserHost> host, const QHoverEvent& event) {
    if (!host) return;
    CefMouseEvent out;
    out.x = qRound(event.posF().x());
    out.y = qRound(event.posF().y());
    out.modifiers = toCefEventFlags(event.modifiers()) | lockKeyFlags();
    // The second argument tells CEF that the pointer has left the view. Hover events carry no
    // buttons, so no button flags are set.
    host->SendMouseMoveEvent(out, event.type() == QEvent::HoverLeave);
}

void sendWheel(CefRefPtr<CefBrowserHost> host, const QWheelEvent& event) {
    if (!host) return;
    CefMouseEvent out;
    // The cast cuts off the fraction, unlike the rounding for mouse and hover: 10.9 becomes 10
    // here and 11 there.
    out.x = static_cast<int>(event.position().x());
    out.y = static_cast<int>(event.position().y());
    out.modifiers = toCefEventFlags(event.modifiers()) | lockKeyFlags();
    // Qt's angle deltas are passed on unscaled; a common wheel notch is 120.
    host->SendMouseWheelEvent(out, event.angleDelta().x(), event.angleDelta().y());
}

void sendFocusChange(CefRefPtr<CefBrowserHost> host, const QFocusEvent& event) {
    if (host) host->SetFocus(event.type() == QEvent::FocusIn);
}

QUrl toQUrl(const CefString& url) {
    if (url.IsNull() || url.empty()) return QUrl();
    // Tolerant mode repairs small mistakes, such as an unencoded space, instead of rejecting the
    // URL.
    return QUrl(QString::fromStdString(url.ToString()), QUrl::TolerantMode);
}

double roundToHundredths(double value) { return std::round(value * 100.0) / 100.0; }

// Level 0 gives 1.0, level 1 gives 1.2 and level -1 gives 0.83.
double zoomLevelToFactor(double level) { return roundToHundredths(std::pow(1.2, level)); }

// The factor has to be above zero for the logarithm. A factor of 1.5 gives 2.2239, rounded to
// level 2.22, and zoomLevelToFactor turns that back into 1.5.
double zoomFactorToLevel(double factor) { return roundToHundredths(std::log(factor) / kLn1_2); }

bool isAccessibilityEnabled() { return configBool("cef.accessibility.enabled", true); }

}  // namespace vel::services::cefQtUtils
