// An EGL game that knows nothing of the overlay and links neither libEGL nor libGL, for the tests
// with libZel.so preloaded: it opens libEGL.so.1 itself (dlopen, local scope) and takes every EGL
// and GL function it calls from there, as SDL2 does on its EGL road.
//
//     zel_egl_game dlsym|lookup|platform|platform-ext|platform-xcb|toolkit [gl-first|kept|damage[-unlisted|-libegl]]...
//     zel_egl_game answers
//
// dlsym: each EGL function by dlsym on libEGL's handle, the display of eglGetDisplay with the
// game's X display. lookup: only eglGetProcAddress by dlsym, every other EGL function (eglGetDisplay
// and eglSwapBuffers among them) through it. platform: eglGetPlatformDisplay and
// eglCreatePlatformWindowSurface of EGL 1.5 by dlsym. platform-ext: eglGetPlatformDisplayEXT and
// eglCreatePlatformWindowSurfaceEXT through the handle's eglGetProcAddress (libEGL exports
// neither). platform-xcb: eglGetPlatformDisplay on the XCB platform, with the display's XCB
// connection, and eglCreatePlatformWindowSurface with its window as an xcb_window_t. toolkit:
// libEGL comes as the dependency of a toolkit library the game opens in its place; the toolkit
// makes the display, the surface and the frames by its own calls of EGL, and every other EGL
// function is dlsym on the toolkit's handle.
// gl-first: libGL.so.1 is opened (local scope) before libEGL, as SDL2 opens its GL
// library first. The GL calls (glViewport, glClearColor, glClear) come through eglGetProcAddress.
// The libraries are opened for each round and closed at its end, as SDL2 starts its video again;
// kept: opened once, for every round. damage: each frame is presented through
// eglSwapBuffersWithDamageKHR (or _EXT) from eglGetProcAddress, its one rectangle the whole window,
// where the display lists the extension; where it lists neither the game prints "unsupported:
// <what>" and ends with status 3. damage-unlisted: the same function taken whether the display
// lists it or not (the KHR one first), through the process's own eglGetProcAddress (the default
// scope's, as a game linked with libEGL calls it by name; libEGL's where there is none); a swap
// refused ends the game with status 1. damage-libegl: as damage-unlisted, through libEGL's own
// eglGetProcAddress (the handle's, as SDL2 takes its functions), which gives the driver's function.
//
// answers: no display, no frame; for eglSwapBuffersWithDamageKHR and _EXT one line "<name>
// real=<0|1> answered=<own|real|none>": whether libEGL's own eglGetProcAddress knows the name, and
// whether the process's eglGetProcAddress (the default scope's) gives the default scope's function
// of the name (a preloaded libZel's own), libEGL's or nothing.
//
// Each round opens the game's display, makes a 1280 x 800 window at (0, 0) with an EGL window
// surface and context, clears it to (51, 76, 128) each frame and prints "round <n>" and "window
// <id>" once the window is mapped; each key press it reads prints "key <keysym>". The line "next" on its
// standard input ends the round ("round <n> ended"): no context current, eglTerminate (which frees
// the surface and the context), the libraries closed, the window destroyed and the display closed;
// the next display is often opened at the same address, for which EGL hands out the same EGL
// display. Escape ends the game ("stopped",
// exit 0); a failed EGL or GL step ends it with status 1, naming the step.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// EGL's types and numbers, without its headers (the game has none of its own).
using EGLDisplay = void*;
using EGLConfig = void*;
using EGLSurface = void*;
using EGLContext = void*;
using EGLint = int32_t;
using EGLBoolean = unsigned int;
using EGLAttrib = intptr_t;
constexpr EGLint kNone = 0x3038, kRedSize = 0x3024, kGreenSize = 0x3023, kBlueSize = 0x3022, kSurfaceType = 0x3033,
                 kWindowBit = 0x0004, kRenderableType = 0x3040, kOpenGLBit = 0x0008;
