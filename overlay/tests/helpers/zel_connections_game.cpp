// A game with many connections, each polled in turn:
//
//     zel_connections_game <connections> <rounds>
//
// Each connection gets a window of its own and 2 x rounds ClientMessages of its own queued. Then,
// round after round, each connection in turn is counted with XPending and one of its events is
// taken with XNextEvent. Prints "records <i> <after the first round> <after the last>" for each
// connection (the extension records libX11 keeps for the display, Xlibint.h's list of them), then
// "took <n> in order" when each connection's events came in the order they were sent (exit 0),
// else "out of order ..." (exit 1).

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <X11/Xlib.h>
// The display's extension records; included last, for its macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

int records(Display* display) {
    int count = 0;
    for (const _XExtension* extension = display->ext_procs; extension != nullptr; extension = extension->next) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const long connections = argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long rounds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (connections <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: zel_connections_game <connections> <rounds>\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<Display*> displays;
    std::vector<Window> windows;
    for (long i = 0; i < connections; ++i) {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            std::printf("no display %ld\n", i);
            return 1;
        }
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 16, 16, 0, 0, 0);
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = window;
        message.xclient.format = 32;
        for (long n = 0; n < 2 * rounds; ++n) {
            message.xclient.data.l[0] = n;
            XSendEvent(display, window, False, NoEventMask, &message);
        }
        // The reply comes after every event: all are queued when it returns.
        XSync(display, False);
        displays.push_back(display);
        windows.push_back(window);
    }
    std::vector<int> first(size_t(connections), 0);
    long taken = 0;
    for (long round = 0; round < rounds; ++round) {
        for (long i = 0; i < connections; ++i) {
            Display* display = displays[size_t(i)];
            if (XPending(display) <= 0) {
                std::printf("out of order: connection %ld counts nothing in round %ld\n", i, round);
                return 1;
            }
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.window != windows[size_t(i)] ||
                event.xclient.data.l[0] != round) {
                std::printf("out of order: connection %ld gave type %d, %ld in round %ld\n", i, event.type,
                            event.type == ClientMessage ? event.xclient.data.l[0] : -1L, round);
                return 1;
            }
            ++taken;
            if (round == 0) first[size_t(i)] = records(display);
        }
    }
    for (long i = 0; i < connections; ++i)
        std::printf("records %ld %d %d\n", i, first[size_t(i)], records(displays[size_t(i)]));
    std::printf("took %ld in order\n", taken);
    for (Display* display : displays) XCloseDisplay(display);
    return 0;
}
