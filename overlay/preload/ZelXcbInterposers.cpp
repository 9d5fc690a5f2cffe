// libZel's own xcb event functions, for games that read their events through xcb on the
// connection under an Xlib display whose queue they gave to xcb (XSetEventQueueOwner with
// XCBOwnsEventQueue, as Qt 5 does): each event the game would get is first offered to the
// overlay in its XEvent form (OverlayTakesXEvent), and one the tap takes is freed and the next
// one read in its place, never waiting where the game's call would not; xcb_wait_for_event waits
// as libxcb's does and holds no lock across the wait. The game gets the very event libxcb read,
// untouched; the XEvent offered is a copy of its fields, made by hand for the kinds the tap and
// the game window's observers read (the display's own conversion could change its state).
//
// Every other connection goes straight on: libX11 reads the events of a display it owns through
// these same functions, and those reach the overlay through libZel's Xlib functions.

#include <common/LoadedSymbol.h>
#include <common/ZelFork.h>
#include <input/ZelXEventTap.h>
#include <opengl/OGLInit.h>
#include <quarn/thread/NoDestructor.h>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// The display's resource base and mask; included last, for its macros.
#include <X11/Xlibint.h>
#undef min
#undef max

// libX11-xcb's (Xlib-xcb.h).
enum XEventQueueOwner { XlibOwnsEventQueue = 0, XCBOwnsEventQueue };

