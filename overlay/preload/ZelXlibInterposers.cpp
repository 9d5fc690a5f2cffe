// libZel's own Xlib event functions: a game's calls reach them before libX11's, and each event
// the game would get is first offered to the input tap (TapTakesXEvent); those it takes are
// skipped. None of them waits where libX11's function would not, nor holds the display's lock
// longer: the queue counts (XPending, XEventsQueued) ask libX11 for the count, then, under the
// display's lock, look at the events read since the last count where they lie in libX11's queue
// and take out only what the tap keeps, so the game never waits in XNextEvent for an event it was
// told is there, and every event it gets is the one the server sent (an XInput event's data with
// it). Every road finds the event it offers where it lies in the queue, by the number of its entry
// (the front under the display's lock, or the queue's own event in a predicate), so one looked at
// already is never offered twice and one taken is taken from the queue itself; no call walks the
// entries looked at before. A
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

// The events the tap has looked at and left in the queue (peeked, or left by a queue count): the
// game gets them without a second look. Queue entries are numbered as libX11 queues them (a put
// back one at the front gets the next number too), so each display keeps a mark: every entry
// numbered up to it was looked at by a count, which looks at the entries after the last one it
// looked at only (libX11's own test of an entry still queued: its number is unchanged, a taken
// entry's becomes 0). The entries looked at past the mark (peeked) are kept beside it, the oldest
// giving way when all are in use; the mark passing them drops them. A display's records end with
// its connection (XESetCloseDisplay), so a new one at the same address starts with none.
constexpr size_t kMaxExamined = 256;
constexpr size_t kMaxDisplays = 8;
struct Marks {
    Display* display = nullptr;
    unsigned long upTo = 0;
    _XQEvent* last = nullptr;  // the last entry a count looked at, while it is numbered lastNumber
    unsigned long lastNumber = 0;
    unsigned long beyond[kMaxExamined];  // numbered past upTo, in the order they were looked at
    size_t beyondCount = 0;
};
std::mutex sExaminedLock;
Marks sMarks[kMaxDisplays];  // guarded by sExaminedLock
size_t sMarksCount = 0;      // guarded by sExaminedLock; the oldest display first
[[maybe_unused]] const bool kForkHandlers = [] {
    RegisterForkHandlers(ForkRank::Leaf, {[] { sExaminedLock.lock(); }, [] { sExaminedLock.unlock(); },
                                          [] { sExaminedLock.unlock(); }});
    return true;
}();

Marks* findMarks(Display* display) {
    for (size_t i = 0; i < sMarksCount; ++i)
        if (sMarks[i].display == display) return &sMarks[i];
    return nullptr;
}

void dropMarks(Marks* marks) {
    const size_t at = size_t(marks - sMarks);
    for (size_t i = at; i + 1 < sMarksCount; ++i) sMarks[i] = sMarks[i + 1];
    --sMarksCount;
}

// The connection closes: its records go (libX11 calls this for each extension record of the
// display, ours among them).
int closed(Display* display, XExtCodes*) {
    std::lock_guard lock(sExaminedLock);
    if (Marks* marks = findMarks(display)) dropMarks(marks);
    return 0;
}

// The display's records, made at its first use; the oldest display gives way when all places are
// taken. The closing hook is registered outside the lock: libX11 takes the display's lock for it.
// Then, under sExaminedLock, findMarks finds them (null only when another display's came since).
void ensureMarks(Display* display) {
    {
        std::lock_guard lock(sExaminedLock);
        if (findMarks(display) != nullptr) return;
    }
    if (XExtCodes* codes = XAddExtension(display)) XESetCloseDisplay(display, codes->extension, &closed);
    std::lock_guard lock(sExaminedLock);
    if (findMarks(display) != nullptr) return;
    if (sMarksCount == kMaxDisplays) dropMarks(&sMarks[0]);
    Marks& marks = sMarks[sMarksCount++];
    marks.display = display;
    marks.upTo = 0;
    marks.last = nullptr;
    marks.lastNumber = 0;
    marks.beyondCount = 0;
}

// Guarded by sExaminedLock.
unsigned long* findBeyond(Marks& marks, unsigned long number) {
    for (size_t i = 0; i < marks.beyondCount; ++i)
        if (marks.beyond[i] == number) return &marks.beyond[i];
    return nullptr;
}

