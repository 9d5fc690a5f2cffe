// libZel's own Xlib event functions: a game's calls reach them before libX11's, and each event
// the game would get is first offered to the input tap (TapTakesXEvent); those it takes are
// skipped. The queue counts (XPending, XEventsQueued) first take out what the tap keeps, so the
// game never waits in XNextEvent for an event it was told is there. XQueryKeymap says all keys
// are up while the overlay is shown.
//
// Each function calls on through its slot: libX11's function, or the engine's trampoline once
// SetupInputHooks has patched libX11 for games that reach it through dlsym.

#include <input/ZelInputTap.h>
#include <input/ZelXEventTap.h>

#include <X11/Xlib.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

using namespace AmbrelZel;

enum Slot {
    kNextEvent,
    kPeekEvent,
    kWindowEvent,
    kCheckWindowEvent,
    kMaskEvent,
    kCheckMaskEvent,
    kCheckTypedEvent,
    kCheckTypedWindowEvent,
    kIfEvent,
    kCheckIfEvent,
    kPeekIfEvent,
    kPending,
    kEventsQueued,
    kQueryKeymap,
    kPutBackEvent,
    kSlotCount
};

constexpr const char* kNames[kSlotCount] = {
        "XNextEvent",      "XPeekEvent",       "XWindowEvent",           "XCheckWindowEvent", "XMaskEvent",
        "XCheckMaskEvent", "XCheckTypedEvent", "XCheckTypedWindowEvent", "XIfEvent",          "XCheckIfEvent",
        "XPeekIfEvent",    "XPending",         "XEventsQueued",          "XQueryKeymap",      "XPutBackEvent"};

std::atomic<void*> sSlots[kSlotCount];

template <typename Fn>
Fn next(Slot slot) {
    void* function = sSlots[slot].load(std::memory_order_acquire);
    if (function == nullptr) {
        function = ::dlsym(RTLD_NEXT, kNames[slot]);
        void* expected = nullptr;
        if (!sSlots[slot].compare_exchange_strong(expected, function)) function = expected;
    }
    return reinterpret_cast<Fn>(function);
}

using PredicateFn = Bool (*)(Display*, XEvent*, XPointer);

// Xlib may call its own exported functions; those inner calls go straight on.
thread_local int tDepth = 0;
struct Inside {
    Inside() { ++tDepth; }
    ~Inside() { --tDepth; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    static bool nested() { return tDepth > 0; }
};

// Events the tap has looked at and left in the queue (peeked, or put back by a queue count):
// the game gets them without a second look. Bounded: past it, counts stop taking events out.
constexpr size_t kMaxExamined = 256;
struct Examined {
    Display* display;
    XEvent event;
};
std::mutex sExaminedLock;
Examined sExamined[kMaxExamined];  // guarded by sExaminedLock
size_t sExaminedCount = 0;         // guarded by sExaminedLock

bool remember(Display* display, const XEvent& event) {
    std::lock_guard lock(sExaminedLock);
    if (sExaminedCount == kMaxExamined) return false;
    sExamined[sExaminedCount++] = {display, event};
    return true;
}

bool forget(Display* display, const XEvent& event) {
    std::lock_guard lock(sExaminedLock);
    for (size_t i = 0; i < sExaminedCount; ++i) {
        if (sExamined[i].display == display && std::memcmp(&sExamined[i].event, &event, sizeof event) == 0) {
            sExamined[i] = sExamined[--sExaminedCount];
            return true;
        }
    }
    return false;
}

size_t examinedRoom() {
    std::lock_guard lock(sExaminedLock);
    return kMaxExamined - sExaminedCount;
}

// True: the game must not see the event.
bool taken(Display* display, XEvent* event) {
    if (forget(display, *event)) return false;
    return TapTakesXEvent(display, event);
}

// Takes out of the queue what the tap keeps; the events left, the count the game is told. The
// events are read from the front and those kept are put back in front in their order.
int keptInQueue(Display* display) {
    const int queued = next<int (*)(Display*, int)>(kEventsQueued)(display, QueuedAlready);
    if (queued <= 0) return queued;
    thread_local XEvent kept[kMaxExamined];
    const size_t room = examinedRoom();
    const int look = static_cast<size_t>(queued) < room ? queued : static_cast<int>(room);
    int keptCount = 0;
    int left = queued;
    for (int i = 0; i < look; ++i) {
        XEvent event;
        next<int (*)(Display*, XEvent*)>(kNextEvent)(display, &event);
        if (taken(display, &event)) {
            --left;
        } else {
            kept[keptCount++] = event;
        }
    }
    for (int i = keptCount - 1; i >= 0; --i) {
        next<int (*)(Display*, XEvent*)>(kPutBackEvent)(display, &kept[i]);
        remember(display, kept[i]);
    }
    return left;
}

}  // namespace

