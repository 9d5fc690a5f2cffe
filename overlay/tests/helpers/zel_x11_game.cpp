// A small X11 game for the input tests: built with libZel's Xlib interposers, so its calls go
// through them as in a game libZel is preloaded into. It installs the input tap and the input
// hooks itself, presents a "frame" each turn of its loop (the view tracking's report stands in
// for the frame entries) and prints every event its loop receives ("event ..."), the tap's
// records ("record ..."), each view change ("view ...") and its own cursor calls ("cursor ...").
//
//     zel_x11_game [--dlsym|--queued] [--app] [--x X --y Y] [--width W --height H] [--inset N]
//
// --dlsym reads the events through dlsym on dlopen("libX11.so.6"); --queued too, but counts them
// with XEventsQueued(QueuedAfterReading), as SDL2 does (libX11's own where the engine cannot patch
// that function, else the count comes through libZel's). --app runs the overlay
// application in the hook mode (it connects to the overlay host and renders each frame), so the
// hot keys show and hide the overlay. With an inset the view is a child window that much inside
// the top level (clicks beside it reach the game). Lines on standard input: show, hide, sync
// (every event the server sent before is read), keymap (keys down in XQueryKeymap), status,
// fullscreen, hidecursor, showcursor, realshow (XFixesShowCursor through dlsym, past libZel: an
// error when this connection holds no hide, so the cursor is not hidden by the game), warp <x> <y>
// (root), query, grab, quit; each is answered with "ok <command> ...".

#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <input/ZelCursorState.h>
#include <input/ZelInput.h>
#include <input/ZelInputTap.h>
#include <view/ZelViewTracking.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct View {
    int x, y, width, height, left, top;
    bool isMain, isKey, fullScreen;
    // Field by field: memcmp would read the padding after the flags, which a local leaves unset.
    bool operator==(const View&) const = default;
};
View gView{};
bool gHasView = false;

// Stands in for the frame context: the tap learns the view, focus and key window from the
// report of each frame.
void onView(int x, int y, int width, int height, int left, int top, bool isMain, bool isKey, bool fullScreen, float) {
    const View now{x, y, width, height, left, top, isMain, isKey, fullScreen};
    if (!gHasView || !(now == gView)) {
        std::printf("view x=%d y=%d width=%d height=%d left=%d top=%d main=%d key=%d fullscreen=%d\n", x, y, width,
                    height, left, top, isMain, isKey, fullScreen);
    }
    gView = now;
    gHasView = true;
    SetInputWindowInfo(x, y, width, height, isKey);
    SetInputFullscreenState(fullScreen);
    SetCursorWindowInfo(x, y, width, height);
}

// The records in view coordinates (top-left origin), as the frame context would pass them on.
int onRecord(const ZelIPC::InputEvent& event, const uint8_t*) {
    if (event.type == ZelIPC::KeyboardData) {
        std::printf("record type=%d bytes=%d\n", int(event.type), event.x);
        return 0;
    }
    const int screenHeight = gView.y + gView.height + gView.top;
    std::printf("record type=%d x=%d y=%d\n", int(event.type), event.x - gView.left,
                screenHeight - event.y - gView.top);
    return 0;
}

const char* typeName(int type) {
    switch (type) {
    case KeyPress: return "KeyPress";
    case KeyRelease: return "KeyRelease";
    case ButtonPress: return "ButtonPress";
    case ButtonRelease: return "ButtonRelease";
    case MotionNotify: return "MotionNotify";
    default: return nullptr;
    }
}

struct Loop {
    Display* display;
    int (*pending)(Display*);
    int (*nextEvent)(Display*, XEvent*);

    // As a game's loop takes the events: the count, then that many.
    void drain() const {
        while (pending(display) > 0) {
            XEvent event;
            nextEvent(display, &event);
            if (const char* name = typeName(event.type)) {
                const bool key = event.type == KeyPress || event.type == KeyRelease;
                std::printf("event %s window=%lu x=%d y=%d detail=%u\n", name, event.xany.window, event.xbutton.x,
                            event.xbutton.y, key ? event.xkey.keycode : event.xbutton.button);
            }
        }
    }
};

int (*gEventsQueued)(Display*, int) = nullptr;
int queuedAfterReading(Display* display) { return gEventsQueued(display, QueuedAfterReading); }

// The X errors of the game's own calls, counted instead of ending the game.
int gErrors = 0;
int countError(Display*, XErrorEvent*) {
    ++gErrors;
    return 0;
}

