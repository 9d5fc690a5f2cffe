// The hot keys' keyboard on X11. A hot key is judged inside the game's call that read its event,
// whose thread may hold the display's user lock while another one holds a server grab: nothing
// here makes a request or waits for a lock held across one then. The keys down are the tap's own
// record (the key events it judged, over the server's keyboard as the frames read it on the
// overlay's own connection, the real XQueryKeymap behind libZel's interposer, which blanks the keys
// while the overlay is shown); the keys the hot keys post go at the next frame, as the keyboard and
// the focus are then.

// The logger first: its thread header meets Xlib's macros otherwise.
#include <logger/ZelLogger.h>

#include <common/ZelFork.h>
#include <input/ZelInputTap.h>
#include <input/ZelInputTapHotKeys.h>
#include <input/ZelXKeys.h>
#include <view/ZelViewTracking.h>

#include <quarn/thread/NoDestructor.h>
#include <vel/platform/x11/X11Input.h>
#include <vel/platform/x11/X11Windows.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace AmbrelZel {

namespace {

std::atomic<uint8_t> sKeysDown[16] = {};
// Each key event judged counts here: a frame's read of the server's keyboard stands only when none
// was judged while it asked (the events are newer than its answer then).
std::atomic<uint64_t> sKeyEvents{0};
std::atomic<bool> sKeysStale{true};
std::atomic<uint64_t> sKeysReadNs{0};
// The server's keyboard is read again this often: a release the window never got (the focus was
// elsewhere) ends there.
constexpr uint64_t kKeysReadNs = 250'000'000;

// The keys posted since the last frame, in their order; the lock is held only to copy them.
constexpr size_t kMaxPosted = 64;
std::mutex sPostedLock;
XPostedKey sPosted[kMaxPosted];  // guarded by sPostedLock
size_t sPostedCount = 0;         // guarded by sPostedLock
// The posted modifier keys whose window had not the focus at their frame: the game has seen
// nothing of them since. Tried again at the frame after each focus change the tap sees, for the
// window they were posted for while the server still has it (the one the game reads its keys on,
// which may hold the presented one), else for the window that frame presents.
XPostedKey sWaiting[kMaxPosted];  // guarded by sPostedLock
size_t sWaitingCount = 0;         // guarded by sPostedLock
std::atomic<bool> sFocusMoved{false};
// The window of the last key event judged: the one the game reads its keys on.
std::atomic<unsigned long> sKeyWindow{0};
// A forked child drops them: they are the parent's keys, for the parent's window.
[[maybe_unused]] const bool kForkHandlers = [] {
    return RegisterForkHandlers(ForkRank::Leaf, {[] { sPostedLock.lock(); }, [] { sPostedLock.unlock(); },
                                                 [] {
                                                     sPostedCount = 0;
                                                     sWaitingCount = 0;
                                                     sPostedLock.unlock();
                                                 }});
}();

uint64_t nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec);
}

class X11Keyboard final : public ZelHotKeyPlatform {
public:
    void readKeyMap(uint8_t map[16]) override {
        for (size_t i = 0; i < 16; ++i) map[i] = sKeysDown[i].load(std::memory_order_relaxed);
    }
    // A synthetic event for the game's window, not an XTest key: the server drops an XTest
    // release of a key its XTest device does not hold (the user's key was released meanwhile),
    // and an XTest press would stay down on that device after the user lets go. Sent at the next
    // frame, as the keyboard and the focus are then (GiveBackPostedKeys).
    void postKey(int code, bool down) override {
        unsigned long window = sKeyWindow.load(std::memory_order_relaxed);
        if (window == 0) window = reinterpret_cast<uintptr_t>(GetMainZelWindow());
        bool full = false;
        {
            std::lock_guard lock(sPostedLock);
            full = sPostedCount == kMaxPosted;
            if (!full) sPosted[sPostedCount++] = {code, down, window};
        }
        if (full)
            ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false,
                                                     "All %zu places for the hot keys' posted keys are taken: key %d "
                                                     "is not posted",
                                                     kMaxPosted, code);
    }
    // Read when the tap is set up, at a frame.
    uint64_t currentModifiers() override { return vel::platform::x11::currentModifierBits(); }
};

// The server on the overlay's own connection.
class OwnConnection final : public XPostedKeysServer {
public:
    bool focusIn(unsigned long window) override { return vel::platform::x11::focusInClientOf(window); }
    bool readKeys(uint8_t map[16]) override { return vel::platform::x11::readVirtualKeyMap(map); }
    void send(unsigned long window, int code, bool down) override {
        vel::platform::x11::sendVirtualKey(window, code, down);
    }
};

}  // namespace

ZelHotKeyPlatform& WindowSystemHotKeyPlatform() {
    InstallRealXlibLookup();
    // Never destroyed: the game's event calls reach it until the process ends.
    static Quarn::Thread::NoDestructor<X11Keyboard> keyboard;
    return *keyboard;
}

}  // namespace AmbrelZel

void XKeyboardJudged(int virtualKey, bool down, unsigned long window) {
    AmbrelZel::sKeyEvents.fetch_add(1);
    if (window != 0) AmbrelZel::sKeyWindow.store(window, std::memory_order_relaxed);
    if (virtualKey < 0 || virtualKey >= 128) return;
    const auto bit = static_cast<uint8_t>(1u << (virtualKey % 8));
    if (down) {
        AmbrelZel::sKeysDown[virtualKey / 8].fetch_or(bit, std::memory_order_relaxed);
    } else {
        AmbrelZel::sKeysDown[virtualKey / 8].fetch_and(static_cast<uint8_t>(~bit), std::memory_order_relaxed);
    }
}

