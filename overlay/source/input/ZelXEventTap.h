#pragma once

// The game's XEvents offered to the input tap (ZelInputTap.h), on the game's own thread from
// inside its Xlib call (libZel's interposers): the only place the overlay reads the game's
// connection.

#include <X11/Xlib.h>

// True when the tap takes the event: the game must not see it. Without the tap every event
// passes.
bool TapTakesXEvent(Display* display, XEvent* event);
// Test seam: forgets the last press (the double-click) and the extension numbers seen.
void ResetXEventTap();