int intArg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool viaDlsym = false, withApp = false, queued = false;
    for (int i = 1; i < argc; ++i) {
        queued |= std::strcmp(argv[i], "--queued") == 0;
        viaDlsym |= std::strcmp(argv[i], "--dlsym") == 0 || queued;
        withApp |= std::strcmp(argv[i], "--app") == 0;
    }

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::printf("no display\n");
        return 1;
    }
    const int width = intArg(argc, argv, "--width", 1280);
    const int height = intArg(argc, argv, "--height", 800);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), intArg(argc, argv, "--x", 0),
                                              intArg(argc, argv, "--y", 0), width, height, 0, 0, 0);
    const int inset = intArg(argc, argv, "--inset", 0);
    Window view = window;
    if (inset > 0) {
        view = XCreateSimpleWindow(display, window, inset, inset, width - 2 * inset, height - 2 * inset, 0, 0, 0);
        XSelectInput(display, view,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
        XMapWindow(display, view);
    }
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(display, window,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         StructureNotifyMask);
    XMapWindow(display, window);
    for (XEvent event;;) {
        XWindowEvent(display, window, StructureNotifyMask, &event);
        if (event.type == MapNotify) break;
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);

    int (*pending)(Display*) = XPending;
    int (*nextEvent)(Display*, XEvent*) = XNextEvent;
    int (*queryKeymap)(Display*, char*) = XQueryKeymap;
    if (viaDlsym) {
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW);
        pending = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XPending"));
        nextEvent = reinterpret_cast<int (*)(Display*, XEvent*)>(::dlsym(x11, "XNextEvent"));
        queryKeymap = reinterpret_cast<int (*)(Display*, char*)>(::dlsym(x11, "XQueryKeymap"));
        if (queued) {
            gEventsQueued = reinterpret_cast<int (*)(Display*, int)>(::dlsym(x11, "XEventsQueued"));
            pending = queuedAfterReading;
        }
    }
    SetupInputTap(onRecord);
    const bool hooked = SetupInputHooks();
    SetupRenderHooks(onView, nullptr);
    EnableRenderHooks(true);
    SetupCursorHooks();
    EnableCursorHooks(true);
    ZelApplication* app =
            withApp ? ZelApplication::createInstance(TelemetryRenderer::OpenGL, nullptr, nullptr) : nullptr;
    std::printf("ready window=%lu view=%lu pid=%ld hooked=%d\n", window, view, pid, hooked);
    const Loop loop{display, pending, nextEvent};

    unsigned long frames = 0;
    std::string input;
    for (bool running = true; running;) {
        ++frames;
        ReportPresentedDrawable(view);
        if (app != nullptr) {
            // The frame entries' part: the view's size, the pipe, a frame without drawing.
            app->setScreenSize(static_cast<uint32_t>(gView.width), static_cast<uint32_t>(gView.height));
            app->checkPipe();
            app->render(nullptr);
        } else {
            SetInputFocusState(IsFrontProcess());
        }
        loop.drain();
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
        ::poll(fds, 2, 20);
        if ((fds[1].revents & (POLLIN | POLLHUP)) == 0) continue;
        char chunk[256];
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0) break;
        input.append(chunk, size_t(got));
        for (size_t end; (end = input.find('\n')) != std::string::npos;) {
            const std::string command = input.substr(0, end);
            input.erase(0, end + 1);
            if (command == "show" || command == "hide") {
                SetInputZelState(command == "show");
                std::printf("ok %s\n", command.c_str());
            } else if (command == "sync") {
                XSync(display, False);
                loop.drain();
                std::printf("ok sync\n");
            } else if (command == "keymap") {
                char keys[32];
                queryKeymap(display, keys);
                int down = 0;
                for (char byte : keys) down += __builtin_popcount(static_cast<unsigned char>(byte));
                std::printf("ok keymap down=%d\n", down);
            } else if (command == "status") {
                std::printf("ok status frames=%lu front=%d focus=%d area=%d allowed=%d\n", frames, IsFrontProcess(),
                            MainZelWindowHasFocus(false),
                            IsWindowContentAreaEqual(reinterpret_cast<void*>(window), 0, 0, width, height),
                            IsZelAllowed());
            } else if (command == "fullscreen") {
                const Atom state = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
                XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(&state), 1);
                XSync(display, False);
                std::printf("ok fullscreen\n");
            } else if (command == "hidecursor" || command == "showcursor") {
                if (command == "hidecursor") {
                    XFixesHideCursor(display, window);
                } else {
                    XFixesShowCursor(display, window);
                }
                XSync(display, False);
                std::printf("cursor %s\nok %s\n", command.c_str(), command.c_str());
            } else if (command == "realshow") {
                using ShowFn = void (*)(Display*, Window);
                auto show = reinterpret_cast<ShowFn>(::dlsym(::dlopen("libXfixes.so.3", RTLD_NOW), "XFixesShowCursor"));
                XSync(display, False);
                const int before = gErrors;
                XErrorHandler previous = XSetErrorHandler(countError);
                show(display, window);
                XSync(display, False);
                XSetErrorHandler(previous);
                std::printf("cursor realshow\nok realshow error=%d\n", gErrors - before);
            } else if (command.rfind("warp ", 0) == 0) {
                int x = 0, y = 0;
                std::sscanf(command.c_str(), "warp %d %d", &x, &y);
                XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
                XSync(display, False);
                std::printf("cursor warp x=%d y=%d\nok %s\n", x, y, command.c_str());
            } else if (command == "query") {
                Window root = 0, child = 0;
                int x = 0, y = 0, wx = 0, wy = 0;
                unsigned mask = 0;
                XQueryPointer(display, window, &root, &child, &x, &y, &wx, &wy, &mask);
                std::printf("cursor query x=%d y=%d buttons=%u\nok query x=%d y=%d buttons=%u\n", x, y,
                            mask & (Button1Mask | Button3Mask), x, y, mask & (Button1Mask | Button3Mask));
            } else if (command == "grab") {
                const int status = XGrabPointer(display, window, False, ButtonPressMask | ButtonReleaseMask,
                                                GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
                std::printf("cursor grab status=%d\nok grab status=%d\n", status, status);
            } else if (command == "quit") {
                running = false;
            }
        }
    }
    if (app != nullptr) ZelApplication::deleteInstance();
    CleanupInputTap();
    XCloseDisplay(display);
    return 0;
}
