#pragma once

// The NSWindow settings the Qt windows ask for: a transparent title bar, the background colour
// and the collection behaviour. X11 has no title-bar colour and no full-screen collection, so
// nothing changes on screen: the layer keeps the last request of each kind per window, for
// tests to read. Any thread may use it.

#include <cstdint>
#include <optional>

namespace vel::platform::appkit {

// A native view handle (QWindow::winId()); on Linux the view is its window. 0 is no view.
using NativeView = uintptr_t;
using NativeWindow = uintptr_t;

// NSWindowCollectionBehaviorFullScreenAuxiliary.
inline constexpr uint64_t kNSWindowCollectionBehaviorFullScreenAuxiliary = 1u << 8;

// NSColor colorWithCalibratedRed:green:blue:alpha:, each channel from 0 to 1.
struct CalibratedColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;

    friend bool operator==(const CalibratedColor&, const CalibratedColor&) = default;
};

// NSView window. A window given as 0 takes no request, as a message to nil.
NativeWindow windowOfView(NativeView view);

// NSWindow titlebarAppearsTransparent.
void setTitlebarAppearsTransparent(NativeWindow window, bool transparent);
// NSWindow setBackgroundColor:.
void setBackgroundColor(NativeWindow window, const CalibratedColor& colour);
// NSWindow setCollectionBehavior:, replacing what was set before.
void setCollectionBehavior(NativeWindow window, uint64_t behavior);

// The last request of each kind made for a window; empty fields were never asked for.
struct WindowRequests {
    std::optional<bool> titlebarAppearsTransparent;
    std::optional<CalibratedColor> backgroundColor;
    std::optional<uint64_t> collectionBehavior;
};
WindowRequests windowRequests(NativeWindow window);

}  // namespace vel::platform::appkit
