// libZel's own Xlib event functions: a game's calls reach them before libX11's, and each event
// the game would get is first offered to the input tap (OverlayTakesXEvent); what it takes
// reaches the game by no road, peeks and counts included.
//
// Every read or change of libX11's queue, its output buffer and its counters is made as libX11's
// extension libraries make theirs: under the display's own lock (Xlibint.h's LockDisplay), or
// inside a real libX11 call that holds it (the predicates of XIfEvent, XCheckIfEvent and
// XPeekIfEvent). Never under XLockDisplay alone: that is a user lock, and a thread woken in a
// round trip (_XReply, _XReadEvents) takes the display's lock back without waiting for it, then
// reads replies and queues events. The display's lock is not recursive: under it only libX11's
// lock-held entry points are called (_XEventsQueued, _XReadEvents, _XFlush, _XDeq and the cookie
// functions, XFreeEventData), and the tap for every event but a key event. The tap makes no
// request and waits for no lock held across one (ZelXEventTap.h): the game's thread may hold the
// display's user lock while another of its threads holds a server grab, whose ungrab waits for
// that lock. A key event is judged with the display's lock given back (the hot keys act on it): a
// count or a peek that meets one leaves it queued, marked as being judged, gives the lock up,
// judges it and goes on; any other road that meets it meanwhile waits for the verdict without the
// lock. The verdict is kept under libZel's own lock, never the display's: the judging thread
// would wait there for the user lock of the thread waiting for its verdict.
//
// The waiting calls wait as libX11's do: XNextEvent, XPeekEvent, XWindowEvent and XMaskEvent in
// _XReadEvents, which gives the lock up while it waits; XIfEvent and XPeekIfEvent in libX11's
// own, which call the game's predicate (XPeekIfEvent looks at what is queued first, as a count
// does but leaving it queued, so that the predicate is called once for each entry). The counts (XPending, XEventsQueued) count as libX11's,
// then look at the events queued since the last count where they lie and take out what the tap
// takes. Each road knows a queued event by the number of its entry (libX11 numbers them as they
// are queued, a taken entry's becomes 0), never by comparing copies: a peeked copy of an XInput
// event has data of its own. An event judged while it stays queued keeps its verdict until it
// leaves the queue, so it is offered once; one taken while a peek leaves it queued is taken out,
// unseen, by the next road that meets it. The data of a taken XInput event is freed at once: the
// game never claims it, and libX11 would keep it until the game's next XNextEvent (roads without
// one, never). A taken event gives way to a later one of the game's
// choice already read; where there is none and the game's call returns anyway (XNextEvent,
// XPeekEvent, a predicate that takes one) the game gets a NoExpose in its place, which games
// ignore; a call waiting for a choice of its own waits on for the next. XQueryKeymap says all keys
// are up while the overlay is shown. The game's selection is never touched: the overlay's own
// kinds come to its own connection (ZelXEventTap.h), read here once the display's lock is given
// back.
//
// Each function calls on through libX11's function, or through the engine's trampoline once
// SetupInputHooks has patched libX11 for games that reach it through dlsym (libX11's function
// then leads back here).

// Before Xlib's headers, whose Status is a macro.
#include <logger/ZelLogger.h>

#include <common/ZelFork.h>
#include <input/ZelInputTap.h>
#include <input/ZelXDisplays.h>
#include <input/ZelXEventTap.h>
#include <quarn/thread/NoDestructor.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// libX11's queue entries (_XQEvent), its lock and its lock-held entry points; included last, for
// its macros.
#include <X11/Xlibint.h>
#undef min
#undef max

// The events each selection mask brings, by event type: libX11's own table, exported but not
// declared.
extern "C" const long _Xevent_to_mask[];

#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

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
    kLockDisplay,
    kUnlockDisplay,
    kGrabServer,
    kUngrabServer,
    kSlotCount
};

constexpr const char* kNames[kSlotCount] = {
        "XNextEvent",      "XPeekEvent",       "XWindowEvent",           "XCheckWindowEvent", "XMaskEvent",
        "XCheckMaskEvent", "XCheckTypedEvent", "XCheckTypedWindowEvent", "XIfEvent",          "XCheckIfEvent",
        "XPeekIfEvent",    "XPending",         "XEventsQueued",          "XQueryKeymap",      "XLockDisplay",
        "XUnlockDisplay",  "XGrabServer",      "XUngrabServer"};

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
using CheckIfEventFn = Bool (*)(Display*, XEvent*, PredicateFn, XPointer);
using IfEventFn = int (*)(Display*, XEvent*, PredicateFn, XPointer);

