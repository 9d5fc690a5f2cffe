#include <vel/platform/KeyState.h>

#include <vel/foundation/assert/Assert.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <mutex>

namespace vel::platform {

namespace {

constexpr uint16_t kCapsLockVirtualKey = 0x39;

// One connection for the process, opened on first success; without a display each call tries
// again.
struct Connection {
    std::mutex mutex;
    Display* display = nullptr;
};

Connection& connection() {
    static Connection* const c = new Connection;  // used until the process ends
    return *c;
}

bool capsLockLit() {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (c.display == nullptr) {
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        int reason = 0;
        c.display = XkbOpenDisplay(nullptr, nullptr, nullptr, &major, &minor, &reason);
        if (c.display == nullptr) return false;
    }
    const Atom name = XInternAtom(c.display, "Caps Lock", False);
    Bool on = False;
    if (name != None && XkbGetNamedIndicator(c.display, name, nullptr, &on, nullptr, nullptr)) return on == True;
    // A keyboard map without the named indicator: the locked Lock modifier.
    XkbStateRec state{};
    if (XkbGetState(c.display, XkbUseCoreKbd, &state) != Success) return false;
    return (state.locked_mods & LockMask) != 0;
}

}  // namespace

std::optional<uint16_t> toVirtualKey(int key) {
    switch (key) {
    case kCapsLock: return kCapsLockVirtualKey;
    case kNumLock: return std::nullopt;
    default: VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid key value [{}]", key); return std::nullopt;
    }
}

bool isKeyPressed(int key) {
    if (!toVirtualKey(key)) return false;
    return capsLockLit();
}

}  // namespace vel::platform
