#include <input/ZelXDisplays.h>

#include <common/ZelFork.h>

#include <vel/platform/x11/X11Display.h>

#include <X11/Xlib.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

// The resource base and mask of a display; included last, for its macros.
#include <X11/Xlibint.h>

namespace AmbrelZel {

namespace {

std::atomic<GameDisplayClosed> sObservers[8];

// The displays given libZel's record, until their close. Made at the first use and never
// destroyed: a game's thread may close a display while the process exits.
std::mutex sDisplaysLock;
std::vector<Display*>& displays() {
    static auto* const list = new std::vector<Display*>;  // guarded by sDisplaysLock
    return *list;
}
[[maybe_unused]] const bool kForkHandlers = RegisterForkLock<sDisplaysLock>(ForkRank::Leaf);

bool watched(Display* display) {
    const std::vector<Display*>& list = displays();
    return std::find(list.begin(), list.end(), display) != list.end();
}

// What this thread holds of displays' user locks, as the game's XLockDisplay and XUnlockDisplay
// left it (plain data: nothing is destroyed at the thread's end). A thread holding more than
// this many at once is not followed for the rest.
struct UserLock {
    Display* display;
    int level;
};
thread_local UserLock tUserLocks[8];

UserLock* userLockOf(Display* display) {
    for (UserLock& held : tUserLocks)
        if (held.display == display) return &held;
    return nullptr;
}

// libX11's own functions, past libZel's.
using LockFn = void (*)(Display*);
LockFn realLock(const char* name) {
    static std::atomic<void*> slots[2];
    std::atomic<void*>& slot = slots[name[1] == 'U' ? 1 : 0];
    void* function = slot.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = ::dlsym(RTLD_NEXT, name);
        slot.store(function, std::memory_order_release);
    }
    return reinterpret_cast<LockFn>(function);
}

// The displays holding a server grab or about to (one grab each: the server does not nest them,
// and serves one grabbing client at a time), in a fixed table, so the fork handlers' lock is held
// across no allocation. The count is read without the lock, at every use of the overlay's
// connection.
std::mutex sServerGrabsLock;
Display* sServerGrabs[16] = {};  // guarded by sServerGrabsLock
std::atomic<unsigned> sServerGrabCount{0};
[[maybe_unused]] const bool kServerGrabsForkHandlers = RegisterForkLock<sServerGrabsLock>(ForkRank::Leaf);

void endServerGrab(Display* display) {
    std::lock_guard lock(sServerGrabsLock);
    for (Display*& held : sServerGrabs) {
        if (held != display) continue;
        held = nullptr;
        sServerGrabCount.fetch_sub(1);
        return;
    }
}

// libX11 calls this for each extension record of the display, ours among them, from
// XCloseDisplay: after its last round trip, before the connection goes, without its lock. A
// thread may close a display whose user lock it holds (libX11 frees the lock with it), while an
// overlay call on it waits for that lock, and an observer waits for the call: the lock is given
// up around the observers. What this thread holds of it ends with the display.
int closing(Display* display, XExtCodes*) {
    {
        std::lock_guard lock(sDisplaysLock);
        std::erase(displays(), display);
    }
    UserLock* held = userLockOf(display);
    const int level = held != nullptr ? held->level : 0;
    const LockFn unlock = level > 0 ? realLock("XUnlockDisplay") : nullptr;
    const LockFn relock = level > 0 ? realLock("XLockDisplay") : nullptr;
    const bool giveUp = unlock != nullptr && relock != nullptr;
    for (int i = 0; giveUp && i < level; ++i) unlock(display);
    for (const auto& slot : sObservers)
        if (GameDisplayClosed observer = slot.load()) observer(display);
    for (int i = 0; giveUp && i < level; ++i) relock(display);
    if (held != nullptr) *held = {};
    // The server ends the client's grab with its connection.
    endServerGrab(display);
    return 0;
}

// Room for one more display, grown with the lock given up: the fork handlers take the lock, and
// nothing is allocated or freed while it is held. True when the display is watched already.
bool addLocked(std::unique_lock<std::mutex>& lock, Display* display) {
    std::vector<Display*>& list = displays();
    for (;;) {
        if (watched(display)) return true;
        if (list.size() < list.capacity()) {
            list.push_back(display);
            return false;
        }
        const size_t wanted = std::max<size_t>(8, 2 * list.capacity());
        lock.unlock();
        std::vector<Display*> spare;
        spare.reserve(wanted);
        lock.lock();
        if (list.size() == list.capacity() && list.size() < spare.capacity()) {
            spare.assign(list.begin(), list.end());
            list.swap(spare);
        }
        // The old storage (or the unused new one) is freed with the lock given up.
        lock.unlock();
        spare = {};
        lock.lock();
    }
}

}  // namespace

bool AddGameDisplayCloseObserver(GameDisplayClosed observer) {
    for (auto& slot : sObservers) {
        GameDisplayClosed expected = nullptr;
        if (slot.load() == observer || slot.compare_exchange_strong(expected, observer)) return true;
    }
    return false;
}

bool WatchGameDisplay(Display* display) {
    if (display == nullptr) return false;
    displays();  // made before the lock is first taken
    {
        std::unique_lock lock(sDisplaysLock);
        if (addLocked(lock, display)) return true;
    }
    // Outside every lock of ours: libX11 takes the display's lock for it.
    XExtCodes* codes = XAddExtension(display);
    if (codes != nullptr) {
        XESetCloseDisplay(display, codes->extension, &closing);
        return true;
    }
    std::lock_guard lock(sDisplaysLock);
    std::erase(displays(), display);
    return false;
}

void UserLockTaken(Display* display) {
    if (display == nullptr) return;
    if (UserLock* held = userLockOf(display)) {
        ++held->level;
    } else if (UserLock* free = userLockOf(nullptr)) {
        *free = {display, 1};
    }
}

void UserLockGivenBack(Display* display) {
    UserLock* held = display != nullptr ? userLockOf(display) : nullptr;
    if (held != nullptr && --held->level == 0) *held = {};
}

void ServerGrabbedBy(Display* display) {
    // Kept only while its close is seen: a grab kept past it would shut the overlay's connection
    // for good.
    if (!WatchGameDisplay(display)) return;
    std::lock_guard lock(sServerGrabsLock);
    Display** free = nullptr;
    for (Display*& held : sServerGrabs) {
        if (held == display) return;
        if (held == nullptr && free == nullptr) free = &held;
    }
    if (free == nullptr) return;
    *free = display;
    sServerGrabCount.fetch_add(1);
}

void ServerUngrabbedBy(Display* display) {
    if (display != nullptr) endServerGrab(display);
}

bool GameHoldsServerGrab() { return sServerGrabCount.load() != 0; }

namespace {
[[maybe_unused]] const bool kServerGrabGate = [] {
    vel::platform::x11::setServerGrabbedHere(&GameHoldsServerGrab);
    return true;
}();
}  // namespace

void ResourceRange(Display* display, unsigned long& base, unsigned long& mask) {
    base = display != nullptr ? display->resource_base : 0;
    mask = display != nullptr ? display->resource_mask : 0;
}

bool MadeBy(Display* display, unsigned long resource) {
    return display != nullptr && resource != 0 && (resource & ~display->resource_mask) == display->resource_base;
}

}  // namespace AmbrelZel