constexpr unsigned kOpenGLApi = 0x30A2;
constexpr unsigned kPlatformX11 = 0x31D5, kPlatformXcb = 0x31DC;
constexpr EGLAttrib kPlatformXcbScreen = 0x31DE;

struct Egl {
    void* library = nullptr;
    void* gl = nullptr;
    void* (*getProcAddress)(const char*) = nullptr;
    EGLDisplay (*getDisplay)(void*) = nullptr;
    EGLDisplay (*getPlatformDisplay)(unsigned, void*, const EGLAttrib*) = nullptr;
    EGLDisplay (*getPlatformDisplayEXT)(unsigned, void*, const EGLint*) = nullptr;
    EGLBoolean (*initialize)(EGLDisplay, EGLint*, EGLint*) = nullptr;
    EGLBoolean (*chooseConfig)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*) = nullptr;
    EGLBoolean (*getConfigAttrib)(EGLDisplay, EGLConfig, EGLint, EGLint*) = nullptr;
    EGLBoolean (*bindAPI)(unsigned) = nullptr;
    EGLContext (*createContext)(EGLDisplay, EGLConfig, EGLContext, const EGLint*) = nullptr;
    EGLSurface (*createWindowSurface)(EGLDisplay, EGLConfig, unsigned long, const EGLint*) = nullptr;
    EGLSurface (*createPlatformWindowSurface)(EGLDisplay, EGLConfig, void*, const EGLAttrib*) = nullptr;
    EGLSurface (*createPlatformWindowSurfaceEXT)(EGLDisplay, EGLConfig, void*, const EGLint*) = nullptr;
    EGLBoolean (*makeCurrent)(EGLDisplay, EGLSurface, EGLSurface, EGLContext) = nullptr;
    EGLBoolean (*swapBuffers)(EGLDisplay, EGLSurface) = nullptr;
    const char* (*queryString)(EGLDisplay, EGLint) = nullptr;
    bool xcb = false;
    bool damage = false;
    bool unlisted = false;
    bool libEGLs = false;
    EGLBoolean (*terminate)(EGLDisplay) = nullptr;
    void (*viewport)(int, int, int, int) = nullptr;
    void (*clearColor)(float, float, float, float) = nullptr;
    void (*clear)(unsigned) = nullptr;
};

[[noreturn]] void Fail(const char* step) {
    std::fprintf(stdout, "failed: %s\n", step);
    std::fflush(stdout);
    std::exit(1);
}

template <class Fn>
void Take(void* handle, Fn& slot, const char* name, bool throughLookup, const Egl& egl) {
    void* found = throughLookup ? egl.getProcAddress(name) : ::dlsym(handle, name);
    if (found == nullptr) Fail(name);
    slot = reinterpret_cast<Fn>(found);
}

