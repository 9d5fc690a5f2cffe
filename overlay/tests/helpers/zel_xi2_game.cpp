// A GL game that takes XInput 2's motion on its window and raw motion on the root (as SDL2 and GLFW
// select them) beside the core keys, buttons and motion, and reads its events by one road:
//
//     zel_xi2_game pending|peek|ifevent|checkif|xcb|peekif-keys|peek-keys|counted-peekif|counted-ifevent|counted-checkif
//
// pending: each frame, while XPending counts any, XNextEvent; peek: the same with XPeekEvent
// before each XNextEvent; ifevent: while XPending counts any, XIfEvent for any event; checkif:
// XCheckIfEvent for any event until none (ifevent and checkif never call XNextEvent); xcb: the
// display's queue given to xcb (XSetEventQueueOwner, as Qt 5 does), read with xcb_poll_for_event.
// Every XInput event's data is claimed and freed (XGetEventData, XFreeEventData), as a game does.
// Prints "window <id>" once its window is up, then at each change of its window's name (xdotool
// set_window --name: a mark the overlay never takes, read after every event sent before it)
// "mark heap <bytes> xi2 <n> requests <n>": the bytes the process had allocated before that
// frame's event calls (an XNextEvent frees what libX11 kept for the game), the XInput events it
// got so far, and the requests made on its connection inside its event calls (it makes none there
// itself). Stops at SIGTERM ("stopped").
//
// peekif-keys and peek-keys: a game reading its keys as XInput 2 events only (GDK 3 and GTK 4
// select them so): its window selects its exposure and structure in the core protocol and XInput
// 2's key presses and releases of the master devices. After each frame it waits in XPeekIfEvent,
// with a predicate that takes any event, or in XPeekEvent, then takes the event with XNextEvent,
// and prints each event its predicate, its peek and its XNextEvent were given: "predicate
// <form>", "peeked <form>", "next <form>" (and "peeking" before each peek), the form "xi2 <evtype> key <keycode>" (the keycode from
// the event's data) or "core <type>" (and "key <keycode>" for a core key event). The press of
// Escape, in either form, ends it after its XNextEvent ("stopped").
//
// counted-peekif, counted-ifevent and counted-checkif: the same window, also selecting its property
// changes, draws frames until SIGUSR1, then sends itself 300 client messages (each numbered) and
// reads by one call of the road with a predicate that counts its calls for each message and takes
// the press of Escape as XInput 2 gives it (counted-peekif) or any key press and the change of its
// window's name (the other two): one XPeekIfEvent, one XIfEvent, or XCheckIfEvent every 50 ms until
// one takes the name's change. Prints "waiting" before, then "got <form>" and "calls for one
// message in one call: most <n> least <n>" (least over the messages of the call that got it), and
// ends 0 at SIGTERM.

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xcb.h>

#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

std::atomic<int> gStop{0};

