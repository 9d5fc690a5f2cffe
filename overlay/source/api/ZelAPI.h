#pragma once

// The C API's process state.

// The overlay is available in this process (set by the flag setters of the shared configuration).
extern bool gIsZelEnabled;
// The game drives the overlay through the C API.
extern bool gIsZelAPIInUse;

namespace AmbrelZelAPI {

// The game's visibility callback, called with the address of the overlay's visibility flag
// whenever it changes; null until the game gives one.
extern void (*visibilityCallback)(bool* visible);
// Calls it when it is set.
void callZelAPICallback(bool* visible);

}  // namespace AmbrelZelAPI
