// The logger first: its thread header meets Xlib's macros otherwise.
#include <logger/ZelLogger.h>

#include <common/ZelFork.h>
#include <input/ZelInputTap.h>
#include <input/ZelXDisplays.h>
#include <input/ZelXEventTap.h>
#include <input/ZelXKeys.h>

#include <input/ZelInput.h>
#include <view/ZelViewTracking.h>

#include <quarn/thread/NoDestructor.h>
#include <vel/platform/x11/X11Input.h>
#include <vel/platform/x11/X11Windows.h>

#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using namespace AmbrelZel;

// The last press, for the double-click (X has no click count). Reader's thread only.
unsigned sLastButton = 0;
Time sLastPressTime = 0;
bool sLastPressValid = false;

// The display's screens are set when it opens and never change.
double screenHeight(Display* display) {
    return display != nullptr ? static_cast<double>(DisplayHeight(display, DefaultScreen(display))) : 0.0;
}

size_t serializeKey(const TapEvent& event, uint8_t* out, size_t capacity) {
    return WriteKeyRecord(*static_cast<const XKeyDescription*>(event.native), out, capacity);
}

// Pointer events: positions from the root, turned to y upward from the bottom of the screen.
void pointerPosition(Display* display, int xRoot, int yRoot, TapEvent& tap) {
    tap.x = xRoot;
    tap.y = screenHeight(display) - yRoot;
}

bool buttonEvent(Display* display, const XButtonEvent& button, TapEvent& tap) {
    pointerPosition(display, button.x_root, button.y_root, tap);
    const bool down = button.type == ButtonPress;
    if (button.button >= 4 && button.button <= 7) {
        if (!down) {
            // The wheel's release has no counterpart: taken with the other buttons.
            tap.type = kTapOtherUp;
            return true;
        }
        tap.type = kTapScrollWheel;
        if (button.button == 4) tap.scrollDelta1 = 1;
        if (button.button == 5) tap.scrollDelta1 = -1;
        if (button.button == 6) tap.scrollDelta2 = 1;
        if (button.button == 7) tap.scrollDelta2 = -1;
        return true;
    }
    if (down) {
        const bool twice =
                sLastPressValid && sLastButton == button.button && Time(button.time - sLastPressTime) < kDoubleClickMs;
        sLastPressValid = !twice;
        sLastButton = button.button;
        sLastPressTime = button.time;
        tap.clickState = twice ? 2 : 1;
        tap.type = button.button == 1 ? kTapLeftDown : button.button == 3 ? kTapRightDown : kTapOtherDown;
    } else {
        tap.type = button.button == 1 ? kTapLeftUp : button.button == 3 ? kTapRightUp : kTapOtherUp;
    }
    return true;
}

// The game windows watched, one per game connection and window, until the window is destroyed or
// its connection closed. These lists are never destroyed: a game's event call may read them while
// another thread runs the exit handlers. The overlay's kinds are selected on its own connection (platform/x11's),
// so the game's selection stays the game's: X sends every client what it selected.
enum class Watch { Pending, Asking, Selected };
struct Watched {
    Display* display;  // the game's connection that reads the window's events
    Window window;
    long selected;  // what the overlay's connection selects on it
    Watch state;
};
std::mutex sWatchLock;
Quarn::Thread::NoDestructor<std::vector<Watched>> sWatched;  // guarded by sWatchLock
[[maybe_unused]] const bool kForkHandlers = RegisterForkLock<sWatchLock>(ForkRank::Leaf);
// The game connections whose event calls were seen, with their resource base and mask: a window
// one of them made is watched from the first frame that presents it, so its selection is made
// before the frame asks for the focus and no focus change after that goes unseen. The server
// gives a base to one open connection at a time, so they are as many as the game's connections.
struct Reader {
    Display* display;
    unsigned long base;
    unsigned long mask;
};
Quarn::Thread::NoDestructor<std::vector<Reader>> sReaders;  // guarded by sWatchLock
std::atomic<Display*> sLastReader{nullptr};
std::atomic<unsigned long> sLastReaderBase{0};
std::atomic<long> sWantedMask{0};
std::atomic<bool> sAnySelected{false};
// The presented window last found watched by an event call (0: none yet).
std::atomic<Window> sWatchedMain{0};
// The presented window whose ancestors of the game's were last watched (0: none yet).
std::atomic<Window> sAncestorsWatchedOf{0};
// The presented window's ancestors below the root, whichever client made them (another of the
// game's connections, the manager's frame), as its first frame found them, nearest first: a
// focus change of one is the presented window's too. focusSeen: a focus change of it came to the
// tap, so one of its later ones will.
constexpr size_t kAncestorsLooked = 8;
struct Ancestry {
    Window of = 0;
    size_t count = 0;
    Window ids[kAncestorsLooked] = {};
    bool focusSeen[kAncestorsLooked] = {};
};
Ancestry sAncestry;                  // guarded by sWatchLock
std::atomic<Window> sAncestryOf{0};  // sAncestry.of, read without the lock
std::atomic<GameWindowObserver> sObservers[4];
std::atomic<GameWindowObserver> sEndObserver{nullptr};

