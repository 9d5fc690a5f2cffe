// The hot keys' keyboard on the window system.

#include <input/ZelInputTap.h>

#include <cstring>

namespace AmbrelZel {

namespace {

class NoKeyboard final : public ZelHotKeyPlatform {
public:
    void readKeyMap(uint8_t map[16]) override { std::memset(map, 0, 16); }
    void postKey(int, bool) override {}
    uint64_t currentModifiers() override { return 0; }
};

}  // namespace

ZelHotKeyPlatform& WindowSystemHotKeyPlatform() {
    static NoKeyboard keyboard;
    return keyboard;
}

}  // namespace AmbrelZel
