// A game whose threads share one connection (XInitThreads) and hold libX11's user lock around
// their own calls, as toolkits that batch do:
//
//     zel_userlock_game pending|next <keys>
//     zel_userlock_game warp
//     zel_userlock_game cursors <windows>
//     zel_userlock_game destroyed <windows>
//     zel_userlock_game freed <windows>
//
// pending, next: thread A counts and takes (while XPending: XNextEvent); thread B holds
// XLockDisplay around XPending (pending) or around XNextEvent of what is queued (next); a third
// connection sends the game's window <keys> key presses. Prints "took <n> keys".
// warp: the game grabs the server, warps the pointer into its window and ungrabs
// (XGrabServer; XSync; XWarpPointer; XUngrabServer), as some games centre the pointer. Prints
// "warped".
// cursors: the game makes <windows> windows, grabs the server, gives each a cursor and ungrabs
// (XGrabServer; XSync; XDefineCursor on each; XSync; XUngrabServer), as a toolkit setting up its
// widgets may. Prints "defined <windows> cursors".
// destroyed: the game makes <windows> windows one after another, gives each a cursor and destroys
// it, drawing no frame (as a launcher or a Vulkan game may), and prints "heap <bytes> <bytes>": the
// bytes it had allocated after a quarter of them and after all.
// freed: the game makes <windows> times a window and a child of it, gives the child a cursor of
// its own, frees the cursor and destroys the parent, drawing no frame, and prints "cursors <n>":
// the cursors its client holds on the server after (X-Resource).
// When no key (or cursor) is sent or taken for 10 s it names where each thread is ("stuck: ...")
// and exits 3.

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XRes.h>
#include <X11/keysym.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

std::atomic<const char*> gA{"the start"}, gB{"the start"};
std::atomic<long> gTook{0}, gSent{0};
std::atomic<bool> gStop{false};
// Thread B has ended: the wake messages may stop.
std::atomic<bool> gBEnded{false};

// Its own thread: a signal's handler would wait for a blocked thread under ThreadSanitizer.
void watchdog() {
    long seen = -1;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = gTook.load() + gSent.load();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(10)) {
            std::printf("stuck: A in %s, B in %s, sent %ld, took %ld\n", gA.load(), gB.load(), gSent.load(),
                        gTook.load());
            std::fflush(stdout);
            ::_exit(3);
        }
    }
}

int warp(Display* game, Window window) {
    XMapWindow(game, window);
    XSync(game, False);
    gA.store("XGrabServer");
    XGrabServer(game);
    gA.store("XSync in the grab");
    XSync(game, False);
    gA.store("XWarpPointer in the grab");
    XWarpPointer(game, None, window, 0, 0, 0, 0, 8, 8);
    gA.store("XUngrabServer");
    XUngrabServer(game);
    gA.store("XSync after the grab");
    XSync(game, False);
    std::printf("warped\n");
    XCloseDisplay(game);
    return 0;
}

int cursors(Display* game, long count) {
    std::vector<Window> windows;
    for (long i = 0; i < count; ++i)
        windows.push_back(XCreateSimpleWindow(game, DefaultRootWindow(game), 0, 0, 16, 16, 0, 0, 0));
    const Cursor cursor = XCreateFontCursor(game, XC_hand2);
    XSync(game, False);
    gA.store("XGrabServer");
    XGrabServer(game);
    gA.store("XSync in the grab");
    XSync(game, False);
    gA.store("XDefineCursor in the grab");
    for (const Window window : windows) {
        XDefineCursor(game, window, cursor);
        gSent.fetch_add(1);
    }
    gA.store("XSync in the grab");
    XSync(game, False);
    gA.store("XUngrabServer");
    XUngrabServer(game);
    gA.store("XSync after the grab");
    XSync(game, False);
    std::printf("defined %ld cursors\n", count);
    XCloseDisplay(game);
    return 0;
}

