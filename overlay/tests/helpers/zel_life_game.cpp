// A GL game whose render thread presents frames while the rest of the game ends or forks
// (XInitThreads; the window 1280 x 800 at (0, 0), mapped, its context current on the render thread):
//
//     zel_life_game return <ms>   main returns <ms> after the render thread's second frame
//     zel_life_game exit <ms>     main calls exit(0) then
//     zel_life_game _exit <ms>    main calls _exit(0) then
//     zel_life_game xnext <ms>    main waits in XNextEvent for the window's events, which a third
//                                 thread sends on a connection of its own; the render thread
//                                 calls exit(0) <ms> after its second frame
//     zel_life_game fork <n>      main forks n children, a few milliseconds apart, while the render
//                                 thread presents; each child opens a display of its own, maps a
//                                 window there, presents two frames and ends with _exit(0) (libGLX's
//                                 exit handler would take the lock of the parent's display, which
//                                 the render thread may have held at the fork: the child of the game
//                                 alone would hang in exit()). Prints
//                                 "children <n> ended <e> failed <f> hung <h>"
//                                 (a child not ended within 60 s is killed and counted hung),
//                                 then "window <id>", and presents on, reading its events, until its
//                                 standard input ends; then it stops the render thread and returns
//                                 from main.
//     zel_life_game fork-xlock <n>      with the pointer grabbed on its window, prints "window <id>",
//     zel_life_game fork-ifevent <n>    waits for a line on its standard input, then forks n times
//     zel_life_game fork-grabserver <n> while the render thread presents: holding XLockDisplay on
//                                 the render thread's display for 5 ms before the fork and until
//                                 after it, from an XIfEvent predicate (5 ms in it), or inside its
//                                 own XGrabServer; each child ends with _exit(0) at once. Prints
//                                 "forks <n> children ended <e> failed <f> hung <h>", then reads its
//                                 events as fork does until its standard input ends.
//     zel_life_game fork-opening <n>    grabs the server before the render thread's first frame
//                                 (a preloaded overlay opens its own connection in it, which waits
//                                 for the grab's end), forks n children 400 ms on, a few
//                                 milliseconds apart, inside the grab, then ends it; each child
//                                 draws as fork's do. Prints as fork does (a child not ended within
//                                 10 s is counted hung), and reads its events as fork does.
//
// Whatever the game waits for and never comes within 60 s is named ("stuck waiting for ...") and
// the game exits 3.

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The screen's size, as the hot-key games' windows have: the overlay's view is the whole window.
constexpr int kWidth = 1280, kHeight = 800;

std::atomic<const char*> gAwaited{"the start"};
// When the awaited must have come, watched by a thread of its own.
std::atomic<Clock::time_point> gDeadline{Clock::now()};

void await(const char* what, std::chrono::seconds bound = std::chrono::seconds(60)) {
    gAwaited.store(what);
    gDeadline.store(Clock::now() + bound);
}

