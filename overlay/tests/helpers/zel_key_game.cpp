// A GL game that knows nothing of the overlay, for the hot-key tests with libZel.so preloaded. It
// opens a 1280 x 800 window at (0, 0), clears it each frame and prints every event its loop reads
// ("event <type>", with "keysym=<name>" for keys), after "window <id>" once it is mapped.
//
//     zel_key_game press|press-release|sdl2|glfw [glx|egl-platform|egl-platform-ext] [option...]
//
// press: the window selects key presses (and its exposure and structure) only; press-release
// adds the releases. sdl2 selects what SDL2's X11 backend selects on its windows, sets the
// detectable auto-repeat as it does, and reaches libX11 and libGL the way SDL2 does: dlopen and
// dlsym, counting with XEventsQueued and, when its socket has something to read, XPending. glfw selects what GLFW 3 selects, in the
// window's attributes, reads that mask back with XGetWindowAttributes and selects it again (as its
// input context does), counts with QLength after one XPending, and draws to a GLX window
// (glXCreateWindow) as GLFW does. The surface: GLX (the
// default), or an EGL surface of eglCreatePlatformWindowSurface on the X11 platform's display,
// or of the EXT functions through eglGetProcAddress. Options, each press of r:
//   reselect        selects the window's mask again;
//   readback        reads its mask back with XGetWindowAttributes and selects it with button
//                   presses added;
//   dlsym-releases  adds the key releases through XSelectInput taken with dlsym;
// then prints "selected again". And xi2: selects XInput 2's motion on the window and its raw
// motion on the root (as SDL2 does, libXi through dlopen), reads each event's data with
// XGetEventData and prints "xi2 <evtype> data=<x>" (its position or raw value count), or
// "data=missing" where the event claims data that is not there (a game reading it would crash).
// And peek: the loop takes one event a frame, peeking at it first (XPeekEvent, then XNextEvent,
// as SDL2 peeks at each key release), prints "frame <n>" every 60th frame, and Escape ends it.
// peekif: each frame reads what the server sent (XSync), then peeks at every queued event with
// XPeekIfEvent before it takes it with XNextEvent, counting with QLength alone; Escape ends it.
// ahead: each frame sends its window ClientMessages until 301 events are queued (XSync reads what
// the server sent), peeks at every queued event with XPeekIfEvent (one call for each, its
// predicate choosing the n-th) and takes all but the last 300 with XNextEvent, so 300 peeked
// events stay queued and each leaves after about 300 frames.
// small: the window starts at 1024 x 720, and f makes it full screen (the screen's size and
// _NET_WM_STATE_FULLSCREEN, as a game without a window manager does); the viewport follows the
// window's size. tiny: the same from 800 x 600, smaller than the overlay's 1024 x 720. reader: the events are read on a second thread (XInitThreads), blocked in
// XNextEvent from before the window is made, while the main thread draws; reader-mask: the same
// with XMaskEvent for every core kind, and Escape ends it; with others (after either), once the
// reader has read the window's first events (and waits again), five more connections of the
// game's, each counted with XPending before every swap. reopen: first a
// connection that queues 200 events of its own, counts them with XPending and is closed with
// them still queued; the game's connection comes after it (at the same address, as a rule:
// "reopened at the same address" or "reopened elsewhere"). held: the game keeps its own record of
// the keys held, as games that track their key state do (a key held from its press to its
// release, by its keysym), prints "held <keysym>..." (sorted) after each key event and
// "frame <n> t=<ms>" after each swap (CLOCK_MONOTONIC's milliseconds). fps=<n>: at most n frames a
// second; uneven: frames alternately 150 ms and 800 ms apart (a heavy scene every other frame),
// and one at once after an Expose.
// focus=<window>: at a release of the right Shift the game gives the input focus to that window
// (another client's) before its next frame, as a click elsewhere right after a hot key.
// child: the GL drawing goes to a child window filling the game's, which selects nothing (the
// game reads its keys on the parent, as engines embedding a GL view do); GLX only. child-elsewhere:
// the same child made and drawn on a second connection of the game's that reads no events, the
// parent selecting its focus changes too (the game reads its keys and focus on the first).
// With oninput or onexpose the child selects its exposures. sibling (with child): a 64 x 64
// window beside the child inside the game's, selecting the same keys (a release of the right
// Control gives the focus to the child),
// which a release of the right Shift gives the focus to (as a toolkit's other widget). close: the
// window takes part in WM_DELETE_WINDOW, which ends the game as a window manager's close does.
// xi2keys (a mode): the window selects its exposure and structure only in the core protocol and
// XInput 2's key presses and releases of the master devices (XISelectEvents, as GDK 3 and GTK 4
// do); each key prints as a core one would ("event KeyPress keysym=<name>"). oninput: the game
// draws a frame only after a key press, a button press or an exposure it reads (as VTK's own loop
// does), waiting in XNextEvent meanwhile; Escape ends it. onexpose: the same, a frame only after
// the last Expose of a series (count 0), as toolkits redraw; the rest waits. An Expose prints as
// "event Expose", with " sent" after it when a client sent it (XSendEvent) rather than the server.
// With either, a SIGUSR1 makes the next frame asked for wait 8 s first, reading nothing meanwhile
// (as a game loading): "busy" before, "ready" after.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set by SIGTERM, or by Escape on the thread that reads the events.
std::atomic<int> gStop{0};
// Set by SIGUSR1.
std::atomic<int> gBusy{0};