constexpr long kKeyMasks = KeyPressMask | KeyReleaseMask;

// What of wanted the overlay's connection selects on a window where the other clients select
// others: key kinds only where a client selects keys on the window (anywhere else they would stop
// the keys' propagation to the window the game listens on) and only those no other client
// selects, so that each key event the overlay's connection gets is one the game does not.
long selectable(long wanted, long others) {
    long keys = 0;
    if ((others & kKeyMasks) != 0) keys = wanted & kKeyMasks & ~others;
    return (wanted & ~kKeyMasks) | keys;
}

// A pointer into sWatched holds until the next entry is added or dropped.
Watched* findWatched(Display* display, Window window) {
    for (Watched& entry : *sWatched)
        if (entry.display == display && entry.window == window) return &entry;
    return nullptr;
}

Watched* findWatchedWindow(Window window) {
    for (Watched& entry : *sWatched)
        if (entry.window == window) return &entry;
    return nullptr;
}

void dropWatched(Watched* entry) { sWatched->erase(sWatched->begin() + (entry - sWatched->data())); }

// sWatchLock, with room in the list for one more entry. The fork handlers take the lock, so
// nothing is allocated or freed while it is held: a game's allocator whose own fork handlers run
// first would hold its locks while ours wait for this one. The list grows with the lock given up,
// so nothing found in it before holds after.
template <typename Entry>
std::unique_lock<std::mutex> lockWithRoom(std::vector<Entry>& list) {
    for (;;) {
        std::vector<Entry> spare;
        {
            std::unique_lock lock(sWatchLock);
            // (spare is empty here: nothing to free under the lock.)
            if (list.size() < list.capacity()) return lock;
            const size_t wanted = list.capacity() < 4 ? 4 : 2 * list.capacity();
            lock.unlock();
            spare.reserve(wanted);
            lock.lock();
            if (list.size() == list.capacity() && list.size() < spare.capacity()) {
                spare.assign(list.begin(), list.end());
                list.swap(spare);
            }
        }
        // The old storage, or the unused new one, goes here.
    }
}

// With room made (lockWithRoom).
Watched* addWatched(Display* display, Window window) {
    sWatched->push_back({display, window, 0, Watch::Pending});
    return &sWatched->back();
}

// The window a structure event is about (the event's own window is the one it was selected on).
Window subjectOf(const XEvent& event) {
    switch (event.type) {
    case ConfigureNotify: return event.xconfigure.window;
    case MapNotify: return event.xmap.window;
    case UnmapNotify: return event.xunmap.window;
    case DestroyNotify: return event.xdestroywindow.window;
    case GravityNotify: return event.xgravity.window;
    case ReparentNotify: return event.xreparent.window;
    case CirculateNotify: return event.xcirculate.window;
    default: return event.xany.window;
    }
}

long keyMaskOf(const XEvent& event) {
    return event.type == KeyPress ? KeyPressMask : event.type == KeyRelease ? KeyReleaseMask : 0;
}

