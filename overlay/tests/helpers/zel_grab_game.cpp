// A GL game with two threads on one connection (XInitThreads). The main thread draws frames and
// reads its events by one road; after 30 frames a second thread grabs the server (as window
// managers, screenshot tools and some toolkits do around a few requests), sends its own window a
// key press (XSendEvent: a grabbing client is still served), lets the main thread read on for a
// moment and ungrabs:
//
//     zel_grab_game pending|peek|peekif|hotkey|swap
//
// pending: while XPending counts any, XNextEvent; peek: while events are queued (QLength, else
// XPending), XPeekEvent then XNextEvent; peekif: the same with XPeekIfEvent (any event). Prints "took
// the key" and "ungrabbed" and exits 0; when the grab has not ended 20 s after it began (or the
// grab has not begun within two minutes) it names where each thread is ("stuck: main in ...,
// grabber in ...") and exits 3. hotkey: the main thread holds libX11's user lock around its count
// and reads; the grab begins at SIGUSR1 (once the window is "window <id>"), the key is Shift then
// Shift+F1, and the game reads on until the grab has ended ("took the key" or "no key", exit 0).
// swap: one thread, as games that grab around their own frames: at SIGUSR1 (once the window is
// "window <id>") it grabs the server, then the pointer on its window confined to it, waits 1.2 s and
// presents 5 frames inside the grab ("swapped under the grab"), ungrabs the server ("ungrabbed") and
// the pointer, presents 5 more ("drew after the grab") and exits 0.

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::atomic<const char*> gMain{"the start"};
std::atomic<const char*> gGrabber{"not started"};
std::atomic<bool> gDone{false};
std::atomic<bool> gGrabbing{false};
// hotkey: the grab begins at SIGUSR1 (once the host has shown focus), not at frame 30.
std::atomic<bool> gGo{false};