namespace {

using namespace AmbrelZel;

enum Slot {
    kWaitForEvent,
    kPollForEvent,
    kPollForQueuedEvent,
    kSetEventQueueOwner,
    kGetXCBConnection,
    kDisconnect,
    kSlotCount
};

constexpr const char* kNames[kSlotCount] = {"xcb_wait_for_event",  "xcb_poll_for_event", "xcb_poll_for_queued_event",
                                            "XSetEventQueueOwner", "XGetXCBConnection",  "xcb_disconnect"};

// The function after libZel's, looked up once: the next definition, else the loaded library's
// own (Qt's platform plugin, opened with its libraries in a scope of their own, brings them).
std::atomic<void*> sSlots[kSlotCount];

template <typename Fn>
Fn next(Slot slot) {
    void* function = sSlots[slot].load(std::memory_order_acquire);
    if (function == nullptr) {
        function = ::dlsym(RTLD_NEXT, kNames[slot]);
        if (function == nullptr) {
            const bool xlib = slot == kSetEventQueueOwner || slot == kGetXCBConnection;
            function = AmbrelZel::LoadedSymbol(xlib ? "libX11-xcb.so.1" : "libxcb.so.1", kNames[slot]);
        }
        if (function == nullptr) return nullptr;
        void* expected = nullptr;
        if (!sSlots[slot].compare_exchange_strong(expected, function)) function = expected;
    }
    return reinterpret_cast<Fn>(function);
}

using EventFn = xcb_generic_event_t* (*)(xcb_connection_t*);

// The connections whose events the game reads through xcb, with their Xlib display, as many as
// are open: an entry ends with its connection, or when libX11 takes the events back.
// Never destroyed: a game's poll may read them while another thread runs the exit handlers.
struct Owned {
    xcb_connection_t* connection;
    Display* display;
};
std::mutex sOwnedLock;
Quarn::Thread::NoDestructor<std::vector<Owned>> sOwned;  // guarded by sOwnedLock
// Whether any is kept: the calls of every other process go straight on.
std::atomic<bool> sAnyOwned{false};
[[maybe_unused]] const bool kForkHandlers = [] {
    RegisterForkLock<sOwnedLock>(ForkRank::Leaf);
    return true;
}();

// Forgets the entries of the connection or of the display (null matches none).
void forget(xcb_connection_t* connection, Display* display) {
    std::lock_guard lock(sOwnedLock);
    std::erase_if(*sOwned, [&](const Owned& owned) {
        return owned.connection == connection || (display != nullptr && owned.display == display);
    });
    sAnyOwned.store(!sOwned->empty());
}

void keep(xcb_connection_t* connection, Display* display) {
    forget(connection, display);
    std::lock_guard lock(sOwnedLock);
    sOwned->push_back({connection, display});
    sAnyOwned.store(true);
}

// The display of a connection whose events the game reads through xcb, else null.
Display* gameDisplay(xcb_connection_t* connection) {
    if (!sAnyOwned.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard lock(sOwnedLock);
    for (const Owned& owned : *sOwned)
        if (owned.connection == connection) return owned.display;
    return nullptr;
}

// The XEvent of the kinds the tap and the game window's observers read, as libX11 would make it
// of the same wire event; false for any other kind (the game gets it unseen). An extension's
// generic event carries its extension and type only: the tap reads no more of XInput's.
bool asXEvent(Display* display, const xcb_generic_event_t& in, XEvent& out) {
    std::memset(&out, 0, sizeof out);
    out.xany.type = in.response_type & 0x7f;
    out.xany.serial = in.full_sequence;
    out.xany.send_event = (in.response_type & 0x80) != 0 ? True : False;
    out.xany.display = display;
    switch (out.type) {
    case KeyPress:
    case KeyRelease:
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify: {
        // The same layout for the five (xcb_key_press_event_t); detail: the key code, the button
        // or the hint.
        const auto& e = reinterpret_cast<const xcb_key_press_event_t&>(in);
        XKeyEvent& key = out.xkey;  // the button and motion events share its first fields
        key.window = e.event;
        key.root = e.root;
        key.subwindow = e.child;
        key.time = e.time;
        key.x = e.event_x;
        key.y = e.event_y;
        key.x_root = e.root_x;
        key.y_root = e.root_y;
        key.state = e.state;
        key.same_screen = e.same_screen != 0 ? True : False;
        if (out.type == ButtonPress || out.type == ButtonRelease) {
            out.xbutton.button = e.detail;
            out.xbutton.same_screen = key.same_screen;
        } else if (out.type == MotionNotify) {
            out.xmotion.is_hint = char(e.detail);
            out.xmotion.same_screen = key.same_screen;
        } else {
            key.keycode = e.detail;
        }
        return true;
    }
    case EnterNotify:
    case LeaveNotify: {
        const auto& e = reinterpret_cast<const xcb_enter_notify_event_t&>(in);
        XCrossingEvent& crossing = out.xcrossing;
        crossing.window = e.event;
        crossing.root = e.root;
        crossing.subwindow = e.child;
        crossing.time = e.time;
        crossing.x = e.event_x;
        crossing.y = e.event_y;
        crossing.x_root = e.root_x;
        crossing.y_root = e.root_y;
        crossing.mode = e.mode;
        crossing.detail = e.detail;
        crossing.same_screen = (e.same_screen_focus & 2) != 0 ? True : False;
        crossing.focus = (e.same_screen_focus & 1) != 0 ? True : False;
        crossing.state = e.state;
        return true;
    }
    case FocusIn:
    case FocusOut: {
        const auto& e = reinterpret_cast<const xcb_focus_in_event_t&>(in);
        out.xfocus.window = e.event;
        out.xfocus.mode = e.mode;
        out.xfocus.detail = e.detail;
        return true;
    }
    case ConfigureNotify: {
        const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(in);
        XConfigureEvent& configure = out.xconfigure;
        configure.event = e.event;
        configure.window = e.window;
        configure.x = e.x;
        configure.y = e.y;
        configure.width = e.width;
        configure.height = e.height;
        configure.border_width = e.border_width;
        configure.above = e.above_sibling;
        configure.override_redirect = e.override_redirect != 0 ? True : False;
        return true;
    }
    case MapNotify: {
        const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(in);
        out.xmap.event = e.event;
        out.xmap.window = e.window;
        out.xmap.override_redirect = e.override_redirect != 0 ? True : False;
        return true;
    }
    case UnmapNotify: {
        const auto& e = reinterpret_cast<const xcb_unmap_notify_event_t&>(in);
        out.xunmap.event = e.event;
        out.xunmap.window = e.window;
        out.xunmap.from_configure = e.from_configure != 0 ? True : False;
        return true;
    }
    case ReparentNotify: {
        const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(in);
        out.xreparent.event = e.event;
        out.xreparent.window = e.window;
        out.xreparent.parent = e.parent;
        out.xreparent.x = e.x;
        out.xreparent.y = e.y;
        out.xreparent.override_redirect = e.override_redirect != 0 ? True : False;
        return true;
    }
    case GravityNotify: {
        const auto& e = reinterpret_cast<const xcb_gravity_notify_event_t&>(in);
        out.xgravity.event = e.event;
        out.xgravity.window = e.window;
        out.xgravity.x = e.x;
        out.xgravity.y = e.y;
        return true;
    }
    case DestroyNotify: {
        const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(in);
        out.xdestroywindow.event = e.event;
        out.xdestroywindow.window = e.window;
        return true;
    }
    case PropertyNotify: {
        const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(in);
        out.xproperty.window = e.window;
        out.xproperty.atom = e.atom;
        out.xproperty.time = e.time;
        out.xproperty.state = e.state;
        return true;
    }
    case GenericEvent: {
        const auto& e = reinterpret_cast<const xcb_ge_generic_event_t&>(in);
        out.xcookie.extension = e.extension;
        out.xcookie.evtype = e.event_type;
        return true;
    }
    default: return false;
    }
}

// True: the tap took the event, which the game must not get. An XInput event is known by the opcode the server gave the overlay's own
// connection: libxcb keeps an extension's reply per caller's record, so asking it here would send
// the game's connection a request and wait for its reply inside the game's call.
bool taken(Display* display, const xcb_generic_event_t& event) {
    XEvent offered;
    return asXEvent(display, event, offered) && OverlayTakesXEvent(display, &offered, &ServerInputOpcode);
}

// Any event call of the game's on the display's connection: the window the frames present, when
// this connection made it, is watched from now on, before its first event is read.
void watchPresented(Display* display) {
    WatchPresentedWindowOf(display, display->resource_base, display->resource_mask);
}

// The calls that never wait: a taken event gives way to the next one read the same way. When
// none is left, the overlay connection's events for the game's window are read too, as after a
// queue count of the Xlib roads.
xcb_generic_event_t* pollForEvent(Slot slot, xcb_connection_t* connection) {
    auto real = next<EventFn>(slot);
    Display* display = gameDisplay(connection);
    if (real == nullptr || display == nullptr) return real != nullptr ? real(connection) : nullptr;
    watchPresented(display);
    for (;;) {
        xcb_generic_event_t* event = real(connection);
        if (event == nullptr) {
            TakeOverlayWindowEvents(display);
            return nullptr;
        }
        if (!taken(display, *event)) return event;
        std::free(event);
    }
}

}  // namespace

// libZel builds with hidden symbols; these are what a game's calls must find.
#define ZEL_XCB_EXPORT __attribute__((visibility("default")))

extern "C" {

// Waits as libxcb's call does: a taken event is freed and the wait goes on for the next one.
ZEL_XCB_EXPORT xcb_generic_event_t* xcb_wait_for_event(xcb_connection_t* connection) {
    auto real = next<EventFn>(kWaitForEvent);
    if (real == nullptr) return nullptr;
    Display* display = gameDisplay(connection);
    if (display == nullptr) return real(connection);
    watchPresented(display);
    for (;;) {
        xcb_generic_event_t* event = real(connection);
        if (event == nullptr || !taken(display, *event)) return event;
        std::free(event);
    }
}

ZEL_XCB_EXPORT xcb_generic_event_t* xcb_poll_for_event(xcb_connection_t* connection) {
    return pollForEvent(kPollForEvent, connection);
}

ZEL_XCB_EXPORT xcb_generic_event_t* xcb_poll_for_queued_event(xcb_connection_t* connection) {
    return pollForEvent(kPollForQueuedEvent, connection);
}

// The display's events are the game's to read through xcb from now on, or libX11's again.
ZEL_XCB_EXPORT void XSetEventQueueOwner(Display* display, XEventQueueOwner owner) {
    auto real = next<void (*)(Display*, XEventQueueOwner)>(kSetEventQueueOwner);
    if (real == nullptr) return;
    real(display, owner);
    auto connectionOf = next<xcb_connection_t* (*)(Display*)>(kGetXCBConnection);
    xcb_connection_t* connection = connectionOf != nullptr ? connectionOf(display) : nullptr;
    if (connection == nullptr) return;
    if (owner == XCBOwnsEventQueue) {
        keep(connection, display);
    } else {
        forget(connection, display);
    }
}

// The connection ends (XCloseDisplay's among them): a later one at its address starts unknown.
ZEL_XCB_EXPORT void xcb_disconnect(xcb_connection_t* connection) {
    forget(connection, nullptr);
    OGLHook::XcbConnectionClosed(connection);
    if (auto real = next<void (*)(xcb_connection_t*)>(kDisconnect)) real(connection);
}

}  // extern "C"
