// A GL game that changes its display, window and context while it runs, for the tests with
// libZel.so preloaded:
//
//     zel_reopen_game xlib|sdl2 [hide|grab]
//     zel_reopen_game windows hide|grab
//     zel_reopen_game xlib locked|grabbed
//
// Each round opens the game's display, makes a 1280 x 800 window at (0, 0) and a GL context on
// it, clears it each frame and prints "round <n> window <id>" once the window is up. The line
// "next" on its standard input ends the round (the context, the window and the display go) and
// starts the next one; SIGTERM ends the game ("stopped", exit 0). xlib: Xlib and GLX by name; the
// round's end makes no context current, destroys the context and the window and closes the
// display. sdl2: Debian's SDL2 (libSDL2-2.0.so.0 through dlopen, its X11 video driver): a round is
// SDL_InitSubSystem(SDL_INIT_VIDEO), SDL_CreateWindow, SDL_GL_CreateContext, its end
// SDL_GL_DeleteContext, SDL_DestroyWindow and SDL_QuitSubSystem(SDL_INIT_VIDEO), as a game that
// starts its video again (a new renderer, a new display mode). hide: before the first round a
// first connection hides the cursor on the root (XFixesHideCursor) and is closed; grab: it grabs
// the pointer on the root (XGrabPointer), and is closed. windows: one display for all rounds, each
// a new window and context on it (as a game toggling its renderer or full screen makes them
// again); hide: the first window hides the cursor over it (XFixesHideCursor) before it goes, grab:
// it grabs the pointer once mapped (XGrabPointer, confined to it), which ends with the window.
// locked: threads initialised (XInitThreads), a first connection hides the cursor on the root and
// stays open; the line "lock" takes its user lock (XLockDisplay, "first connection locked") and
// "close" closes it with the lock held, as libX11 allows ("first connection closed"). grabbed: each
// round's end grabs the server on the round's display first, which its close ends. An X error
// ends the game as Xlib's own handler does (exit 1).

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::atomic<int> gStop{0};
std::atomic<int> gNext{0};

// The first connection of the locked game, locked and closed by the commands.
Display* gLocked = nullptr;

// The commands on the standard input, read on a thread of their own.
void readCommands() {
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "next") gNext.fetch_add(1);
        if (line == "lock" && gLocked != nullptr) {
            XLockDisplay(gLocked);
            std::printf("first connection locked\n");
        }
        if (line == "close" && gLocked != nullptr) {
            XCloseDisplay(gLocked);
            gLocked = nullptr;
            std::printf("first connection closed\n");
        }
    }
}

// A first connection that leaves a cursor hide or a pointer grab behind as it closes.
bool firstConnection(const std::string& what) {
    Display* first = XOpenDisplay(nullptr);
    if (first == nullptr) return false;
    const Window root = DefaultRootWindow(first);
    if (what == "hide") {
        XFixesHideCursor(first, root);
    } else if (XGrabPointer(first, root, False, ButtonPressMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, None,
                            None, CurrentTime) != GrabSuccess) {
        std::fprintf(stderr, "no grab\n");
        return false;
    }
    XSync(first, False);
    XCloseDisplay(first);
    std::printf("first connection closed\n");
    return true;
}

// One round on Xlib and GLX, on its own display or on the one kept (whose first window hides the
// cursor or grabs the pointer, as first says); false when the game is to stop.
bool xlibRound(int round, Display* kept, const std::string& first) {
    Display* display = kept != nullptr ? kept : XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display\n");
        ::_exit(1);
    }
    const Window root = DefaultRootWindow(display);
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (visual == nullptr) ::_exit(1);
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    set.event_mask = KeyPressMask | ExposureMask | StructureNotifyMask;
    const Window window = XCreateWindow(display, root, 0, 0, 1280, 800, 0, visual->depth, InputOutput, visual->visual,
                                        CWColormap | CWEventMask | CWBorderPixel, &set);
    XStoreName(display, window, "zel_reopen_game");
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    XFree(visual);
    if (context == nullptr || !glXMakeCurrent(display, window, context)) ::_exit(1);
    const bool own = kept != nullptr && round == 1;
    if (own && first == "hide") XFixesHideCursor(display, window);
    XMapWindow(display, window);
    const int next = gNext.load();
    bool mapped = false;
    while (gStop == 0 && gNext.load() == next) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !mapped) {
                mapped = true;
                if (own && first == "grab" &&
                    XGrabPointer(display, window, False, ButtonPressMask | PointerMotionMask, GrabModeAsync,
                                 GrabModeAsync, window, None, CurrentTime) != GrabSuccess) {
                    std::fprintf(stderr, "no grab\n");
                    ::_exit(1);
                }
                std::printf("round %d window %lu\n", round, window);
            }
        }
        glClearColor(0.2f, 0.3f, 0.5f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(display, window);
    }
    if (first == "grabbed") {
        XGrabServer(display);
        XSync(display, False);
    }
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XFreeColormap(display, set.colormap);
    if (kept == nullptr) {
        XCloseDisplay(display);
    } else {
        XSync(display, False);
    }
    std::printf("round %d ended\n", round);
    return gStop == 0;
}

// SDL2's few functions and records the game uses, as SDL2's headers declare them.
constexpr uint32_t kInitVideo = 0x20;
constexpr uint32_t kWindowOpenGL = 0x2, kWindowShown = 0x4;
constexpr uint32_t kQuit = 0x100;
constexpr int kSysWMX11 = 2;
struct SdlVersion {
    uint8_t major, minor, patch;
};
struct SdlSysWMInfo {
    SdlVersion version;
    int subsystem;
    union {
        struct {
            Display* display;
            Window window;
        } x11;
        uint8_t dummy[64];
    } info;
};
union SdlEvent {
    uint32_t type;
    uint8_t padding[56];
};

