// libZel's own Xlib event functions: a game's calls reach them before libX11's, and each event
// the game would get is first offered to the input tap (TapTakesXEvent); those it takes are
// skipped. None of them waits where libX11's function would not: the queue counts (XPending,
// XEventsQueued) ask libX11 for the count, then, under the display's lock, look at the events
// already read where they lie (a walk of XCheckIfEvent whose predicate takes none) and take out
// only what the tap keeps, so the game never waits in XNextEvent for an event it was told is
// there, and every event it gets is the one the server sent (an XInput event's data with it).
// Every road finds the event it offers where it lies in the queue, by the number of its entry (the
// front under the display's lock, or the queue's own event in a predicate), so one looked at
// already is never offered twice and one taken is taken from the queue itself. A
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

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

// libX11's queue entries (_XQEvent); included last, for its macros.
#include <X11/Xlibint.h>
#undef min
#undef max

// The events each selection mask brings, by event type: libX11's own table, exported but not
// declared.
extern "C" const long _Xevent_to_mask[];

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

// An event where it lies in libX11's queue: the predicates of XCheckIfEvent, XIfEvent and
// XPeekIfEvent are given the queue's own event, and its entry carries a number no other entry of
// the display has had (libX11 counts them as they are queued, XPutBackEvent's among them). The
// queue's events are known by that number, never by comparing copies: a peeked copy of an XInput
// event has a cookie and data of its own.
unsigned long queuedNumber(XEvent* event) {
    return reinterpret_cast<_XQEvent*>(reinterpret_cast<char*>(event) - offsetof(_XQEvent, event))->qserial_num;
}

// Events the tap has looked at and left in the queue (peeked, or left by a queue count): the game
// gets them without a second look. An entry goes when its event is taken through libZel, or when
// a walk of the queue or an empty queue shows its event left another way. The oldest entry gives
// way to a new one when all are in use.
constexpr size_t kMaxExamined = 256;
struct Examined {
    Display* display;
    unsigned long number;
};
std::mutex sExaminedLock;
Examined sExamined[kMaxExamined];  // guarded by sExaminedLock
size_t sExaminedCount = 0;         // guarded by sExaminedLock; entries in the order they came
[[maybe_unused]] const bool kForkHandlers = [] {
    RegisterForkHandlers(ForkRank::Leaf, {[] { sExaminedLock.lock(); }, [] { sExaminedLock.unlock(); },
                                          [] { sExaminedLock.unlock(); }});
    return true;
}();

void removeAt(size_t at) {
    std::memmove(&sExamined[at], &sExamined[at + 1], (sExaminedCount - at - 1) * sizeof sExamined[0]);
    --sExaminedCount;
}

Examined* findExamined(Display* display, unsigned long number) {
    for (size_t i = 0; i < sExaminedCount; ++i)
        if (sExamined[i].display == display && sExamined[i].number == number) return &sExamined[i];
    return nullptr;
}

void remember(Display* display, unsigned long number) {
    std::lock_guard lock(sExaminedLock);
    if (findExamined(display, number) != nullptr) return;
    if (sExaminedCount == kMaxExamined) removeAt(0);
    sExamined[sExaminedCount++] = {display, number};
}

// Looked at before and still in the queue.
bool known(Display* display, unsigned long number) {
    std::lock_guard lock(sExaminedLock);
    return findExamined(display, number) != nullptr;
}

// The event has left the queue: whether it had been looked at.
bool forget(Display* display, unsigned long number) {
    std::lock_guard lock(sExaminedLock);
    Examined* entry = findExamined(display, number);
    if (entry == nullptr) return false;
    removeAt(size_t(entry - sExamined));
    return true;
}

// Only the display's entries whose events are among those queued stay (the whole queue seen).
void keepOnly(Display* display, const unsigned long* numbers, int count) {
    std::lock_guard lock(sExaminedLock);
    for (size_t i = 0; i < sExaminedCount;) {
        const bool queued = sExamined[i].display != display ||
                            std::find(numbers, numbers + count, sExamined[i].number) != numbers + count;
        if (queued) {
            ++i;
        } else {
            removeAt(i);
        }
    }
}

