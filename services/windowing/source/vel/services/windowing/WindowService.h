#pragma once

// Turns a window delegate into a live window: the view, its graphics resources and the window
// that owns them, and for a web window the web view attached to it. Qt main thread.

#include <vel/services/windowing/IWindow.h>
#include <vel/services/windowing/QmlWindow.h>
#include <vel/services/windowing/WindowConfiguration.h>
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
    // The window after its init(false), initialised or not (ask isInitialized); null, after
    // "Failed to create QML Window [{}], error: [{}]", when it could not be built.
    static WindowRef createQmlWindow(std::unique_ptr<IWindowDelegate> delegate, std::string_view name);

    // An initialised web window named name. The browser runtime must be ready first
    // ("web runtime is not ready: {}"); then "QML window creation failed: {}" and
    // "window [{}] did not initialize", each after its ERROR line. The delegate's configuration
    // must be a WebWindowConfiguration for the web view to start.
    static vel::Result<WindowRef, std::string> createWebWindow(std::unique_ptr<IWindowDelegate> delegate,
                                                               std::string_view name);
};

// The delegate's configuration as a QML window's: "delegate is null" or "wrong configuration
// type", each after a Fatal report.
vel::Result<QmlWindowConfiguration*, std::string> getQmlWindowConfiguration(IWindowDelegate* delegate);

// The view over the delegate, off screen into a render control of its own when the
// configuration's viewFlags has the bit 2, in a window that shares its graphics resources.
// Not initialised.
vel::Result<std::unique_ptr<QmlWindow>, std::string> makeQmlWindow(std::unique_ptr<IWindowDelegate> delegate,
                                                                   std::string_view name);

}  // namespace vel::services::windowing
