#pragma once

// Keeps a copy of the last native (xcb) event that reached the off-screen item's window, so
// that the item can hand the native event behind a Qt key event to the keyboard handling.
// Every event is recorded and none is consumed. Qt main thread.

#include <vel/services/qtUtils/INativeEventFilter.h>

#include <cef/Cef.h>

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class QKeyEvent;

namespace vel::services::cefQtUtils {

class CefQmlItem;

// The leading 32 bytes of an X11 event, which every core event fits.
struct NativeEvent {
    std::array<uint8_t, 32> bytes{};
    // The event code without the "sent by a client" bit.
    uint8_t type() const { return bytes[0] & 0x7f; }
    // A key event's keycode.
    uint8_t detail() const { return bytes[1]; }
};

class NativeEventFilter : public vel::services::qtUtils::INativeEventFilter {
public:
    explicit NativeEventFilter(CefQmlItem* item);
    // The client is not kept.
    NativeEventFilter(CefQmlItem* item, CefRefPtr<CefClient> client);
    ~NativeEventFilter() override;

    // Records message when eventType is "xcb_generic_event_t"; false, so Qt always handles it.
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
    // True when the last event is a key press or release whose keycode is the key event's
    // native scan code. A null key event is reported (Fatal) and gives false.
    bool matchesLastEvent(const QKeyEvent* keyEvent) const;
    // The last event, or null; owned by the filter.
    const NativeEvent* lastEvent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::services::cefQtUtils
