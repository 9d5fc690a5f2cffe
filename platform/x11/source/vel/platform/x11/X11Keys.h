#pragma once

// X keysyms to the virtual key codes the overlay indexes its key-state array by (the codes of the
// overlay's hot-key settings: 0x38 Shift, 0x7A F1, 0x35 Escape, ...).

#include <cstdint>

namespace vel::platform::x11 {

// The virtual key code of the keysym, -1 for a keysym without one. Letters map the same in
// either case.
int virtualKeyForKeysym(uint32_t keysym);
// The keysym of a virtual key code (the lower-case letter for letters), 0 for a code without one.
uint32_t keysymForVirtualKey(int code);
// An X modifier state (the state field of a key or pointer event) in the overlay's modifier bits:
// 0x10000 Caps Lock, 0x20000 Shift, 0x40000 Control, 0x80000 Alt, 0x100000 Super.
uint32_t modifierBitsForState(unsigned state);

}  // namespace vel::platform::x11