// Xlib and GLX as the game reaches them: by name in the default scope, or through dlsym.
struct Api {
    decltype(&XOpenDisplay) openDisplay = &XOpenDisplay;
    decltype(&XCreateWindow) createWindow = &XCreateWindow;
    decltype(&XSelectInput) selectInput = &XSelectInput;
    decltype(&XMapWindow) mapWindow = &XMapWindow;
    decltype(&XPending) pending = &XPending;
    decltype(&XEventsQueued) eventsQueued = &XEventsQueued;
    decltype(&XNextEvent) nextEvent = &XNextEvent;
    decltype(&XPeekEvent) peekEvent = &XPeekEvent;
    decltype(&XPeekIfEvent) peekIfEvent = &XPeekIfEvent;
    decltype(&XLookupKeysym) lookupKeysym = &XLookupKeysym;
    decltype(&XkbSetDetectableAutoRepeat) detectableAutoRepeat = &XkbSetDetectableAutoRepeat;
    decltype(&XGetEventData) getEventData = &XGetEventData;
    decltype(&XFreeEventData) freeEventData = &XFreeEventData;
    decltype(&glXChooseVisual) chooseVisual = &glXChooseVisual;
    decltype(&glXCreateContext) createContext = &glXCreateContext;
    decltype(&glXMakeCurrent) makeCurrent = &glXMakeCurrent;
    decltype(&glXSwapBuffers) swapBuffers = &glXSwapBuffers;
    decltype(&glClearColor) clearColor = &glClearColor;
    decltype(&glClear) clear = &glClear;
};

template <typename Fn>
bool take(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(::dlsym(library, name));
    if (out == nullptr) std::fprintf(stderr, "no %s\n", name);
    return out != nullptr;
}

bool throughDlsym(Api& api) {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* gl = ::dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr || gl == nullptr) return false;
    return take(x11, "XOpenDisplay", api.openDisplay) && take(x11, "XCreateWindow", api.createWindow) &&
           take(x11, "XSelectInput", api.selectInput) && take(x11, "XMapWindow", api.mapWindow) &&
           take(x11, "XPending", api.pending) && take(x11, "XEventsQueued", api.eventsQueued) &&
           take(x11, "XNextEvent", api.nextEvent) && take(x11, "XPeekEvent", api.peekEvent) &&
           take(x11, "XPeekIfEvent", api.peekIfEvent) && take(x11, "XLookupKeysym", api.lookupKeysym) &&
           take(x11, "XkbSetDetectableAutoRepeat", api.detectableAutoRepeat) &&
           take(x11, "XGetEventData", api.getEventData) && take(x11, "XFreeEventData", api.freeEventData) &&
           take(gl, "glXChooseVisual", api.chooseVisual) && take(gl, "glXCreateContext", api.createContext) &&
           take(gl, "glXMakeCurrent", api.makeCurrent) && take(gl, "glXSwapBuffers", api.swapBuffers) &&
           take(gl, "glClearColor", api.clearColor) && take(gl, "glClear", api.clear);
}