// libZel builds with hidden symbols; these are what a game's calls must find.
#define ZEL_XLIB_EXPORT __attribute__((visibility("default")))

extern "C" {

ZEL_XLIB_EXPORT int XNextEvent(Display* display, XEvent* event) {
    auto real = next<int (*)(Display*, XEvent*)>(kNextEvent);
    if (Inside::nested()) return real(display, event);
    Inside inside;
    for (;;) {
        const int result = real(display, event);
        if (!taken(display, event)) return result;
    }
}

ZEL_XLIB_EXPORT int XPeekEvent(Display* display, XEvent* event) {
    auto real = next<int (*)(Display*, XEvent*)>(kPeekEvent);
    if (Inside::nested()) return real(display, event);
    Inside inside;
    for (;;) {
        const int result = real(display, event);
        if (forget(display, *event) || !TapTakesXEvent(display, event)) {
            remember(display, *event);
            return result;
        }
        XEvent head;
        next<int (*)(Display*, XEvent*)>(kNextEvent)(display, &head);
    }
}

ZEL_XLIB_EXPORT int XWindowEvent(Display* display, Window window, long mask, XEvent* event) {
    auto real = next<int (*)(Display*, Window, long, XEvent*)>(kWindowEvent);
    if (Inside::nested()) return real(display, window, mask, event);
    Inside inside;
    for (;;) {
        const int result = real(display, window, mask, event);
        if (!taken(display, event)) return result;
    }
}

ZEL_XLIB_EXPORT Bool XCheckWindowEvent(Display* display, Window window, long mask, XEvent* event) {
    auto real = next<Bool (*)(Display*, Window, long, XEvent*)>(kCheckWindowEvent);
    if (Inside::nested()) return real(display, window, mask, event);
    Inside inside;
    for (;;) {
        if (!real(display, window, mask, event)) return False;
        if (!taken(display, event)) return True;
    }
}

ZEL_XLIB_EXPORT int XMaskEvent(Display* display, long mask, XEvent* event) {
    auto real = next<int (*)(Display*, long, XEvent*)>(kMaskEvent);
    if (Inside::nested()) return real(display, mask, event);
    Inside inside;
    for (;;) {
        const int result = real(display, mask, event);
        if (!taken(display, event)) return result;
    }
}

ZEL_XLIB_EXPORT Bool XCheckMaskEvent(Display* display, long mask, XEvent* event) {
    auto real = next<Bool (*)(Display*, long, XEvent*)>(kCheckMaskEvent);
    if (Inside::nested()) return real(display, mask, event);
    Inside inside;
    for (;;) {
        if (!real(display, mask, event)) return False;
        if (!taken(display, event)) return True;
    }
}

ZEL_XLIB_EXPORT Bool XCheckTypedEvent(Display* display, int type, XEvent* event) {
    auto real = next<Bool (*)(Display*, int, XEvent*)>(kCheckTypedEvent);
    if (Inside::nested()) return real(display, type, event);
    Inside inside;
    for (;;) {
        if (!real(display, type, event)) return False;
        if (!taken(display, event)) return True;
    }
}

ZEL_XLIB_EXPORT Bool XCheckTypedWindowEvent(Display* display, Window window, int type, XEvent* event) {
    auto real = next<Bool (*)(Display*, Window, int, XEvent*)>(kCheckTypedWindowEvent);
    if (Inside::nested()) return real(display, window, type, event);
    Inside inside;
    for (;;) {
        if (!real(display, window, type, event)) return False;
        if (!taken(display, event)) return True;
    }
}

ZEL_XLIB_EXPORT int XIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<int (*)(Display*, XEvent*, PredicateFn, XPointer)>(kIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    for (;;) {
        const int result = real(display, event, predicate, argument);
        if (!taken(display, event)) return result;
    }
}

ZEL_XLIB_EXPORT Bool XCheckIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<Bool (*)(Display*, XEvent*, PredicateFn, XPointer)>(kCheckIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    for (;;) {
        if (!real(display, event, predicate, argument)) return False;
        if (!taken(display, event)) return True;
    }
}

ZEL_XLIB_EXPORT int XPeekIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<int (*)(Display*, XEvent*, PredicateFn, XPointer)>(kPeekIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    for (;;) {
        const int result = real(display, event, predicate, argument);
        if (forget(display, *event) || !TapTakesXEvent(display, event)) {
            remember(display, *event);
            return result;
        }
        // Taken: that very event leaves the queue.
        XEvent gone;
        const PredicateFn same = [](Display*, XEvent* candidate, XPointer wanted) -> Bool {
            return std::memcmp(candidate, wanted, sizeof(XEvent)) == 0 ? True : False;
        };
        next<Bool (*)(Display*, XEvent*, PredicateFn, XPointer)>(kCheckIfEvent)(display, &gone, same,
                                                                                reinterpret_cast<XPointer>(event));
    }
}

ZEL_XLIB_EXPORT int XPending(Display* display) {
    auto real = next<int (*)(Display*)>(kPending);
    if (Inside::nested()) return real(display);
    Inside inside;
    if (real(display) <= 0) return 0;
    return keptInQueue(display);
}

ZEL_XLIB_EXPORT int XEventsQueued(Display* display, int mode) {
    auto real = next<int (*)(Display*, int)>(kEventsQueued);
    if (Inside::nested()) return real(display, mode);
    Inside inside;
    if (real(display, mode) <= 0) return 0;
    return keptInQueue(display);
}

ZEL_XLIB_EXPORT int XQueryKeymap(Display* display, char keys[32]) {
    auto real = next<int (*)(Display*, char*)>(kQueryKeymap);
    if (Inside::nested() || !InputHooksBlankKeys()) return real(display, keys);
    std::memset(keys, 0, 32);
    return 1;
}

}  // extern "C"