// Asks what the other clients select on the window and selects the overlay's kinds beside it, on
// the overlay's own connection (its round trips only).
void selectOnGameWindow(Display* display, Window window) {
    const long others = vel::platform::x11::otherClientsEventMask(window);
    const long wanted = sWantedMask.load();
    const long selected = others < 0 ? 0 : selectable(wanted, others);
    const bool done = selected != 0 && vel::platform::x11::selectWindowEvents(window, selected);
    std::lock_guard lock(sWatchLock);
    Watched* entry = findWatched(display, window);
    if (entry == nullptr) return;
    if (!done && others < 0) {
        dropWatched(entry);
        return;
    }
    entry->selected = done ? selected : 0;
    // Kinds wanted meanwhile are selected at the next frame.
    entry->state = sWantedMask.load() == wanted ? Watch::Selected : Watch::Pending;
    if (done) sAnySelected.store(true);
}

void notifyObservers(Display* display, const XEvent& event) {
    for (const auto& slot : sObservers)
        if (GameWindowObserver observer = slot.load()) observer(display, event);
}

// The overlay connection's key events wait here for their turn: the server sends an event to
// each client that selected it, and the game's connection may be read later than the overlay's,
// so a release of the overlay's must not overtake the game's press before it. One comes to the
// tap before the first game key event of a later time, or once it has waited a while (the game
// has read what the server sent beside it by then). Focus changes come at the next read of their
// game connection.
constexpr size_t kMaxPending = 64;
constexpr uint64_t kPendingNs = 50'000'000;
struct Pending {
    XEvent event;
    uint64_t takenNs;
};
std::mutex sPendingLock;
Pending sPending[kMaxPending];  // guarded by sPendingLock; in the order they came
size_t sPendingCount = 0;       // guarded by sPendingLock
// The oldest dropped to make room since the places were last found full, 0 while none was.
size_t sPendingDropped = 0;  // guarded by sPendingLock
// A forked child drops them: they came on the parent's connection, for the parent's windows.
[[maybe_unused]] const bool kPendingForkHandlers = [] {
    return RegisterForkHandlers(ForkRank::Leaf, {[] { sPendingLock.lock(); }, [] { sPendingLock.unlock(); },
                                                 [] {
                                                     sPendingCount = 0;
                                                     sPendingDropped = 0;
                                                     sPendingLock.unlock();
                                                 }});
}();

uint64_t nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec);
}

// Whether the overlay connection's event is for the tap, once the observers have seen it (read
// for the game connection of its watched window: its key tables and the tap's records are the
// game's).
bool forTheTap(XEvent& event) {
    const Window window = event.type == GenericEvent ? 0 : event.xany.window;
    Display* game = nullptr;
    long selected = 0;
    {
        std::lock_guard lock(sWatchLock);
        Watched* entry = findWatchedWindow(window);
        if (entry == nullptr) return false;
        game = entry->display;
        selected = entry->selected;
        if (event.type == DestroyNotify && subjectOf(event) == window) dropWatched(entry);
    }
    // The observers see it as it came, its number the overlay connection's; the tap as the game's.
    notifyObservers(game, event);
    event.xany.display = game;
    const long key = keyMaskOf(event);
    return (key != 0 && (key & selected) != 0) || event.type == FocusIn || event.type == FocusOut;
}

// Every event the overlay's connection has: key events and focus changes wait for the thread that
// reads their game connection. The oldest gives way when all places are taken (the server sends
// them whether the game reads or not), said once when it starts and once when there is room again.
void takeOwnEvents() {
    XEvent events[kMaxPending];
    for (;;) {
        // Only when the overlay's connection is free: a frame may hold it across a round trip
        // (the events wait for the next call then).
        const size_t count = vel::platform::x11::takeEventsIfFree(events, std::size(events));
        const uint64_t taken = nowNs();
        for (size_t i = 0; i < count; ++i) {
            if (vel::platform::x11::keymapChanged(events[i])) XKeymapChanged();
            if (!forTheTap(events[i])) continue;
            size_t started = 0, ended = 0;
            {
                std::lock_guard lock(sPendingLock);
                if (sPendingCount == kMaxPending) {
                    std::memmove(&sPending[0], &sPending[1], (kMaxPending - 1) * sizeof sPending[0]);
                    --sPendingCount;
                    if (sPendingDropped++ == 0) started = kMaxPending;
                } else if (sPendingDropped != 0) {
                    ended = std::exchange(sPendingDropped, 0);
                }
                sPending[sPendingCount++] = {events[i], taken};
            }
            if (started != 0)
                ZelLogger::instance()->writeFormattedLog(
                        "WARN", __FILE__, __LINE__, false,
                        "The overlay connection's key events waiting for the game fill all %zu places: the oldest "
                        "are dropped",
                        started);
            if (ended != 0)
                ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false,
                                                         "%zu of the overlay connection's waiting key events were "
                                                         "dropped; there is room again",
                                                         ended);
        }
        if (count < std::size(events)) return;
    }
}

