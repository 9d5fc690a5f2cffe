// The hot keys' keyboard on X11: the overlay's own connection, the real XQueryKeymap behind
// libZel's interposer (which blanks the keys while the overlay is shown).

#include <input/ZelInputTap.h>

#include <vel/platform/x11/X11Input.h>

namespace AmbrelZel {

namespace {

class X11Keyboard final : public ZelHotKeyPlatform {
public:
    void readKeyMap(uint8_t map[16]) override { vel::platform::x11::readVirtualKeyMap(map); }
    // A synthetic event for the game's focus window, not an XTest key: the server drops an XTest
    // release of a key its XTest device does not hold (the user's key was released meanwhile),
    // and an XTest press would stay down on that device after the user lets go.
    void postKey(int code, bool down) override { vel::platform::x11::sendVirtualKey(code, down); }
    uint64_t currentModifiers() override { return vel::platform::x11::currentModifierBits(); }
};

}  // namespace

ZelHotKeyPlatform& WindowSystemHotKeyPlatform() {
    InstallRealXlibLookup();
    static X11Keyboard keyboard;
    return keyboard;
}

}  // namespace AmbrelZel