// A thread of its own: a signal's handler would wait for a blocked thread under ThreadSanitizer.
void watchdog() {
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (bool grabbing = false; !gDone.load();) {
        if (!grabbing && gGrabbing.load()) {
            grabbing = true;
            end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        }
        if (std::chrono::steady_clock::now() > end) {
            std::printf("stuck: main in %s, grabber in %s\n", gMain.load(), gGrabber.load());
            std::fflush(stdout);
            ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Bool anyEvent(Display*, XEvent*, XPointer) { return True; }

void frame(Display* display, Window window) {
    glClearColor(0.2f, 0.3f, 0.4f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    gMain.store("glXSwapBuffers");
    glXSwapBuffers(display, window);
    gMain.store("XPending");
    while (XPending(display) > 0) {
        XEvent event;
        gMain.store("XNextEvent");
        XNextEvent(display, &event);
        gMain.store("XPending");
    }
}

int swapInsideAGrab(Display* display, Window window, GLXContext context) {
    ::signal(SIGUSR1, [](int) { gGo.store(true); });
    std::printf("window %lu\n", window);
    while (!gGo.load()) frame(display, window);
    gGrabbing.store(true);
    gMain.store("XGrabServer");
    XGrabServer(display);
    gMain.store("XGrabPointer");
    const int status = XGrabPointer(display, window, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, window, None,
                                    CurrentTime);
    gMain.store("a pause, grabbed");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (int i = 0; i < 5; ++i) frame(display, window);
    std::printf("swapped under the grab\n");
    gMain.store("XUngrabServer");
    XUngrabServer(display);
    XFlush(display);
    std::printf("ungrabbed\n");
    if (status == GrabSuccess) XUngrabPointer(display, CurrentTime);
    for (int i = 0; i < 5; ++i) frame(display, window);
    std::printf("drew after the grab\n");
    gDone.store(true);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XCloseDisplay(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string road = argc == 2 ? argv[1] : "";
    if (road != "pending" && road != "peek" && road != "peekif" && road != "hotkey" && road != "swap") {
        std::fprintf(stderr, "usage: zel_grab_game pending|peek|peekif|hotkey|swap\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (XInitThreads() == 0) return 1;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::printf("no display\n");
        return 1;
    }
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_DEPTH_SIZE, 16, None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (visual == nullptr) return 1;
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    set.event_mask = KeyPressMask | KeyReleaseMask | ExposureMask | StructureNotifyMask;
    const Window window = XCreateWindow(display, root, 0, 0, 1280, 800, 0, visual->depth, InputOutput, visual->visual,
                                        CWColormap | CWEventMask, &set);
    XMapWindow(display, window);
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    XFree(visual);
    glXMakeCurrent(display, window, context);
    std::thread(&watchdog).detach();
    const bool hotKey = road == "hotkey";
    if (road == "swap") return swapInsideAGrab(display, window, context);
    if (hotKey) {
        ::signal(SIGUSR1, [](int) { gGo.store(true); });
        std::printf("window %lu\n", window);
    }

    std::atomic<int> stage{0};
    std::thread grabber([&] {
        while (stage.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gGrabbing.store(true);
        gGrabber.store("XGrabServer");
        XGrabServer(display);
        XKeyEvent key{};
        key.type = KeyPress;
        key.display = display;
        key.window = window;
        key.root = root;
        key.keycode = XKeysymToKeycode(display, hotKey ? XK_F1 : XK_a);
        key.same_screen = True;
        gGrabber.store("XSendEvent");
        if (hotKey) {
            // Shift first: the hot keys follow the modifiers by their own events.
            XKeyEvent shift = key;
            shift.keycode = XKeysymToKeycode(display, XK_Shift_L);
            XSendEvent(display, window, False, KeyPressMask, reinterpret_cast<XEvent*>(&shift));
            key.state = ShiftMask;
        }
        XSendEvent(display, window, False, KeyPressMask, reinterpret_cast<XEvent*>(&key));
        gGrabber.store("XSync after the key");
        XSync(display, False);
        stage.store(2);
        gGrabber.store("a pause, grabbed");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gGrabber.store("XUngrabServer");
        XUngrabServer(display);
        gGrabber.store("XFlush after XUngrabServer");
        XFlush(display);
        gGrabber.store("done");
        std::printf("ungrabbed\n");
        stage.store(3);
    });

    bool took = false;
    for (int frame = 0; hotKey ? stage.load() != 3 : !took && frame < 5000; ++frame) {
        glClearColor(0.2f, 0.3f, 0.4f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        gMain.store("glXSwapBuffers");
        glXSwapBuffers(display, window);
        if (hotKey ? gGo.load() && stage.load() == 0 : frame == 30) {
            stage.store(1);
            gMain.store("a wait for the grabber's key");
            while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (hotKey) {
            // libX11's user lock held around the count and the reads, as toolkits that batch do:
            // the grabber's ungrab waits for it, as plain.
            gMain.store("XPending under XLockDisplay");
            XLockDisplay(display);
            while (XPending(display) > 0) {
                XEvent event;
                gMain.store("XNextEvent under XLockDisplay");
                XNextEvent(display, &event);
                if (event.type == KeyPress && event.xkey.send_event &&
                    event.xkey.keycode == XKeysymToKeycode(display, XK_F1))
                    took = true;
                gMain.store("XPending under XLockDisplay");
            }
            XUnlockDisplay(display);
            continue;
        }
        for (;;) {
            // The peeks come first where events are queued already (the grabber's XSync read the
            // key into the queue): they look at it before any count does.
            if (road == "pending" || QLength(display) == 0) {
                gMain.store("XPending");
                if (XPending(display) == 0) break;
            }
            XEvent event;
            if (road == "peek") {
                gMain.store("XPeekEvent");
                XPeekEvent(display, &event);
            } else if (road == "peekif") {
                gMain.store("XPeekIfEvent");
                XPeekIfEvent(display, &event, &anyEvent, nullptr);
            }
            gMain.store("XNextEvent");
            XNextEvent(display, &event);
            if (event.type == KeyPress && event.xkey.send_event) took = true;
        }
    }
    std::printf(took ? "took the key\n" : "no key\n");
    gMain.store("joining the grabber");
    grabber.join();
    gDone.store(true);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XCloseDisplay(display);
    return took || hotKey ? 0 : 1;
}
