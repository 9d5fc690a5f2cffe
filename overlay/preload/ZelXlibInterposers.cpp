// libZel's own Xlib event functions: a game's calls reach them before libX11's, and each event
// the game would get is first offered to the input tap (TapTakesXEvent); those it takes are
// skipped. None of them waits where libX11's function would not: the queue counts (XPending,
// XEventsQueued) ask libX11 for the count, then, under the display's lock, look at the events
// already read where they lie (a walk of XCheckIfEvent whose predicate takes none) and take out
// only what the tap keeps, so the game never waits in XNextEvent for an event it was told is
// there, and every event it gets is the one the server sent (an XInput event's data with it). A
// game that got its count from libX11 itself (through dlsym) and whose only event is taken
// receives a NoExpose in its place, which games ignore, instead of waiting for the next one.
// XQueryKeymap says all keys are up while the overlay is shown. The game's selection is never
// touched: the overlay's own kinds come to its own connection (ZelXEventTap.h), read here too.
//
// Each function calls on through libX11's function, or through the engine's trampoline once
// SetupInputHooks has patched libX11 for games that reach it through dlsym (libX11's function
// then leads back here).

#include <common/ZelFork.h>
#include <input/ZelInputTap.h>
#include <input/ZelXEventTap.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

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

// The function after libZel's, looked up once.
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

using PredicateFn = Bool (*)(Display*, XEvent*, XPointer);
using NextEventFn = int (*)(Display*, XEvent*);
using EventsQueuedFn = int (*)(Display*, int);