// Guarded by sExaminedLock.
bool examined(Marks& marks, unsigned long number) {
    return number != 0 && (number <= marks.upTo || findBeyond(marks, number) != nullptr);
}

void remember(Display* display, unsigned long number) {
    ensureMarks(display);
    std::lock_guard lock(sExaminedLock);
    Marks* marks = findMarks(display);
    if (marks == nullptr || number == 0 || examined(*marks, number)) return;
    if (marks->beyondCount == kMaxExamined) {
        std::memmove(&marks->beyond[0], &marks->beyond[1], (kMaxExamined - 1) * sizeof marks->beyond[0]);
        --marks->beyondCount;
    }
    marks->beyond[marks->beyondCount++] = number;
}

// Looked at before and still in the queue.
bool known(Display* display, unsigned long number) {
    ensureMarks(display);
    std::lock_guard lock(sExaminedLock);
    Marks* marks = findMarks(display);
    return marks != nullptr && examined(*marks, number);
}

// The event has left the queue: whether it had been looked at.
bool forget(Display* display, unsigned long number) {
    ensureMarks(display);
    std::lock_guard lock(sExaminedLock);
    Marks* marks = findMarks(display);
    if (marks == nullptr || !examined(*marks, number)) return false;
    if (unsigned long* entry = findBeyond(*marks, number)) {
        const size_t at = size_t(entry - marks->beyond);
        std::memmove(entry, entry + 1, (marks->beyondCount - at - 1) * sizeof marks->beyond[0]);
        --marks->beyondCount;
    }
    return true;
}

// Under the display's lock, its queue empty: nothing queued is looked at, and every later entry
// is numbered past what libX11 has numbered so far.
void emptied(Display* display) {
    ensureMarks(display);
    std::lock_guard lock(sExaminedLock);
    Marks* marks = findMarks(display);
    if (marks == nullptr) return;
    marks->upTo = display->next_event_serial_num - 1;
    marks->last = nullptr;
    marks->beyondCount = 0;
}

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