// The pending events of display that are due go to the tap in their order: focus changes at
// once; key events older than the game's key event at time before, or when byAge (after a count,
// which has read what the server sent the game) those that have waited long enough. The verdict
// on them is no one's: the game never selected them.
void handPending(Display* display, Time before, bool byAge) {
    XEvent due[kMaxPending];
    size_t dueCount = 0;
    {
        const uint64_t now = nowNs();
        std::lock_guard lock(sPendingLock);
        size_t kept = 0;
        for (size_t i = 0; i < sPendingCount; ++i) {
            const Pending& entry = sPending[i];
            const XEvent& event = entry.event;
            const bool key = keyMaskOf(event) != 0;
            // A later one of the game's may still be unread: never by age before a game key event.
            const bool ready =
                    !key || (byAge ? now - entry.takenNs >= kPendingNs
                                   : Time(before - event.xkey.time) < (Time(1) << 31) && event.xkey.time != before);
            if (event.xany.display == display && ready) {
                due[dueCount++] = event;
            } else {
                sPending[kept++] = entry;
            }
        }
        sPendingCount = kept;
    }
    for (size_t i = 0; i < dueCount; ++i) TapTakesXEvent(display, &due[i], nullptr);
}

// The game's connection gets this kind of key event on the window now: the overlay's copies go.
void dropPending(Window window, long keyMask) {
    std::lock_guard lock(sPendingLock);
    size_t kept = 0;
    for (size_t i = 0; i < sPendingCount; ++i) {
        const XEvent& event = sPending[i].event;
        if (event.xany.window != window || keyMaskOf(event) != keyMask) sPending[kept++] = sPending[i];
    }
    sPendingCount = kept;
}

// Where a window whose focus changed stands to the presented one. holds: it is the presented
// window, a window of the game's watched beside it or one of its ancestors (any window while none
// is presented yet). lastOut: the focus leaving it for a window neither inside nor above it has
// left the presented window's top level too, as no window above it whose focus changes come here
// (watched by the overlay's connection, or seen before) would hear of that; where one would (a
// toolkit's top level holding the GL child), the focus may have gone to another window inside it
// and that window's own focus-out tells.
struct FocusPlace {
    bool holds;
    bool lastOut;
};
FocusPlace focusPlaceOf(Display* display, Window window) {
    const Window main = reinterpret_cast<Window>(GetMainZelWindow());
    if (main == 0) return {true, true};
    std::lock_guard lock(sWatchLock);
    const bool known = sAncestry.of == main;
    size_t at = window == main ? 0 : kAncestorsLooked + 1;
    for (size_t i = 0; known && at > kAncestorsLooked && i < sAncestry.count; ++i) {
        if (sAncestry.ids[i] != window) continue;
        at = i + 1;
        sAncestry.focusSeen[i] = true;
    }
    const bool holds = at <= kAncestorsLooked || findWatched(display, window) != nullptr;
    if (!holds || !known || at >= sAncestry.count) return {holds, true};
    // The window above it in the chain (at counts the presented window as 0).
    const Watched* above = findWatchedWindow(sAncestry.ids[at]);
    const bool aboveTells = sAncestry.focusSeen[at] || (above != nullptr && (above->selected & FocusChangeMask) != 0);
    return {true, !aboveTells};
}

}  // namespace

void AddGameWindowEventMask(long mask) {
    const long before = sWantedMask.fetch_or(mask);
    if ((before | mask) == before) return;
    // A window selected before (the first frame comes before the tap wants its keys) is selected
    // again at its next frame.
    std::lock_guard lock(sWatchLock);
    for (Watched& entry : *sWatched)
        if (entry.state == Watch::Selected) entry.state = Watch::Pending;
}

void AmbrelZel::SelectTapEventsOnGameWindow() {
    AddGameWindowEventMask(KeyPressMask | KeyReleaseMask | FocusChangeMask);
}