// The display's queue is empty: none of its entries is still in it.
void forgetDisplay(Display* display) { keepOnly(display, nullptr, 0); }

// True: the game must not see the event it took, the queue's entry number. mayWait: the game's
// call waits for the server anyway.
bool taken(Display* display, XEvent* event, unsigned long number, bool mayWait) {
    if (forget(display, number)) {
        if (mayWait) SelectPendingGameWindow(display);
        return false;
    }
    return OverlayTakesXEvent(display, event, mayWait);
}

// Any event call of the game's on display: the window the frames present, when this connection
// made it, is watched from now on, before its first event is read.
void watchPresented(Display* display) {
    WatchPresentedWindowOf(display, display->resource_base, display->resource_mask);
}

int alreadyQueued(Display* display) { return next<EventsQueuedFn>(kEventsQueued)(display, QueuedAlready); }

using CheckIfEventFn = Bool (*)(Display*, XEvent*, PredicateFn, XPointer);
using IfEventFn = int (*)(Display*, XEvent*, PredicateFn, XPointer);

// The events already read, copied as they lie in the queue with their numbers; the predicate
// takes none of them.
struct Queued {
    XEvent event;
    unsigned long number;
};
struct QueueWalk {
    Queued* events;
    int capacity;
    int count;
    int total;
};

Bool copyEach(Display*, XEvent* event, XPointer argument) {
    auto* walk = reinterpret_cast<QueueWalk*>(argument);
    if (walk->count < walk->capacity) walk->events[walk->count++] = {*event, queuedNumber(event)};
    ++walk->total;
    return False;
}

// Takes the queued event of the number.
Bool isNumbered(Display*, XEvent* event, XPointer argument) {
    return queuedNumber(event) == *reinterpret_cast<const unsigned long*>(argument) ? True : False;
}

// Under the display's lock, with events queued: the front one as it lies in the queue, taking
// none; false when another thread took them meanwhile.
bool queueFront(Display* display, Queued& front) {
    QueueWalk walk{&front, 1, 0, 0};
    XEvent unused;
    next<CheckIfEventFn>(kCheckIfEvent)(display, &unused, &copyEach, reinterpret_cast<XPointer>(&walk));
    return walk.count == 1;
}

// Takes the queued event of the number out of the queue (the game's cookie jar keeps a taken
// event's data until its next XNextEvent, as for any event taken with XCheckIfEvent).
void takeNumbered(Display* display, unsigned long number) {
    XEvent out;
    next<CheckIfEventFn>(kCheckIfEvent)(display, &out, &isNumbered, reinterpret_cast<XPointer>(&number));
}

// The game's choice of event (its predicate, or its window, mask or type in one), and the number
// of the queued event it chose.
struct Choice {
    PredicateFn predicate;
    XPointer argument;
    unsigned long number = 0;
};

Bool chosen(Display* display, XEvent* event, XPointer argument) {
    auto* choice = reinterpret_cast<Choice*>(argument);
    if (!choice->predicate(display, event, choice->argument)) return False;
    choice->number = queuedNumber(event);
    return True;
}

// libX11's choices by window, mask and type, as its own calls of those names make them.
struct Wanted {
    Window window;
    long mask;
    int type;
};
constexpr long kAllPointers = PointerMotionMask | PointerMotionHintMask | ButtonMotionMask;
constexpr long kAllButtons =
        Button1MotionMask | Button2MotionMask | Button3MotionMask | Button4MotionMask | Button5MotionMask;

bool inMask(const XEvent& event, long mask) {
    return event.type >= 0 && event.type < GenericEvent && (_Xevent_to_mask[event.type] & mask) != 0 &&
           (event.type != MotionNotify || (mask & kAllPointers) != 0 ||
            (mask & kAllButtons & long(event.xmotion.state)) != 0);
}

Bool ofWindowAndMask(Display*, XEvent* event, XPointer argument) {
    const auto* wanted = reinterpret_cast<const Wanted*>(argument);
    return event->xany.window == wanted->window && inMask(*event, wanted->mask) ? True : False;
}

