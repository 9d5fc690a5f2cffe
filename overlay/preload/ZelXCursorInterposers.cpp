// libZel's own Xlib and XFixes cursor functions: each asks the cursor state (ZelCursorState.h)
// and, unless it answered from what it remembers, calls the real function (the one after
// libZel's, dlsym RTLD_NEXT, or the engine's trampoline once SetupInputHooks has patched libX11's
// for games that reach it through dlsym: libX11's function then leads back here; XFixes' are
// never patched); XDestroyWindow ends the window's cursor records first, and XUnmapWindow the
// pointer grab the server ends with it. The overlay's own cursor calls never come here: its window
// system calls the real functions directly.

#include <input/ZelCursorState.h>
#include <input/ZelInputTap.h>
#include <input/ZelXCursor.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <dlfcn.h>

#include <atomic>
#include <vector>

namespace {

using namespace AmbrelZel;

enum Slot {
    kWarpPointer,
    kQueryPointer,
    kGrabPointer,
    kUngrabPointer,
    kDefineCursor,
    kUndefineCursor,
    kHideCursor,
    kShowCursor,
    kDestroyWindow,
    kFreeCursor,
    kChangeActivePointerGrab,
    kUnmapWindow,
    kSlotCount
};

constexpr const char* kNames[kSlotCount] = {"XWarpPointer",
                                            "XQueryPointer",
                                            "XGrabPointer",
                                            "XUngrabPointer",
                                            "XDefineCursor",
                                            "XUndefineCursor",
                                            "XFixesHideCursor",
                                            "XFixesShowCursor",
                                            "XDestroyWindow",
                                            "XFreeCursor",
                                            "XChangeActivePointerGrab",
                                            "XUnmapWindow"};

std::atomic<void*> sSlots[kSlotCount];
// The engine's trampolines, filled before its patch of libX11's function is live.
void* sPatched[kSlotCount];

template <typename Fn>
Fn next(Slot slot) {
    if (void* trampoline = __atomic_load_n(&sPatched[slot], __ATOMIC_ACQUIRE)) return reinterpret_cast<Fn>(trampoline);
    void* function = sSlots[slot].load(std::memory_order_acquire);
    if (function == nullptr) {
        function = ::dlsym(RTLD_NEXT, kNames[slot]);
        void* expected = nullptr;
        if (!sSlots[slot].compare_exchange_strong(expected, function)) function = expected;
    }
    return reinterpret_cast<Fn>(function);
}

bool handled(ZelCursorCall call) { return call == ZelCursorCall::Handled; }

// The game's frees held back on this connection whose cursors nothing recorded uses any more, sent
// in the game's own call on it.
void freeDeferred(Display* display) {
    const std::vector<unsigned long> freeable = XCursorFreeable(display);
    if (freeable.empty()) return;
    auto free = next<int (*)(Display*, Cursor)>(kFreeCursor);
    for (const unsigned long cursor : freeable) free(display, cursor);
}

constexpr unsigned kButtonMasks = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;

}  // namespace

#define ZEL_XLIB_EXPORT __attribute__((visibility("default")))

extern "C" {

ZEL_XLIB_EXPORT int XWarpPointer(Display* display, Window source, Window destination, int sourceX, int sourceY,
                                 unsigned sourceWidth, unsigned sourceHeight, int x, int y) {
    auto real = next<int (*)(Display*, Window, Window, int, int, unsigned, unsigned, int, int)>(kWarpPointer);
    bool relative = false;
    ZelPoint target;
    // A window whose origin is not known without a request goes to the server as the game asked.
    if (XCursorWarpTarget(DefaultRootWindow(display), destination, x, y, target, relative) &&
        handled(ZelCursorState::instance().GameWarpPointer(target, relative)))
        return 1;
    return real(display, source, destination, sourceX, sourceY, sourceWidth, sourceHeight, x, y);
}

ZEL_XLIB_EXPORT Bool XQueryPointer(Display* display, Window window, Window* root, Window* child, int* rootX, int* rootY,
                                   int* windowX, int* windowY, unsigned* mask) {
    auto real = next<Bool (*)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned*)>(kQueryPointer);
    // The windows and the keys come from the server; the position and the buttons, while the
    // overlay is shown, from what the game was left believing.
    const Bool result = real(display, window, root, child, rootX, rootY, windowX, windowY, mask);
    ZelPoint position;
    uint32_t buttons = 0;
    if (!handled(ZelCursorState::instance().GameQueryPointer(position, buttons))) return result;
    const int x = static_cast<int>(position.x), y = static_cast<int>(position.y);
    if (windowX != nullptr && rootX != nullptr) *windowX = x - (*rootX - *windowX);
    if (windowY != nullptr && rootY != nullptr) *windowY = y - (*rootY - *windowY);
    if (rootX != nullptr) *rootX = x;
    if (rootY != nullptr) *rootY = y;
    if (mask != nullptr) {
        *mask = (*mask & ~kButtonMasks) | ((buttons & ZelCursorPlatform::kLeftButton) != 0 ? Button1Mask : 0) |
                ((buttons & ZelCursorPlatform::kRightButton) != 0 ? Button3Mask : 0);
    }
    return result;
}