void watchdog() {
    while (Clock::now() < gDeadline.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("stuck waiting for %s\n", gAwaited.load());
    std::fflush(stdout);
    ::_exit(3);
}

struct Window3d {
    Display* display = nullptr;
    Window window = 0;
    GLXContext context = nullptr;

    // The window, mapped (its MapNotify read), and a context for it.
    bool open(Display* on) {
        display = on;
        const int screen = DefaultScreen(display);
        int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
        XVisualInfo* visual = glXChooseVisual(display, screen, attributes);
        if (visual == nullptr) return false;
        XSetWindowAttributes set{};
        set.colormap = XCreateColormap(display, RootWindow(display, screen), visual->visual, AllocNone);
        set.event_mask = StructureNotifyMask | KeyPressMask;
        window = XCreateWindow(display, RootWindow(display, screen), 0, 0, kWidth, kHeight, 0, visual->depth,
                               InputOutput, visual->visual, CWBorderPixel | CWColormap | CWEventMask, &set);
        context = glXCreateContext(display, visual, nullptr, True);
        XFree(visual);
        if (context == nullptr) return false;
        XMapWindow(display, window);
        for (XEvent event; XWindowEvent(display, window, StructureNotifyMask, &event), event.type != MapNotify;) {}
        return true;
    }
    void frame(int n) {
        glClearColor(0.2f, 0.3f, float(n % 8) / 8.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(display, window);
    }
};

// The render thread: frames until told to stop; after the second one the waiting thread goes on.
std::atomic<int> gFrames{0};
std::atomic<bool> gStop{false};

void render(Window3d* game, void (*afterSecond)()) {
    if (!glXMakeCurrent(game->display, game->window, game->context)) {
        std::printf("no context\n");
        std::fflush(stdout);
        ::_exit(1);
    }
    for (int n = 1; !gStop.load(); ++n) {
        game->frame(n);
        gFrames.store(n);
        if (n == 2 && afterSecond != nullptr) afterSecond();
    }
    glXMakeCurrent(game->display, None, nullptr);
}

int gDelayMs = 0;

void waitForTheSecondFrame() {
    await("the render thread's second frame");
    while (gFrames.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gDeadline.store(Clock::time_point::max());
}

// A forked child: a display, window and context of its own, two frames.
[[noreturn]] void child() {
    Display* display = XOpenDisplay(nullptr);
    Window3d own;
    if (display == nullptr || !own.open(display) || !glXMakeCurrent(display, own.window, own.context)) ::_exit(4);
    own.frame(1);
    own.frame(2);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, own.context);
    XCloseDisplay(display);
    ::_exit(0);
}

// The children's ends, each waited for until the shared deadline: "ended <e> failed <f> hung <h>".
struct Ends {
    int ended = 0, failed = 0, hung = 0;

    void await(const std::vector<pid_t>& children, Clock::time_point end) {
        for (const pid_t pid : children) {
            int status = 0;
            pid_t got = 0;
            while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (got == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ++hung;
            } else if (got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                ++ended;
            } else {
                ++failed;
            }
        }
    }
};

// The game's events are read as they come (the hot keys are judged in these calls) until its
// standard input ends; then the render thread stops.
int readEventsUntilTheEnd(Window3d& game, std::thread& renderer) {
    for (char buffer[256];;) {
        pollfd ready[2] = {{0, POLLIN, 0}, {ConnectionNumber(game.display), POLLIN, 0}};
        ::poll(ready, 2, 20);
        while (XPending(game.display) > 0) {
            XEvent event;
            XNextEvent(game.display, &event);
        }
        if ((ready[0].revents & (POLLIN | POLLHUP)) != 0 && ::read(0, buffer, sizeof buffer) <= 0) break;
    }
    gStop.store(true);
    renderer.join();
    return 0;
}

// Waits for the children forked of count until the bound, says how they ended and the game's
// window, then reads the game's events until its end.
int reportChildren(Window3d& game, std::thread& renderer, int count, const std::vector<pid_t>& children,
                   std::chrono::seconds bound) {
    Ends ends;
    ends.failed = int(count - children.size());
    ends.await(children, Clock::now() + bound);
    std::printf("children %d ended %d failed %d hung %d\n", count, ends.ended, ends.failed, ends.hung);
    std::printf("window %lu\n", game.window);
    std::fflush(stdout);
    return readEventsUntilTheEnd(game, renderer);
}

int forkChildren(Window3d& game, int count) {
    std::thread renderer(render, &game, nullptr);
    waitForTheSecondFrame();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + (i * 7) % 13));
        const pid_t pid = ::fork();
        if (pid == 0) child();
        if (pid > 0) children.push_back(pid);
    }
    return reportChildren(game, renderer, count, children, std::chrono::seconds(60));
}

// One fork whose child ends at once; the child's pid, or -1.
pid_t forkAlone() {
    await("a fork to return", std::chrono::seconds(10));
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    gDeadline.store(Clock::time_point::max());
    return pid;
}