Bool ofMask(Display*, XEvent* event, XPointer argument) {
    return inMask(*event, reinterpret_cast<const Wanted*>(argument)->mask) ? True : False;
}

Bool ofType(Display*, XEvent* event, XPointer argument) {
    return event->type == reinterpret_cast<const Wanted*>(argument)->type ? True : False;
}

Bool ofWindowAndType(Display*, XEvent* event, XPointer argument) {
    const auto* wanted = reinterpret_cast<const Wanted*>(argument);
    return event->type == wanted->type && event->xany.window == wanted->window ? True : False;
}

// The calls that wait for an event of the game's choice: a taken one gives way to a later one of
// that choice already read; without one the game gets it, as its call returned with it.
int waitForChosen(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    watchPresented(display);
    Choice choice{predicate, argument};
    const int result = next<IfEventFn>(kIfEvent)(display, event, &chosen, reinterpret_cast<XPointer>(&choice));
    auto check = next<CheckIfEventFn>(kCheckIfEvent);
    for (XEvent later; taken(display, event, choice.number, true);) {
        if (!check(display, &later, &chosen, reinterpret_cast<XPointer>(&choice))) return result;
        *event = later;
    }
    return result;
}

// The calls that take an event of the game's choice only when one is there.
Bool checkForChosen(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    watchPresented(display);
    Choice choice{predicate, argument};
    auto check = next<CheckIfEventFn>(kCheckIfEvent);
    for (;;) {
        if (!check(display, event, &chosen, reinterpret_cast<XPointer>(&choice))) return False;
        if (!taken(display, event, choice.number, false)) return True;
    }
}

