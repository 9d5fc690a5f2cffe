// The hot keys' keyboard on X11. A hot key is judged inside the game's call that read its event,
// whose thread may hold the display's user lock while another one holds a server grab: nothing
// here makes a request or waits for a lock held across one then. The keys down are the tap's own
// record (the key events it judged, over the server's keyboard as the frames read it on the
// overlay's own connection, the real XQueryKeymap behind libZel's interposer, which blanks the keys
// while the overlay is shown); the keys the hot keys post go at the next frame.

// The logger first: its thread header meets Xlib's macros otherwise.
#include <logger/ZelLogger.h>

#include <common/ZelFork.h>
#include <input/ZelInputTap.h>
#include <input/ZelXKeys.h>

#include <quarn/thread/NoDestructor.h>
#include <vel/platform/x11/X11Input.h>

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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
struct Posted {
    int code;
    bool down;
};
constexpr size_t kMaxPosted = 64;
std::mutex sPostedLock;
Posted sPosted[kMaxPosted];  // guarded by sPostedLock
size_t sPostedCount = 0;     // guarded by sPostedLock
// A forked child drops them: they are the parent's keys, for the parent's window.
[[maybe_unused]] const bool kForkHandlers = [] {
    return RegisterForkHandlers(ForkRank::Leaf, {[] { sPostedLock.lock(); }, [] { sPostedLock.unlock(); },
                                                 [] {
                                                     sPostedCount = 0;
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
    // A synthetic event for the game's focus window, not an XTest key: the server drops an XTest
    // release of a key its XTest device does not hold (the user's key was released meanwhile),
    // and an XTest press would stay down on that device after the user lets go. Sent at the next
    // frame: the focus and the pointer are asked of the server first.
    void postKey(int code, bool down) override {
        bool full = false;
        {
            std::lock_guard lock(sPostedLock);
            full = sPostedCount == kMaxPosted;
            if (!full) sPosted[sPostedCount++] = {code, down};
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

}  // namespace

ZelHotKeyPlatform& WindowSystemHotKeyPlatform() {
    InstallRealXlibLookup();
    // Never destroyed: the game's event calls reach it until the process ends.
    static Quarn::Thread::NoDestructor<X11Keyboard> keyboard;
    return *keyboard;
}

}  // namespace AmbrelZel

void XKeyboardJudged(int virtualKey, bool down) {
    AmbrelZel::sKeyEvents.fetch_add(1);
    if (virtualKey < 0 || virtualKey >= 128) return;
    const auto bit = static_cast<uint8_t>(1u << (virtualKey % 8));
    if (down) {
        AmbrelZel::sKeysDown[virtualKey / 8].fetch_or(bit, std::memory_order_relaxed);
    } else {
        AmbrelZel::sKeysDown[virtualKey / 8].fetch_and(static_cast<uint8_t>(~bit), std::memory_order_relaxed);
    }
}

void XKeyboardFocusChanged() { AmbrelZel::sKeysStale.store(true); }

void XKeyboardAtFrame() {
    using namespace AmbrelZel;
    AmbrelZel::Posted posted[kMaxPosted];
    size_t count = 0;
    {
        std::lock_guard lock(sPostedLock);
        count = sPostedCount;
        for (size_t i = 0; i < count; ++i) posted[i] = sPosted[i];
        sPostedCount = 0;
    }
    for (size_t i = 0; i < count; ++i) vel::platform::x11::sendVirtualKey(posted[i].code, posted[i].down);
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
