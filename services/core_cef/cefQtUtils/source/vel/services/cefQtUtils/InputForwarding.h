#pragma once

// Qt input of the off-screen item forwarded to its browser host, and the conversions between
// Qt and the browser (buttons, flags, zoom, URLs). Qt main thread. Each send function does
// nothing without a host.

#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefPageHandlers.h>

#include <QUrl>
#include <Qt>

#include <cstdint>
#include <optional>

class QFocusEvent;
class QHoverEvent;
class QMouseEvent;
class QWheelEvent;

namespace vel::services::cefQtUtils {

// A click when the button maps; else, with a browser, the back and forward buttons navigate.
void sendMousePress(CefRefPtr<CefBrowserHost> host, CefRefPtr<CefBrowser> browser, const QMouseEvent& event);
void sendMouseRelease(CefRefPtr<CefBrowserHost> host, const QMouseEvent& event);
void sendMouseDoubleClick(CefRefPtr<CefBrowserHost> host, const QMouseEvent& event);
void sendMouseMove(CefRefPtr<CefBrowserHost> host, const QMouseEvent& event);
// Enter and move move the mouse; leave makes it leave.
void sendHoverEvent(CefRefPtr<CefBrowserHost> host, const QHoverEvent& event);
void sendWheel(CefRefPtr<CefBrowserHost> host, const QWheelEvent& event);
// Focus in gives the browser focus, focus out takes it.
void sendFocusChange(CefRefPtr<CefBrowserHost> host, const QFocusEvent& event);

// Left, and middle while "app.enableMouseMiddleClick" (read once per process) is on; the
// others, the right button among them, are not forwarded.
std::optional<cef_mouse_button_type_t> toCefMouseButton(Qt::MouseButton button);
// The local position rounded, the held buttons', modifiers' and lock keys' flags.
CefMouseEvent toCefMouseEvent(const QMouseEvent& event);
// Control is CONTROL_DOWN and Meta (the Super key) COMMAND_DOWN.
uint32_t toCefEventFlags(Qt::KeyboardModifiers modifiers);
// CAPS_LOCK_ON while Caps Lock is on.
uint32_t lockKeyFlags();

// Empty for an empty or null text; otherwise parsed tolerantly.
QUrl toQUrl(const CefString& url);

// Halves away from zero.
double roundToHundredths(double value);
double zoomLevelToFactor(double level);
double zoomFactorToLevel(double factor);

// "cef.accessibility.enabled", read on each call.
bool isAccessibilityEnabled();

}  // namespace vel::services::cefQtUtils
