#pragma once

// Turns a window delegate into a live window: the view, its graphics resources and the window
// that owns them, and for a web window the web view attached to it. Qt main thread.

#include <vel/services/windowing/IWindow.h>
#include <vel/services/windowing/WindowDelegate.h>

#include <vel/foundation/result/Result.h>

#include <memory>
#include <string>
#include <string_view>

namespace vel::services::windowing {

// Owns the window; null when there is none.
using WindowRef = std::unique_ptr<IWindow>;

class WindowService {
public:
    // An initialised web window named name, or "QML window creation failed: {}" and
    // "window [{}] did not initialize", each after its ERROR line. The delegate's configuration
    // must be a WebWindowConfiguration for the web view to start.
    static vel::Result<WindowRef, std::string> createWebWindow(std::unique_ptr<IWindowDelegate> delegate,
                                                               std::string_view name);
};

}  // namespace vel::services::windowing