Egl Load(const std::string& road, bool glFirst) {
    Egl egl;
    if (glFirst && (egl.gl = ::dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL)) == nullptr) Fail("dlopen libGL.so.1");
    const bool toolkit = road == "toolkit";
    void* handle = ::dlopen(toolkit ? ZEL_EGL_TOOLKIT : "libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) Fail(toolkit ? "dlopen the toolkit" : "dlopen libEGL.so.1");
    egl.library = handle;
    egl.getProcAddress = reinterpret_cast<void* (*)(const char*)>(::dlsym(handle, "eglGetProcAddress"));
    if (egl.getProcAddress == nullptr) Fail("eglGetProcAddress");
    const bool lookup = road == "lookup";
    if (road == "platform" || road == "platform-xcb") {
        Take(handle, egl.getPlatformDisplay, "eglGetPlatformDisplay", false, egl);
        Take(handle, egl.createPlatformWindowSurface, "eglCreatePlatformWindowSurface", false, egl);
        egl.xcb = road == "platform-xcb";
    } else if (toolkit) {
        Take(handle, egl.getDisplay, "zel_toolkit_get_display", false, egl);
        Take(handle, egl.createWindowSurface, "zel_toolkit_create_window_surface", false, egl);
    } else if (road == "platform-ext") {
        Take(handle, egl.getPlatformDisplayEXT, "eglGetPlatformDisplayEXT", true, egl);
        Take(handle, egl.createPlatformWindowSurfaceEXT, "eglCreatePlatformWindowSurfaceEXT", true, egl);
    } else {
        Take(handle, egl.getDisplay, "eglGetDisplay", lookup, egl);
        Take(handle, egl.createWindowSurface, "eglCreateWindowSurface", lookup, egl);
    }
    Take(handle, egl.initialize, "eglInitialize", lookup, egl);
    Take(handle, egl.chooseConfig, "eglChooseConfig", lookup, egl);
    Take(handle, egl.getConfigAttrib, "eglGetConfigAttrib", lookup, egl);
    Take(handle, egl.bindAPI, "eglBindAPI", lookup, egl);
    Take(handle, egl.createContext, "eglCreateContext", lookup, egl);
    Take(handle, egl.makeCurrent, "eglMakeCurrent", lookup, egl);
    Take(handle, egl.swapBuffers, toolkit ? "zel_toolkit_swap_buffers" : "eglSwapBuffers", lookup, egl);
    Take(handle, egl.terminate, "eglTerminate", lookup, egl);
    Take(handle, egl.queryString, "eglQueryString", lookup, egl);
    Take(handle, egl.viewport, "glViewport", true, egl);
    Take(handle, egl.clearColor, "glClearColor", true, egl);
    Take(handle, egl.clear, "glClear", true, egl);
    return egl;
}

struct Round {
    Display* display = nullptr;
    Window window = 0;
    EGLDisplay eglDisplay = nullptr;
    EGLSurface surface = nullptr;
    EGLContext context = nullptr;
    EGLBoolean (*swapWithDamage)(EGLDisplay, EGLSurface, const EGLint*, EGLint) = nullptr;
};

