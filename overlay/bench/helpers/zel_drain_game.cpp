// A game that catches up with a backlog: it sends its own window n ClientMessage events, reads
// them all into Xlib's queue (one round trip), then takes them by one road and prints the time:
//
//     zel_drain_game next|pending|peek <n>
//
// next: XNextEvent n times; pending: XNextEvent while XPending counts any; peek: XPeekEvent then
// XNextEvent, n times. Prints "drained <n> in <ms> ms", or what went wrong, and exits 1.

#include <X11/Xlib.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double nowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const char* road = argc == 3 ? argv[1] : "";
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if ((std::strcmp(road, "next") != 0 && std::strcmp(road, "pending") != 0 && std::strcmp(road, "peek") != 0) ||
        count <= 0) {
        std::fprintf(stderr, "usage: zel_drain_game next|pending|peek <n>\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.format = 32;
    for (long i = 0; i < count; ++i) {
        message.xclient.data.l[0] = i;
        XSendEvent(display, window, False, NoEventMask, &message);
    }
    // The reply comes after every event: they are all queued when it returns.
    XSync(display, False);
    if (QLength(display) != count) {
        std::fprintf(stderr, "queued %d of %ld\n", QLength(display), count);
        return 1;
    }
    long taken = 0;
    XEvent event, peeked;
    const double start = nowMs();
    const bool counts = std::strcmp(road, "pending") == 0, peeks = std::strcmp(road, "peek") == 0;
    for (; taken < count && (!counts || XPending(display) > 0); ++taken) {
        if (peeks) XPeekEvent(display, &peeked);
        XNextEvent(display, &event);
        // Each in the order it was sent.
        if (event.type != ClientMessage || event.xclient.data.l[0] != taken) break;
    }
    const double elapsed = nowMs() - start;
    if (taken != count) {
        std::fprintf(stderr, "took %ld of %ld in order\n", taken, count);
        return 1;
    }
    std::printf("drained %ld in %.3f ms\n", count, elapsed);
    XCloseDisplay(display);
    return 0;
}
