#pragma once

// The bookkeeping of the application's and the game's resets: an application reset the game did
// not match with a reset of its own makes the next Update refused once.

namespace ContextSwitchWorkaround {

// The application performs a full reset (the first one after load is not counted).
void callAppReset();
// The game called the C API's reset.
void callApiReset();
// True unless the API is not in use or the two resets disagree; clears both either way.
bool contextValid();
// Test seam: back to the state at load.
void resetForTests();

}  // namespace ContextSwitchWorkaround