bool Lists(const char* extensions, const char* name) {
    const size_t length = std::strlen(name);
    for (const char* at = extensions; at != nullptr && (at = std::strstr(at, name)) != nullptr; at += length) {
        if ((at == extensions || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
    }
    return false;
}

Round Open(const Egl& egl) {
    Round round;
    round.display = XOpenDisplay(nullptr);
    if (round.display == nullptr) Fail("XOpenDisplay");
    Display* display = round.display;
    if (egl.getPlatformDisplay != nullptr && egl.xcb) {
        // libX11's XCB connection, from libX11-xcb (which the game loads only on this road).
        void* x11xcb = ::dlopen("libX11-xcb.so.1", RTLD_NOW | RTLD_LOCAL);
        const auto connection = x11xcb != nullptr
                                        ? reinterpret_cast<void* (*)(Display*)>(::dlsym(x11xcb, "XGetXCBConnection"))
                                        : nullptr;
        if (connection == nullptr) Fail("XGetXCBConnection");
        const EGLAttrib screen[] = {kPlatformXcbScreen, DefaultScreen(display), kNone};
        round.eglDisplay = egl.getPlatformDisplay(kPlatformXcb, connection(display), screen);
    } else if (egl.getPlatformDisplay != nullptr) {
        round.eglDisplay = egl.getPlatformDisplay(kPlatformX11, display, nullptr);
    } else if (egl.getPlatformDisplayEXT != nullptr) {
        round.eglDisplay = egl.getPlatformDisplayEXT(kPlatformX11, display, nullptr);
    } else {
        round.eglDisplay = egl.getDisplay(display);
    }
    EGLint major = 0, minor = 0;
    if (round.eglDisplay == nullptr || !egl.initialize(round.eglDisplay, &major, &minor)) Fail("eglInitialize");
    if (egl.damage) {
        constexpr EGLint kExtensions = 0x3055;
        const char* extensions = egl.queryString(round.eglDisplay, kExtensions);
        for (const char* suffix : {"KHR", "EXT"}) {
            const std::string name = std::string("EGL_") + suffix + "_swap_buffers_with_damage";
            if (round.swapWithDamage != nullptr || (!egl.unlisted && !Lists(extensions, name.c_str()))) continue;
            const std::string function = std::string("eglSwapBuffersWithDamage") + suffix;
            // The process's own lookup, as a game linked with libEGL calls it by name (libEGL
            // itself is not in the default scope: a game alone has none there).
            using Lookup = void* (*)(const char*);
            const auto process = reinterpret_cast<Lookup>(::dlsym(RTLD_DEFAULT, "eglGetProcAddress"));
            if (egl.unlisted && !egl.libEGLs && process != nullptr) {
                round.swapWithDamage = reinterpret_cast<decltype(round.swapWithDamage)>(process(function.c_str()));
                if (round.swapWithDamage == nullptr) Fail(function.c_str());
                continue;
            }
            Take(nullptr, round.swapWithDamage, function.c_str(), true, egl);
        }
        if (round.swapWithDamage == nullptr) {
            std::printf("unsupported: the display lists no EGL_KHR_ or EGL_EXT_swap_buffers_with_damage\n");
            std::exit(3);
        }
    }
    const EGLint wanted[] = {kRedSize,     8,          kGreenSize,      8,          kBlueSize, 8,
                             kSurfaceType, kWindowBit, kRenderableType, kOpenGLBit, kNone};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!egl.chooseConfig(round.eglDisplay, wanted, &config, 1, &count) || count != 1) Fail("eglChooseConfig");
    EGLint visualId = 0;
    constexpr EGLint kNativeVisualId = 0x302E;
    if (!egl.getConfigAttrib(round.eglDisplay, config, kNativeVisualId, &visualId)) Fail("eglGetConfigAttrib");
    XVisualInfo pattern{};
    pattern.visualid = VisualID(visualId);
    int visuals = 0;
    XVisualInfo* visual = XGetVisualInfo(display, VisualIDMask, &pattern, &visuals);
    if (visual == nullptr || visuals < 1) Fail("XGetVisualInfo");
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ExposureMask | StructureNotifyMask | FocusChangeMask;
    round.window = XCreateWindow(display, root, 0, 0, 1280, 800, 0, visual->depth, InputOutput, visual->visual,
                                 CWColormap | CWEventMask, &attributes);
    XFree(visual);
    XStoreName(display, round.window, "zel_egl_game");
    XMapWindow(display, round.window);
    if (!egl.bindAPI(kOpenGLApi)) Fail("eglBindAPI");
    round.context = egl.createContext(round.eglDisplay, config, nullptr, nullptr);
    if (round.context == nullptr) Fail("eglCreateContext");
    if (egl.createPlatformWindowSurface != nullptr && egl.xcb) {
        uint32_t window = uint32_t(round.window);
        round.surface = egl.createPlatformWindowSurface(round.eglDisplay, config, &window, nullptr);
    } else if (egl.createPlatformWindowSurface != nullptr) {
        round.surface = egl.createPlatformWindowSurface(round.eglDisplay, config, &round.window, nullptr);
    } else if (egl.createPlatformWindowSurfaceEXT != nullptr) {
        round.surface = egl.createPlatformWindowSurfaceEXT(round.eglDisplay, config, &round.window, nullptr);
    } else {
        round.surface = egl.createWindowSurface(round.eglDisplay, config, round.window, nullptr);
    }
    if (round.surface == nullptr) Fail("the window surface");
    if (!egl.makeCurrent(round.eglDisplay, round.surface, round.surface, round.context)) Fail("eglMakeCurrent");
    return round;
}

// As SDL2 quits its video: EGL's display ends, its libraries are closed, then the X display.
void Close(const Egl& egl, Round& round, bool kept) {
    egl.makeCurrent(round.eglDisplay, nullptr, nullptr, nullptr);
    egl.terminate(round.eglDisplay);
    if (!kept) {
        ::dlclose(egl.library);
        if (egl.gl != nullptr) ::dlclose(egl.gl);
    }
    XDestroyWindow(round.display, round.window);
    XCloseDisplay(round.display);
    round = Round();
}

// "next" read from the standard input (without waiting).
bool NextAsked(std::string& pending) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0 || (in.revents & POLLIN) == 0) return false;
    char chunk[256];
    const ssize_t got = ::read(0, chunk, sizeof chunk);
    if (got <= 0) return false;
    pending.append(chunk, size_t(got));
    bool asked = false;
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        asked = asked || pending.compare(0, end, "next") == 0;
        pending.erase(0, end + 1);
    }
    return asked;
}

}  // namespace

