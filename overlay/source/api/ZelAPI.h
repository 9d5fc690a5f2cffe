#pragma once

// The C API's process state.

// The overlay is available in this process (set by the flag setters of the shared configuration).
extern bool gIsZelEnabled;
// The game drives the overlay through the C API.
extern bool gIsZelAPIInUse;