// Xlib may call its own exported functions; those inner calls go straight on.
thread_local int tDepth = 0;
struct Inside {
    Inside() { ++tDepth; }
    ~Inside() { --tDepth; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    static bool nested() { return tDepth > 0; }
};

// The display's lock around the count and the events read again: no other thread of the game
// takes an event between them. Never held across a call that may wait for the server.
struct DisplayLock {
    explicit DisplayLock(Display* display) : mDisplay(display) { XLockDisplay(display); }
    ~DisplayLock() { XUnlockDisplay(mDisplay); }
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

private:
    Display* mDisplay;
};

// Events the tap has looked at and left in the queue (peeked, or put back by a queue count):
// the game gets them without a second look. Whoever takes them, they go: the queue holds events
// in the order of their serials, so an event read from its front with a later serial than an
// entry's, or an empty queue, says the entry's event left it. The oldest entry gives way to a
// new one when all are in use.
constexpr size_t kMaxExamined = 256;
struct Examined {
    Display* display;
    XEvent event;
};
std::mutex sExaminedLock;
Examined sExamined[kMaxExamined];  // guarded by sExaminedLock
size_t sExaminedCount = 0;         // guarded by sExaminedLock; entries in the order they came
[[maybe_unused]] const bool kForkHandlers = [] {
    RegisterForkHandlers(ForkRank::Leaf, {[] { sExaminedLock.lock(); }, [] { sExaminedLock.unlock(); },
                                          [] { sExaminedLock.unlock(); }});
    return true;
}();

// An XInput event's data is its own allocation in each copy (and none once taken): events are the
// same without it.
bool sameEvent(const XEvent& a, const XEvent& b) {
    if (a.type != GenericEvent || b.type != GenericEvent) return std::memcmp(&a, &b, sizeof a) == 0;
    XEvent left = a, right = b;
    left.xcookie.data = nullptr;
    right.xcookie.data = nullptr;
    return std::memcmp(&left, &right, sizeof left) == 0;
}

void removeAt(size_t at) {
    std::memmove(&sExamined[at], &sExamined[at + 1], (sExaminedCount - at - 1) * sizeof sExamined[0]);
    --sExaminedCount;
}

void remember(Display* display, const XEvent& event) {
    std::lock_guard lock(sExaminedLock);
    if (sExaminedCount == kMaxExamined) removeAt(0);
    sExamined[sExaminedCount++] = {display, event};
}

// Looked at before and still in the queue.
bool known(Display* display, const XEvent& event) {
    std::lock_guard lock(sExaminedLock);
    for (size_t i = 0; i < sExaminedCount; ++i)
        if (sExamined[i].display == display && sameEvent(sExamined[i].event, event)) return true;
    return false;
}

// The event has left the queue from its front: its entry goes, and those with earlier serials.
bool forget(Display* display, const XEvent& event) {
    std::lock_guard lock(sExaminedLock);
    bool found = false;
    for (size_t i = 0; i < sExaminedCount;) {
        const Examined& entry = sExamined[i];
        if (entry.display != display) {
            ++i;
        } else if (!found && sameEvent(entry.event, event)) {
            found = true;
            removeAt(i);
        } else if (entry.event.xany.serial < event.xany.serial) {
            removeAt(i);
        } else {
            ++i;
        }
    }
    return found;
}

// The display's queue is empty: none of its entries is still in it.
void forgetDisplay(Display* display) {
    std::lock_guard lock(sExaminedLock);
    for (size_t i = 0; i < sExaminedCount;) {
        if (sExamined[i].display == display) {
            removeAt(i);
        } else {
            ++i;
        }
    }
}

// True: the game must not see the event. mayWait: the game's call waits for the server anyway.
bool taken(Display* display, XEvent* event, bool mayWait) {
    if (forget(display, *event)) {
        if (mayWait) SelectPendingGameWindow(display);
        return false;
    }
    return OverlayTakesXEvent(display, event, mayWait);
}

int alreadyQueued(Display* display) { return next<EventsQueuedFn>(kEventsQueued)(display, QueuedAlready); }

using CheckIfEventFn = Bool (*)(Display*, XEvent*, PredicateFn, XPointer);

// The events already read, copied as they lie in the queue; the predicate takes none of them.
struct QueueWalk {
    XEvent* events;
    int capacity;
    int count;
    int total;
};

Bool copyEach(Display*, XEvent* event, XPointer argument) {
    auto* walk = reinterpret_cast<QueueWalk*>(argument);
    if (walk->count < walk->capacity) walk->events[walk->count++] = *event;
    ++walk->total;
    return False;
}

// Takes the one queued event the copy was made of.
Bool isCopied(Display*, XEvent* event, XPointer argument) {
    return std::memcmp(event, argument, sizeof *event) == 0 ? True : False;
}

// Under the display's lock: the events already read are looked at where they lie, and only what
// the tap keeps is taken out of the queue; the events left, the count the game is told. None of
// this waits: the walk reads what the server sent already, as XPending has.
int keptInQueue(Display* display) {
    if (alreadyQueued(display) <= 0) {
        forgetDisplay(display);
        return 0;
    }
    thread_local XEvent seen[kMaxExamined];
    QueueWalk walk{seen, int(kMaxExamined), 0, 0};
    auto check = next<CheckIfEventFn>(kCheckIfEvent);
    XEvent unused;
    check(display, &unused, &copyEach, reinterpret_cast<XPointer>(&walk));
    int takenCount = 0;
    for (int i = 0; i < walk.count; ++i) {
        XEvent event = seen[i];
        if (known(display, event)) continue;
        if (OverlayTakesXEvent(display, &event, false)) {
            XEvent out;
            if (check(display, &out, &isCopied, reinterpret_cast<XPointer>(&seen[i]))) ++takenCount;
        } else {
            remember(display, seen[i]);
        }
    }
    return walk.total - takenCount;
}

// What a game gets in place of a taken event when its call must return one: "nothing to
// expose" for the event's window, which games ignore.
void placeholder(Display* display, XEvent* event) {
    const unsigned long serial = event->xany.serial;
    const Window window = event->type == GenericEvent ? DefaultRootWindow(display) : event->xany.window;
    std::memset(event, 0, sizeof *event);
    event->xnoexpose.type = NoExpose;
    event->xnoexpose.serial = serial;
    event->xnoexpose.display = display;
    event->xnoexpose.drawable = window;
    event->xnoexpose.major_code = X_CopyArea;
}

// After a taken event: whether another one can be read without waiting (what the server sent
// already is read).
bool moreWithoutWaiting(Display* display) {
    return next<EventsQueuedFn>(kEventsQueued)(display, QueuedAfterReading) > 0;
}

}  // namespace

// libZel builds with hidden symbols; these are what a game's calls must find.
#define ZEL_XLIB_EXPORT __attribute__((visibility("default")))