int Answers() {
    void* handle = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) Fail("dlopen libEGL.so.1");
    using Lookup = void* (*)(const char*);
    const auto own = reinterpret_cast<Lookup>(::dlsym(handle, "eglGetProcAddress"));
    const auto process = reinterpret_cast<Lookup>(::dlsym(RTLD_DEFAULT, "eglGetProcAddress"));
    if (own == nullptr || process == nullptr) Fail("eglGetProcAddress");
    for (const char* name : {"eglSwapBuffersWithDamageKHR", "eglSwapBuffersWithDamageEXT"}) {
        void* real = own(name);
        void* answered = process(name);
        void* inScope = ::dlsym(RTLD_DEFAULT, name);
        const char* which = answered == nullptr                         ? "none"
                            : inScope != nullptr && answered == inScope ? "own"
                            : answered == real                          ? "real"
                                                                        : "other";
        std::printf("%s real=%d answered=%s\n", name, real != nullptr ? 1 : 0, which);
    }
    return 0;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string road = argc > 1 ? argv[1] : "";
    if (road == "answers") return Answers();
    if (road != "dlsym" && road != "lookup" && road != "platform" && road != "platform-ext" && road != "platform-xcb" &&
        road != "toolkit") {
        std::fprintf(stderr,
                     "usage: zel_egl_game dlsym|lookup|platform|platform-ext|platform-xcb|toolkit "
                     "[gl-first|kept|damage|damage-unlisted|damage-libegl]...\n");
        return 2;
    }
    bool kept = false, glFirst = false, damage = false, unlisted = false, libEGLs = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        kept = kept || option == "kept";
        glFirst = glFirst || option == "gl-first";
        damage = damage || option == "damage" || option == "damage-unlisted" || option == "damage-libegl";
        unlisted = unlisted || option == "damage-unlisted" || option == "damage-libegl";
        libEGLs = libEGLs || option == "damage-libegl";
    }
    std::string pending;
    Egl egl;
    for (int number = 1;; ++number) {
        if (!kept || number == 1) {
            egl = Load(road, glFirst);
            egl.damage = damage;
            egl.unlisted = unlisted;
            egl.libEGLs = libEGLs;
        }
        Round round = Open(egl);
        bool mapped = false;
        for (bool next = false; !next;) {
            while (XPending(round.display) > 0) {
                XEvent event;
                XNextEvent(round.display, &event);
                if (event.type == MapNotify && event.xmap.window == round.window && !mapped) {
                    mapped = true;
                    std::printf("round %d\nwindow %lu\n", number, round.window);
                } else if (event.type == KeyPress) {
                    const KeySym keysym = XLookupKeysym(&event.xkey, 0);
                    const char* name = XKeysymToString(keysym);
                    std::printf("key %s\n", name != nullptr ? name : "?");
                    if (keysym == XK_Escape) {
                        Close(egl, round, kept);
                        std::printf("stopped\n");
                        return 0;
                    }
                }
            }
            egl.viewport(0, 0, 1280, 800);
            egl.clearColor(0.2f, 0.3f, 0.5f, 1.0f);
            egl.clear(0x00004000);  // GL_COLOR_BUFFER_BIT
            const EGLint whole[] = {0, 0, 1280, 800};
            if (round.swapWithDamage != nullptr ? !round.swapWithDamage(round.eglDisplay, round.surface, whole, 1)
                                                : !egl.swapBuffers(round.eglDisplay, round.surface))
                Fail(round.swapWithDamage != nullptr ? "eglSwapBuffersWithDamage" : "eglSwapBuffers");
            ::usleep(16000);
            next = NextAsked(pending);
        }
        Close(egl, round, kept);
        std::printf("round %d ended\n", number);
    }
}