// The fork made in the XIfEvent predicate.
pid_t gForked = -1;

Bool forkingPredicate(Display*, XEvent*, XPointer) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gForked = forkAlone();
    return True;
}

// Forks while the game holds its display in the way the mode names.
int forkHolding(Window3d& game, const std::string& mode, int count) {
    Display* display = game.display;
    XGrabPointer(display, game.window, True, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XSync(display, False);
    std::thread renderer(render, &game, nullptr);
    waitForTheSecondFrame();
    std::printf("window %lu\n", game.window);
    await("the line to start");
    for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n';) {}
    gDeadline.store(Clock::time_point::max());
    Ends ends;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (i * 937) % 3000));
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        pid_t pid = -1;
        if (mode == "fork-xlock") {
            XLockDisplay(display);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pid = forkAlone();
            XUnlockDisplay(display);
        } else if (mode == "fork-grabserver") {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            XGrabServer(display);
            XSync(display, False);
            pid = forkAlone();
            XUngrabServer(display);
            XSync(display, False);
        } else {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = game.window;
            event.xclient.format = 32;
            XSendEvent(display, game.window, False, NoEventMask, &event);
            XIfEvent(display, &event, forkingPredicate, nullptr);
            pid = gForked;
        }
        if (pid > 0) {
            ends.await({pid}, Clock::now() + std::chrono::seconds(10));
        } else {
            ++ends.failed;
        }
    }
    std::printf("forks %d children ended %d failed %d hung %d\n", count, ends.ended, ends.failed, ends.hung);
    std::fflush(stdout);
    return readEventsUntilTheEnd(game, renderer);
}

// Forks inside its own server grab, taken before the render thread's first frame.
int forkWhileOpening(Window3d& game, int count) {
    XGrabServer(game.display);
    XSync(game.display, False);
    std::thread renderer(render, &game, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + (i * 7) % 13));
        await("a fork to return", std::chrono::seconds(10));
        const pid_t pid = ::fork();
        if (pid == 0) child();
        gDeadline.store(Clock::time_point::max());
        if (pid > 0) children.push_back(pid);
    }
    XUngrabServer(game.display);
    XSync(game.display, False);
    return reportChildren(game, renderer, count, children, std::chrono::seconds(10));
}

// Sends the window a client message every millisecond, on a connection of its own.
void sendEvents(Window window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    for (long n = 0;; ++n) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.format = 32;
        event.xclient.data.l[0] = n;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    const bool holding = mode == "fork-xlock" || mode == "fork-ifevent" || mode == "fork-grabserver";
    if (mode != "return" && mode != "exit" && mode != "_exit" && mode != "xnext" && mode != "fork" &&
        mode != "fork-opening" && !holding) {
        std::fprintf(stderr,
                     "usage: zel_life_game return|exit|_exit|xnext <ms> | fork|fork-xlock|fork-ifevent|"
                     "fork-grabserver|fork-opening <children>\n");
        return 2;
    }
    const int number = std::atoi(argv[2]);
    gDelayMs = number;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    await("the window");
    std::thread(&watchdog).detach();
    if (XInitThreads() == 0) return 1;
    Display* display = XOpenDisplay(nullptr);
    static Window3d game;
    if (display == nullptr || !game.open(display)) return 1;
    gDeadline.store(Clock::time_point::max());

    if (mode == "fork") return forkChildren(game, number);
    if (holding) return forkHolding(game, mode, number);
    if (mode == "fork-opening") return forkWhileOpening(game, number);
    if (mode == "xnext") {
        std::thread(render, &game, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(gDelayMs));
            std::exit(0);
        }).detach();
        std::thread(sendEvents, game.window).detach();
        for (;;) {
            XEvent event;
            XNextEvent(display, &event);
        }
    }
    std::thread(render, &game, nullptr).detach();
    waitForTheSecondFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds(number));
    if (mode == "exit") std::exit(0);
    if (mode == "_exit") ::_exit(0);
    return 0;
}
