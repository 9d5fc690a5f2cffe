// A GL game whose second thread reads the window's events in one of Xlib's waiting calls while
// the main thread maps the window and draws (XInitThreads):
//
//     zel_wait_game next|peek|window|mask|if|peekif
//
// The reader enters its call before the window is mapped and waits for the MapNotify there (the
// peeking calls then take the event with XNextEvent), prints "mapped", and goes on waiting in the
// same call for the window's later events. The main thread maps the window once the reader is
// inside its call, waits for "mapped", then draws 60 frames and prints "frames 60". XMapWindow
// not back within 10 s (another thread keeps the display's lock), or anything else not come
// within 60 s, is named ("stuck waiting for ...") and the game exits 3.

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<const char*> gAwaited{"the start"};
std::atomic<bool> gMapped{false};
std::atomic<bool> gInside{false};
// When the awaited must have come. A thread of its own watches it: a signal's handler would wait
// for the blocked thread under ThreadSanitizer.
std::atomic<std::chrono::steady_clock::time_point> gDeadline{std::chrono::steady_clock::now()};

void await(const char* what, std::chrono::seconds bound) {
    gAwaited.store(what);
    gDeadline.store(std::chrono::steady_clock::now() + bound);
}

void watchdog() {
    while (std::chrono::steady_clock::now() < gDeadline.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("stuck waiting for %s\n", gAwaited.load());
    std::fflush(stdout);
    ::_exit(3);
}

Bool ofWindow(Display*, XEvent* event, XPointer argument) {
    return event->xany.window == *reinterpret_cast<Window*>(argument) ? True : False;
}

// One event of the window by the road, taken from the queue.
void readOne(Display* display, Window window, const std::string& road, XEvent& event) {
    constexpr long kMask = StructureNotifyMask | KeyPressMask;
    XEvent peeked;
    if (road == "next") {
        XNextEvent(display, &event);
    } else if (road == "peek") {
        XPeekEvent(display, &peeked);
        XNextEvent(display, &event);
    } else if (road == "window") {
        XWindowEvent(display, window, kMask, &event);
    } else if (road == "mask") {
        XMaskEvent(display, kMask, &event);
    } else if (road == "if") {
        XIfEvent(display, &event, &ofWindow, reinterpret_cast<XPointer>(&window));
    } else {
        XPeekIfEvent(display, &peeked, &ofWindow, reinterpret_cast<XPointer>(&window));
        XNextEvent(display, &event);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string road = argc == 2 ? argv[1] : "";
    if (road != "next" && road != "peek" && road != "window" && road != "mask" && road != "if" && road != "peekif") {
        std::fprintf(stderr, "usage: zel_wait_game next|peek|window|mask|if|peekif\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    await("the start", std::chrono::seconds(60));
    std::thread(&watchdog).detach();
    if (XInitThreads() == 0) return 1;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    const int screen = DefaultScreen(display);
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    XVisualInfo* visual = glXChooseVisual(display, screen, attributes);
    if (visual == nullptr) return 1;
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(display, RootWindow(display, screen), visual->visual, AllocNone);
    set.event_mask = StructureNotifyMask | KeyPressMask;
    Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, 320, 240, 0, visual->depth, InputOutput,
                                  visual->visual, CWBorderPixel | CWColormap | CWEventMask, &set);
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    if (context == nullptr) return 1;
    XSync(display, False);

    std::thread reader([&] {
        for (;;) {
            XEvent event;
            gInside.store(true);
            readOne(display, window, road, event);
            if (event.type == MapNotify && event.xmap.window == window && !gMapped.exchange(true))
                std::printf("mapped\n");
        }
    });
    reader.detach();
    await("the reader to enter its call", std::chrono::seconds(60));
    while (!gInside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Inside it, waiting for the server: nothing is queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    await("XMapWindow", std::chrono::seconds(10));
    XMapWindow(display, window);
    XFlush(display);
    await("the MapNotify", std::chrono::seconds(60));
    while (!gMapped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    await("the frames", std::chrono::seconds(60));
    if (!glXMakeCurrent(display, window, context)) return 1;
    for (int frame = 1; frame <= 60; ++frame) {
        glClearColor(0.2f, 0.3f, 0.5f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(display, window);
    }
    std::printf("frames 60\n");
    // The reader is still inside its call: no destructor runs under it.
    ::_exit(0);
}