ZEL_XLIB_EXPORT int XGrabPointer(Display* display, Window window, Bool ownerEvents, unsigned eventMask, int pointerMode,
                                 int keyboardMode, Window confineTo, Cursor cursor, Time time) {
    auto real = next<int (*)(Display*, Window, Bool, unsigned, int, int, Window, Cursor, Time)>(kGrabPointer);
    ZelCursorState& state = ZelCursorState::instance();
    const bool owner = ownerEvents != False;
    // Sent, the grab is recorded only when the server grants it and nothing ended it while it went;
    // its request's number (at least this, XNextRequest taking the display's lock: the game's other
    // threads may send first) orders the window's later events after it.
    uint64_t record = 0;
    const auto send = [&] {
        const unsigned long serial = XNextRequest(display);
        const uint64_t grabbing = XCursorGameGrabbing(display, window, confineTo, serial);
        const int status =
                real(display, window, ownerEvents, eventMask, pointerMode, keyboardMode, confineTo, cursor, time);
        XCursorGameGrabbed(display, window, owner, eventMask, pointerMode, keyboardMode, confineTo, cursor, status,
                           serial, grabbing, record);
        return status;
    };
    // While shown the overlay judges it and sends nothing: the closing makes it.
    const bool judged = handled(state.GameGrabPointer());
    int result = judged ? XCursorGameGrabJudged(display, window, owner, eventMask, pointerMode, keyboardMode, confineTo,
                                                cursor, record)
                        : send();
    // The overlay may have opened or closed meanwhile: shown now, a grab the server granted is
    // released as the opening releases one; hidden now, one only judged is sent after all.
    const bool shown = handled(state.GameAssociateMouseAndCursor(!XCursorGameHoldsGrab()));
    if (!judged && shown && result == GrabSuccess) {
        next<int (*)(Display*, Time)>(kUngrabPointer)(display, CurrentTime);
        XFlush(display);
    } else if (judged && !shown) {
        result = send();
        state.GameAssociateMouseAndCursor(!XCursorGameHoldsGrab());
    }
    freeDeferred(display);
    return result;
}

ZEL_XLIB_EXPORT int XUngrabPointer(Display* display, Time time) {
    auto real = next<int (*)(Display*, Time)>(kUngrabPointer);
    // Only this connection's grab ends: the server keeps one per client; one made while the request
    // went ends too.
    const uint64_t ungrabbing = XCursorGameUngrabbed(display);
    int result = 1;
    if (!handled(ZelCursorState::instance().GameAssociateMouseAndCursor(!XCursorGameHoldsGrab())))
        result = real(display, time);
    XCursorGameUngrabSent(display, ungrabbing);
    freeDeferred(display);
    return result;
}

// Followed in the recorded grab, and always sent: the server ignores it where the game holds no
// active grab, as while the overlay has released the game's.
ZEL_XLIB_EXPORT int XChangeActivePointerGrab(Display* display, unsigned eventMask, Cursor cursor, Time time) {
    auto real = next<int (*)(Display*, unsigned, Cursor, Time)>(kChangeActivePointerGrab);
    XCursorGameGrabChanged(display, eventMask, cursor);
    const int result = real(display, eventMask, cursor, time);
    freeDeferred(display);
    return result;
}

// A cursor the game's recorded grab or windows use keeps its id until they no longer do (the
// server keeps the cursor itself as long): the overlay's closing names it again.
ZEL_XLIB_EXPORT int XFreeCursor(Display* display, Cursor cursor) {
    auto real = next<int (*)(Display*, Cursor)>(kFreeCursor);
    if (XCursorGameFreeing(display, cursor)) return 1;
    const int result = real(display, cursor);
    freeDeferred(display);
    return result;
}

