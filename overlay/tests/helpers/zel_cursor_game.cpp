// A GL game that makes a blank cursor (named "zel-blank", for XFixesGetCursorImage), uses it and
// frees it at once, as Xlib games hide their pointer, and closes its display in an atexit
// clean-up:
//
//     zel_cursor_game grab|window|changed|dlsym-grab|dlsym-window|dlsym-changed|dlsym-free|xcb
//                     |race-change|race-regrab|race-define|away|driven|driven-quiet|driven-threads
//
// grab: the pointer grabbed on its window with the blank cursor; window: the blank cursor defined
// on its window; changed: grabbed with no cursor, then the grab's cursor changed to the blank one
// by XChangeActivePointerGrab; dlsym-grab, dlsym-window, dlsym-changed: the same with every
// cursor call and XSync taken from libX11 by dlsym after a first frame, as SDL2 reaches libX11;
// dlsym-free: as grab, only XFreeCursor taken by dlsym; xcb: as grab, the cursor freed by libxcb's own xcb_free_cursor
// (dlsym on libxcb), past any interposer of that name; race-change, race-regrab, race-define: as
// grab (as window for race-define), and a second thread (XInitThreads) makes a new blank cursor
// every 50 us, gives it to the grab (XChangeActivePointerGrab; XUngrabPointer and XGrabPointer)
// or the window and frees the one before, until SIGTERM, and prints "races <count>"; away: as
// window, and at each change of its window's ZEL_AWAY property it gives the window a new cursor
// named "zel-away", frees it and prints "away" (as games show a pointer once they lose the
// focus). driven: no cursor of its own; each line on its standard input is a command, answered
// with a line after it: "grab" grabs the pointer on its window, confined to it, and answers
// "grab <status>" (a refusal leaves it without a grab, as games go on); "remap" unmaps its window
// and maps it again (the server ends a grab on it) and answers "remap done" once it is viewable;
// "ungrab-elsewhere" ungrabs the pointer on a second connection of its own and answers
// "ungrab-elsewhere done"; "frames" answers "frames done" after three more frames; "grab-hold"
// grabs as grab does, answers "grab-hold <status>" and then makes no request until a "go" line
// (20 s at most), answered "go done"; "grab-remap direct|next|default|libx11" grabs, unmaps its
// window through XUnmapWindow called directly or taken by dlsym (RTLD_NEXT, RTLD_DEFAULT, libX11's
// handle), maps it again and answers "grab-remap <road> done" once it is viewable; "grab-child"
// maps an input-only child of its window that selects structure events, answers "child <id>",
// grabs on it, confined to it, and answers "grab-child <status>". driven-quiet: the same with a
// window that selects no structure events (as a game reading only its input); driven-threads: as
// driven-quiet (XInitThreads), and "grab-racing unmap|ungrab" grabs while a second thread, once the
// grab's request is on its way, unmaps its window (mapped again after, once both are done) or
// ungrabs the pointer, answered "grab-racing <what> done". It prints
// "window <id>" and "ready" once the cursor is freed (driven: once its window is viewable), draws
// until SIGTERM, then prints "stopped" and returns 0. libX11's default error handler is left in
// place: an X error ends it with status 1.

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::atomic<bool> gStop{false};
Display* gDisplay = nullptr;

void closeAtExit() {
    if (gDisplay != nullptr) XCloseDisplay(gDisplay);
}

// The window viewable, within 10 s (under a window manager its frame is mapped after the window).
bool awaitViewable(Display* display, Window window) {
    for (int i = 0; i < 1000; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable) return true;
        ::usleep(10000);
    }
    return false;
}