// Xlib may call its own exported functions; those inner calls go straight on.
thread_local int tDepth = 0;
struct Inside {
    Inside() { ++tDepth; }
    ~Inside() { --tDepth; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    static bool nested() { return tDepth > 0; }
};

// What the overlay knows of the queued events of a display. Every entry numbered up to the mark
// was looked at by a count and kept (a count takes out what the tap takes); the entries looked at
// past it (by a peek, or by a road that left them queued) are kept beside it with their verdict,
// until they leave the queue or a count's mark passes them. A count looks at the entries after the
// last one it looked at only (and at those put back at the front since), so no call walks the
// entries looked at before. The fields are guarded by the display's lock: every road holds it
// while it reads or changes the queue.
// Kept or Taken: the tap's verdict (a taken one a peek left queued is taken out, unseen, by the
// next road that meets it). Judging: a key event a count or a peek left queued while a thread
// judges it without the display's lock; a road that meets it waits for the verdict, with the lock
// given back.
enum class Verdict { Unseen, Kept, Taken, Judging };
struct Seen {
    // libX11 frees no entry while the display is open (a taken one goes to its free list, to be
    // queued again under a new number), so whether it is still queued can be read again. Null once
    // a road took a judged entry out of the queue: that road waits for its verdict.
    _XQEvent* entry;
    Verdict verdict;
    // Judging: the verdict reached meanwhile, guarded by sExaminedLock and not by the display's
    // lock. The judging thread never takes that lock, which waits for a user lock (XLockDisplay)
    // another thread may hold while it waits for this verdict; the next road to meet the record
    // under the display's lock moves it into verdict. (A record being judged is never erased, so
    // the judging thread's pointer to it holds.)
    Verdict decided = Verdict::Judging;
};
struct Marks {
    unsigned long upTo = 0;
    _XQEvent* last = nullptr;  // the last entry a count looked at, while it is numbered lastNumber
    unsigned long lastNumber = 0;
    std::unordered_map<unsigned long, Seen> beyond;  // by entry number, all past upTo
    // The records of entries taken by roads that never come here (a game's dlsym'd libX11, an
    // XSync that discards) are dropped when the records have doubled since the last sweep, so
    // they stay within twice what is still queued.
    size_t sweepAt = kFirstSweep;
    static constexpr size_t kFirstSweep = 64;
    // The records judged now or taken out while judged, which outlive every sweep and count.
    size_t pinned = 0;
};

// The records of each open display; one lock for all of this file's records. A display's records
// end with its connection (its close hook), so a new one at the same address starts with none.
// Never destroyed, as the verdicts' condition: a game's event call may use them while another
// thread runs the exit handlers (and a condition destroyed with a waiter would hold up the exit).
std::mutex sExaminedLock;
Quarn::Thread::NoDestructor<std::unordered_map<Display*, std::shared_ptr<Marks>>> sMarks;  // guarded by sExaminedLock
// Each verdict reached without the display's lock counts once here, for the roads that wait for one.
Quarn::Thread::NoDestructor<std::condition_variable> sJudged;
unsigned long sJudgedCount = 0;  // guarded by sExaminedLock
[[maybe_unused]] const bool kForkHandlers = [] {
    RegisterForkLock<sExaminedLock>(ForkRank::Leaf);
    return true;
}();

// The connection closes: its records go (from libX11's XCloseDisplay, without the display's lock).
void closed(Display* display) {
    std::shared_ptr<Marks> gone;
    {
        std::lock_guard lock(sExaminedLock);
        const auto found = sMarks->find(display);
        if (found == sMarks->end()) return;
        gone = std::move(found->second);
        sMarks->erase(found);
    }
}
[[maybe_unused]] const bool kCloseObserver = AddGameDisplayCloseObserver(&closed);

// The display's records, made at its first call with the close hook of libZel's one extension
// record per display (ZelXDisplays.h; added outside every lock: libX11 takes the display's lock
// for it). A second thread's first call finds the records made and uses them. Null when libX11
// gave no extension record: records that could outlive the connection are never kept, and the
// call goes on unseen.
std::shared_ptr<Marks> marksOf(Display* display) {
    {
        std::lock_guard lock(sExaminedLock);
        const auto found = sMarks->find(display);
        if (found != sMarks->end()) return found->second;
        sMarks->emplace(display, std::make_shared<Marks>());
    }
    const bool watched = WatchGameDisplay(display);
    std::lock_guard lock(sExaminedLock);
    const auto found = sMarks->find(display);
    if (found == sMarks->end()) return nullptr;
    if (!watched) {
        sMarks->erase(found);
        static std::once_flag once;
        std::call_once(once, [] { ZEL_WARN("No extension record for a display: its events go to the game unseen"); });
        return nullptr;
    }
    return found->second;
}

// The display's lock, libX11's own (what its extension libraries take), for a scope; given
// back and taken again around what must run without it.
class Locked {
public:
    explicit Locked(Display* display) : mDisplay(display) { take(); }
    ~Locked() {
        if (mHeld) give();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    void take() {
        LockDisplay(mDisplay);
        mHeld = true;
    }
    void give() {
        UnlockDisplay(mDisplay);
        mHeld = false;
    }

private:
    Display* mDisplay;
    bool mHeld = false;
};

bool pinned(const Seen& seen) { return seen.entry == nullptr || seen.verdict == Verdict::Judging; }

// Under the display's lock: a verdict reached meanwhile on a record being judged moves into it.
void moveDecided(Marks& marks, Seen& seen) {
    if (seen.verdict != Verdict::Judging) return;
    std::lock_guard lock(sExaminedLock);
    if (seen.decided == Verdict::Judging) return;
    seen.verdict = seen.decided;
    if (seen.entry != nullptr) --marks.pinned;
}

// Under the display's lock: every verdict reached since goes on its record, so that a record
// nothing meets again (its entry taken past libZel) is swept as any other.
void applyDecided(Marks& marks) {
    if (marks.pinned == 0) return;
    for (auto& [number, seen] : marks.beyond) moveDecided(marks, seen);
}

// Under the display's lock. A record comes first: an entry a peek's look took stays queued, and
// the mark may pass it.
Verdict verdictOf(Marks& marks, unsigned long number) {
    if (!marks.beyond.empty()) {
        const auto found = marks.beyond.find(number);
        if (found != marks.beyond.end()) {
            moveDecided(marks, found->second);
            return found->second.verdict;
        }
    }
    return number != 0 && number <= marks.upTo ? Verdict::Kept : Verdict::Unseen;
}

// Under the display's lock: the entry leaves the queue, and its record with it (one being judged
// stays, for the verdict the leaving road waits for).
Verdict leaving(Marks& marks, unsigned long number) {
    const Verdict verdict = verdictOf(marks, number);
    if (marks.beyond.empty()) return verdict;
    const auto found = marks.beyond.find(number);
    if (found == marks.beyond.end()) return verdict;
    if (verdict == Verdict::Judging) {
        found->second.entry = nullptr;
    } else {
        marks.beyond.erase(found);
    }
    return verdict;
}

// Under the display's lock: the verdict on a queued entry that stays queued (one kept below the
// mark needs none).
void record(Marks& marks, _XQEvent* entry, Verdict verdict) {
    const unsigned long number = entry->qserial_num;
    if (number <= marks.upTo && verdict == Verdict::Kept) {
        const auto found = marks.beyond.find(number);
        if (found != marks.beyond.end() && !pinned(found->second)) marks.beyond.erase(found);
        return;
    }
    marks.beyond[number] = {entry, verdict};
    if (marks.beyond.size() < marks.sweepAt) return;
    applyDecided(marks);
    std::erase_if(marks.beyond, [](const auto& seen) {
        return !pinned(seen.second) && seen.second.entry->qserial_num != seen.first;
    });
    marks.sweepAt = std::max(Marks::kFirstSweep, 2 * marks.beyond.size());
}

// Under the display's lock: once the mark covers what is queued, the records of kept entries go;
// those of taken entries still queued stay (while anything is), and the pinned ones.
void forgetRecords(Marks& marks, bool queueEmpty) {
    applyDecided(marks);
    if (marks.pinned == 0 && queueEmpty) {
        marks.beyond.clear();
    } else {
        std::erase_if(marks.beyond, [&](const auto& seen) {
            return !pinned(seen.second) && (queueEmpty || seen.second.verdict != Verdict::Taken);
        });
    }
    marks.sweepAt = std::max(Marks::kFirstSweep, 2 * marks.beyond.size());
}

// Under the display's lock, its queue empty: nothing queued is looked at, and every later entry
// is numbered past what libX11 has numbered so far.
void emptied(Display* display, Marks& marks) {
    marks.upTo = display->next_event_serial_num - 1;
    marks.last = nullptr;
    marks.lastNumber = 0;
    forgetRecords(marks, true);
}

// The XInput opcode of the display, as the extension's library registered it with libX11 (libXi
// brings the XInput events to the queue, and its XInitExtension names it): read under the display's
// lock, which the caller holds, so no request goes out. The other form takes the lock itself.
int heldInputOpcode(Display* display) {
    for (const _XExtension* extension = display->ext_procs; extension != nullptr; extension = extension->next) {
        if (extension->name != nullptr && std::strcmp(extension->name, "XInputExtension") == 0)
            return extension->codes.major_opcode;
    }
    return -1;
}

int inputOpcode(Display* display) {
    Locked lock(display);
    return heldInputOpcode(display);
}

// An event where it lies in libX11's queue: the predicates of XCheckIfEvent, XIfEvent and
// XPeekIfEvent are given the queue's own event.
_XQEvent* entryOf(XEvent* event) {
    return reinterpret_cast<_XQEvent*>(reinterpret_cast<char*>(event) - offsetof(_XQEvent, event));
}

// Under the display's lock: the tap's verdict on a queued entry that is no key event (set aside),
// which stays where it is (a count's or a peek's look; no selection is made under the lock).
bool tapTakesQueued(Display* display, _XQEvent* entry) {
    XEvent copy = entry->event;
    return OverlayTakesXEvent(display, &copy, &heldInputOpcode);
}

// Under the display's lock: the event the tap judges for a queued one, an XInput key event in its
// core form (its data is the queue entry's until the entry leaves the queue).
// (The opcode's walk is made for a generic event only.)
const XEvent& offeredFor(Display* display, const XEvent& queued, XEvent& core) {
    if (queued.type != GenericEvent) return queued;
    return XInputKeyAsCore(queued, heldInputOpcode(display), core) ? core : queued;
}

// A key event, core or XInput's, is judged only where no lock of the display is held: a hot key
// acts on it (the overlay opens or closes), which is no work for under libX11's lock.
bool judgedAside(const XEvent& event) { return event.type == KeyPress || event.type == KeyRelease; }

// A queued key event a count or a peek met: judged by this thread with the lock given back, or
// judged by another one already, whose verdict this one waits for.
struct Aside {
    unsigned long number = 0;
    bool judge = false;
    XEvent event{};
    Seen* seen = nullptr;  // the record this thread judges
};

// Under the display's lock: whether the queued entry, of that verdict, is set aside (then told
// in aside); an unseen key event is this thread's to judge from now on.
bool setAside(Display* display, Marks& marks, _XQEvent* entry, Verdict verdict, Aside& aside) {
    XEvent core;
    const XEvent& offered = verdict == Verdict::Unseen ? offeredFor(display, entry->event, core) : entry->event;
    if (verdict != Verdict::Judging && (verdict != Verdict::Unseen || !judgedAside(offered))) return false;
    aside.number = entry->qserial_num;
    aside.judge = verdict == Verdict::Unseen;
    aside.event = offered;
    if (aside.judge) {
        Seen& seen = marks.beyond[aside.number];
        seen = {entry, Verdict::Judging};
        aside.seen = &seen;
        ++marks.pinned;
    }
    return true;
}

// Without the display's lock: waits for the verdict on the entry another thread judges (a wait
// bounded by the judging's computation: it makes no request and waits for no lock another thread
// of the game can hold). The road that took it out of the queue meanwhile (taker) reads the
// verdict and ends its record. The display's lock is taken only to read the record, which the
// waiter may do holding the user lock itself.
Verdict awaitVerdict(Display* display, Marks& marks, unsigned long number, bool taker) {
    for (;;) {
        unsigned long seen = 0;
        {
            std::lock_guard lock(sExaminedLock);
            seen = sJudgedCount;
        }
        {
            Locked lock(display);
            const auto found = marks.beyond.find(number);
            if (found == marks.beyond.end()) return Verdict::Kept;
            moveDecided(marks, found->second);
            const Verdict verdict = found->second.verdict;
            if (verdict != Verdict::Judging) {
                if (taker && found->second.entry == nullptr) {
                    marks.beyond.erase(found);
                    --marks.pinned;
                }
                return verdict;
            }
        }
        std::unique_lock lock(sExaminedLock);
        sJudged->wait(lock, [&] { return sJudgedCount != seen; });
    }
}

// Without the display's lock: the key event set aside is judged, or its verdict waited for. The
// verdict is kept under libZel's own lock only, never the display's (Seen::decided); it goes
// on the entry while it is queued (a taken one is taken out, unseen, by the next road that meets
// it), or to the road that took it out meanwhile.
Verdict settle(Display* display, Marks& marks, Aside& aside) {
    if (!aside.judge) return awaitVerdict(display, marks, aside.number, false);
    XEvent offered = aside.event;
    const bool taken = OverlayTakesXEvent(display, &offered, &ServerInputOpcode);
    {
        std::lock_guard lock(sExaminedLock);
        aside.seen->decided = taken ? Verdict::Taken : Verdict::Kept;
        ++sJudgedCount;
    }
    sJudged->notify_all();
    return taken ? Verdict::Taken : Verdict::Kept;
}

// Any event call of the game's on display: the window the frames present, when this connection
// made it, is watched from now on, before its first event is read. (The resource base and mask
// are set when the display opens and never change.)
void watchPresented(Display* display) {
    WatchPresentedWindowOf(display, display->resource_base, display->resource_mask);
}

// Under the display's lock: takes the queued entry after prev (the front when null) out of the
// queue into out, as libX11's own calls take one (the game's cookie jar keeps an XInput event's
// data until its next XNextEvent).
void takeEntry(Display* display, _XQEvent* prev, _XQEvent* entry, XEvent& out) {
    out = entry->event;
    _XDeq(display, prev, entry);
    _XStoreEventCookie(display, &out);
}

// Under the display's lock: a taken entry leaves the queue, and an XInput event's data with it
// (the game never sees the event, so nothing would ever claim it; XFreeEventData takes no lock).
void dropEntry(Display* display, _XQEvent* prev, _XQEvent* entry) {
    XEvent out = entry->event;
    _XDeq(display, prev, entry);
    XFreeEventData(display, &out.xcookie);
}

// Without the display's lock: the data of an event judged taken after a road took it out of the
// queue (as libX11's own calls do, into the cookie jar) goes.
void discardTaken(Display* display, XEvent& event) {
    if (XGetEventData(display, &event.xcookie)) XFreeEventData(display, &event.xcookie);
}

// Under the display's lock: the entry after prev (the front when null) leaves the queue. True
// when the game gets it in event, the lock given back; false when the tap took it (its data gone),
// the lock held again.
bool handOut(Display* display, Locked& lock, Marks& marks, _XQEvent* prev, _XQEvent* entry, XEvent* event) {
    const Verdict verdict = leaving(marks, entry->qserial_num);
    if (verdict == Verdict::Taken) {
        dropEntry(display, prev, entry);
        return false;
    }
    // An XInput key event's data goes to the cookie jar with it: its core form is made first.
    XEvent core;
    const XEvent offered = verdict == Verdict::Kept ? entry->event : offeredFor(display, entry->event, core);
    takeEntry(display, prev, entry, *event);
    lock.give();
    if (verdict == Verdict::Kept) return true;
    XEvent judged = offered.type == GenericEvent ? *event : offered;
    if (!OverlayTakesXEvent(display, &judged, &inputOpcode)) return true;
    discardTaken(display, *event);
    lock.take();
    return false;
}

// Under the display's lock: the game's copy of a queued event, as libX11's peeks make it (an
// XInput event's data copied, the copy's kept in the cookie jar).
void peekEntry(Display* display, const _XQEvent* entry, XEvent* event) {
    *event = entry->event;
    XEvent copy;
    if (_XCopyEventCookie(display, &event->xcookie, &copy.xcookie)) {
        _XStoreEventCookie(display, &copy);
        *event = copy;
    }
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

// Under the display's lock: a taken entry stays where it is with a placeholder for its event
// (its XInput data goes, as a taken one's), kept: the game's next read finds what its peek
// returned.
void standIn(Display* display, Marks& marks, _XQEvent* entry) {
    XFreeEventData(display, &entry->event.xcookie);
    placeholder(display, &entry->event);
    record(marks, entry, Verdict::Kept);
}

// Under the display's lock: what Xlib's buffer holds goes out before the front is read, as the
// walk of libX11's XCheckIfEvent (these calls' first road) sent it; an empty one costs nothing.
void sendRequests(Display* display) {
    if (display->bufptr != display->buffer) _XFlush(display);
}

// Under the display's lock: whether another event can be read without waiting (what the server
// sent already is read).
bool moreWithoutWaiting(Display* display) { return _XEventsQueued(display, QueuedAfterReading) > 0; }

// The entries a call's walks passed, by number (sorted): a call that walks the queue again
// (libX11's walk ended at an entry the call does not end with) gives the game's predicate no entry
// twice, as one walk of libX11's does not. Noted only where a walk ends short of the front, in one
// block, so a call that takes the front entry costs nothing more.
using Passed = std::vector<unsigned long>;

// Under the display's lock, inside a walk of libX11's from the front: every entry before the one
// it stops at was passed (the predicate said no, or it was taken unseen, now or in an earlier walk
// of the same call).
void passedBefore(Display* display, const _XQEvent* stop, Passed& passed) {
    const size_t before = passed.size();
    for (const _XQEvent* entry = display->head; entry != nullptr && entry != stop; entry = entry->next)
        passed.push_back(entry->qserial_num);
    if (passed.size() == before) return;
    std::sort(passed.begin(), passed.end());
    passed.erase(std::unique(passed.begin(), passed.end()), passed.end());
}

bool wasPassed(const Passed& passed, unsigned long number) {
    return !passed.empty() && std::binary_search(passed.begin(), passed.end(), number);
}

// The game's choice of event (its predicate, or its window, mask or type in one), and the
// verdict on the queued event chosen, read in the predicate under the display's lock.
struct Choice {
    PredicateFn predicate;
    XPointer argument;
    Marks* marks;
    Passed* passed;
    Verdict verdict = Verdict::Unseen;
    unsigned long number = 0;
    // An XInput key event chosen in its core form, made while its data is the entry's; the tap
    // judges that one.
    bool asCore = false;
    XEvent core{};
};

// What the tap judges for the event chosen (an XInput event's data is in the cookie jar by now).
XEvent* offeredOf(Choice& choice, XEvent* event) { return choice.asCore ? &choice.core : event; }

// A taken entry a peek left queued is chosen too, without the game's predicate seeing it: it
// leaves the queue and the call looks again.
Bool chosen(Display* display, XEvent* event, XPointer argument) {
    auto* choice = reinterpret_cast<Choice*>(argument);
    _XQEvent* entry = entryOf(event);
    const unsigned long number = entry->qserial_num;
    if (wasPassed(*choice->passed, number)) return False;
    const Verdict seen = verdictOf(*choice->marks, number);
    if (seen != Verdict::Taken && !choice->predicate(display, event, choice->argument)) return False;
    choice->verdict = leaving(*choice->marks, number);
    choice->number = number;
    // The call may walk again: this one was not the game's.
    if (choice->verdict != Verdict::Kept) passedBefore(display, entry, *choice->passed);
    choice->asCore = choice->verdict == Verdict::Unseen && event->type == GenericEvent &&
                     XInputKeyAsCore(*event, heldInputOpcode(display), choice->core);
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

// The calls that take an event of the game's choice only when one is there, in libX11's
// XCheckIfEvent (which holds the display's lock around the predicate and reads what the server
// sent without waiting): the chosen one is offered once it left the queue, and a taken one gives
// way to a later one of the choice. The game's event is written only with the one it gets.
Bool checkForChosen(Display* display, Marks& marks, XEvent* event, PredicateFn predicate, XPointer argument,
                    Passed& passed) {
    auto check = next<CheckIfEventFn>(kCheckIfEvent);
    for (XEvent found;;) {
        Choice choice{predicate, argument, &marks, &passed};
        if (!check(display, &found, &chosen, reinterpret_cast<XPointer>(&choice))) return False;
        if (choice.verdict == Verdict::Judging) choice.verdict = awaitVerdict(display, marks, choice.number, true);
        if (choice.verdict == Verdict::Taken ||
            (choice.verdict == Verdict::Unseen &&
             OverlayTakesXEvent(display, offeredOf(choice, &found), &inputOpcode))) {
            discardTaken(display, found);
            continue;
        }
        *event = found;
        return True;
    }
}

Bool checkForChosen(Display* display, Marks& marks, XEvent* event, PredicateFn predicate, XPointer argument) {
    Passed passed{};
    return checkForChosen(display, marks, event, predicate, argument, passed);
}

// XIfEvent waits in libX11's, which keeps the display's lock while it waits, as it does plain.
// A taken event gives way to a later one of the choice already read, else to a placeholder when
// the game's predicate takes one; else the call waits on for its next event.
int waitForChosen(Display* display, Marks& marks, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto wait = next<IfEventFn>(kIfEvent);
    Passed passed{};
    for (;;) {
        Choice choice{predicate, argument, &marks, &passed};
        const int result = wait(display, event, &chosen, reinterpret_cast<XPointer>(&choice));
        if (choice.verdict == Verdict::Judging) choice.verdict = awaitVerdict(display, marks, choice.number, true);
        if (choice.verdict == Verdict::Taken) {
            discardTaken(display, *event);
            continue;
        }
        if (choice.verdict == Verdict::Kept) {
            return result;
        }
        if (!OverlayTakesXEvent(display, offeredOf(choice, event), &inputOpcode)) return result;
        discardTaken(display, *event);
        XEvent stand = *event;
        if (checkForChosen(display, marks, event, predicate, argument, passed)) return result;
        placeholder(display, &stand);
        if (predicate(display, &stand, argument)) {
            *event = stand;
            return result;
        }
    }
}

// XWindowEvent and XMaskEvent wait as libX11's do: under the display's own lock they look through
// the queue from where they last looked, and read from the server in _XReadEvents, which gives
// the lock up while it waits; an entry before which they stopped is looked past only while it is
// still queued (libX11 numbers a taken entry 0). The event chosen leaves the queue and is offered
// without the lock; a taken one gives way to the next of the choice, read already or waited for
// (no placeholder is of a mask's kinds).
int waitInQueue(Display* display, Marks& marks, XEvent* event, PredicateFn predicate, XPointer argument) {
    Locked lock(display);
    _XQEvent* prev = nullptr;
    for (;;) {
        _XQEvent* entry = prev != nullptr ? prev->next : display->head;
        for (; entry != nullptr && !predicate(display, &entry->event, argument); entry = entry->next) prev = entry;
        const unsigned long prevNumber = prev != nullptr ? prev->qserial_num : 0;
        if (entry == nullptr) {
            _XReadEvents(display);
        } else if (verdictOf(marks, entry->qserial_num) == Verdict::Judging) {
            const unsigned long number = entry->qserial_num;
            lock.give();
            awaitVerdict(display, marks, number, false);
            lock.take();
        } else if (handOut(display, lock, marks, prev, entry, event)) {
            return 0;
        }
        if (prev != nullptr && prev->qserial_num != prevNumber) prev = nullptr;
    }
}

// A peek of the game's choice in libX11's XPeekIfEvent: every entry its walk passes is judged
// once, in the queue's order, and a taken one is passed over without the game's predicate seeing
// it. libX11 waits once its walk has passed the last entry: if it passed a taken one whose
// placeholder the game's predicate takes, that entry gets the placeholder in its place and the
// call returns it instead (the walk's last entry is chosen to end the walk).
// The call's walks after the first skip what the ones before passed (the stand-in chosen among
// them stays chosen while its entry is queued).
struct Peek {
    PredicateFn predicate;
    XPointer argument;
    Marks* marks;
    _XQEvent* standsIn = nullptr;
    unsigned long standsInNumber = 0;
    bool given = false;
    XEvent stand{};
    // A key event met: the walk ends there, and the call looks again once it has its verdict.
    Aside aside{};
    Passed passed{};
};

Bool peeked(Display* display, XEvent* event, XPointer argument) {
    auto* peek = reinterpret_cast<Peek*>(argument);
    Marks& marks = *peek->marks;
    _XQEvent* entry = entryOf(event);
    if (peek->standsIn != nullptr && peek->standsIn->qserial_num != peek->standsInNumber) peek->standsIn = nullptr;
    if (!wasPassed(peek->passed, entry->qserial_num)) {
        Verdict verdict = verdictOf(marks, entry->qserial_num);
        if (setAside(display, marks, entry, verdict, peek->aside)) {
            passedBefore(display, entry, peek->passed);
            return True;
        }
        if (verdict == Verdict::Unseen) {
            verdict = tapTakesQueued(display, entry) ? Verdict::Taken : Verdict::Kept;
            record(marks, entry, verdict);
        }
        if (verdict == Verdict::Kept) {
            if (peek->predicate(display, event, peek->argument)) return True;
        } else if (peek->standsIn == nullptr) {
            XEvent stand = *event;
            placeholder(display, &stand);
            if (peek->predicate(display, &stand, peek->argument)) {
                peek->standsIn = entry;
                peek->standsInNumber = entry->qserial_num;
            }
        }
    }
    if (entry->next != nullptr || peek->standsIn == nullptr) return False;
    standIn(display, marks, peek->standsIn);
    peek->stand = peek->standsIn->event;
    peek->given = true;
    return True;
}

// Under the display's lock: the events read since the last count are looked at where they lie,
// and what the tap takes is taken out of the queue; the events left, the count the game is told.
// None of this waits: the walk reads what the server sent already, as the game's count has. The
// entries up to the one the last count looked at last are not visited again, but for those put
// back at the front since; every entry past the mark is in one of the two. A key event met ends
// the walk (-1, the event in aside): the count goes on once it has its verdict, from where it
// stopped. A peek's look (takeOut false) leaves what the tap takes queued with its record, for the
// next road that meets it.
int keptInQueue(Display* display, Marks& marks, Aside& aside, bool takeOut) {
    if (display->qlen <= 0) {
        emptied(display, marks);
        return 0;
    }
    const unsigned long upTo = marks.upTo;
    _XQEvent* const end = display->tail;
    const unsigned long numbered = display->next_event_serial_num - 1;
    // The highest number kept past the mark, and the entry before the one set aside.
    unsigned long highestKept = upTo;
    _XQEvent* beforeAside = nullptr;
    // Walks from the entry after prev to stop (excluded) or the end (included); false when it
    // stopped at a key event.
    const auto walk = [&](_XQEvent* prev, _XQEvent* stop, bool putBackOnly) {
        for (_XQEvent* entry = prev != nullptr ? prev->next : display->head; entry != nullptr && entry != stop;) {
            if (putBackOnly && entry->qserial_num <= upTo) return true;
            const bool atEnd = entry == end;
            _XQEvent* following = entry->next;
            const Verdict verdict = verdictOf(marks, entry->qserial_num);
            if (setAside(display, marks, entry, verdict, aside)) {
                beforeAside = prev;
                return false;
            }
            if (verdict == Verdict::Unseen ? !tapTakesQueued(display, entry) : verdict == Verdict::Kept) {
                highestKept = std::max(highestKept, entry->qserial_num);
                prev = entry;
            } else if (takeOut) {
                dropEntry(display, prev, entry);
            } else {
                if (verdict == Verdict::Unseen) record(marks, entry, Verdict::Taken);
                prev = entry;
            }
            if (atEnd) return true;
            entry = following;
        }
        return true;
    };
    const bool whole = marks.last != nullptr && marks.last->qserial_num == marks.lastNumber
                               ? walk(nullptr, marks.last, true) && walk(marks.last, nullptr, false)
                               : walk(nullptr, nullptr, false);
    if (!whole) {
        // Every entry before the one set aside was looked at and kept. Entries queued after it
        // come in the order libX11 numbered them, unless put back at the front: when the one
        // after it is numbered higher, so is every later one, and the mark moves up to it.
        _XQEvent* const stopped = beforeAside != nullptr ? beforeAside->next : display->head;
        if (stopped->next == nullptr || stopped->next->qserial_num > stopped->qserial_num) {
            marks.upTo = std::max(upTo, stopped->qserial_num - 1);
            if (beforeAside != nullptr) {
                marks.last = beforeAside;
                marks.lastNumber = beforeAside->qserial_num;
            }
        }
        // What was kept past the mark (put back at the front) keeps its verdict beside it.
        if (highestKept > marks.upTo)
            for (_XQEvent* entry = display->head; entry != stopped; entry = entry->next)
                if (verdictOf(marks, entry->qserial_num) != Verdict::Taken) record(marks, entry, Verdict::Kept);
        return -1;
    }
    // Nothing was queued meanwhile (the tap reads no connection of the game's): all that is
    // queued now was looked at and kept.
    marks.upTo = std::max(upTo, numbered);
    marks.last = display->tail;
    marks.lastNumber = marks.last != nullptr ? marks.last->qserial_num : 0;
    forgetRecords(marks, false);
    return display->qlen;
}

// The game's count, as libX11's makes it (what is queued, else what reading gives as the mode
// says), then the look at what was read since the last one, the key events judged with the lock
// given back; the overlay connection's events for the game's window are read once it is given
// back.
int counted(Display* display, Marks& marks, int mode) {
    int kept = 0;
    {
        Locked lock(display);
        const int queued = display->qlen > 0 || mode == QueuedAlready ? display->qlen : _XEventsQueued(display, mode);
        if (queued > 0) {
            for (Aside aside; (kept = keptInQueue(display, marks, aside, true)) < 0; aside = Aside{}) {
                lock.give();
                settle(display, marks, aside);
                lock.take();
            }
        } else {
            emptied(display, marks);
        }
    }
    TakeOverlayWindowEvents(display);
    return kept;
}

// A game's call on display: its presented window watched, and the display's records (null: the
// call goes on unseen).
std::shared_ptr<Marks> entered(Display* display) {
    watchPresented(display);
    return marksOf(display);
}

}  // namespace

// libZel builds with hidden symbols; these are what a game's calls must find.
#define ZEL_XLIB_EXPORT __attribute__((visibility("default")))

extern "C" {

ZEL_XLIB_EXPORT int XNextEvent(Display* display, XEvent* event) {
    auto real = next<NextEventFn>(kNextEvent);
    if (Inside::nested()) return real(display, event);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, event);
    Locked lock(display);
    // As libX11's: the data of XInput events the game took before and never claimed goes.
    _XFreeEventCookies(display);
    for (bool tookOne = false;;) {
        sendRequests(display);
        if (display->head == nullptr) {
            if (!tookOne) {
                // Waits where the game's own call would: for a first event.
                _XReadEvents(display);
            } else {
                moreWithoutWaiting(display);
            }
            if (display->head == nullptr) {
                // The game's call returned with a taken one (or the connection is lost).
                lock.give();
                placeholder(display, event);
                return 0;
            }
        }
        _XQEvent* front = display->head;
        if (verdictOf(*marks, front->qserial_num) == Verdict::Judging) {
            // A key event another thread judges (its count or peek left it queued).
            const unsigned long number = front->qserial_num;
            lock.give();
            awaitVerdict(display, *marks, number, false);
            lock.take();
            continue;
        }
        if (handOut(display, lock, *marks, nullptr, front, event)) return 0;
        tookOne = true;
    }
}

ZEL_XLIB_EXPORT int XPeekEvent(Display* display, XEvent* event) {
    auto real = next<NextEventFn>(kPeekEvent);
    if (Inside::nested()) return real(display, event);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, event);
    Locked lock(display);
    for (;;) {
        sendRequests(display);
        // Waits where the game's own call would: for a first event.
        if (display->head == nullptr) _XReadEvents(display);
        _XQEvent* front = display->head;
        if (front == nullptr) {
            // The connection is lost.
            lock.give();
            placeholder(display, event);
            return 1;
        }
        Verdict verdict = verdictOf(*marks, front->qserial_num);
        if (Aside aside; setAside(display, *marks, front, verdict, aside)) {
            lock.give();
            settle(display, *marks, aside);
            lock.take();
            continue;
        }
        if (verdict == Verdict::Unseen) {
            verdict = tapTakesQueued(display, front) ? Verdict::Taken : Verdict::Kept;
            // A taken one too: the read below may let another reader take it out meanwhile.
            record(*marks, front, verdict);
        }
        if (verdict == Verdict::Taken) {
            // Out of the queue, but where nothing follows without waiting: the game's call returns
            // with an event, which its next read must find. The read may give the lock up (around
            // the game's error handler), and another reader may take the front meanwhile: the
            // front is looked at again then, as libX11's own walks do.
            if (front->next == nullptr) {
                const unsigned long number = front->qserial_num;
                moreWithoutWaiting(display);
                if (display->head != front || front->qserial_num != number) continue;
            }
            if (front->next != nullptr) {
                leaving(*marks, front->qserial_num);
                dropEntry(display, nullptr, front);
                continue;
            }
            standIn(display, *marks, front);
        }
        peekEntry(display, front, event);
        lock.give();
        return 1;
    }
}

ZEL_XLIB_EXPORT int XWindowEvent(Display* display, Window window, long mask, XEvent* event) {
    auto real = next<int (*)(Display*, Window, long, XEvent*)>(kWindowEvent);
    if (Inside::nested()) return real(display, window, mask, event);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, window, mask, event);
    Wanted wanted{window, mask, 0};
    return waitInQueue(display, *marks, event, &ofWindowAndMask, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT Bool XCheckWindowEvent(Display* display, Window window, long mask, XEvent* event) {
    auto real = next<Bool (*)(Display*, Window, long, XEvent*)>(kCheckWindowEvent);
    if (Inside::nested()) return real(display, window, mask, event);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, window, mask, event);
    Wanted wanted{window, mask, 0};
    return checkForChosen(display, *marks, event, &ofWindowAndMask, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT int XMaskEvent(Display* display, long mask, XEvent* event) {
    auto real = next<int (*)(Display*, long, XEvent*)>(kMaskEvent);
    if (Inside::nested()) return real(display, mask, event);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, mask, event);
    Wanted wanted{0, mask, 0};
    return waitInQueue(display, *marks, event, &ofMask, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT Bool XCheckMaskEvent(Display* display, long mask, XEvent* event) {
    auto real = next<Bool (*)(Display*, long, XEvent*)>(kCheckMaskEvent);
    if (Inside::nested()) return real(display, mask, event);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, mask, event);
    Wanted wanted{0, mask, 0};
    return checkForChosen(display, *marks, event, &ofMask, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT Bool XCheckTypedEvent(Display* display, int type, XEvent* event) {
    auto real = next<Bool (*)(Display*, int, XEvent*)>(kCheckTypedEvent);
    if (Inside::nested()) return real(display, type, event);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, type, event);
    Wanted wanted{0, 0, type};
    return checkForChosen(display, *marks, event, &ofType, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT Bool XCheckTypedWindowEvent(Display* display, Window window, int type, XEvent* event) {
    auto real = next<Bool (*)(Display*, Window, int, XEvent*)>(kCheckTypedWindowEvent);
    if (Inside::nested()) return real(display, window, type, event);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, window, type, event);
    Wanted wanted{window, 0, type};
    return checkForChosen(display, *marks, event, &ofWindowAndType, reinterpret_cast<XPointer>(&wanted));
}

ZEL_XLIB_EXPORT int XIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<IfEventFn>(kIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, event, predicate, argument);
    return waitForChosen(display, *marks, event, predicate, argument);
}

ZEL_XLIB_EXPORT Bool XCheckIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<CheckIfEventFn>(kCheckIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, event, predicate, argument);
    return checkForChosen(display, *marks, event, predicate, argument);
}

ZEL_XLIB_EXPORT int XPeekIfEvent(Display* display, XEvent* event, PredicateFn predicate, XPointer argument) {
    auto real = next<IfEventFn>(kPeekIfEvent);
    if (Inside::nested()) return real(display, event, predicate, argument);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, event, predicate, argument);
    Peek peek{predicate, argument, marks.get()};
    for (;;) {
        // What is queued is looked at first, as a count looks (key events judged with the lock
        // given back) but leaving every entry queued, so that libX11's walk calls the game's
        // predicate once for each entry.
        {
            Locked lock(display);
            for (Aside aside; keptInQueue(display, *marks, aside, false) < 0; aside = Aside{}) {
                lock.give();
                settle(display, *marks, aside);
                lock.take();
            }
        }
        peek.aside = Aside{};
        const int result = real(display, event, &peeked, reinterpret_cast<XPointer>(&peek));
        if (peek.aside.number != 0) {
            // The walk stopped at a key event read meanwhile (while libX11 waited): once it is
            // judged the walk is made again, past what this call passed, and the game's predicate
            // is given the queue's own event, in the form the server sent (the tap judged an
            // XInput key in its core form).
            // libX11 copied its data for the event the game does not get from this walk.
            settle(display, *marks, peek.aside);
            discardTaken(display, *event);
            continue;
        }
        if (peek.given) {
            // libX11 copied the data of the walk's last entry for the event the game now does not get.
            discardTaken(display, *event);
            *event = peek.stand;
        }
        return result;
    }
}

ZEL_XLIB_EXPORT int XPending(Display* display) {
    auto real = next<int (*)(Display*)>(kPending);
    if (Inside::nested()) return real(display);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display);
    // libX11's XPending reads, after a flush, only when nothing is queued.
    return counted(display, *marks, QueuedAfterFlush);
}

ZEL_XLIB_EXPORT int XEventsQueued(Display* display, int mode) {
    auto real = next<EventsQueuedFn>(kEventsQueued);
    if (Inside::nested()) return real(display, mode);
    Inside inside;
    const std::shared_ptr<Marks> marks = entered(display);
    if (marks == nullptr) return real(display, mode);
    return counted(display, *marks, mode);
}

ZEL_XLIB_EXPORT int XQueryKeymap(Display* display, char keys[32]) {
    auto real = next<int (*)(Display*, char*)>(kQueryKeymap);
    if (Inside::nested() || !InputHooksBlankKeys()) return real(display, keys);
    std::memset(keys, 0, 32);
    return 1;
}

// The user lock: libX11's, then what the calling thread holds of it is noted, for the display's
// close hook, which gives it up around libZel's waits (ZelXDisplays.h). Patched too, for games
// that reach libX11 through dlsym.
ZEL_XLIB_EXPORT void XLockDisplay(Display* display) {
    next<void (*)(Display*)>(kLockDisplay)(display);
    UserLockTaken(display);
}

ZEL_XLIB_EXPORT void XUnlockDisplay(Display* display) {
    UserLockGivenBack(display);
    next<void (*)(Display*)>(kUnlockDisplay)(display);
}

// The game's server grab: from before its request goes until its ungrab has gone out, the overlay
// makes no round trip on its own connection, which the server would not serve (ZelXDisplays.h).
// The ungrab is flushed, as the game's next request or its frame would send it: the overlay's
// connection waits for nothing once it is open again.
// (libX11 makes neither call itself; a game's predicate may, inside another call of ours.)
ZEL_XLIB_EXPORT int XGrabServer(Display* display) {
    ServerGrabbedBy(display);
    return next<int (*)(Display*)>(kGrabServer)(display);
}

ZEL_XLIB_EXPORT int XUngrabServer(Display* display) {
    const int result = next<int (*)(Display*)>(kUngrabServer)(display);
    XFlush(display);
    ServerUngrabbedBy(display);
    return result;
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
        {"XLockDisplay", reinterpret_cast<void*>(&XLockDisplay), &sSlots[kLockDisplay], &sPatched[kLockDisplay]},
        {"XUnlockDisplay", reinterpret_cast<void*>(&XUnlockDisplay), &sSlots[kUnlockDisplay],
         &sPatched[kUnlockDisplay]},
        {"XGrabServer", reinterpret_cast<void*>(&XGrabServer), &sSlots[kGrabServer], &sPatched[kGrabServer]},
        {"XUngrabServer", reinterpret_cast<void*>(&XUngrabServer), &sSlots[kUngrabServer], &sPatched[kUngrabServer]},
};

[[maybe_unused]] const bool kRegistered = [] {
    RegisterXlibInterposers(kInterposers, std::size(kInterposers));
    return true;
}();

}  // namespace
