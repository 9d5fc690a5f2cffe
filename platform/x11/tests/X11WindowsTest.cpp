#include <vel/platform/x11/X11Display.h>
#include <vel/platform/x11/X11ErrorGuard.h>
#include <vel/platform/x11/X11Windows.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace vel::platform::x11;

// Another process's mapped top level at (100, 100), 200 x 200, with no _NET_WM_PID: its id comes
// back through a pipe, and it stays until its pid is killed.
struct Neighbour {
    pid_t pid = -1;
    Window window = 0;
    Neighbour() {
        int ends[2];
        if (::pipe(ends) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ends[0]);
            Display* display = XOpenDisplay(nullptr);
            if (display == nullptr) ::_exit(1);
            const Window made = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 200, 200, 0, 0, 0);
            XMapWindow(display, made);
            XSync(display, False);
            if (::write(ends[1], &made, sizeof made) != ssize_t(sizeof made)) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ends[1]);
        if (pid > 0 && ::read(ends[0], &window, sizeof window) != ssize_t(sizeof window)) window = 0;
        ::close(ends[0]);
    }
    ~Neighbour() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

int gGameErrors = 0;
int gameHandler(Display*, XErrorEvent*) {
    ++gGameErrors;
    return 0;
}

// The guard's handler goes in once beside the game's: the guarded request's error is the guard's,
// the game's own errors (before, between and after guards) reach the game's handler, and a
// handler the game installs after the first guard is never replaced.
TEST(X11Windows, TheErrorGuardCountsItsOwnErrorsAndPassesTheGamesOn) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XSetErrorHandler(gameHandler);
    const Window bad = 0x7FFFFFF;
    {
        ErrorGuard guard(display);
        XMapWindow(display, bad);
        EXPECT_FALSE(guard.clean());
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_EQ(gGameErrors, 0);
    XMapWindow(display, bad);
    XSync(display, False);
    EXPECT_EQ(gGameErrors, 1);
    // A handler the game installs later stays through the next guards.
    XSetErrorHandler(gameHandler);
    {
        ErrorGuard guard(display);
        XSync(display, False);
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_EQ(XSetErrorHandler(nullptr), gameHandler);
    XCloseDisplay(display);
}

TEST(X11Windows, AWindowsProcessAndThePointerRootFocusUnderXvfb) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Neighbour neighbour;
    ASSERT_GT(neighbour.pid, 0);
    ASSERT_NE(neighbour.window, 0u);

    // Without _NET_WM_PID the server names the client that made the window.
    EXPECT_EQ(windowProcess(neighbour.window), long(neighbour.pid));
    EXPECT_EQ(topLevelOf(neighbour.window), neighbour.window);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    // The window's own word comes first.
    const unsigned long claimed = 4242;
    XChangeProperty(display, neighbour.window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&claimed), 1);
    // PointerRoot: the keys go to the top level under the pointer.
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XWarpPointer(display, None, root, 0, 0, 0, 0, 150, 150);
    XSync(display, False);
    EXPECT_EQ(windowProcess(neighbour.window), 4242);
    EXPECT_EQ(focusWindow(), neighbour.window);
    XWarpPointer(display, None, root, 0, 0, 0, 0, 10, 10);
    XSync(display, False);
    EXPECT_EQ(focusWindow(), 0u);

    // A window that is gone tells nothing.
    const Window gone = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display, gone);
    XSync(display, False);
    EXPECT_EQ(windowProcess(gone), -1);
    XCloseDisplay(display);
}

// Under a window manager another process's frame holds each client window (ICCCM's WM_STATE
// marks it), two of them in a frame of tabs: the focus and its process are judged by the client,
// whichever of its windows or its frame's holds the focus.
TEST(X11Windows, TheFocusIsJudgedByTheClientWindowUnderAnotherProcesssFrame) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Neighbour frame;
    ASSERT_GT(frame.pid, 0);
    ASSERT_NE(frame.window, 0u);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    const unsigned long normal[2] = {1, 0};
    Window clients[2];
    for (Window& client : clients) {
        client = XCreateSimpleWindow(display, root, 0, 0, 100, 100, 0, 0, 0);
        XChangeProperty(display, client, wmState, wmState, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(normal), 2);
        XReparentWindow(display, client, frame.window, 0, 0);
        XMapWindow(display, client);
    }
    const Window inner = XCreateSimpleWindow(display, clients[0], 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(display, inner);
    XSetInputFocus(display, inner, RevertToParent, CurrentTime);
    XSync(display, False);

    EXPECT_EQ(clientWindowOf(inner), clients[0]);
    EXPECT_EQ(clientWindowOf(clients[1]), clients[1]);
    EXPECT_TRUE(focusInClientOf(clients[0]));
    EXPECT_TRUE(focusInClientOf(inner));
    EXPECT_FALSE(focusInClientOf(clients[1]));
    EXPECT_TRUE(focusInProcess(::getpid()));
    EXPECT_FALSE(focusInProcess(frame.pid));

    // The frame itself holding the focus: without a manager's mark on the root its tree is not
    // searched, with it the first client below is the frame's.
    XSetInputFocus(display, frame.window, RevertToParent, CurrentTime);
    XSync(display, False);
    EXPECT_EQ(clientWindowOf(frame.window), frame.window);
    EXPECT_FALSE(focusInProcess(::getpid()));
    const Window check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&check), 1);
    XSync(display, False);
    EXPECT_EQ(clientWindowOf(frame.window), clients[0]);
    EXPECT_TRUE(focusInClientOf(clients[0]));
    EXPECT_TRUE(focusInProcess(::getpid()));

    // Without a manager a top level is its own client.
    XDeleteProperty(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
    const Window plain = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    XSync(display, False);
    EXPECT_EQ(clientWindowOf(plain), plain);
    XCloseDisplay(display);
}