bool AddGameWindowObserver(GameWindowObserver observer) {
    for (auto& slot : sObservers) {
        GameWindowObserver expected = nullptr;
        if (slot.load() == observer || slot.compare_exchange_strong(expected, observer)) return true;
    }
    return false;
}

void SetGameWindowEndObserver(GameWindowObserver observer) { sEndObserver.store(observer); }

bool OverlayTakesXEvent(Display* display, XEvent* event, InputOpcodeOf inputOpcode) {
    if (display == nullptr || event == nullptr) return false;
    const Window window = event->type == GenericEvent ? 0 : event->xany.window;
    const Window main = reinterpret_cast<Window>(GetMainZelWindow());
    const long wanted = sWantedMask.load();
    bool watched = false, ancestor = false;
    long dropped = 0;
    if (window != 0) {
        const bool mayAdd = window == main && wanted != 0 && event->type != DestroyNotify;
        const std::unique_lock lock = mayAdd ? lockWithRoom(*sWatched) : std::unique_lock(sWatchLock);
        Watched* entry = findWatched(display, window);
        if (entry == nullptr && mayAdd) entry = addWatched(display, window);
        if (entry != nullptr) {
            watched = true;
            if (entry->state == Watch::Selected && (keyMaskOf(*event) & entry->selected) != 0) {
                // The game selects this kind of key now too: the overlay's copy would be a second.
                // Its copies are no longer the tap's from now; the selection is made again at the
                // next frame (a round trip here could wait for another thread's server grab).
                entry->selected &= ~keyMaskOf(*event);
                entry->state = Watch::Pending;
                dropped = keyMaskOf(*event);
            }
            if (event->type == DestroyNotify && subjectOf(*event) == window) dropWatched(entry);
        }
        // The focus the game reads on a top level another of its connections made is the presented
        // window's too: the answers kept of its focus go.
        if (entry == nullptr && (event->type == FocusIn || event->type == FocusOut) && sAncestry.of == main)
            ancestor = std::find(sAncestry.ids, sAncestry.ids + sAncestry.count, window) !=
                       sAncestry.ids + sAncestry.count;
    }
    if (dropped != 0) dropPending(window, dropped);
    if (event->type == MappingNotify) XKeymapChanged();
    if (watched || ancestor || (window != 0 && window == main)) {
        notifyObservers(display, *event);
    } else if (event->type == UnmapNotify || event->type == DestroyNotify) {
        if (GameWindowObserver observer = sEndObserver.load()) observer(display, *event);
    }
    if (keyMaskOf(*event) != 0 && sAnySelected.load(std::memory_order_relaxed)) {
        // The overlay's key events from before this one come first.
        takeOwnEvents();
        handPending(display, event->xkey.time, false);
    }
    return TapTakesXEvent(display, event, inputOpcode);
}

namespace {

// One connection seen again costs no lock.
void noteReader(Display* display, unsigned long base, unsigned long mask) {
    if (sLastReader.load(std::memory_order_relaxed) == display &&
        sLastReaderBase.load(std::memory_order_relaxed) == base)
        return;
    const std::unique_lock lock = lockWithRoom(*sReaders);
    // A reader at the same address or of the same base was closed since; the windows watched for
    // a closed one go with it.
    size_t kept = 0;
    for (const Reader& reader : *sReaders) {
        if (reader.display != display && reader.base != base) {
            (*sReaders)[kept++] = reader;
            continue;
        }
        if (reader.display == display) continue;
        std::erase_if(*sWatched, [&](const Watched& entry) { return entry.display == reader.display; });
    }
    sReaders->resize(kept);
    sReaders->push_back({display, base, mask});
    sLastReader.store(display, std::memory_order_relaxed);
    sLastReaderBase.store(base, std::memory_order_relaxed);
}

}  // namespace