size_t heapInUse() {
    if (&__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

Bool anyEvent(Display*, XEvent*, XPointer) { return True; }

// The event as the game was given it; an XInput event's data is read where the event has it (a
// queued one's, for the predicate) or claimed (XGetEventData) and freed.
std::string formOf(Display* display, int opcode, XEvent& event, bool claim) {
    if (event.type == GenericEvent && event.xcookie.extension == opcode) {
        std::string form = "xi2 " + std::to_string(event.xcookie.evtype);
        const bool claimed = claim && XGetEventData(display, &event.xcookie);
        if (event.xcookie.data != nullptr &&
            (event.xcookie.evtype == XI_KeyPress || event.xcookie.evtype == XI_KeyRelease))
            form += " key " + std::to_string(static_cast<const XIDeviceEvent*>(event.xcookie.data)->detail);
        if (claimed) XFreeEventData(display, &event.xcookie);
        return form;
    }
    std::string form = "core " + std::to_string(event.type);
    if (event.type == KeyPress || event.type == KeyRelease) form += " key " + std::to_string(event.xkey.keycode);
    return form;
}

struct Printing {
    Display* display;
    int opcode;
};

Bool printingAny(Display* display, XEvent* event, XPointer argument) {
    const auto* printing = reinterpret_cast<const Printing*>(argument);
    std::printf("predicate %s\n", formOf(display, printing->opcode, *event, false).c_str());
    return True;
}

// A GL window of the game's selecting the core events in eventMask and XInput 2's key presses and
// releases of the master devices, mapped and current; None without a visual.
Window keysWindow(Display* display, long eventMask, GLXContext& context) {
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_DEPTH_SIZE, 16, None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (visual == nullptr) return None;
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    set.event_mask = eventMask;
    const Window window = XCreateWindow(display, root, 0, 0, 1280, 800, 0, visual->depth, InputOutput, visual->visual,
                                        CWColormap | CWEventMask, &set);
    unsigned char keys[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(keys, XI_KeyPress);
    XISetMask(keys, XI_KeyRelease);
    XIEventMask onWindow{XIAllMasterDevices, sizeof keys, keys};
    XISelectEvents(display, window, &onWindow, 1);
    XMapWindow(display, window);
    context = glXCreateContext(display, visual, nullptr, True);
    XFree(visual);
    glXMakeCurrent(display, window, context);
    XSync(display, False);
    return window;
}

// peekif-keys, peek-keys: the keys read as XInput 2 events through a peek, then XNextEvent.
int peekKeys(Display* display, int opcode, bool peekIf) {
    GLXContext context = nullptr;
    const Window window = keysWindow(display, ExposureMask | StructureNotifyMask, context);
    if (window == None) return 1;
    std::printf("window %lu\n", window);
    const unsigned escape = XKeysymToKeycode(display, XStringToKeysym("Escape"));
    Printing printing{display, opcode};
    for (bool escaped = false; !escaped;) {
        glClearColor(0.2f, 0.3f, 0.4f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(display, window);
        XEvent event;
        std::printf("peeking\n");
        if (peekIf) {
            XPeekIfEvent(display, &event, &printingAny, reinterpret_cast<XPointer>(&printing));
        } else {
            XPeekEvent(display, &event);
        }
        std::printf("peeked %s\n", formOf(display, opcode, event, true).c_str());
        XNextEvent(display, &event);
        const std::string form = formOf(display, opcode, event, true);
        escaped = form == "xi2 " + std::to_string(XI_KeyPress) + " key " + std::to_string(escape) ||
                  form == "core " + std::to_string(KeyPress) + " key " + std::to_string(escape);
        std::printf("next %s\n", form.c_str());
    }
    std::printf("stopped\n");
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XCloseDisplay(display);
    return 0;
}

// The calls of the predicate for each numbered client message, in one call of the game's.
struct Counting {
    Display* display;
    int opcode;
    Atom messages;
    Atom name;
    bool escapeOnly;
    unsigned escape;
    int calls[300];
};
constexpr int kMessages = 300;

Bool counting(Display*, XEvent* event, XPointer argument) {
    auto* counts = reinterpret_cast<Counting*>(argument);
    if (event->type == ClientMessage && event->xclient.message_type == counts->messages) {
        const long number = event->xclient.data.l[0];
        if (number >= 0 && number < kMessages) ++counts->calls[number];
        return False;
    }
    if (event->type == GenericEvent && event->xcookie.extension == counts->opcode &&
        event->xcookie.evtype == XI_KeyPress && event->xcookie.data != nullptr)
        return !counts->escapeOnly ||
               unsigned(static_cast<const XIDeviceEvent*>(event->xcookie.data)->detail) == counts->escape;
    return !counts->escapeOnly && event->type == PropertyNotify && event->xproperty.atom == counts->name;
}

std::atomic<bool> gGo{false};

int countedCalls(Display* display, int opcode, const std::string& road) {
    GLXContext context = nullptr;
    const Window window = keysWindow(display, ExposureMask | StructureNotifyMask | PropertyChangeMask, context);
    if (window == None) return 1;
    ::signal(SIGUSR1, [](int) { gGo.store(true); });
    std::printf("window %lu\n", window);
    static Counting counts{};
    counts = {display,
              opcode,
              XInternAtom(display, "ZEL_COUNTED", False),
              XInternAtom(display, "WM_NAME", False),
              road == "counted-peekif",
              unsigned(XKeysymToKeycode(display, XStringToKeysym("Escape"))),
              {}};
    while (!gGo.load()) {
        glClearColor(0.2f, 0.3f, 0.4f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(display, window);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == GenericEvent && XGetEventData(display, &event.xcookie))
                XFreeEventData(display, &event.xcookie);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int number = 0; number < kMessages; ++number) {
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = window;
        message.xclient.message_type = counts.messages;
        message.xclient.format = 32;
        message.xclient.data.l[0] = number;
        XSendEvent(display, window, False, 0, &message);
    }
    XSync(display, False);
    std::printf("waiting\n");
    XEvent event;
    int most = 0;
    if (road == "counted-peekif") {
        XPeekIfEvent(display, &event, &counting, reinterpret_cast<XPointer>(&counts));
    } else if (road == "counted-ifevent") {
        XIfEvent(display, &event, &counting, reinterpret_cast<XPointer>(&counts));
    } else {
        for (;;) {
            std::fill(std::begin(counts.calls), std::end(counts.calls), 0);
            const bool got = XCheckIfEvent(display, &event, &counting, reinterpret_cast<XPointer>(&counts));
            most = std::max(most, *std::max_element(std::begin(counts.calls), std::end(counts.calls)));
            if (got && event.type == PropertyNotify) break;
            if (got && event.type == GenericEvent && XGetEventData(display, &event.xcookie))
                XFreeEventData(display, &event.xcookie);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    most = std::max(most, *std::max_element(std::begin(counts.calls), std::end(counts.calls)));
    const int least = *std::min_element(std::begin(counts.calls), std::end(counts.calls));
    std::printf("got %s\n", formOf(display, opcode, event, true).c_str());
    std::printf("calls for one message in one call: most %d least %d\n", most, least);
    // Its window stays until SIGTERM: the client that sent the last event may still use it.
    while (gStop.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XCloseDisplay(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string road = argc == 2 ? argv[1] : "";
    const bool keys = road == "peekif-keys" || road == "peek-keys";
    const bool counted = road == "counted-peekif" || road == "counted-ifevent" || road == "counted-checkif";
    if (road != "pending" && road != "peek" && road != "ifevent" && road != "checkif" && road != "xcb" && !keys &&
        !counted) {
        std::fprintf(stderr,
                     "usage: zel_xi2_game pending|peek|ifevent|checkif|xcb|peekif-keys|peek-keys|"
                     "counted-peekif|counted-ifevent|counted-checkif\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGTERM, [](int) { gStop.store(1); });
    // libX11-xcb's functions, looked up where a game's link would find them (libZel's first).
    void* xlibXcb = ::dlopen("libX11-xcb.so.1", RTLD_NOW | RTLD_GLOBAL);
    auto connectionOf = reinterpret_cast<xcb_connection_t* (*)(Display*)>(::dlsym(RTLD_DEFAULT, "XGetXCBConnection"));
    auto setOwner = reinterpret_cast<void (*)(Display*, int)>(::dlsym(RTLD_DEFAULT, "XSetEventQueueOwner"));
    if (xlibXcb == nullptr || connectionOf == nullptr || setOwner == nullptr) {
        std::printf("no libX11-xcb\n");
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::printf("no display\n");
        return 1;
    }
    xcb_connection_t* connection = connectionOf(display);
    int opcode = 0, firstEvent = 0, firstError = 0, major = 2, minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        std::printf("no XInput 2\n");
        return 1;
    }
    if (keys) return peekKeys(display, opcode, road == "peekif-keys");
    if (counted) return countedCalls(display, opcode, road);
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_DEPTH_SIZE, 16, None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (visual == nullptr) return 1;
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    set.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     ExposureMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
    const Window window = XCreateWindow(display, root, 0, 0, 1280, 800, 0, visual->depth, InputOutput, visual->visual,
                                        CWColormap | CWEventMask, &set);
    unsigned char motion[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(motion, XI_Motion);
    XIEventMask onWindow{XIAllMasterDevices, sizeof motion, motion};
    XISelectEvents(display, window, &onWindow, 1);
    unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(raw, XI_RawMotion);
    XIEventMask onRoot{XIAllMasterDevices, sizeof raw, raw};
    XISelectEvents(display, root, &onRoot, 1);
    XMapWindow(display, window);
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    XFree(visual);
    glXMakeCurrent(display, window, context);
    XSync(display, False);
    if (road == "xcb") setOwner(display, 1);
    std::printf("window %lu\n", window);

    long xi2 = 0, requests = 0;
    bool marked = false;
    const Atom name = XInternAtom(display, "WM_NAME", False);
    const auto claim = [&](XEvent& event) {
        if (event.type == PropertyNotify && event.xproperty.atom == name) marked = true;
        if (event.type != GenericEvent || event.xcookie.extension != opcode) return;
        ++xi2;
        if (XGetEventData(display, &event.xcookie)) XFreeEventData(display, &event.xcookie);
    };
    while (gStop.load() == 0) {
        glClearColor(0.2f, 0.3f, 0.4f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(display, window);
        // A request of no effect before and after: its numbers tell what was sent between.
        const size_t heap = heapInUse();
        const unsigned before = xcb_no_operation(connection).sequence;
        XEvent event;
        if (road == "xcb") {
            while (xcb_generic_event_t* got = xcb_poll_for_event(connection)) {
                const int type = got->response_type & 0x7f;
                if (type == GenericEvent && reinterpret_cast<xcb_ge_generic_event_t*>(got)->extension == opcode) ++xi2;
                if (type == XCB_PROPERTY_NOTIFY && reinterpret_cast<xcb_property_notify_event_t*>(got)->atom == name)
                    marked = true;
                std::free(got);
            }
        } else if (road == "checkif") {
            while (XCheckIfEvent(display, &event, &anyEvent, nullptr)) claim(event);
        } else {
            while (XPending(display) > 0) {
                if (road == "ifevent") {
                    XIfEvent(display, &event, &anyEvent, nullptr);
                } else {
                    if (road == "peek") XPeekEvent(display, &event);
                    XNextEvent(display, &event);
                }
                claim(event);
            }
        }
        requests += long(xcb_no_operation(connection).sequence - before) - 1;
        xcb_flush(connection);
        if (marked) std::printf("mark heap %zu xi2 %ld requests %ld\n", heap, xi2, requests);
        marked = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("stopped\n");
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XCloseDisplay(display);
    return 0;
}