// The connection selects on another client's window beside that client: the client's own mask
// stays as it made it, the events come to this connection, and a window that is gone says so.
TEST(X11Windows, SelectingOnAnotherClientsWindowLeavesItsMaskAlone) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Display* game = XOpenDisplay(nullptr);
    ASSERT_NE(game, nullptr);
    const Window window = XCreateSimpleWindow(game, DefaultRootWindow(game), 0, 0, 50, 50, 0, 0, 0);
    XSelectInput(game, window, KeyPressMask | ExposureMask);
    XSync(game, False);

    EXPECT_EQ(otherClientsEventMask(window), KeyPressMask | ExposureMask);
    ASSERT_TRUE(selectWindowEvents(window, PropertyChangeMask | KeyReleaseMask));
    EXPECT_EQ(otherClientsEventMask(window), KeyPressMask | ExposureMask);
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(game, window, &attributes), 0);
    EXPECT_EQ(attributes.your_event_mask, KeyPressMask | ExposureMask);

    XStoreName(game, window, "named");
    XSync(game, False);
    XEvent events[8];
    size_t count = 0;
    for (int tries = 0; count == 0 && tries < 500; ++tries) {
        count = takeEvents(events, std::size(events));
        if (count == 0) ::usleep(10000);
    }
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(events[0].type, PropertyNotify);
    EXPECT_EQ(events[0].xproperty.window, window);
    EXPECT_EQ(XPending(game), 0) << "the game's connection got what only the other one selected";

    XDestroyWindow(game, window);
    XSync(game, False);
    EXPECT_EQ(otherClientsEventMask(window), -1);
    EXPECT_FALSE(selectWindowEvents(window, PropertyChangeMask));
    XCloseDisplay(game);
}

// The connection's events are still taken while another thread holds it across a round trip that
// a server grab stalls (libX11's locks in the process): that thread gave libX11's lock up to wait.
TEST(X11Windows, EventsAreTakenWhileAnotherThreadWaitsInARoundTripOnTheConnection) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    ASSERT_NE(XInitThreads(), 0);
    Display* game = XOpenDisplay(nullptr);
    Display* grabber = XOpenDisplay(nullptr);
    ASSERT_NE(game, nullptr);
    ASSERT_NE(grabber, nullptr);
    const Window window = XCreateSimpleWindow(game, DefaultRootWindow(game), 0, 0, 50, 50, 0, 0, 0);
    XSync(game, False);
    ASSERT_TRUE(selectWindowEvents(window, PropertyChangeMask));
    XStoreName(game, window, "named");
    XSync(game, False);

    XGrabServer(grabber);
    XSync(grabber, False);
    std::thread holder([&] { otherClientsEventMask(window); });
    const auto held = [] {
        DisplayLock lock(std::try_to_lock);
        return lock.display() == nullptr;
    };
    bool seen = false;
    for (int tries = 0; !seen && tries < 500; ++tries) {
        seen = held();
        if (!seen) ::usleep(10000);
    }
    XEvent events[8];
    size_t count = 0;
    for (int tries = 0; seen && count == 0 && tries < 500; ++tries) {
        count = takeEventsIfFree(events, std::size(events));
        if (count == 0) ::usleep(10000);
    }
    const bool stillHeld = held();
    XUngrabServer(grabber);
    XSync(grabber, False);
    holder.join();
    ASSERT_TRUE(seen) << "the other thread never held the connection";
    EXPECT_TRUE(stillHeld) << "the round trip ended inside the grab";
    ASSERT_EQ(count, 1u) << "the queued event waited for the holder's round trip";
    EXPECT_EQ(events[0].type, PropertyNotify);
    EXPECT_EQ(events[0].xproperty.window, window);

    XDestroyWindow(game, window);
    XCloseDisplay(grabber);
    XCloseDisplay(game);
}

// An extension's major opcode asked on this connection is the one another client is told.
TEST(X11Windows, AnExtensionsOpcodeIsTheServersForEveryClient) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Display* game = XOpenDisplay(nullptr);
    ASSERT_NE(game, nullptr);
    int opcode = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(game, "XInputExtension", &opcode, &event, &error));
    EXPECT_EQ(extensionOpcode("XInputExtension"), opcode);
    EXPECT_EQ(extensionOpcode("NoSuchExtension"), -1);
    XCloseDisplay(game);
}

}  // namespace