namespace {

// A connection of the game's closes: its windows go with it on the server, and a later one may be
// given its address and resource range, so nothing the tap keeps of it stays (its reader, its
// watched windows, their overlay events waiting for it). The overlay's selections went with the
// windows.
void readerClosed(Display* display) {
    {
        std::lock_guard lock(sWatchLock);
        std::erase_if(*sReaders, [&](const Reader& reader) { return reader.display == display; });
        std::erase_if(*sWatched, [&](const Watched& entry) { return entry.display == display; });
        if (sLastReader.load() == display) {
            sLastReader.store(nullptr);
            sLastReaderBase.store(0);
        }
        if (MadeBy(display, sWatchedMain.load())) sWatchedMain.store(0);
        if (MadeBy(display, sAncestorsWatchedOf.load())) sAncestorsWatchedOf.store(0);
        // Its windows' ids may be given to another connection's.
        bool made = MadeBy(display, sAncestry.of);
        for (size_t i = 0; i < sAncestry.count; ++i) made = made || MadeBy(display, sAncestry.ids[i]);
        if (made) {
            sAncestry = Ancestry{};
            sAncestryOf.store(0);
        }
    }
    std::lock_guard lock(sPendingLock);
    size_t kept = 0;
    for (size_t i = 0; i < sPendingCount; ++i)
        if (sPending[i].event.xany.display != display) sPending[kept++] = sPending[i];
    sPendingCount = kept;
}
[[maybe_unused]] const bool kCloseObserver = AddGameDisplayCloseObserver(&readerClosed);

}  // namespace

void WatchPresentedWindowOf(Display* display, unsigned long resourceBase, unsigned long resourceMask) {
    // A reader is kept only while its close is seen.
    if (sLastReader.load(std::memory_order_relaxed) != display && !WatchGameDisplay(display)) return;
    noteReader(display, resourceBase, resourceMask);
    const Window main = reinterpret_cast<Window>(GetMainZelWindow());
    if (main == 0 || main == sWatchedMain.load(std::memory_order_relaxed)) return;
    if ((main & ~resourceMask) != resourceBase || sWantedMask.load() == 0) return;
    const std::unique_lock lock = lockWithRoom(*sWatched);
    if (findWatchedWindow(main) == nullptr) addWatched(display, main);
    sWatchedMain.store(main, std::memory_order_relaxed);
}

namespace {
// Asked at the first frame (and at each later one while the overlay's connection is not up): a
// round trip on the overlay's own connection, outside every call of the game's.
constexpr int kUnasked = -2;
std::atomic<int> sServerInputOpcode{kUnasked};

// At a frame: every watched window whose selection waits is selected (the presented one after).
void selectPendingWindows() {
    // A bounded number a frame: one whose wanted kinds changed meanwhile is pending again.
    for (size_t left = 64; left > 0; --left) {
        Display* display = nullptr;
        Window window = 0;
        {
            std::lock_guard lock(sWatchLock);
            for (size_t i = 0; i < sWatched->size() && window == 0; ++i) {
                if ((*sWatched)[i].state != Watch::Pending) continue;
                (*sWatched)[i].state = Watch::Asking;
                display = (*sWatched)[i].display;
                window = (*sWatched)[i].window;
            }
        }
        if (window == 0) return;
        selectOnGameWindow(display, window);
    }
}
}  // namespace

int ServerInputOpcode(Display*) {
    const int opcode = sServerInputOpcode.load(std::memory_order_relaxed);
    return opcode == kUnasked ? -1 : opcode;
}