size_t heapInUse() {
    if (&__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

int destroyed(Display* game, long count) {
    const Cursor cursor = XCreateFontCursor(game, XC_hand2);
    size_t quarter = 0;
    for (long i = 1; i <= count; ++i) {
        gA.store("XCreateSimpleWindow");
        const Window window = XCreateSimpleWindow(game, DefaultRootWindow(game), 0, 0, 16, 16, 0, 0, 0);
        gA.store("XDefineCursor");
        XDefineCursor(game, window, cursor);
        gA.store("XDestroyWindow");
        XDestroyWindow(game, window);
        gSent.fetch_add(1);
        if (i % 1000 == 0) {
            gA.store("XSync");
            XSync(game, False);
        }
        if (i == count / 4) quarter = heapInUse();
    }
    XSync(game, False);
    std::printf("heap %zu %zu\n", quarter, heapInUse());
    XCloseDisplay(game);
    return 0;
}

int freed(Display* game, long count) {
    const char bits[1] = {0};
    const Pixmap pixmap = XCreateBitmapFromData(game, DefaultRootWindow(game), bits, 1, 1);
    XColor black{};
    for (long i = 1; i <= count; ++i) {
        gA.store("XCreateSimpleWindow");
        const Window top = XCreateSimpleWindow(game, DefaultRootWindow(game), 0, 0, 16, 16, 0, 0, 0);
        const Window child = XCreateSimpleWindow(game, top, 0, 0, 8, 8, 0, 0, 0);
        gA.store("XCreatePixmapCursor");
        const Cursor cursor = XCreatePixmapCursor(game, pixmap, pixmap, &black, &black, 0, 0);
        gA.store("XDefineCursor");
        XDefineCursor(game, child, cursor);
        gA.store("XFreeCursor");
        XFreeCursor(game, cursor);
        gA.store("XDestroyWindow");
        XDestroyWindow(game, top);
        gSent.fetch_add(1);
        if (i % 1000 == 0) {
            gA.store("XSync");
            XSync(game, False);
        }
    }
    XSync(game, False);
    int types = 0;
    XResType* held = nullptr;
    if (XResQueryClientResources(game, pixmap, &types, &held) == 0) return 1;
    const Atom cursorType = XInternAtom(game, "CURSOR", False);
    int cursors = 0;
    for (int i = 0; i < types; ++i) {
        if (held[i].resource_type == cursorType) cursors = held[i].count;
    }
    XFree(held);
    std::printf("cursors %d\n", cursors);
    XCloseDisplay(game);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string road = argc > 1 ? argv[1] : "";
    const long keys = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    if ((road != "pending" && road != "next" && road != "warp" && road != "cursors" && road != "destroyed" &&
         road != "freed") ||
        (road != "warp" && keys <= 0)) {
        std::fprintf(stderr,
                     "usage: zel_userlock_game pending|next <keys> | warp | cursors|destroyed|freed <windows>\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (XInitThreads() == 0) return 1;
    Display* game = XOpenDisplay(nullptr);
    if (game == nullptr) {
        std::printf("no display\n");
        return 1;
    }
    XSetWindowAttributes set{};
    set.event_mask = KeyPressMask;
    const Window window = XCreateWindow(game, DefaultRootWindow(game), 0, 0, 16, 16, 0, CopyFromParent, InputOnly,
                                        CopyFromParent, CWEventMask, &set);
    XSync(game, False);
    std::thread(&watchdog).detach();
    if (road == "warp") return warp(game, window);
    if (road == "cursors") return cursors(game, keys);
    if (road == "destroyed") return destroyed(game, keys);
    if (road == "freed") return freed(game, keys);

    Display* sender = XOpenDisplay(nullptr);
    if (sender == nullptr) return 1;
    std::thread b([&] {
        while (!gStop.load()) {
            gB.store("XLockDisplay");
            XLockDisplay(game);
            if (road == "next") {
                while (QLength(game) > 0) {
                    gB.store("XNextEvent under XLockDisplay");
                    XEvent event;
                    XNextEvent(game, &event);
                    if (event.type == KeyPress) gTook.fetch_add(1);
                }
            } else {
                gB.store("XPending under XLockDisplay");
                XPending(game);
            }
            gB.store("XUnlockDisplay");
            XUnlockDisplay(game);
            gB.store("between its rounds");
        }
    });
    std::thread s([&] {
        XKeyEvent key{};
        key.type = KeyPress;
        key.display = sender;
        key.window = window;
        key.root = DefaultRootWindow(sender);
        key.keycode = XKeysymToKeycode(sender, XK_a);
        key.same_screen = True;
        for (long i = 0; i < keys; ++i) {
            XSendEvent(sender, window, False, KeyPressMask, reinterpret_cast<XEvent*>(&key));
            XFlush(sender);
            gSent.fetch_add(1);
            if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        XSync(sender, False);
        // Thread B may take the key thread A counted, which then waits in XNextEvent, and A may
        // take the one B found queued, so B waits in its XNextEvent: a message now and then ends
        // either wait (none is counted), until B has ended.
        XClientMessageEvent wake{};
        wake.type = ClientMessage;
        wake.window = window;
        wake.format = 32;
        while (!gBEnded.load()) {
            XSendEvent(sender, window, False, NoEventMask, reinterpret_cast<XEvent*>(&wake));
            XFlush(sender);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    while (gTook.load() < keys) {
        gA.store("XPending");
        if (XPending(game) == 0) continue;
        XEvent event;
        gA.store("XNextEvent");
        XNextEvent(game, &event);
        if (event.type == KeyPress) gTook.fetch_add(1);
    }
    gStop.store(true);
    b.join();
    gBEnded.store(true);
    s.join();
    std::printf("took %ld keys\n", gTook.load());
    XCloseDisplay(sender);
    XCloseDisplay(game);
    return 0;
}
