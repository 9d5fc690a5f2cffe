// The window system of the X server, on the overlay's own connection.

// The logger first: its thread header meets Xlib's macros otherwise.
#include <logger/ZelLogger.h>

#include <app/ZelFrameRequests.h>
#include <common/ZelFork.h>
#include <input/ZelXCursor.h>
#include <input/ZelXEventTap.h>
#include <view/ZelWindowSystem.h>

#include <vel/platform/x11/X11Display.h>
#include <vel/platform/x11/X11Windows.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace AmbrelZel {

namespace {

namespace x11 = vel::platform::x11;

class X11WindowSystem final : public WindowSystem {
public:
    bool frame(uintptr_t window, WindowFrame& out) override {
        x11::WindowGeometry geometry;
        if (!x11::windowGeometry(window, geometry)) return false;
        out.left = geometry.left;
        out.top = geometry.top;
        out.width = geometry.width;
        out.height = geometry.height;
        out.screenWidth = geometry.screenWidth;
        out.screenHeight = geometry.screenHeight;
        out.viewable = geometry.viewable;
        out.hasTopLevel = geometry.topLevel != 0;
        out.fullScreenState = geometry.fullScreenState;
        // A game's warp into the window finds its target from here (its call makes no request).
        XCursorPresentedOrigin(window, geometry.left, geometry.top);
        return true;
    }
    // Judged by the client windows (a window manager's frame holds the game's top level).
    bool hasFocus(uintptr_t window) override { return x11::focusInClientOf(window); }
    bool focusInProcess() override {
        // Without an X server nothing is in front of the process (the probe programs have no
        // window at all).
        if (!x11::displayAvailable()) return true;
        return x11::focusInProcess(static_cast<long>(::getpid()));
    }
    bool answersNow() override { return !x11::serverGrabbedHere(); }
    uintptr_t focusWindow() override { return x11::focusWindow(); }
    uintptr_t currentDrawable() override {
        // The game's GL library, when it has one; the overlay links none.
        using Current = unsigned long (*)();
        static const auto current = reinterpret_cast<Current>(::dlsym(RTLD_DEFAULT, "glXGetCurrentDrawable"));
        return current != nullptr ? current() : 0;
    }
};

std::atomic<WindowSystem*> sInstalled{nullptr};

// The overlay's connection is the parent's in a forked child: the child forgets it and, when it
// draws, opens its own. Nothing is taken before the fork (a round trip may hold the connection's
// lock for as long as another client's grab lasts).
[[maybe_unused]] const bool kForkHandlers = [] {
    return RegisterForkHandlers(ForkRank::Leaf, {[] {}, [] {}, &x11::forgetConnectionAfterFork});
}();

// libX11's global lock, which a game's thread or the connection's open (inside a frame, waiting
// for the end of another client's grab) may hold: taken when it is free, or, while the
// connection opens, when its holder gives it up before the deadline, so that the child's own
// XOpenDisplay finds it free. Not taken, the fork goes on with the overlay's state (the child
// makes it anew only where the connection's open held it). Only the forking thread reads
// sXlibLockTaken.
bool sXlibLockTaken = false;
[[maybe_unused]] const bool kXlibLockForkHandlers = [] {
    ForkHandlers handlers{nullptr,
                          [] {
                              if (sXlibLockTaken) ::pthread_mutex_unlock(x11::xlibGlobalLock());
                              sXlibLockTaken = false;
                          },
                          [] {
                              x11::xlibGlobalLockAfterFork(sXlibLockTaken);
                              sXlibLockTaken = false;
                          }};
    handlers.tryPrepare = [](const timespec& deadline) {
        pthread_mutex_t* lock = x11::xlibGlobalLock();
        if (lock == nullptr) return true;
        const auto take = [lock] { return ::pthread_mutex_trylock(lock) == 0; };
        // Waited for only while the connection opens: a game thread's hold (its own XOpenDisplay
        // inside a grab) is the game's, and the fork goes on at once, as without the overlay.
        sXlibLockTaken = x11::connectionOpening() ? TakeBeforeForkDeadline(deadline, take) : take();
        return true;
    };
    return RegisterForkHandlers(ForkRank::Xlib, handlers);
}();

}  // namespace

CachedWindowSystem& cachedWindowSystem() {
    // Used until the process ends.
    static CachedWindowSystem* const cached = new CachedWindowSystem(*new X11WindowSystem);
    return *cached;
}

WindowSystem& windowSystem() {
    WindowSystem* installed = sInstalled.load();
    return installed != nullptr ? *installed : cachedWindowSystem();
}

namespace {
void observeGameWindow(Display*, const XEvent& event) { NoteGameWindowEvent(event.type); }
}  // namespace

void WatchGameWindowEvents() {
    AddGameWindowEventMask(StructureNotifyMask | FocusChangeMask | PropertyChangeMask | VisibilityChangeMask);
    if (!AddGameWindowObserver(observeGameWindow))
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false,
                                                 "No place for the window cache among the game window's observers: "
                                                 "its answers are kept up to a second whatever the window does");
}

void NoteGameWindowEvent(int type) {
    cachedWindowSystem().eventOfGameWindow(type);
    // The shown overlay may be seen again: the frame requests look at once.
    if (type == FocusIn || type == MapNotify || type == VisibilityNotify) FrameRequests::WindowChanged();
}

void SetWindowSystem(WindowSystem* system) { sInstalled.store(system); }

}  // namespace AmbrelZel