struct Sdl {
    int (*initSubSystem)(uint32_t);
    void (*quitSubSystem)(uint32_t);
    const char* (*getError)();
    void* (*createWindow)(const char*, int, int, int, int, uint32_t);
    void (*destroyWindow)(void*);
    int (*getWindowWMInfo)(void*, SdlSysWMInfo*);
    void* (*glCreateContext)(void*);
    void (*glDeleteContext)(void*);
    void (*glSwapWindow)(void*);
    void* (*glGetProcAddress)(const char*);
    int (*pollEvent)(SdlEvent*);
};

template <typename Fn>
bool take(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(::dlsym(library, name));
    if (out == nullptr) std::fprintf(stderr, "no %s\n", name);
    return out != nullptr;
}

bool loadSdl(Sdl& sdl) {
    void* library = ::dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "no SDL2: %s\n", ::dlerror());
        return false;
    }
    return take(library, "SDL_InitSubSystem", sdl.initSubSystem) &&
           take(library, "SDL_QuitSubSystem", sdl.quitSubSystem) && take(library, "SDL_GetError", sdl.getError) &&
           take(library, "SDL_CreateWindow", sdl.createWindow) &&
           take(library, "SDL_DestroyWindow", sdl.destroyWindow) &&
           take(library, "SDL_GetWindowWMInfo", sdl.getWindowWMInfo) &&
           take(library, "SDL_GL_CreateContext", sdl.glCreateContext) &&
           take(library, "SDL_GL_DeleteContext", sdl.glDeleteContext) &&
           take(library, "SDL_GL_SwapWindow", sdl.glSwapWindow) &&
           take(library, "SDL_GL_GetProcAddress", sdl.glGetProcAddress) &&
           take(library, "SDL_PollEvent", sdl.pollEvent);
}

bool sdlRound(const Sdl& sdl, int round) {
    if (sdl.initSubSystem(kInitVideo) != 0) {
        std::fprintf(stderr, "SDL_InitSubSystem: %s\n", sdl.getError());
        ::_exit(1);
    }
    void* window = sdl.createWindow("zel_reopen_game", 0, 0, 1280, 800, kWindowOpenGL | kWindowShown);
    void* context = window != nullptr ? sdl.glCreateContext(window) : nullptr;
    if (context == nullptr) {
        std::fprintf(stderr, "no SDL window or context: %s\n", sdl.getError());
        ::_exit(1);
    }
    SdlSysWMInfo info{};
    info.version = {2, 0, 0};
    if (!sdl.getWindowWMInfo(window, &info) || info.subsystem != kSysWMX11) {
        std::fprintf(stderr, "not an X11 window: %s\n", sdl.getError());
        ::_exit(1);
    }
    // The GL functions of the context SDL made, as SDL2 games take them.
    auto clearColor = reinterpret_cast<void (*)(float, float, float, float)>(sdl.glGetProcAddress("glClearColor"));
    auto clear = reinterpret_cast<void (*)(unsigned)>(sdl.glGetProcAddress("glClear"));
    if (clearColor == nullptr || clear == nullptr) ::_exit(1);
    const int next = gNext.load();
    for (bool said = false; gStop == 0 && gNext.load() == next;) {
        for (SdlEvent event; sdl.pollEvent(&event) != 0;) {
            if (event.type == kQuit) gStop = 1;
        }
        clearColor(0.2f, 0.3f, 0.5f, 1.0f);
        clear(GL_COLOR_BUFFER_BIT);
        sdl.glSwapWindow(window);
        if (!said) {
            said = true;
            std::printf("round %d window %lu\n", round, info.info.x11.window);
        }
    }
    sdl.glDeleteContext(context);
    sdl.destroyWindow(window);
    sdl.quitSubSystem(kInitVideo);
    std::printf("round %d ended\n", round);
    return gStop == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string first = argc > 2 ? argv[2] : "";
    if (argc > 3 || (mode != "xlib" && mode != "sdl2" && mode != "windows") ||
        (!first.empty() && first != "hide" && first != "grab" && first != "locked" && first != "grabbed") ||
        (mode != "xlib" && (first == "locked" || first == "grabbed")) || (mode == "windows" && first.empty())) {
        std::fprintf(stderr,
                     "usage: zel_reopen_game xlib|sdl2 [hide|grab] | windows hide|grab | xlib locked|grabbed\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGTERM, [](int) { gStop = 1; });
    Sdl sdl{};
    if (mode == "sdl2" && !loadSdl(sdl)) return 1;
    if (first == "locked") {
        if (XInitThreads() == 0 || (gLocked = XOpenDisplay(nullptr)) == nullptr) return 1;
        XFixesHideCursor(gLocked, DefaultRootWindow(gLocked));
        XSync(gLocked, False);
    }
    std::thread(&readCommands).detach();
    if (mode != "windows" && (first == "hide" || first == "grab") && !firstConnection(first)) return 1;
    Display* kept = nullptr;
    if (mode == "windows" && (kept = XOpenDisplay(nullptr)) == nullptr) return 1;
    for (int round = 1; mode == "sdl2" ? sdlRound(sdl, round) : xlibRound(round, kept, first); ++round) {}
    if (kept != nullptr) XCloseDisplay(kept);
    std::printf("stopped\n");
    return 0;
}