// Under the display's lock: the events already read are looked at where they lie, and only what
// the tap keeps is taken out of the queue; the events left, the count the game is told. None of
// this waits: the walk reads what the server sent already, as XPending has.
int keptInQueue(Display* display) {
    if (alreadyQueued(display) <= 0) {
        forgetDisplay(display);
        return 0;
    }
    thread_local Queued seen[kMaxExamined];
    thread_local unsigned long numbers[kMaxExamined];
    QueueWalk walk{seen, int(kMaxExamined), 0, 0};
    XEvent unused;
    next<CheckIfEventFn>(kCheckIfEvent)(display, &unused, &copyEach, reinterpret_cast<XPointer>(&walk));
    if (walk.count == walk.total) {
        for (int i = 0; i < walk.count; ++i) numbers[i] = seen[i].number;
        keepOnly(display, numbers, walk.count);
    }
    int takenCount = 0;
    for (int i = 0; i < walk.count; ++i) {
        if (known(display, seen[i].number)) continue;
        if (OverlayTakesXEvent(display, &seen[i].event, false)) {
            takeNumbered(display, seen[i].number);
            ++takenCount;
        } else {
            remember(display, seen[i].number);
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
    watchPresented(display);
    bool tookOne = false;
    for (int result = 0;;) {
        unsigned long number = 0;
        bool read = false;
        {
            DisplayLock lock(display);
            Queued front;
            const int queued =
                    tookOne ? next<EventsQueuedFn>(kEventsQueued)(display, QueuedAfterReading) : alreadyQueued(display);
            if (queued > 0 && queueFront(display, front)) {
                // The front under the lock: the event libX11's call takes, without waiting.
                result = real(display, event);
                number = front.number;
                read = true;
            }
        }
        if (!read) {
            if (tookOne) {
                placeholder(display, event);
                return result;
            }
            // Waits only where the game's own call would: for a first event, taken once it is
            // here (a peek's copy of an XInput event goes with the next XNextEvent's clean-up).
            XEvent first;
            next<NextEventFn>(kPeekEvent)(display, &first);
            continue;
        }
        if (!taken(display, event, number, true)) return result;
        tookOne = true;
    }
}

ZEL_XLIB_EXPORT int XPeekEvent(Display* display, XEvent* event) {
    auto real = next<NextEventFn>(kPeekEvent);
    if (Inside::nested()) return real(display, event);
    Inside inside;
    watchPresented(display);
    for (;;) {
        {
            DisplayLock lock(display);
            Queued front;
            if (alreadyQueued(display) > 0 && queueFront(display, front)) {
                if (known(display, front.number) || !OverlayTakesXEvent(display, &front.event, true)) {
                    remember(display, front.number);
                    // The game's copy, as libX11 makes it; the front is there, so no wait.
                    return real(display, event);
                }
                // Taken: it leaves the queue.
                takeNumbered(display, front.number);
                if (!moreWithoutWaiting(display)) {
                    // The game's call returned with an event, which its next read must find.
                    placeholder(display, &front.event);
                    next<NextEventFn>(kPutBackEvent)(display, &front.event);
                    Queued put;
                    if (queueFront(display, put)) remember(display, put.number);
                    *event = front.event;
                    return 1;
                }
                continue;
            }
        }
        // Waits only where the game's own call would: for a first event.
        real(display, event);
    }
}

ZEL_XLIB_EXPORT int XWindowEvent(Display* display, Window window, long mask, XEvent* event) {
    auto real = next<int (*)(Display*, Window, long, XEvent*)>(kWindowEvent);
    if (Inside::nested()) return real(display, window, mask, event);
    Inside inside;
    Wanted wanted{window, mask, 0};
    return waitForChosen(display, event, &ofWindowAndMask, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT Bool XCheckWindowEvent(Display* display, Window window, long mask, XEvent* event) {
    auto real = next<Bool (*)(Display*, Window, long, XEvent*)>(kCheckWindowEvent);
    if (Inside::nested()) return real(display, window, mask, event);
    Inside inside;
    Wanted wanted{window, mask, 0};
    return checkForChosen(display, event, &ofWindowAndMask, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT int XMaskEvent(Display* display, long mask, XEvent* event) {
    auto real = next<int (*)(Display*, long, XEvent*)>(kMaskEvent);
    if (Inside::nested()) return real(display, mask, event);
    Inside inside;
    Wanted wanted{0, mask, 0};
    return waitForChosen(display, event, &ofMask, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT Bool XCheckMaskEvent(Display* display, long mask, XEvent* event) {
    auto real = next<Bool (*)(Display*, long, XEvent*)>(kCheckMaskEvent);
    if (Inside::nested()) return real(display, mask, event);
    Inside inside;
    Wanted wanted{0, mask, 0};
    return checkForChosen(display, event, &ofMask, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT Bool XCheckTypedEvent(Display* display, int type, XEvent* event) {
    auto real = next<Bool (*)(Display*, int, XEvent*)>(kCheckTypedEvent);
    if (Inside::nested()) return real(display, type, event);
    Inside inside;
    Wanted wanted{0, 0, type};
    return checkForChosen(display, event, &ofType, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT Bool XCheckTypedWindowEvent(Display* display, Window window, int type, XEvent* event) {
    auto real = next<Bool (*)(Display*, Window, int, XEvent*)>(kCheckTypedWindowEvent);
    if (Inside::nested()) return real(display, window, type, event);
    Inside inside;
    Wanted wanted{window, 0, type};
    return checkForChosen(display, event, &ofWindowAndType, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT int XIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<IfEventFn>(kIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    return waitForChosen(display, event, predicate, argument);
}

ZEL_XLIB_EXPORT Bool XCheckIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<CheckIfEventFn>(kCheckIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    return checkForChosen(display, event, predicate, argument);
}

// No later event of the game's choice can be looked at without waiting or reordering the queue:
// the game gets a taken one, left in the queue and not offered again.
ZEL_XLIB_EXPORT int XPeekIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<IfEventFn>(kPeekIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    watchPresented(display);
    Choice choice{predicate, argument};
    const int result = real(display, event, &chosen, reinterpret_cast<XPointer>(&choice));
    if (!known(display, choice.number)) {
        XEvent copy = *event;
        OverlayTakesXEvent(display, &copy, true);
    }
    remember(display, choice.number);
    return result;
}

ZEL_XLIB_EXPORT int XPending(Display* display) {
    auto real = next<int (*)(Display*)>(kPending);
    if (Inside::nested()) return real(display);
    Inside inside;
    watchPresented(display);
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
    watchPresented(display);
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
