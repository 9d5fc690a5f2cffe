// A game with two threads on one connection (XInitThreads): a second thread loops on round trips
// (XGetInputFocus, or XQueryPointer) while the main thread changes a property of its own window n
// times and takes each change's PropertyNotify by one road:
//
//     zel_roundtrip_game next|peek|pump focus|pointer <n>
//
// next: a change, then XNextEvent; peek: a change, XPeekEvent, then XNextEvent (the same event
// both times); pump: one change, then while XPending counts any, XNextEvent and one more change (a
// request per event), pausing for 0.1 ms when it counts none, until n are taken. The changes go round 16 properties in turn, and each
// event must name the next of them. Prints "at <i>" every 1,000 events and "took <n> in order" at
// the end (exit 0), or "out of order at <i>: ..." (exit 1), or, when no event came for 20 s,
// "stuck at <i> of <n> in <call>" (exit 3).

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::atomic<long> gTaken{0};
std::atomic<const char*> gCall{"the start"};

// No event for 20 s: named, and the game ends (its threads may be stuck inside Xlib). A thread
// of its own: a signal's handler would wait for the blocked thread under ThreadSanitizer.
void watchdog(long count) {
    long seen = -1;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = gTaken.load();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(20)) {
            std::printf("stuck at %ld of %ld in %s\n", now, count, gCall.load());
            std::fflush(stdout);
            ::_exit(3);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string road = argc == 4 ? argv[1] : "", other = argc == 4 ? argv[2] : "";
    const long count = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    if ((road != "next" && road != "peek" && road != "pump") || (other != "focus" && other != "pointer") ||
        count <= 0) {
        std::fprintf(stderr, "usage: zel_roundtrip_game next|peek|pump focus|pointer <n>\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::thread(&watchdog, count).detach();
    if (XInitThreads() == 0) return 1;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::printf("no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    const Window window = XCreateWindow(display, root, 0, 0, 16, 16, 0, CopyFromParent, InputOnly, CopyFromParent,
                                        CWEventMask, &attributes);
    Atom ring[16];
    for (int i = 0; i < 16; ++i) {
        const std::string name = "ZEL_ROUNDTRIP_" + std::to_string(i);
        ring[i] = XInternAtom(display, name.c_str(), False);
    }
    XSync(display, False);

    std::atomic<bool> stop{false};
    std::thread asker([&] {
        while (!stop.load()) {
            if (other == "focus") {
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(display, &focus, &revert);
            } else {
                Window under = 0, child = 0;
                int rootX = 0, rootY = 0, x = 0, y = 0;
                unsigned mask = 0;
                XQueryPointer(display, root, &under, &child, &rootX, &rootY, &x, &y, &mask);
            }
        }
    });

    long sent = 0;
    const auto change = [&] {
        const long value = sent;
        XChangeProperty(display, window, ring[sent % 16], XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        ++sent;
    };
    // The event taken next names the property changed next in turn.
    const auto inOrder = [&](const XEvent& event, const char* how) {
        const long taken = gTaken.load();
        if (event.type == PropertyNotify && event.xproperty.window == window &&
            event.xproperty.atom == ring[taken % 16])
            return true;
        std::printf("out of order at %ld: %s gave type %d atom %lu, not atom %lu\n", taken, how, event.type,
                    event.type == PropertyNotify ? event.xproperty.atom : 0ul, ring[taken % 16]);
        return false;
    };
    const auto took = [&] {
        const long taken = gTaken.fetch_add(1) + 1;
        if (taken % 1000 == 0) std::printf("at %ld\n", taken);
    };
    bool ok = true;
    if (road == "pump") {
        change();
        while (ok && gTaken.load() < count) {
            gCall.store("XPending");
            while (ok && XPending(display) > 0) {
                XEvent event;
                gCall.store("XNextEvent");
                XNextEvent(display, &event);
                ok = inOrder(event, "XNextEvent");
                took();
                if (sent < count) change();
                gCall.store("XPending");
            }
            // A pause, as a frame of a game's would be: on a busy machine the server gets its turn.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    } else {
        while (ok && gTaken.load() < count) {
            change();
            XEvent event;
            if (road == "peek") {
                gCall.store("XPeekEvent");
                XPeekEvent(display, &event);
                ok = inOrder(event, "XPeekEvent");
                if (!ok) break;
            }
            gCall.store("XNextEvent");
            XNextEvent(display, &event);
            ok = inOrder(event, "XNextEvent");
            took();
        }
    }
    gCall.store("the asking thread's end");
    stop.store(true);
    asker.join();
    if (!ok) return 1;
    std::printf("took %ld in order\n", gTaken.load());
    XCloseDisplay(display);
    return 0;
}