namespace {

// The engine may patch these in libX11 for games that call it through dlsym.
const XlibInterposer kInterposers[] = {
        {"XNextEvent", reinterpret_cast<void*>(&XNextEvent), &sSlots[kNextEvent]},
        {"XPeekEvent", reinterpret_cast<void*>(&XPeekEvent), &sSlots[kPeekEvent]},
        {"XWindowEvent", reinterpret_cast<void*>(&XWindowEvent), &sSlots[kWindowEvent]},
        {"XCheckWindowEvent", reinterpret_cast<void*>(&XCheckWindowEvent), &sSlots[kCheckWindowEvent]},
        {"XMaskEvent", reinterpret_cast<void*>(&XMaskEvent), &sSlots[kMaskEvent]},
        {"XCheckMaskEvent", reinterpret_cast<void*>(&XCheckMaskEvent), &sSlots[kCheckMaskEvent]},
        {"XCheckTypedEvent", reinterpret_cast<void*>(&XCheckTypedEvent), &sSlots[kCheckTypedEvent]},
        {"XCheckTypedWindowEvent", reinterpret_cast<void*>(&XCheckTypedWindowEvent), &sSlots[kCheckTypedWindowEvent]},
        {"XIfEvent", reinterpret_cast<void*>(&XIfEvent), &sSlots[kIfEvent]},
        {"XCheckIfEvent", reinterpret_cast<void*>(&XCheckIfEvent), &sSlots[kCheckIfEvent]},
        {"XPeekIfEvent", reinterpret_cast<void*>(&XPeekIfEvent), &sSlots[kPeekIfEvent]},
        {"XPending", reinterpret_cast<void*>(&XPending), &sSlots[kPending]},
        {"XEventsQueued", reinterpret_cast<void*>(&XEventsQueued), &sSlots[kEventsQueued]},
        {"XQueryKeymap", reinterpret_cast<void*>(&XQueryKeymap), &sSlots[kQueryKeymap]},
};

[[maybe_unused]] const bool kRegistered = [] {
    RegisterXlibInterposers(kInterposers, std::size(kInterposers));
    return true;
}();

}  // namespace