const char* typeName(int type) {
    static const char* const names[] = {"",
                                        "",
                                        "KeyPress",
                                        "KeyRelease",
                                        "ButtonPress",
                                        "ButtonRelease",
                                        "MotionNotify",
                                        "EnterNotify",
                                        "LeaveNotify",
                                        "FocusIn",
                                        "FocusOut",
                                        "KeymapNotify",
                                        "Expose",
                                        "GraphicsExpose",
                                        "NoExpose",
                                        "VisibilityNotify",
                                        "CreateNotify",
                                        "DestroyNotify",
                                        "UnmapNotify",
                                        "MapNotify",
                                        "MapRequest",
                                        "ReparentNotify",
                                        "ConfigureNotify",
                                        "ConfigureRequest",
                                        "GravityNotify",
                                        "ResizeRequest",
                                        "CirculateNotify",
                                        "CirculateRequest",
                                        "PropertyNotify",
                                        "SelectionClear",
                                        "SelectionRequest",
                                        "SelectionNotify",
                                        "ColormapNotify",
                                        "ClientMessage",
                                        "MappingNotify",
                                        "GenericEvent"};
    return type >= 2 && type < int(std::size(names)) ? names[type] : "Other";
}

// EGL on the X11 platform: the core 1.5 functions or the EXT ones.
struct Egl {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
};

bool eglSurface(Display* display, Window& window, bool ext, Egl& out) {
    if (ext) {
        auto get = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (get == nullptr) return false;
        out.display = get(EGL_PLATFORM_X11_EXT, display, nullptr);
    } else {
        out.display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, display, nullptr);
    }
    EGLint major = 0, minor = 0;
    if (out.display == EGL_NO_DISPLAY || !eglInitialize(out.display, &major, &minor)) return false;
    const EGLint attributes[] = {EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_SURFACE_TYPE,
                                 EGL_WINDOW_BIT,
                                 EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_BIT,
                                 EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(out.display, attributes, &config, 1, &count) || count != 1) return false;
    if (!eglBindAPI(EGL_OPENGL_API)) return false;
    EGLContext context = eglCreateContext(out.display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT) return false;
    if (ext) {
        auto create = reinterpret_cast<PFNEGLCREATEPLATFORMWINDOWSURFACEEXTPROC>(
                eglGetProcAddress("eglCreatePlatformWindowSurfaceEXT"));
        if (create == nullptr) return false;
        out.surface = create(out.display, config, &window, nullptr);
    } else {
        out.surface = eglCreatePlatformWindowSurface(out.display, config, &window, nullptr);
    }
    return out.surface != EGL_NO_SURFACE && eglMakeCurrent(out.display, out.surface, out.surface, context);
}

// The server's XInput extension, and libXi opened by name with the two calls the games take.
bool openXInput2(Display* display, int& opcode, decltype(&XISelectEvents)& select, decltype(&XIQueryVersion)& version) {
    int event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
    void* xi = ::dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL);
    return xi != nullptr && take(xi, "XISelectEvents", select) && take(xi, "XIQueryVersion", version);
}

// XInput 2's keys as GDK 3 takes them: key presses and releases of the master devices on the window.
bool selectXInput2Keys(Display* display, Window window, int& opcode) {
    decltype(&XISelectEvents) select = nullptr;
    decltype(&XIQueryVersion) version = nullptr;
    if (!openXInput2(display, opcode, select, version)) return false;
    int major = 2, minor = 0;
    if (version(display, &major, &minor) != Success) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    return select(display, window, &mask, 1) == Success;
}

// XInput 2 as SDL2 takes it: libXi opened by name, its motion on the window, raw motion on the root.
bool selectXInput2(Display* display, Window window, Window root, int& opcode) {
    decltype(&XISelectEvents) select = nullptr;
    decltype(&XIQueryVersion) version = nullptr;
    if (!openXInput2(display, opcode, select, version)) return false;
    // Raw events of every master device come from version 2.1 on.
    int major = 2, minor = 2;
    if (version(display, &major, &minor) != Success || (major == 2 && minor < 1)) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISetMask(bits, XI_Motion);
    if (select(display, window, &mask, 1) != Success) return false;
    std::memset(bits, 0, sizeof bits);
    XISetMask(bits, XI_RawMotion);
    return select(display, root, &mask, 1) == Success;
}