extern "C" {

ZEL_XLIB_EXPORT int XNextEvent(Display* display, XEvent* event) {
    auto real = next<NextEventFn>(kNextEvent);
    if (Inside::nested()) return real(display, event);
    Inside inside;
    // Waits only where the game's own call would: for a first event.
    int result = real(display, event);
    for (;;) {
        if (!taken(display, event, true)) return result;
        DisplayLock lock(display);
        if (!moreWithoutWaiting(display)) {
            placeholder(display, event);
            return result;
        }
        result = real(display, event);
    }
}

ZEL_XLIB_EXPORT int XPeekEvent(Display* display, XEvent* event) {
    auto real = next<NextEventFn>(kPeekEvent);
    if (Inside::nested()) return real(display, event);
    Inside inside;
    for (;;) {
        const int result = real(display, event);
        if (forget(display, *event) || !OverlayTakesXEvent(display, event, true)) {
            remember(display, *event);
            return result;
        }
        // Taken: it leaves the queue (unless another thread took it meanwhile).
        DisplayLock lock(display);
        XEvent front;
        if (alreadyQueued(display) > 0 && real(display, &front) != 0 && std::memcmp(&front, event, sizeof front) == 0) {
            next<NextEventFn>(kNextEvent)(display, &front);
        }
        if (!moreWithoutWaiting(display)) {
            // The game's call returned with an event, which its next read must find.
            placeholder(display, event);
            next<NextEventFn>(kPutBackEvent)(display, event);
            remember(display, *event);
            return result;
        }
    }
}

// The calls that wait for an event of their choice: a taken one gives way to a later one of that
// choice already read; without one the game gets it, as its call returned with it.
ZEL_XLIB_EXPORT int XWindowEvent(Display* display, Window window, long mask, XEvent* event) {
    auto real = next<int (*)(Display*, Window, long, XEvent*)>(kWindowEvent);
    if (Inside::nested()) return real(display, window, mask, event);
    Inside inside;
    const int result = real(display, window, mask, event);
    auto check = next<Bool (*)(Display*, Window, long, XEvent*)>(kCheckWindowEvent);
    for (XEvent later; taken(display, event, true);) {
        if (!check(display, window, mask, &later)) return result;
        *event = later;
    }
    return result;
}

ZEL_XLIB_EXPORT Bool XCheckWindowEvent(Display* display, Window window, long mask, XEvent* event) {
    auto real = next<Bool (*)(Display*, Window, long, XEvent*)>(kCheckWindowEvent);
    if (Inside::nested()) return real(display, window, mask, event);
    Inside inside;
    for (;;) {
        if (!real(display, window, mask, event)) return False;
        if (!taken(display, event, false)) return True;
    }
}

ZEL_XLIB_EXPORT int XMaskEvent(Display* display, long mask, XEvent* event) {
    auto real = next<int (*)(Display*, long, XEvent*)>(kMaskEvent);
    if (Inside::nested()) return real(display, mask, event);
    Inside inside;
    const int result = real(display, mask, event);
    auto check = next<Bool (*)(Display*, long, XEvent*)>(kCheckMaskEvent);
    for (XEvent later; taken(display, event, true);) {
        if (!check(display, mask, &later)) return result;
        *event = later;
    }
    return result;
}

ZEL_XLIB_EXPORT Bool XCheckMaskEvent(Display* display, long mask, XEvent* event) {
    auto real = next<Bool (*)(Display*, long, XEvent*)>(kCheckMaskEvent);
    if (Inside::nested()) return real(display, mask, event);
    Inside inside;
    for (;;) {
        if (!real(display, mask, event)) return False;
        if (!taken(display, event, false)) return True;
    }
}

ZEL_XLIB_EXPORT Bool XCheckTypedEvent(Display* display, int type, XEvent* event) {
    auto real = next<Bool (*)(Display*, int, XEvent*)>(kCheckTypedEvent);
    if (Inside::nested()) return real(display, type, event);
    Inside inside;
    for (;;) {
        if (!real(display, type, event)) return False;
        if (!taken(display, event, false)) return True;
    }
}

ZEL_XLIB_EXPORT Bool XCheckTypedWindowEvent(Display* display, Window window, int type, XEvent* event) {
    auto real = next<Bool (*)(Display*, Window, int, XEvent*)>(kCheckTypedWindowEvent);
    if (Inside::nested()) return real(display, window, type, event);
    Inside inside;
    for (;;) {
        if (!real(display, window, type, event)) return False;
        if (!taken(display, event, false)) return True;
    }
}

ZEL_XLIB_EXPORT int XIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<int (*)(Display*, XEvent*, PredicateFn, XPointer)>(kIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    const int result = real(display, event, predicate, argument);
    auto check = next<Bool (*)(Display*, XEvent*, PredicateFn, XPointer)>(kCheckIfEvent);
    for (XEvent later; taken(display, event, true);) {
        if (!check(display, &later, predicate, argument)) return result;
        *event = later;
    }
    return result;
}

ZEL_XLIB_EXPORT Bool XCheckIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<Bool (*)(Display*, XEvent*, PredicateFn, XPointer)>(kCheckIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    for (;;) {
        if (!real(display, event, predicate, argument)) return False;
        if (!taken(display, event, false)) return True;
    }
}

// No later event of the game's choice can be looked at without waiting or reordering the queue:
// the game gets a taken one, left in the queue and not offered again.
ZEL_XLIB_EXPORT int XPeekIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<int (*)(Display*, XEvent*, PredicateFn, XPointer)>(kPeekIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    const int result = real(display, event, predicate, argument);
    if (!forget(display, *event)) OverlayTakesXEvent(display, event, true);
    remember(display, *event);
    return result;
}

ZEL_XLIB_EXPORT int XPending(Display* display) {
    auto real = next<int (*)(Display*)>(kPending);
    if (Inside::nested()) return real(display);
    Inside inside;
    int kept = 0;
    {
        DisplayLock lock(display);
        if (real(display) <= 0) {
            forgetDisplay(display);
        } else {
            kept = keptInQueue(display);
        }
    }
    TakeOverlayWindowEvents(display);
    return kept;
}

ZEL_XLIB_EXPORT int XEventsQueued(Display* display, int mode) {
    auto real = next<EventsQueuedFn>(kEventsQueued);
    if (Inside::nested()) return real(display, mode);
    Inside inside;
    int kept = 0;
    {
        DisplayLock lock(display);
        if (real(display, mode) <= 0) {
            forgetDisplay(display);
        } else {
            kept = keptInQueue(display);
        }
    }
    TakeOverlayWindowEvents(display);
    return kept;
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
        {"XNextEvent", reinterpret_cast<void*>(&XNextEvent), &sSlots[kNextEvent], &sPatched[kNextEvent]},
        {"XPeekEvent", reinterpret_cast<void*>(&XPeekEvent), &sSlots[kPeekEvent], &sPatched[kPeekEvent]},
        {"XWindowEvent", reinterpret_cast<void*>(&XWindowEvent), &sSlots[kWindowEvent], &sPatched[kWindowEvent]},
        {"XCheckWindowEvent", reinterpret_cast<void*>(&XCheckWindowEvent), &sSlots[kCheckWindowEvent],
         &sPatched[kCheckWindowEvent]},
        {"XMaskEvent", reinterpret_cast<void*>(&XMaskEvent), &sSlots[kMaskEvent], &sPatched[kMaskEvent]},
        {"XCheckMaskEvent", reinterpret_cast<void*>(&XCheckMaskEvent), &sSlots[kCheckMaskEvent],
         &sPatched[kCheckMaskEvent]},
        {"XCheckTypedEvent", reinterpret_cast<void*>(&XCheckTypedEvent), &sSlots[kCheckTypedEvent],
         &sPatched[kCheckTypedEvent]},
        {"XCheckTypedWindowEvent", reinterpret_cast<void*>(&XCheckTypedWindowEvent), &sSlots[kCheckTypedWindowEvent],
         &sPatched[kCheckTypedWindowEvent]},
        {"XIfEvent", reinterpret_cast<void*>(&XIfEvent), &sSlots[kIfEvent], &sPatched[kIfEvent]},
        {"XCheckIfEvent", reinterpret_cast<void*>(&XCheckIfEvent), &sSlots[kCheckIfEvent], &sPatched[kCheckIfEvent]},
        {"XPeekIfEvent", reinterpret_cast<void*>(&XPeekIfEvent), &sSlots[kPeekIfEvent], &sPatched[kPeekIfEvent]},
        {"XPending", reinterpret_cast<void*>(&XPending), &sSlots[kPending], &sPatched[kPending]},
        {"XEventsQueued", reinterpret_cast<void*>(&XEventsQueued), &sSlots[kEventsQueued], &sPatched[kEventsQueued]},
        {"XQueryKeymap", reinterpret_cast<void*>(&XQueryKeymap), &sSlots[kQueryKeymap], &sPatched[kQueryKeymap]},
};

[[maybe_unused]] const bool kRegistered = [] {
    RegisterXlibInterposers(kInterposers, std::size(kInterposers));
    return true;
}();

}  // namespace