namespace {

// The game's connection whose event calls were seen that made the window, if one did. Under
// sWatchLock.
Display* readerThatMade(Window window) {
    for (const Reader& reader : *sReaders)
        if ((window & ~reader.mask) == reader.base) return reader.display;
    return nullptr;
}

// A presented child of the game's own windows (a toolkit's GL widget) never hears of the focus
// coming to its top level, nor gets the keys the game reads there: the game's windows holding it
// are watched as it is, from its first frame, up to the first that none of the game's connections
// seen reading made (the manager's frame), whichever of them made each (a GL child drawn on a
// connection of its own), so the keys right after a click into the game are judged as its own and
// a release the game does not select is seen. All its ancestors are kept (sAncestry), so the focus
// changes the game reads on any of them count too. Asked once per presented window (and once more
// when it is watched later: display is its connection then, null before).
void watchAncestorsOf(Display* display, Window window) {
    const bool again = display != nullptr && sAncestorsWatchedOf.load(std::memory_order_relaxed) != window;
    if (!again && sAncestryOf.load(std::memory_order_relaxed) == window) return;
    if (display != nullptr) sAncestorsWatchedOf.store(window, std::memory_order_relaxed);
    constexpr size_t kLooked = kAncestorsLooked + 1;
    unsigned long ancestors[kLooked];
    const size_t count = vel::platform::x11::ancestorsOf(window, ancestors, kLooked);
    {
        std::lock_guard lock(sWatchLock);
        sAncestry = Ancestry{};
        sAncestry.of = window;
        for (size_t i = 1; i < count; ++i) sAncestry.ids[sAncestry.count++] = ancestors[i];
        sAncestryOf.store(window, std::memory_order_relaxed);
    }
    Window added[kLooked];
    Display* makers[kLooked];
    size_t addedCount = 0;
    for (size_t i = 1; i < count; ++i) {
        const std::unique_lock lock = lockWithRoom(*sWatched);
        Display* maker = MadeBy(display, ancestors[i]) ? display : readerThatMade(ancestors[i]);
        if (maker == nullptr) break;
        if (findWatched(maker, ancestors[i]) != nullptr) continue;
        addWatched(maker, ancestors[i])->state = Watch::Asking;
        makers[addedCount] = maker;
        added[addedCount++] = ancestors[i];
    }
    for (size_t i = 0; i < addedCount; ++i) selectOnGameWindow(makers[i], added[i]);
}

}  // namespace

void SelectPresentedWindow(uintptr_t window) {
    // The frame's work with the server, which the game's calls leave to it (the tap judges inside
    // them and makes no request).
    if (sServerInputOpcode.load(std::memory_order_relaxed) < -1) {
        // Asked again while the overlay's connection is not up.
        const int opcode = vel::platform::x11::extensionOpcode("XInputExtension");
        if (opcode != kUnasked) sServerInputOpcode.store(opcode, std::memory_order_relaxed);
    }
    RefreshXKeymap();
    XKeyboardAtFrame(window);
    selectPendingWindows();
    Display* display = nullptr;
    bool select = false;
    {
        const std::unique_lock lock = lockWithRoom(*sWatched);
        Watched* entry = findWatchedWindow(window);
        for (size_t i = 0; entry == nullptr && i < sReaders->size() && sWantedMask.load() != 0; ++i) {
            if ((window & ~(*sReaders)[i].mask) != (*sReaders)[i].base) continue;
            entry = addWatched((*sReaders)[i].display, Window(window));
            sWatchedMain.store(window, std::memory_order_relaxed);
        }
        if (entry != nullptr) {
            display = entry->display;
            select = entry->state == Watch::Pending;
            if (select) entry->state = Watch::Asking;
        }
    }
    if (select) selectOnGameWindow(display, window);
    watchAncestorsOf(display, window);
}

void TakeOverlayWindowEvents(Display* display) {
    if (!sAnySelected.load(std::memory_order_relaxed)) return;
    takeOwnEvents();
    handPending(display, 0, true);
}

bool XInputKeyAsCore(const XEvent& event, int inputOpcode, XEvent& core) {
    if (event.type != GenericEvent || inputOpcode < 0 || event.xcookie.extension != inputOpcode) return false;
    const int type = event.xcookie.evtype;
    if ((type != XI_KeyPress && type != XI_KeyRelease) || event.xcookie.data == nullptr) return false;
    const auto& key = *static_cast<const XIDeviceEvent*>(event.xcookie.data);
    if (key.deviceid == key.sourceid) return false;
    std::memset(&core, 0, sizeof core);
    XKeyEvent& out = core.xkey;
    out.type = type == XI_KeyPress ? KeyPress : KeyRelease;
    out.serial = event.xcookie.serial;
    out.send_event = event.xcookie.send_event;
    out.display = event.xcookie.display;
    out.window = key.event;
    out.root = key.root;
    out.subwindow = key.child;
    out.time = key.time;
    out.x = static_cast<int>(key.event_x);
    out.y = static_cast<int>(key.event_y);
    out.x_root = static_cast<int>(key.root_x);
    out.y_root = static_cast<int>(key.root_y);
    // The core state: the effective modifiers, buttons 1 to 5 and the group in bits 13 and 14.
    unsigned state = static_cast<unsigned>(key.mods.effective) & 0xFF;
    for (int button = 1; button <= 5; ++button)
        if (button < key.buttons.mask_len * 8 && XIMaskIsSet(key.buttons.mask, button))
            state |= Button1Mask << (button - 1);
    state |= (static_cast<unsigned>(key.group.effective) & 3) << 13;
    out.state = state;
    out.keycode = static_cast<unsigned>(key.detail);
    out.same_screen = True;
    return true;
}