// Under the display's lock: takes the queued entry after prev (the front when null) out of the
// queue, as libX11's own calls take one (the game's cookie jar keeps an XInput event's data until
// its next XNextEvent).
void takeEntry(Display* display, _XQEvent* prev, _XQEvent* entry) {
    XEvent out = entry->event;
    _XDeq(display, prev, entry);
    _XStoreEventCookie(display, &out);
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
// XIfEvent waits in libX11's, which keeps the display's lock while it waits, as it does plain.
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

// XWindowEvent and XMaskEvent wait as libX11's do: under the display's own lock they look through
// the queue from where they last looked, and read from the server in _XReadEvents, which gives
// the lock up while it waits; an entry before which they stopped is looked past only while it is
// still queued (libX11 numbers a taken entry 0). The event chosen leaves the queue and is offered
// without the lock; a taken one gives way to a later one of the choice already read, and without
// one the game gets it, as its call returned with it.
int waitInQueue(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    watchPresented(display);
    bool tookOne = false;
    XEvent first;
    LockDisplay(display);
    _XQEvent* prev = nullptr;
    for (bool readAgain = true;;) {
        _XQEvent* entry = prev != nullptr ? prev->next : display->head;
        for (; entry != nullptr && !predicate(display, &entry->event, argument); entry = entry->next) prev = entry;
        if (entry != nullptr) {
            *event = entry->event;
            const unsigned long number = entry->qserial_num;
            takeEntry(display, prev, entry);
            const unsigned long prevNumber = prev != nullptr ? prev->qserial_num : 0;
            UnlockDisplay(display);
            if (!taken(display, event, number, true)) return 0;
            if (!tookOne) first = *event;
            tookOne = true;
            readAgain = true;
            LockDisplay(display);
            if (prev != nullptr && prev->qserial_num != prevNumber) prev = nullptr;
            continue;
        }
        if (tookOne) {
            // What the server sent already is read once more, without waiting.
            if (readAgain) {
                readAgain = false;
                _XEventsQueued(display, QueuedAfterReading);
                continue;
            }
            UnlockDisplay(display);
            *event = first;
            return 0;
        }
        const unsigned long prevNumber = prev != nullptr ? prev->qserial_num : 0;
        _XReadEvents(display);
        if (prev != nullptr && prev->qserial_num != prevNumber) prev = nullptr;
    }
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

// Under the display's lock: the events read since the last count are looked at where they lie,
// and only what the tap keeps is taken out of the queue; the events left, the count the game is
// told. None of this waits: the walk reads what the server sent already, as XPending has. The
// entries up to the one the last count looked at last are not visited again, but for those put
// back at the front since; an entry queued while the tap looks (its own requests read the
// connection) waits for the next count.
int keptInQueue(Display* display) {
    if (alreadyQueued(display) <= 0) {
        emptied(display);
        return 0;
    }
    ensureMarks(display);
    unsigned long upTo = 0, lastNumber = 0;
    _XQEvent* last = nullptr;
    {
        std::lock_guard lock(sExaminedLock);
        if (const Marks* marks = findMarks(display)) {
            upTo = marks->upTo;
            last = marks->last;
            lastNumber = marks->lastNumber;
        }
    }
    _XQEvent* const end = display->tail;
    const unsigned long endNumber = end->qserial_num;
    const unsigned long numbered = display->next_event_serial_num - 1;
    // One entry: looked at (and taken out when the tap keeps it) unless it was before.
    const auto look = [&](_XQEvent* entry) {
        if (entry->qserial_num <= upTo || known(display, entry->qserial_num)) return false;
        XEvent copy = entry->event;
        return OverlayTakesXEvent(display, &copy, false);
    };
    // Walks from the entry after prev to stop (excluded) or the end (included).
    const auto walk = [&](_XQEvent* prev, _XQEvent* stop, bool putBackOnly) {
        for (_XQEvent* entry = prev != nullptr ? prev->next : display->head; entry != nullptr && entry != stop;) {
            if (putBackOnly && entry->qserial_num <= upTo) return;
            const bool atEnd = entry == end;
            const bool out = look(entry);
            _XQEvent* following = entry->next;
            if (out) {
                takeEntry(display, prev, entry);
            } else {
                prev = entry;
            }
            if (atEnd) return;
            entry = following;
        }
    };
    if (last != nullptr && last->qserial_num == lastNumber) {
        walk(nullptr, last, true);
        walk(last, nullptr, false);
    } else {
        walk(nullptr, nullptr, false);
    }
    {
        std::lock_guard lock(sExaminedLock);
        if (Marks* marks = findMarks(display)) {
            marks->upTo = std::max(marks->upTo, numbered);
            marks->last = end;
            marks->lastNumber = endNumber;
            size_t kept = 0;
            for (size_t i = 0; i < marks->beyondCount; ++i)
                if (marks->beyond[i] > marks->upTo) marks->beyond[kept++] = marks->beyond[i];
            marks->beyondCount = kept;
        }
    }
    return alreadyQueued(display);
}

// Under the display's lock: what the overlay asked on the game's connection while it looked at
// events (its own requests wait in Xlib's buffer) goes out before the front is read, as a walk
// of libX11's XCheckIfEvent sent it; an empty buffer costs nothing.
void sendRequests(Display* display) {
    if (display->bufptr != display->buffer) _XFlush(display);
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
            sendRequests(display);
            const int queued =
                    tookOne ? next<EventsQueuedFn>(kEventsQueued)(display, QueuedAfterReading) : alreadyQueued(display);
            if (queued > 0 && display->head != nullptr) {
                // The front under the lock: the event libX11's call takes, without waiting.
                number = display->head->qserial_num;
                result = real(display, event);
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
            sendRequests(display);
            if (alreadyQueued(display) > 0 && display->head != nullptr) {
                const unsigned long number = display->head->qserial_num;
                XEvent front = display->head->event;
                if (known(display, number) || !OverlayTakesXEvent(display, &front, true)) {
                    remember(display, number);
                    // The game's copy, as libX11 makes it; the front is there, so no wait.
                    return real(display, event);
                }
                // Taken: it leaves the queue.
                if (display->head != nullptr && display->head->qserial_num == number)
                    takeEntry(display, nullptr, display->head);
                if (!moreWithoutWaiting(display)) {
                    // The game's call returned with an event, which its next read must find.
                    placeholder(display, &front);
                    next<NextEventFn>(kPutBackEvent)(display, &front);
                    if (display->head != nullptr) remember(display, display->head->qserial_num);
                    *event = front;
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
    return waitInQueue(display, event, &ofWindowAndMask, reinterpret_cast<XPointer>(&wanted));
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
    return waitInQueue(display, event, &ofMask, reinterpret_cast<XPointer>(&wanted));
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
            emptied(display);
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
            emptied(display);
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
