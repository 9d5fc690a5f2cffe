#pragma once

// The state of the keyboard's lock keys. Any thread.

#include <cstdint>
#include <optional>

namespace vel::platform {

// The lock keys asked about.
enum LockKey : int { kCapsLock = 0, kNumLock = 1 };

// The virtual key code of a lock key: Caps Lock 0x39; Num Lock has none. Any other value is a
// Fatal assertion and gives none.
std::optional<uint16_t> toVirtualKey(int key);

// True when the key has a virtual key and the X server shows it on (its keyboard indicator is
// lit). False without an X display.
bool isKeyPressed(int key);

}  // namespace vel::platform
