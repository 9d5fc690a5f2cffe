// A GL game that reaches libGL and libX11's event functions only as SDL 2.0 does when it is built
// with dynamic X11: libGL.so.1 and libX11.so.6 through dlopen (local scope), every GLX function
// through dlsym, the GL ones through glXGetProcAddressARB, and XEventsQueued, XPending,
// XNextEvent and XFlush through dlsym. It is linked with libX11 for the window's set-up only
// and not with libGL. Its 1280 x 800 window selects keys, buttons, motion, structure and exposure
// when it is created; the game waits for its MapNotify with that XNextEvent before it makes its
// context, prints "window <id>", then pumps each frame as SDL 2.0 does (flush, count what is
// queued, else ask the connection when its socket has something to read, then read) and prints
// every key event its loop reads ("event KeyPress keysym=<name>"). SIGTERM ends it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t gStop = 0;

// GLX's types and values, as a game without GL headers spells them.
using GlxContext = void*;
constexpr int kGlxRgba = 4, kGlxDoubleBuffer = 5, kGlxRedSize = 8, kGlxGreenSize = 9, kGlxBlueSize = 10;
constexpr unsigned kGlColorBufferBit = 0x4000;

template <typename Fn>
bool take(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(::dlsym(library, name));
    if (out == nullptr) std::fprintf(stderr, "no %s\n", name);
    return out != nullptr;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGTERM, [](int) { gStop = 1; });
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* gl = ::dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr || gl == nullptr) return 1;
    int (*eventsQueued)(Display*, int) = nullptr;
    int (*pending)(Display*) = nullptr;
    int (*nextEvent)(Display*, XEvent*) = nullptr;
    int (*flush)(Display*) = nullptr;
    void* (*getProcAddress)(const unsigned char*) = nullptr;
    XVisualInfo* (*chooseVisual)(Display*, int, int*) = nullptr;
    GlxContext (*createContext)(Display*, XVisualInfo*, GlxContext, Bool) = nullptr;
    Bool (*makeCurrent)(Display*, XID, GlxContext) = nullptr;
    void (*swapBuffers)(Display*, XID) = nullptr;
    if (!take(x11, "XEventsQueued", eventsQueued) || !take(x11, "XPending", pending) ||
        !take(x11, "XNextEvent", nextEvent) || !take(x11, "XFlush", flush) ||
        !take(gl, "glXGetProcAddressARB", getProcAddress) || !take(gl, "glXChooseVisual", chooseVisual) ||
        !take(gl, "glXCreateContext", createContext) || !take(gl, "glXMakeCurrent", makeCurrent) ||
        !take(gl, "glXSwapBuffers", swapBuffers))
        return 1;
    const auto glFunction = [&](const char* name) {
        return getProcAddress(reinterpret_cast<const unsigned char*>(name));
    };
    auto clearColor = reinterpret_cast<void (*)(float, float, float, float)>(glFunction("glClearColor"));
    auto clear = reinterpret_cast<void (*)(unsigned)>(glFunction("glClear"));
    if (clearColor == nullptr || clear == nullptr) return 1;

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    int visualAttributes[] = {kGlxRgba, kGlxRedSize, 8, kGlxGreenSize, 8, kGlxBlueSize, 8, kGlxDoubleBuffer, None};
    XVisualInfo* visual = chooseVisual(display, DefaultScreen(display), visualAttributes);
    if (visual == nullptr) return 1;
    const Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            StructureNotifyMask | ExposureMask;
    const Window window = XCreateWindow(display, root, 0, 0, 1280, 800, 0, visual->depth, InputOutput, visual->visual,
                                        CWBorderPixel | CWColormap | CWEventMask, &attributes);
    XStoreName(display, window, "zel_pump_game");
    XMapWindow(display, window);
    for (XEvent event{}; event.type != MapNotify;) nextEvent(display, &event);
    GlxContext context = createContext(display, visual, nullptr, True);
    if (context == nullptr || !makeCurrent(display, window, context)) return 1;
    std::printf("window %lu\n", window);

    while (gStop == 0) {
        for (;;) {
            flush(display);
            int queued = eventsQueued(display, QueuedAlready);
            if (queued == 0) {
                pollfd ready{ConnectionNumber(display), POLLIN, 0};
                if (::poll(&ready, 1, 0) > 0) queued = pending(display);
            }
            if (queued == 0) break;
            XEvent event;
            nextEvent(display, &event);
            if (event.type == KeyPress || event.type == KeyRelease) {
                const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
                std::printf("event %s keysym=%s\n", event.type == KeyPress ? "KeyPress" : "KeyRelease",
                            name != nullptr ? name : "?");
            }
        }
        clearColor(0.2f, 0.3f, 0.5f, 1.0f);
        clear(kGlColorBufferBit);
        swapBuffers(display, window);
    }
    std::printf("stopped\n");
    return 0;
}