void printXInput2(const Api& api, Display* display, XEvent& event) {
    XGenericEventCookie* cookie = &event.xcookie;
    if (!api.getEventData(display, cookie)) {
        std::printf("xi2 %d data=none\n", cookie->evtype);
        return;
    }
    if (cookie->data == nullptr) {
        std::printf("xi2 %d data=missing\n", cookie->evtype);
        return;
    }
    if (cookie->evtype == XI_RawMotion) {
        std::printf("xi2 %d data=%d\n", cookie->evtype,
                    static_cast<const XIRawEvent*>(cookie->data)->valuators.mask_len);
    } else if (cookie->evtype == XI_Motion) {
        const auto* device = static_cast<const XIDeviceEvent*>(cookie->data);
        std::printf("xi2 %d data=%.0f,%.0f\n", cookie->evtype, device->event_x, device->event_y);
    } else {
        std::printf("xi2 %d data=other\n", cookie->evtype);
    }
    api.freeEventData(display, cookie);
}

Bool anyEvent(Display*, XEvent*, XPointer) { return True; }

// Chooses the n-th event its walk is given.
struct Nth {
    int n;
    int seen = 0;
};

Bool nthEvent(Display*, XEvent*, XPointer argument) {
    auto* nth = reinterpret_cast<Nth*>(argument);
    return nth->seen++ == nth->n ? True : False;
}