void XKeyboardFocusChanged() {
    AmbrelZel::sKeysStale.store(true);
    AmbrelZel::sFocusMoved.store(true);
}

void XKeyboardGrabEnded() { AmbrelZel::sKeysStale.store(true); }

void XKeyboardAtFrame(unsigned long presented) {
    using namespace AmbrelZel;
    XPostedKey posted[kMaxPosted], again[kMaxPosted], waiting[2 * kMaxPosted];
    size_t count = 0, againCount = 0;
    {
        std::lock_guard lock(sPostedLock);
        count = std::exchange(sPostedCount, 0);
        std::copy_n(sPosted, count, posted);
        if (sWaitingCount > 0 && presented != 0 && sFocusMoved.exchange(false)) {
            againCount = std::exchange(sWaitingCount, 0);
            std::copy_n(sWaiting, againCount, again);
        }
    }
    unsigned long asked = 0;
    bool there = false;
    for (size_t i = 0; i < againCount; ++i) {
        if (again[i].window != asked) {
            asked = again[i].window;
            there = vel::platform::x11::topLevelOf(asked) != 0;
        }
        if (!there) again[i].window = presented;
    }
    OwnConnection server;
    size_t waitingCount = againCount > 0 ? GiveBackPostedKeys(again, againCount, server, waiting) : 0;
    if (count > 0) waitingCount += GiveBackPostedKeys(posted, count, server, waiting + waitingCount);
    if (waitingCount > 0) {
        std::lock_guard lock(sPostedLock);
        // The oldest give way (the game's own keys since are newer anyway).
        const XPostedKey* newest = waiting;
        if (waitingCount > kMaxPosted) {
            newest += waitingCount - kMaxPosted;
            waitingCount = kMaxPosted;
        }
        const size_t kept = std::min(sWaitingCount, kMaxPosted - waitingCount);
        std::copy(sWaiting + (sWaitingCount - kept), sWaiting + sWaitingCount, sWaiting);
        std::copy_n(newest, waitingCount, sWaiting + kept);
        sWaitingCount = kept + waitingCount;
    }
    const uint64_t now = nowNs();
    if (!sKeysStale.load() && now - sKeysReadNs.load() < kKeysReadNs) return;
    const uint64_t before = sKeyEvents.load();
    uint8_t map[16] = {};
    if (!vel::platform::x11::readVirtualKeyMap(map)) return;
    sKeysReadNs.store(now);
    // A key judged meanwhile may be newer than the answer: the next frame asks again.
    if (sKeyEvents.load() != before) return;
    sKeysStale.store(false);
    for (size_t i = 0; i < 16; ++i) sKeysDown[i].store(map[i], std::memory_order_relaxed);
}

namespace {

// Shift, Control, Alt, Super, Caps Lock and Function, left and right: a state the game keeps.
bool isModifierKey(int code) { return code >= 54 && code <= 63; }

// Reads of the keyboard after the first: a key that changes between each read and the sends
// after it is followed no further (no hand is that quick over a few round trips).
constexpr int kFollowRounds = 4;

}  // namespace

size_t GiveBackPostedKeys(const XPostedKey* keys, size_t count, XPostedKeysServer& server, XPostedKey* waiting) {
    struct Sent {
        unsigned long window = 0;
        bool down = false;
        bool any = false;
    };
    std::array<Sent, 128> sent{};
    uint8_t map[16] = {};
    bool read = false, anySent = false;
    unsigned long asked = 0;
    bool focused = false;
    size_t waitingCount = 0;
    for (size_t i = 0; i < count; ++i) {
        const XPostedKey& key = keys[i];
        if (key.code < 0 || key.code >= 128 || key.window == 0) continue;
        // Not for another client's window: the focus moved since the hot key.
        if (key.window != asked) {
            asked = key.window;
            focused = server.focusIn(key.window);
        }
        // A modifier's state is still the game's to know once the focus comes back; another key's
        // press then would be one the user did not make.
        if (!focused) {
            if (waiting != nullptr && isModifierKey(key.code)) waiting[waitingCount++] = key;
            continue;
        }
        if (!read && !server.readKeys(map)) return waitingCount;
        read = true;
        // A modifier released before the frame is not pressed for the game, and one pressed again
        // is not released: its real events have told the game already.
        if (isModifierKey(key.code) && KeyInMap(map, key.code) != key.down) continue;
        server.send(key.window, key.code, key.down);
        sent[size_t(key.code)] = {key.window, key.down, true};
        anySent = true;
    }
    // Each read comes after the server took what was sent before it (requests go in order): a key
    // that changed between the last read and the sends is sent as it is now, so the game's last
    // event of it is the keyboard's (another key's press is followed by its release this way).
    for (int round = 0; anySent && round < kFollowRounds; ++round) {
        if (!server.readKeys(map)) break;
        anySent = false;
        for (size_t code = 0; code < sent.size(); ++code) {
            Sent& last = sent[code];
            const bool now = KeyInMap(map, int(code));
            if (!last.any || last.down == now) continue;
            server.send(last.window, int(code), now);
            last.down = now;
            anySent = true;
        }
    }
    return waitingCount;
}
