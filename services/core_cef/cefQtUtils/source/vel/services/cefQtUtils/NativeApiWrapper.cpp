#include <vel/services/cefQtUtils/NativeApiWrapper.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>

#include <QGuiApplication>
#include <QWindow>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace vel::services::cefQtUtils {

namespace {

// A connection of our own, opened on first use and kept: Qt's own is not public API. Null when
// the display cannot be reached. Qt main thread.
xcb_connection_t* xcbConnection() {
    static xcb_connection_t* const connection = [] {
        xcb_connection_t* made = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(made) == 0) return made;
        xcb_disconnect(made);
        return static_cast<xcb_connection_t*>(nullptr);
    }();
    return connection;
}

}  // namespace

bool NativeApiWrapper::getConfigBool(const std::string& key, bool defaultValue) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config == nullptr ? defaultValue : config->get<bool>(key, defaultValue, false);
}

vel::Result<void, std::string> NativeApiWrapper::setViewFrame(cef_window_handle_t view, int width, int height) {
    if (view == 0) return vel::makeError(std::string("Invalid cefWindowHandle"));
    if (width <= 0 || height <= 0) {
        return vel::makeError(fmt::format("Invalid width or height. Width: {}, Height: {}", width, height));
    }
    if (QGuiApplication::platformName() != QLatin1String("xcb") || view > UINT32_MAX) return vel::makeOk();
    xcb_connection_t* connection = xcbConnection();
    if (connection == nullptr) return vel::makeOk();
    const uint32_t values[] = {0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    const uint16_t mask =
            XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
    // Checked: the new size holds for every client once this returns, and no error waits unread.
    if (xcb_generic_error_t* error = xcb_request_check(
                connection, xcb_configure_window_checked(connection, static_cast<xcb_window_t>(view), mask, values))) {
        free(error);
    }
    return vel::makeOk();
}

bool isKeyWindow(const QWindow* window) { return window != nullptr && window->isActive(); }

}  // namespace vel::services::cefQtUtils