// The commands of driven, read without waiting: each whole line on the standard input.
class Commands {
public:
    bool next(std::string& line) {
        for (;;) {
            const size_t end = mBuffer.find('\n');
            if (end != std::string::npos) {
                line = mBuffer.substr(0, end);
                mBuffer.erase(0, end + 1);
                return true;
            }
            pollfd in{0, POLLIN, 0};
            if (::poll(&in, 1, 0) <= 0 || (in.revents & POLLIN) == 0) return false;
            char chunk[256];
            const ssize_t got = ::read(0, chunk, sizeof chunk);
            if (got <= 0) return false;
            mBuffer.append(chunk, size_t(got));
        }
    }

private:
    std::string mBuffer;
};

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc == 2 ? argv[1] : "";
    const bool raceChange = mode == "race-change";
    const bool raceDefine = mode == "race-define";
    const bool raceRegrab = mode == "race-regrab";
    const bool away = mode == "away";
    const bool threads = mode == "driven-threads";
    const bool quiet = mode == "driven-quiet" || threads;
    const bool driven = mode == "driven" || quiet || threads;
    if (threads) XInitThreads();
    if (driven) mode = "window";
    if (away) mode = "window";
    if (raceChange || raceDefine || raceRegrab) {
        XInitThreads();
        mode = raceDefine ? "window" : "grab";
    }
    const bool allByDlsym = mode.rfind("dlsym-", 0) == 0 && mode != "dlsym-free";
    if (allByDlsym) mode.erase(0, 6);
    const bool freeByDlsym = allByDlsym || mode == "dlsym-free";
    if (mode == "dlsym-free") mode = "grab";
    if (mode != "grab" && mode != "window" && mode != "changed" && mode != "xcb") {
        std::fprintf(stderr,
                     "usage: zel_cursor_game grab|window|changed|dlsym-grab|dlsym-window|dlsym-changed|dlsym-free|xcb"
                     "|race-change|race-regrab|race-define|away|driven|driven-quiet|driven-threads\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGTERM, [](int) { gStop.store(true); });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::printf("no display\n");
        return 1;
    }
    gDisplay = display;
    std::atexit(&closeAtExit);
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_DEPTH_SIZE, 16, None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (visual == nullptr) return 1;
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    set.event_mask = KeyPressMask | KeyReleaseMask | ExposureMask | (quiet ? 0 : StructureNotifyMask) |
                     FocusChangeMask | (away ? PropertyChangeMask : 0);
    const Window window = XCreateWindow(display, root, 0, 0, 1280, 800, 0, visual->depth, InputOutput, visual->visual,
                                        CWColormap | CWEventMask, &set);
    XMapWindow(display, window);
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    XFree(visual);
    glXMakeCurrent(display, window, context);
    for (XEvent event; !quiet;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == window) break;
    }
    // Under a window manager the frame is mapped after the game saw its own window mapped, and a
    // grab confined to a window that is not viewable fails (GrabNotViewable).
    awaitViewable(display, window);

    // libZel patches libX11 for dlsym at its installation, at the first frame (or as SDL2 does,
    // at the dlopen of a GL library): the dlsym roads come after one.
    if (freeByDlsym) {
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(display, window);
    }

    // A 1x1 cursor whose only pixel is clear.
    const char bits[1] = {0};
    const Pixmap pixmap = XCreateBitmapFromData(display, window, bits, 1, 1);
    XColor black{};
    const Cursor blank = XCreatePixmapCursor(display, pixmap, pixmap, &black, &black, 0, 0);
    XFreePixmap(display, pixmap);
    XFixesSetCursorName(display, blank, "zel-blank");
    const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (x11 == nullptr) return 1;
    auto grab = &XGrabPointer;
    auto define = &XDefineCursor;
    auto change = &XChangeActivePointerGrab;
    auto freeCursor = &XFreeCursor;
    auto sync = &XSync;
    if (allByDlsym) {
        grab = reinterpret_cast<decltype(grab)>(::dlsym(x11, "XGrabPointer"));
        define = reinterpret_cast<decltype(define)>(::dlsym(x11, "XDefineCursor"));
        change = reinterpret_cast<decltype(change)>(::dlsym(x11, "XChangeActivePointerGrab"));
        sync = reinterpret_cast<decltype(sync)>(::dlsym(x11, "XSync"));
    }
    if (freeByDlsym) freeCursor = reinterpret_cast<decltype(freeCursor)>(::dlsym(x11, "XFreeCursor"));
    if (grab == nullptr || define == nullptr || change == nullptr || freeCursor == nullptr || sync == nullptr) return 1;
    if (driven) {
        // No cursor of its own.
    } else if (mode == "window") {
        define(display, window, blank);
    } else {
        const int grabbed = grab(display, window, True, mask, GrabModeAsync, GrabModeAsync, window,
                                 mode == "changed" ? None : blank, CurrentTime);
        if (grabbed != GrabSuccess) {
            std::printf("grab failed: %d\n", grabbed);
            return 1;
        }
        if (mode == "changed") change(display, mask, blank, CurrentTime);
    }
    // The server keeps it while the grab or the window uses it.
    if (mode == "xcb") {
        void* x11xcb = ::dlopen("libX11-xcb.so.1", RTLD_NOW);
        void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
        auto connection =
                x11xcb != nullptr
                        ? reinterpret_cast<xcb_connection_t* (*)(Display*)>(::dlsym(x11xcb, "XGetXCBConnection"))
                        : nullptr;
        auto free = xcb != nullptr ? reinterpret_cast<xcb_void_cookie_t (*)(xcb_connection_t*, xcb_cursor_t)>(
                                             ::dlsym(xcb, "xcb_free_cursor"))
                                   : nullptr;
        if (connection == nullptr || free == nullptr) return 1;
        // Xlib's requests so far go first.
        XFlush(display);
        free(connection(display), static_cast<xcb_cursor_t>(blank));
    } else if (!raceChange && !raceDefine && !raceRegrab && !driven) {
        freeCursor(display, blank);
    }
    sync(display, False);
    std::atomic<unsigned long> races{0};
    std::thread racer;
    if (raceChange || raceDefine || raceRegrab) {
        racer = std::thread([&] {
            const char zero[1] = {0};
            const Pixmap bitmap = XCreateBitmapFromData(display, window, zero, 1, 1);
            Cursor old = blank;
            while (!gStop.load()) {
                XColor c{};
                const Cursor next = XCreatePixmapCursor(display, bitmap, bitmap, &c, &c, 0, 0);
                XFixesSetCursorName(display, next, "zel-blank");
                if (raceChange) {
                    XChangeActivePointerGrab(display, mask, next, CurrentTime);
                } else if (raceRegrab) {
                    XUngrabPointer(display, CurrentTime);
                    XGrabPointer(display, window, True, mask, GrabModeAsync, GrabModeAsync, window, next, CurrentTime);
                } else {
                    XDefineCursor(display, window, next);
                }
                XFreeCursor(display, old);
                XFlush(display);
                old = next;
                races.fetch_add(1);
                ::usleep(50);
            }
        });
    }
    std::printf("window %lu\n", window);
    std::printf("ready\n");

    const Atom awayAtom = XInternAtom(display, "ZEL_AWAY", False);
    bool awayNow = false;
    Commands commands;
    Display* second = nullptr;
    int framesLeft = -1;
    while (!gStop.load()) {
        glClearColor(0.2f, 0.3f, 0.4f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(display, window);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (away && event.type == PropertyNotify && event.xproperty.atom == awayAtom) awayNow = true;
        }
        if (framesLeft >= 0 && framesLeft-- == 0) std::printf("frames done\n");
        for (std::string command; driven && commands.next(command);) {
            if (command == "grab") {
                const int status = XGrabPointer(display, window, True, mask, GrabModeAsync, GrabModeAsync, window, None,
                                                CurrentTime);
                std::printf("grab %d\n", status);
            } else if (command == "remap") {
                XUnmapWindow(display, window);
                XMapWindow(display, window);
                std::printf(awaitViewable(display, window) ? "remap done\n" : "remap: never viewable again\n");
            } else if (command == "ungrab-elsewhere") {
                if (second == nullptr) second = XOpenDisplay(nullptr);
                if (second == nullptr) return 1;
                XUngrabPointer(second, CurrentTime);
                XSync(second, False);
                std::printf("ungrab-elsewhere done\n");
            } else if (command == "frames") {
                framesLeft = 3;
            } else if (command == "grab-hold") {
                const int status = XGrabPointer(display, window, True, mask, GrabModeAsync, GrabModeAsync, window, None,
                                                CurrentTime);
                std::printf("grab-hold %d\n", status);
                std::string line;
                for (int waited = 0; waited < 2000 && !(commands.next(line) && line == "go"); ++waited) ::usleep(10000);
                std::printf("go done\n");
            } else if (command.rfind("grab-remap ", 0) == 0) {
                const std::string road = command.substr(11);
                using Unmap = int (*)(Display*, Window);
                Unmap unmap = road == "next"      ? reinterpret_cast<Unmap>(::dlsym(RTLD_NEXT, "XUnmapWindow"))
                              : road == "default" ? reinterpret_cast<Unmap>(::dlsym(RTLD_DEFAULT, "XUnmapWindow"))
                              : road == "libx11"  ? reinterpret_cast<Unmap>(::dlsym(x11, "XUnmapWindow"))
                                                  : &XUnmapWindow;
                if (unmap == nullptr) return 1;
                XGrabPointer(display, window, True, mask, GrabModeAsync, GrabModeAsync, window, None, CurrentTime);
                unmap(display, window);
                XMapWindow(display, window);
                std::printf(awaitViewable(display, window) ? "%s done\n" : "%s: never viewable again\n",
                            command.c_str());
            } else if (command == "grab-child") {
                XSetWindowAttributes inputOnly{};
                inputOnly.event_mask = StructureNotifyMask;
                const Window child = XCreateWindow(display, window, 0, 0, 64, 64, 0, 0, InputOnly, CopyFromParent,
                                                   CWEventMask, &inputOnly);
                XMapWindow(display, child);
                if (!awaitViewable(display, child)) return 1;
                std::printf("child %lu\n", child);
                const int status = XGrabPointer(display, child, True, mask, GrabModeAsync, GrabModeAsync, child, None,
                                                CurrentTime);
                std::printf("grab-child %d\n", status);
            } else if (threads && (command == "grab-racing unmap" || command == "grab-racing ungrab")) {
                // The second thread sends once the grab's request has taken its number, while the
                // grab waits for its answer (which gives the display's lock up).
                const unsigned long before = XNextRequest(display);
                std::atomic<bool> go{false};
                std::thread other([&] {
                    while (!go.load()) std::this_thread::yield();
                    while (XNextRequest(display) <= before) std::this_thread::yield();
                    if (command == "grab-racing unmap") {
                        XUnmapWindow(display, window);
                    } else {
                        XUngrabPointer(display, CurrentTime);
                    }
                    XFlush(display);
                });
                go.store(true);
                XGrabPointer(display, window, True, mask, GrabModeAsync, GrabModeAsync, window, None, CurrentTime);
                other.join();
                if (command == "grab-racing unmap") XMapWindow(display, window);
                std::printf(awaitViewable(display, window) ? "%s done\n" : "%s: never viewable again\n",
                            command.c_str());
            }
        }
        if (awayNow) {
            awayNow = false;
            const Pixmap bitmap = XCreateBitmapFromData(display, window, bits, 1, 1);
            const Cursor shown = XCreatePixmapCursor(display, bitmap, bitmap, &black, &black, 0, 0);
            XFreePixmap(display, bitmap);
            XFixesSetCursorName(display, shown, "zel-away");
            XDefineCursor(display, window, shown);
            XFreeCursor(display, shown);
            XSync(display, False);
            std::printf("away\n");
        }
    }
    if (racer.joinable()) racer.join();
    if (second != nullptr) XCloseDisplay(second);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    std::printf("races %lu\n", races.load());
    std::printf("stopped\n");
    return 0;
}
