// A GL game that knows nothing of the overlay, for the hot-key tests with libZel.so preloaded. It
// opens a 1280 x 800 window at (0, 0), clears it each frame and prints every event its loop reads
// ("event <type>", with "keysym=<name>" for keys), after "window <id>" once it is mapped.
//
//     zel_key_game press|press-release|sdl2 [glx|egl-platform|egl-platform-ext] [reselect]
//
// press: the window selects key presses (and its exposure and structure) only; press-release
// adds the releases. sdl2 selects what SDL2's X11 backend selects on its windows, sets the
// detectable auto-repeat as it does, and reaches libX11 and libGL the way SDL2 does: dlopen and
// dlsym, counting with XEventsQueued and XPending. The surface: GLX (the default), or an EGL
// surface of eglCreatePlatformWindowSurface on the X11 platform's display, or of the EXT
// functions through eglGetProcAddress. reselect: each press of r selects the window's mask again.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;

// Xlib and GLX as the game reaches them: by name in the default scope, or through dlsym.
struct Api {
    decltype(&XOpenDisplay) openDisplay = &XOpenDisplay;
    decltype(&XCreateWindow) createWindow = &XCreateWindow;
    decltype(&XSelectInput) selectInput = &XSelectInput;
    decltype(&XMapWindow) mapWindow = &XMapWindow;
    decltype(&XPending) pending = &XPending;
    decltype(&XEventsQueued) eventsQueued = &XEventsQueued;
    decltype(&XNextEvent) nextEvent = &XNextEvent;
    decltype(&XLookupKeysym) lookupKeysym = &XLookupKeysym;
    decltype(&XkbSetDetectableAutoRepeat) detectableAutoRepeat = &XkbSetDetectableAutoRepeat;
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
           take(x11, "XNextEvent", api.nextEvent) && take(x11, "XLookupKeysym", api.lookupKeysym) &&
           take(x11, "XkbSetDetectableAutoRepeat", api.detectableAutoRepeat) &&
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

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string surface = argc > 2 ? argv[2] : "glx";
    const bool reselect = argc > 3 && std::string(argv[3]) == "reselect";
    if ((mode != "press" && mode != "press-release" && mode != "sdl2") ||
        (surface != "glx" && surface != "egl-platform" && surface != "egl-platform-ext") ||
        (mode == "sdl2" && surface != "glx") || argc > 4 || (argc == 4 && !reselect)) {
        std::fprintf(stderr,
                     "usage: zel_key_game press|press-release|sdl2 [glx|egl-platform|egl-platform-ext] "
                     "[reselect]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGTERM, [](int) { gStop = 1; });
    Api api;
    if (mode == "sdl2" && !throughDlsym(api)) return 1;
    Display* display = api.openDisplay(nullptr);
    if (display == nullptr) return 1;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);

    int visualAttributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    XVisualInfo* visual = surface == "glx" ? api.chooseVisual(display, screen, visualAttributes) : nullptr;
    if (surface == "glx" && visual == nullptr) return 1;
    XSetWindowAttributes attributes{};
    unsigned long valueMask = CWBorderPixel;
    if (visual != nullptr) {
        attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
        valueMask |= CWColormap;
    }
    long mask = ExposureMask | StructureNotifyMask | KeyPressMask;
    if (mode == "press-release") mask |= KeyReleaseMask;
    if (mode == "sdl2") {
        mask = FocusChangeMask | EnterWindowMask | LeaveWindowMask | ExposureMask | ButtonPressMask |
               ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask | PropertyChangeMask |
               StructureNotifyMask | KeymapStateMask;
    } else {
        attributes.event_mask = mask;
        valueMask |= CWEventMask;
    }
    Window window =
            api.createWindow(display, root, 0, 0, 1280, 800, 0, visual != nullptr ? visual->depth : CopyFromParent,
                             InputOutput, visual != nullptr ? visual->visual : CopyFromParent, valueMask, &attributes);
    // SDL2 selects after creating the window, and asks for releases without repeats' releases.
    if (mode == "sdl2") {
        api.selectInput(display, window, mask);
        Bool supported = False;
        api.detectableAutoRepeat(display, True, &supported);
    }
    XStoreName(display, window, "zel_key_game");

    Egl egl;
    if (visual != nullptr) {
        GLXContext context = api.createContext(display, visual, nullptr, True);
        if (context == nullptr || !api.makeCurrent(display, window, context)) return 1;
    } else if (!eglSurface(display, window, surface == "egl-platform-ext", egl)) {
        std::fprintf(stderr, "no EGL surface\n");
        return 1;
    }
    api.mapWindow(display, window);

    bool mapped = false;
    while (gStop == 0) {
        // SDL2 counts what is queued first, then asks the connection.
        while (gStop == 0 && (mode == "sdl2" ? api.eventsQueued(display, QueuedAlready) > 0 || api.pending(display) > 0
                                             : api.pending(display) > 0)) {
            XEvent event;
            api.nextEvent(display, &event);
            if (event.type == KeyPress || event.type == KeyRelease) {
                const KeySym keysym = api.lookupKeysym(&event.xkey, 0);
                const char* name = XKeysymToString(keysym);
                std::printf("event %s keysym=%s\n", typeName(event.type), name != nullptr ? name : "?");
                if (reselect && event.type == KeyPress && keysym == XK_r) {
                    api.selectInput(display, window, mask);
                    std::printf("selected again\n");
                }
            } else {
                std::printf("event %s\n", typeName(event.type));
            }
            if (event.type == MapNotify && !mapped) {
                mapped = true;
                std::printf("window %lu\n", window);
            }
        }
        api.clearColor(0.2f, 0.3f, 0.5f, 1.0f);
        api.clear(GL_COLOR_BUFFER_BIT);
        if (visual != nullptr) {
            api.swapBuffers(display, window);
        } else {
            eglSwapBuffers(egl.display, egl.surface);
        }
    }
    std::printf("stopped\n");
    return 0;
}
