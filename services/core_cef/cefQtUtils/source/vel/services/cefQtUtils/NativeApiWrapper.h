#pragma once

// The platform calls of the windowed browser: a configuration flag, and the size of the browser's
// native view (an X window when Qt runs on xcb). isKeyWindow answers whether a window has the
// keyboard. Qt main thread.

#include <vel/foundation/result/Result.h>

#include <cef/CefBrowser.h>

#include <string>

class QWindow;

namespace vel::services::cefQtUtils {

class INativeApiWrapper {
public:
    virtual ~INativeApiWrapper() = default;
    // The configuration store's value, or the default without a store.
    virtual bool getConfigBool(const std::string& key, bool defaultValue) = 0;
    // Places the view at (0, 0) with the size in logical pixels. Errors: "Invalid cefWindowHandle"
    // for no view, "Invalid width or height. Width: {}, Height: {}" for a size of 0 or less.
    virtual vel::Result<void, std::string> setViewFrame(cef_window_handle_t view, int width, int height) = 0;
};

class NativeApiWrapper : public INativeApiWrapper {
public:
    bool getConfigBool(const std::string& key, bool defaultValue) override;
    // Off xcb there is no native view to size: a valid request succeeds and changes nothing.
    vel::Result<void, std::string> setViewFrame(cef_window_handle_t view, int width, int height) override;
};

// QWindow::isActive; false for null.
bool isKeyWindow(const QWindow* window);

}  // namespace vel::services::cefQtUtils