ZEL_XLIB_EXPORT int XDefineCursor(Display* display, Window window, Cursor cursor) {
    auto real = next<int (*)(Display*, Window, Cursor)>(kDefineCursor);
    XCursorGameDefined(display, window, cursor);
    int result = 1;
    if (!handled(ZelCursorState::instance().GameDefineCursor({window, cursor}))) result = real(display, window, cursor);
    freeDeferred(display);
    return result;
}

ZEL_XLIB_EXPORT int XUndefineCursor(Display* display, Window window) {
    auto real = next<int (*)(Display*, Window)>(kUndefineCursor);
    XCursorGameDefined(display, window, None);
    int result = 1;
    if (!handled(ZelCursorState::instance().GameDefineCursor({window, 0}))) result = real(display, window);
    freeDeferred(display);
    return result;
}

ZEL_XLIB_EXPORT void XFixesHideCursor(Display* display, Window window) {
    auto real = next<void (*)(Display*, Window)>(kHideCursor);
    if (handled(ZelCursorState::instance().GameHideCursor())) return;
    real(display, window);
    XCursorGameHid(display, window);
}

ZEL_XLIB_EXPORT void XFixesShowCursor(Display* display, Window window) {
    auto real = next<void (*)(Display*, Window)>(kShowCursor);
    if (handled(ZelCursorState::instance().GameShowCursor())) return;
    real(display, window);
    XCursorGameShowed(display, window);
}

// The window's cursor records end with it (no request); its children's, destroyed with it, end at
// a frame's prune.
ZEL_XLIB_EXPORT int XDestroyWindow(Display* display, Window window) {
    auto real = next<int (*)(Display*, Window)>(kDestroyWindow);
    const uint64_t ending = XCursorGameEnding(display, window, true);
    const int result = real(display, window);
    XCursorGameEnded(display, window, ending);
    freeDeferred(display);
    return result;
}

// The game's own unmap of its grab's window, or of the one it confines to, ends the grab as the
// server takes the request (it comes after the grab's), and one made or in flight while it went:
// no event of the window need be read.
ZEL_XLIB_EXPORT int XUnmapWindow(Display* display, Window window) {
    auto real = next<int (*)(Display*, Window)>(kUnmapWindow);
    const uint64_t ending = XCursorGameEnding(display, window, false);
    const int result = real(display, window);
    XCursorGameEnded(display, window, ending);
    return result;
}

}  // extern "C"

namespace {

// libX11's the engine may patch for games that call them through dlsym; XFixes' stay unpatched.
const XlibInterposer kInterposers[] = {
        {"XWarpPointer", reinterpret_cast<void*>(&XWarpPointer), &sSlots[kWarpPointer], &sPatched[kWarpPointer]},
        {"XQueryPointer", reinterpret_cast<void*>(&XQueryPointer), &sSlots[kQueryPointer], &sPatched[kQueryPointer]},
        {"XGrabPointer", reinterpret_cast<void*>(&XGrabPointer), &sSlots[kGrabPointer], &sPatched[kGrabPointer]},
        {"XUngrabPointer", reinterpret_cast<void*>(&XUngrabPointer), &sSlots[kUngrabPointer],
         &sPatched[kUngrabPointer]},
        {"XDefineCursor", reinterpret_cast<void*>(&XDefineCursor), &sSlots[kDefineCursor], &sPatched[kDefineCursor]},
        {"XUndefineCursor", reinterpret_cast<void*>(&XUndefineCursor), &sSlots[kUndefineCursor],
         &sPatched[kUndefineCursor]},
        {"XFixesHideCursor", reinterpret_cast<void*>(&XFixesHideCursor), &sSlots[kHideCursor], nullptr},
        {"XFixesShowCursor", reinterpret_cast<void*>(&XFixesShowCursor), &sSlots[kShowCursor], nullptr},
        {"XDestroyWindow", reinterpret_cast<void*>(&XDestroyWindow), &sSlots[kDestroyWindow],
         &sPatched[kDestroyWindow]},
        {"XFreeCursor", reinterpret_cast<void*>(&XFreeCursor), &sSlots[kFreeCursor], &sPatched[kFreeCursor]},
        {"XChangeActivePointerGrab", reinterpret_cast<void*>(&XChangeActivePointerGrab),
         &sSlots[kChangeActivePointerGrab], &sPatched[kChangeActivePointerGrab]},
        {"XUnmapWindow", reinterpret_cast<void*>(&XUnmapWindow), &sSlots[kUnmapWindow], &sPatched[kUnmapWindow]},
};

[[maybe_unused]] const bool kRegistered = [] {
    RegisterXCursorInterposers(kInterposers, std::size(kInterposers));
    return true;
}();

}  // namespace