constexpr int kAhead = 300;

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string surface = argc > 2 ? argv[2] : "glx";
    std::string reselect;
    bool xi2 = false, peek = false, peekIf = false, ahead = false, small = false, tiny = false, reader = false,
         readerMask = false, others = false, reopen = false, held = false, child = false, onInput = false,
         onExpose = false, closes = false, uneven = false, elsewhere = false, sibling = false,
         usage = argc < 2 || argc > 10;
    int fps = 0;
    Window focusTo = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "xi2") {
            xi2 = true;
        } else if (option == "peek") {
            peek = true;
        } else if (option == "peekif") {
            peekIf = true;
        } else if (option == "ahead") {
            ahead = true;
        } else if (option == "small") {
            small = true;
        } else if (option == "tiny") {
            tiny = true;
        } else if (option == "reader") {
            reader = true;
        } else if (option == "reader-mask") {
            reader = readerMask = true;
        } else if (option == "others") {
            others = true;
        } else if (option == "reopen") {
            reopen = true;
        } else if (option == "held") {
            held = true;
        } else if (option == "child") {
            child = true;
        } else if (option == "child-elsewhere") {
            child = elsewhere = true;
        } else if (option == "sibling") {
            sibling = true;
        } else if (option == "oninput") {
            onInput = true;
        } else if (option == "onexpose") {
            onInput = onExpose = true;
        } else if (option == "close") {
            closes = true;
        } else if (option == "uneven") {
            uneven = true;
        } else if (option.rfind("fps=", 0) == 0 && option.size() > 4 && option.size() < 8 &&
                   option.find_first_not_of("0123456789", 4) == std::string::npos) {
            fps = std::stoi(option.substr(4));
            usage = usage || fps == 0;
        } else if (option.rfind("focus=", 0) == 0 && option.size() > 6 && option.size() < 17 &&
                   option.find_first_not_of("0123456789", 6) == std::string::npos) {
            focusTo = std::stoul(option.substr(6));
        } else if ((option == "reselect" || option == "readback" || option == "dlsym-releases") && reselect.empty()) {
            reselect = option;
        } else {
            usage = true;
        }
    }
    if (usage || (others && !reader) || (small && tiny) ||
        (mode != "press" && mode != "press-release" && mode != "sdl2" && mode != "glfw" && mode != "xi2keys") ||
        (onInput && (reader || peek || peekIf || ahead)) ||
        (surface != "glx" && surface != "egl-platform" && surface != "egl-platform-ext") ||
        ((mode == "sdl2" || mode == "glfw") && surface != "glx") || (child && (surface != "glx" || mode == "glfw")) ||
        (sibling && (!child || elsewhere || focusTo != 0))) {
        std::fprintf(stderr,
                     "usage: zel_key_game press|press-release|sdl2|glfw|xi2keys [glx|egl-platform|egl-platform-ext] "
                     "[reselect|readback|dlsym-releases] [xi2] [peek|peekif|ahead] [small|tiny] [reader|reader-mask "
                     "[others]] "
                     "[reopen] [held] [child|child-elsewhere] [sibling] [close] [oninput|onexpose] [fps=<n>|uneven] "
                     "[focus=<window>]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGTERM, [](int) { gStop = 1; });
    ::signal(SIGUSR1, [](int) { gBusy = 1; });
    Api api;
    if (mode == "sdl2" && !throughDlsym(api)) return 1;
    if (reader && XInitThreads() == 0) return 1;
    Display* closed = nullptr;
    if (reopen) {
        closed = api.openDisplay(nullptr);
        if (closed == nullptr) return 1;
        const Window own = XCreateSimpleWindow(closed, DefaultRootWindow(closed), 0, 0, 16, 16, 0, 0, 0);
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = own;
        message.xclient.format = 32;
        for (int i = 0; i < 200; ++i) XSendEvent(closed, own, False, NoEventMask, &message);
        XSync(closed, False);
        if (api.pending(closed) != 200) {
            std::fprintf(stderr, "not 200 events queued\n");
            return 1;
        }
        XCloseDisplay(closed);
    }
    Display* display = api.openDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    if (reopen) std::printf("reopened %s\n", display == closed ? "at the same address" : "elsewhere");
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    // The reader waits in XNextEvent before the window is there; its events are handled once the
    // handler is.
    std::atomic<std::function<void(XEvent&)>*> readerHandler{nullptr};
    if (reader) {
        std::thread([&] {
            for (;;) {
                XEvent event;
                if (readerMask) {
                    XMaskEvent(display, (1L << 25) - 1, &event);
                } else {
                    api.nextEvent(display, &event);
                }
                while (readerHandler.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                (*readerHandler.load())(event);
            }
        }).detach();
        // Inside its call, waiting for the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    int visualAttributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    // GLFW draws to a GLX window of a config, not to the X window itself.
    GLXFBConfig config = nullptr;
    XVisualInfo* visual = nullptr;
    if (mode == "glfw") {
        const int configAttributes[] = {GLX_RENDER_TYPE,
                                        GLX_RGBA_BIT,
                                        GLX_DRAWABLE_TYPE,
                                        GLX_WINDOW_BIT,
                                        GLX_DOUBLEBUFFER,
                                        True,
                                        GLX_RED_SIZE,
                                        8,
                                        GLX_GREEN_SIZE,
                                        8,
                                        GLX_BLUE_SIZE,
                                        8,
                                        None};
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(display, screen, configAttributes, &count);
        if (configs == nullptr || count == 0) return 1;
        config = configs[0];
        visual = glXGetVisualFromFBConfig(display, config);
    } else if (surface == "glx") {
        visual = api.chooseVisual(display, screen, visualAttributes);
    }
    if (surface == "glx" && visual == nullptr) return 1;
    XSetWindowAttributes attributes{};
    unsigned long valueMask = CWBorderPixel;
    if (visual != nullptr) {
        attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
        valueMask |= CWColormap;
    }
    long mask = ExposureMask | StructureNotifyMask | KeyPressMask;
    if (mode == "press-release") mask |= KeyReleaseMask;
    if (elsewhere) mask |= FocusChangeMask;
    if (mode == "xi2keys") mask = ExposureMask | StructureNotifyMask;
    if (mode == "sdl2") {
        mask = FocusChangeMask | EnterWindowMask | LeaveWindowMask | ExposureMask | ButtonPressMask |
               ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask | PropertyChangeMask |
               StructureNotifyMask | KeymapStateMask;
    } else if (mode == "glfw") {
        mask = StructureNotifyMask | KeyPressMask | KeyReleaseMask | PointerMotionMask | ButtonPressMask |
               ButtonReleaseMask | ExposureMask | FocusChangeMask | VisibilityChangeMask | EnterWindowMask |
               LeaveWindowMask | PropertyChangeMask;
        attributes.event_mask = mask;
        valueMask |= CWEventMask;
    } else {
        attributes.event_mask = mask;
        valueMask |= CWEventMask;
    }
    const unsigned startWidth = small ? 1024 : tiny ? 800 : 1280, startHeight = small ? 720 : tiny ? 600 : 800;
    Window window = api.createWindow(display, root, 0, 0, startWidth, startHeight, 0,
                                     visual != nullptr ? visual->depth : CopyFromParent, InputOutput,
                                     visual != nullptr ? visual->visual : CopyFromParent, valueMask, &attributes);
    // SDL2 selects after creating the window, and asks for releases without repeats' releases.
    if (mode == "sdl2") {
        api.selectInput(display, window, mask);
        Bool supported = False;
        api.detectableAutoRepeat(display, True, &supported);
    }
    if (mode == "glfw") {
        XWindowAttributes current{};
        XGetWindowAttributes(display, window, &current);
        api.selectInput(display, window, current.your_event_mask);
    }
    int xiOpcode = -1;
    if (xi2 && !selectXInput2(display, window, root, xiOpcode)) {
        std::fprintf(stderr, "no XInput 2\n");
        return 1;
    }
    int xiKeysOpcode = -1;
    if (mode == "xi2keys" && !selectXInput2Keys(display, window, xiKeysOpcode)) {
        std::fprintf(stderr, "no XInput 2\n");
        return 1;
    }
    XStoreName(display, window, "zel_key_game");
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    if (closes) XSetWMProtocols(display, window, &deleteWindow, 1);
    Window drawn = window;
    Display* drawnDisplay = display;
    XVisualInfo* drawnVisual = visual;
    if (elsewhere) {
        // The parent is on the server before the other connection names it.
        XSync(display, False);
        drawnDisplay = api.openDisplay(nullptr);
        if (drawnDisplay == nullptr) return 1;
        drawnVisual = api.chooseVisual(drawnDisplay, screen, visualAttributes);
        if (drawnVisual == nullptr) return 1;
    }
    if (child) {
        XSetWindowAttributes drawnAttributes{};
        // Drawn only when asked, it hears its own exposures (it covers the parent).
        drawnAttributes.event_mask = onInput ? ExposureMask : NoEventMask;
        // Beside a sibling every window of the game's reads its own keys, as a toolkit's do.
        if (sibling) drawnAttributes.event_mask |= mask & (KeyPressMask | KeyReleaseMask);
        drawnAttributes.colormap =
                elsewhere ? XCreateColormap(drawnDisplay, root, drawnVisual->visual, AllocNone) : attributes.colormap;
        drawn = api.createWindow(drawnDisplay, window, 0, 0, startWidth, startHeight, 0, drawnVisual->depth,
                                 InputOutput, drawnVisual->visual, CWBorderPixel | CWColormap | CWEventMask,
                                 &drawnAttributes);
        api.mapWindow(drawnDisplay, drawn);
        if (elsewhere) XSync(drawnDisplay, False);
    }
    if (sibling) {
        focusTo = XCreateSimpleWindow(display, window, 0, 0, 64, 64, 0, 0, 0);
        api.selectInput(display, focusTo, mask & (KeyPressMask | KeyReleaseMask));
        api.mapWindow(display, focusTo);
    }

    Egl egl;
    GLXWindow glxWindow = 0;
    if (config != nullptr) {
        glxWindow = glXCreateWindow(display, config, window, nullptr);
        GLXContext context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True);
        if (glxWindow == 0 || context == nullptr || !glXMakeContextCurrent(display, glxWindow, glxWindow, context))
            return 1;
    } else if (visual != nullptr) {
        GLXContext context = api.createContext(drawnDisplay, drawnVisual, nullptr, True);
        if (context == nullptr || !api.makeCurrent(drawnDisplay, drawn, context)) return 1;
    } else if (!eglSurface(display, window, surface == "egl-platform-ext", egl)) {
        std::fprintf(stderr, "no EGL surface\n");
        return 1;
    }
    api.mapWindow(display, window);

    bool mapped = false;
    std::set<std::string> heldKeys;
    std::atomic<bool> mappedRead{false};
    std::atomic<unsigned long> handled{0};
    // Whether the last event handled asks the oninput game for a frame.
    bool drawAsked = true;
    auto handle = [&](XEvent& event) {
        handled.fetch_add(1);
        if (closes && event.type == ClientMessage && event.xclient.format == 32 &&
            Atom(event.xclient.data.l[0]) == deleteWindow) {
            std::printf("closed\n");
            gStop = 1;
            return;
        }
        drawAsked = onExpose ? event.type == Expose && event.xexpose.count == 0
                             : event.type == KeyPress || event.type == ButtonPress || event.type == Expose;
        if (event.type == GenericEvent && event.xcookie.extension == xiKeysOpcode && xiKeysOpcode >= 0) {
            // Read as a core key event would be.
            if (!api.getEventData(display, &event.xcookie)) return;
            const int type = event.xcookie.evtype;
            if (type == XI_KeyPress || type == XI_KeyRelease) {
                const auto* key = static_cast<const XIDeviceEvent*>(event.xcookie.data);
                XEvent core{};
                core.xkey.type = type == XI_KeyPress ? KeyPress : KeyRelease;
                core.xkey.display = display;
                core.xkey.window = key->event;
                core.xkey.keycode = unsigned(key->detail);
                core.xkey.state = unsigned(key->mods.effective) | unsigned(key->group.effective << 13);
                api.freeEventData(display, &event.xcookie);
                event = core;
            } else {
                api.freeEventData(display, &event.xcookie);
                return;
            }
        }
        if (event.type == KeyPress || event.type == KeyRelease) {
            const KeySym keysym = api.lookupKeysym(&event.xkey, 0);
            const char* name = XKeysymToString(keysym);
            std::printf("event %s keysym=%s\n", typeName(event.type), name != nullptr ? name : "?");
            if (held && name != nullptr) {
                if (event.type == KeyPress) {
                    heldKeys.insert(name);
                } else {
                    heldKeys.erase(name);
                }
                std::string line = "held";
                for (const std::string& key : heldKeys) line += " " + key;
                std::printf("%s\n", line.c_str());
            }
            if ((peek || peekIf || ahead || readerMask || onInput) && event.type == KeyPress && keysym == XK_Escape)
                gStop = 1;
            if (event.type == KeyPress) drawAsked = true;
            if (sibling && event.type == KeyRelease && keysym == XK_Control_R) {
                XSetInputFocus(display, drawn, RevertToParent, CurrentTime);
                XSync(display, False);
                std::printf("focus given\n");
            }
            if (focusTo != 0 && event.type == KeyRelease && keysym == XK_Shift_R) {
                XSetInputFocus(display, focusTo, RevertToParent, CurrentTime);
                XSync(display, False);
                std::printf("focus given\n");
            }
            if ((small || tiny) && event.type == KeyPress && keysym == XK_f) {
                Atom state = XInternAtom(display, "_NET_WM_STATE", False);
                Atom fullScreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
                XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&fullScreen), 1);
                XMoveResizeWindow(display, window, 0, 0, unsigned(DisplayWidth(display, screen)),
                                  unsigned(DisplayHeight(display, screen)));
                std::printf("full screen\n");
            }
            if (!reselect.empty() && event.type == KeyPress && keysym == XK_r) {
                if (reselect == "readback") {
                    XWindowAttributes current{};
                    XGetWindowAttributes(display, window, &current);
                    api.selectInput(display, window, current.your_event_mask | ButtonPressMask);
                } else if (reselect == "dlsym-releases") {
                    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
                    decltype(&XSelectInput) select = nullptr;
                    if (x11 != nullptr && take(x11, "XSelectInput", select)) {
                        mask |= KeyReleaseMask;
                        select(display, window, mask);
                    }
                } else {
                    api.selectInput(display, window, mask);
                }
                std::printf("selected again\n");
            }
        } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode) {
            printXInput2(api, display, event);
        } else if (event.type == ConfigureNotify) {
            std::printf("event ConfigureNotify size=%dx%d\n", event.xconfigure.width, event.xconfigure.height);
            glViewport(0, 0, event.xconfigure.width, event.xconfigure.height);
        } else if (event.type == Expose) {
            std::printf("event Expose%s\n", event.xexpose.send_event ? " sent" : "");
        } else {
            std::printf("event %s\n", typeName(event.type));
        }
        if (event.type == MapNotify && !mapped) {
            mapped = true;
            std::printf("window %lu\n", window);
            mappedRead.store(true);
        }
    };
    std::function<void(XEvent&)> handler = handle;
    readerHandler.store(&handler);
    std::vector<Display*> more;
    if (others) {
        // The mapping's events read, and the reader inside its call again (none for 100 ms),
        // before the first frame.
        XSync(display, False);
        while (!mappedRead.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (unsigned long seen = ~0ul; seen != handled.load();) {
            seen = handled.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int i = 0; i < 5; ++i) {
            more.push_back(api.openDisplay(nullptr));
            if (more.back() == nullptr) return 1;
            api.pending(more.back());
        }
    }
    const auto frameTime = std::chrono::nanoseconds(fps > 0 ? 1'000'000'000 / fps : 0);
    auto nextFrame = std::chrono::steady_clock::now();
    for (unsigned long frame = 1; gStop == 0; ++frame) {
        if (reader) {
            // The events are the reader's.
        } else if (onInput) {
            // Waits for an event that asks for a frame.
            for (drawAsked = false; gStop == 0 && !drawAsked;) {
                XEvent event;
                api.nextEvent(display, &event);
                handle(event);
            }
            if (gBusy.exchange(0) != 0) {
                std::printf("busy\n");
                std::this_thread::sleep_for(std::chrono::seconds(8));
                std::printf("ready\n");
            }
        } else if (peek) {
            if (api.pending(display) > 0) {
                XEvent peeked, event;
                api.peekEvent(display, &peeked);
                api.nextEvent(display, &event);
                handle(event);
            }
            if (frame % 60 == 0) std::printf("frame %lu\n", frame);
        } else if (peekIf) {
            XSync(display, False);
            while (gStop == 0 && QLength(display) > 0) {
                XEvent peeked, event;
                api.peekIfEvent(display, &peeked, &anyEvent, nullptr);
                api.nextEvent(display, &event);
                handle(event);
            }
        } else if (ahead) {
            // One more of its own than 300 queued: one event, with those that came, leaves a frame.
            XEvent message{};
            message.xclient.type = ClientMessage;
            message.xclient.window = window;
            message.xclient.format = 32;
            XSync(display, False);
            for (int i = QLength(display); i <= kAhead; ++i) XSendEvent(display, window, False, NoEventMask, &message);
            XSync(display, False);
            const int queued = QLength(display);
            for (int n = 0; n < queued; ++n) {
                XEvent peeked;
                Nth nth{n};
                api.peekIfEvent(display, &peeked, &nthEvent, reinterpret_cast<XPointer>(&nth));
            }
            while (gStop == 0 && QLength(display) > kAhead) {
                XEvent event;
                api.nextEvent(display, &event);
                if (event.type != ClientMessage) handle(event);
            }
        } else if (mode == "glfw") {
            // GLFW reads the connection once, then takes what Xlib's queue holds.
            api.pending(display);
            while (gStop == 0 && QLength(display) > 0) {
                XEvent event;
                api.nextEvent(display, &event);
                handle(event);
            }
        }
        // SDL2 counts what is queued first, then asks the connection only when its socket has
        // something to read.
        const auto sdl2Pending = [&] {
            if (api.eventsQueued(display, QueuedAlready) > 0) return true;
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            return ::poll(&ready, 1, 0) > 0 && api.pending(display) > 0;
        };
        while (gStop == 0 && !reader && !peek && !peekIf && !ahead && !onInput && mode != "glfw" &&
               (mode == "sdl2" ? sdl2Pending() : api.pending(display) > 0)) {
            XEvent event;
            api.nextEvent(display, &event);
            handle(event);
        }
        api.clearColor(0.2f, 0.3f, 0.5f, 1.0f);
        api.clear(GL_COLOR_BUFFER_BIT);
        for (Display* other : more) api.pending(other);
        if (glxWindow != 0) {
            api.swapBuffers(display, glxWindow);
        } else if (visual != nullptr) {
            api.swapBuffers(drawnDisplay, drawn);
        } else {
            eglSwapBuffers(egl.display, egl.surface);
        }
        if (held) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("frame %lu t=%lld\n", frame, static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        }
        if (fps > 0 || uneven) {
            nextFrame += uneven ? std::chrono::milliseconds(frame % 2 != 0 ? 150 : 800) : frameTime;
            const auto now = std::chrono::steady_clock::now();
            // A late frame starts the count again rather than running the missed ones at once.
            if (nextFrame < now) nextFrame = now;
            // Uneven, it draws at once after an Expose, as toolkits redraw.
            for (bool exposed = false; uneven && !exposed && gStop == 0;) {
                const auto left = nextFrame - std::chrono::steady_clock::now();
                if (left <= std::chrono::nanoseconds(0)) break;
                pollfd ready{ConnectionNumber(display), POLLIN, 0};
                ::poll(&ready, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
                while (gStop == 0 && api.pending(display) > 0) {
                    XEvent event;
                    api.nextEvent(display, &event);
                    handle(event);
                    exposed = exposed || event.type == Expose;
                }
            }
            if (!uneven) std::this_thread::sleep_until(nextFrame);
        }
    }
    std::printf("stopped\n");
    if (reader) {
        // The reader is still inside its call: no destructor runs under it.
        std::fflush(stdout);
        ::_exit(0);
    }
    return 0;
}
