#include <cef/CefWindowHandle.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

namespace cefstandin::detail {

namespace {

// Handles that name no window: above every X resource id, which keeps to 29 bits.
constexpr uintptr_t kFirstOwnHandle = uintptr_t{1} << 40;

struct Display {
    std::mutex mutex;
    xcb_connection_t* connection = nullptr;  // guarded by mutex; kept to the end of the process
    bool tried = false;
    std::set<uint32_t> windows;  // the child windows made and not yet destroyed
};

Display& display() {
    static Display* const d = new Display;  // browsers may close during exit
    return *d;
}

// Null without an X display.
xcb_connection_t* connectionLocked(Display& d) {
    if (d.tried) return d.connection;
    d.tried = true;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    d.connection = connection;
    return connection;
}

}  // namespace

uintptr_t createNativeView(uintptr_t parent, const CefRect& bounds, uint32_t argb) {
    static std::atomic<uintptr_t> nextOwn{kFirstOwnHandle};
    Display& d = display();
    std::lock_guard lock(d.mutex);
    xcb_connection_t* connection = connectionLocked(d);
    if (connection == nullptr || parent == 0 || parent > UINT32_MAX) return nextOwn.fetch_add(1);
    const auto parentWindow = static_cast<xcb_window_t>(parent);
    xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, parentWindow), nullptr);
    if (geometry == nullptr) return nextOwn.fetch_add(1);
    // A 24-bit visual takes no alpha.
    const uint32_t pixel = geometry->depth == 32 ? argb : (argb & 0xFFFFFFu);
    free(geometry);

    const xcb_window_t window = xcb_generate_id(connection);
    const uint32_t values[] = {pixel};
    xcb_void_cookie_t created = xcb_create_window_checked(
            connection, XCB_COPY_FROM_PARENT, window, parentWindow, static_cast<int16_t>(bounds.x),
            static_cast<int16_t>(bounds.y), static_cast<uint16_t>(std::clamp(bounds.width, 1, 32767)),
            static_cast<uint16_t>(std::clamp(bounds.height, 1, 32767)), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    if (xcb_generic_error_t* error = xcb_request_check(connection, created)) {
        free(error);
        return nextOwn.fetch_add(1);
    }
    // Checked, so that the window exists for every other client once this returns.
    if (xcb_generic_error_t* error = xcb_request_check(connection, xcb_map_window_checked(connection, window))) {
        free(error);
    }
    d.windows.insert(window);
    return window;
}

void destroyNativeView(uintptr_t view) {
    if (view == 0 || view > UINT32_MAX) return;
    Display& d = display();
    std::lock_guard lock(d.mutex);
    if (d.connection == nullptr || d.windows.erase(static_cast<uint32_t>(view)) == 0) return;
    // The parent may be gone already, and the window with it.
    if (xcb_generic_error_t* error = xcb_request_check(
                d.connection, xcb_destroy_window_checked(d.connection, static_cast<xcb_window_t>(view)))) {
        free(error);
    }
}

}  // namespace cefstandin::detail