bool TapTakesXEvent(Display* display, XEvent* event, InputOpcodeOf inputOpcode) {
    if (event == nullptr) return false;
    InputTapHold context;
    if (!context) return false;
    TapEvent tap;
    XKeyDescription key;
    switch (event->type) {
    case KeyPress:
    case KeyRelease:
        key = DescribeXKeyFromCopy(event->xkey);
        XKeyboardJudged(key.virtualKey, key.down, event->xkey.window);
        tap.type = key.modifier != 0 ? kTapFlagsChanged : key.down ? kTapKeyDown : kTapKeyUp;
        tap.keyCode = key.virtualKey;
        tap.flags = key.bits;
        tap.serialize = serializeKey;
        tap.native = &key;
        break;
    case ButtonPress:
    case ButtonRelease: buttonEvent(display, event->xbutton, tap); break;
    case MotionNotify: {
        const unsigned state = event->xmotion.state;
        tap.type = (state & Button1Mask) != 0   ? kTapLeftDragged
                   : (state & Button3Mask) != 0 ? kTapRightDragged
                   : (state & Button2Mask) != 0 ? kTapOtherDragged
                                                : kTapMouseMoved;
        pointerPosition(display, event->xmotion.x_root, event->xmotion.y_root, tap);
        break;
    }
    case FocusIn:
    case FocusOut:
        // Any grab's end, the game's own too: one keyboard read more at the next frame.
        if (event->xfocus.mode == NotifyUngrab) XKeyboardGrabEnded();
        if (event->xfocus.mode == NotifyGrab || event->xfocus.mode == NotifyUngrab) return false;
        // Keys go up and down elsewhere while the window is without the focus.
        context->hotKeys.OnFocusChange();
        XKeyboardFocusChanged();
        // The keys after the window got the focus are its own at once, not judged by the focus
        // the last frame saw (a Shift+F1 pressed right away), nor by a frame's answer asked
        // before this change; the next frame asks the server again. Only the presented window and
        // the windows holding it tell: the focus coming to another window of the game's (a
        // dialog) is not the presented one's, and its going from them to a window neither inside
        // nor above them leaves the keys typed then to where the focus went (to an ancestor, a
        // manager's frame, the frames' look at the server tells). A focus going from the GL child
        // to another window inside its top level gives the top level no focus-out of its own, one
        // going elsewhere does (NonlinearVirtual on each window above): only the topmost whose
        // changes come here tells it went (focusPlaceOf).
        if (const FocusPlace place = focusPlaceOf(display, event->xfocus.window); !place.holds) {
            context->FocusChangeJudged(false);
        } else if (event->type == FocusIn) {
            context->FocusChangeJudged(event->xfocus.detail <= NotifyNonlinearVirtual);
        } else {
            context->FocusChangeJudged(false, place.lastOut && (event->xfocus.detail == NotifyNonlinear ||
                                                                event->xfocus.detail == NotifyNonlinearVirtual));
        }
        return false;
    case GenericEvent: {
        // XInput's key and pointer events carry nothing the core events do not: taken, without
        // a record, while the overlay is shown and would take input. (A master's key event with
        // its data comes here in its core form, XInputKeyAsCore.)
        if (!context->IsShown() || !context->Examines() || context->buttonsOutside.load() != 0) return false;
        if (display == nullptr || inputOpcode == nullptr || event->xcookie.extension != inputOpcode(display))
            return false;
        const int type = event->xcookie.evtype;
        return (type >= XI_KeyPress && type <= XI_Motion) || (type >= XI_RawKeyPress && type <= XI_RawMotion) ||
               (type >= XI_TouchBegin && type <= XI_TouchEnd) || (type >= XI_RawTouchBegin && type <= XI_RawTouchEnd);
    }
    default: return false;
    }
    return !context->HandleEvent(tap);
}

void ResetXEventTap() {
    sLastPressValid = false;
    sLastButton = 0;
    sLastPressTime = 0;
}
