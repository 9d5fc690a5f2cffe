#pragma once

// The game's XEvents offered to the overlay (ZelInputTap.h), on the game's own thread from
// inside its Xlib call (libZel's interposers): the only place the overlay reads the game's
// connection.

#include <X11/Xlib.h>

// True when the tap takes the event: the game must not see it. Without the tap every event
// passes.
bool TapTakesXEvent(Display* display, XEvent* event);
// Test seam: forgets the last press (the double-click) and the extension numbers seen.
void ResetXEventTap();

// The game window's events for the overlay. The main window (view/ZelViewTracking.h) is watched
// on the game connection that reads its events: the masks asked for here are added to what that
// connection selects on it (the game's own selection asked once with XGetWindowAttributes and
// never taken away), and events of a kind only the overlay selected never reach the game. Key
// masks are added only where the game selects keys on the window itself: anywhere else they
// would stop the keys' propagation to the window the game listens on. Any thread; taken up at
// the game's next waiting Xlib call that reads an event of the window.
void AddGameWindowEventMask(long mask);
// Sees each event of a watched window the game's calls read (the overlay's kinds among them), on
// the reading thread, before the tap, once per event. False when all 4 places are taken.
using GameWindowObserver = void (*)(Display* display, const XEvent& event);
bool AddGameWindowObserver(GameWindowObserver observer);

// The interposers' one entry for every event the game's calls read: true when the game must not
// see it (a kind only the overlay selected, or one the tap took). mayWait: the game's call waits
// for the server anyway, so a first selection may ask it for the game's mask (one round trip per
// window); the other calls never wait for a reply.
bool OverlayTakesXEvent(Display* display, XEvent* event, bool mayWait);
// A waiting call whose event was looked at before (by a queue count): a selection waiting on
// the display is made now.
void SelectPendingGameWindow(Display* display);
// The game selects mask on window (libZel's XSelectInput and XChangeWindowAttributes): the mask
// to send, the overlay's kinds added on a watched window, whose game mask becomes mask.
long GameSelectsInput(Display* display, Window window, long mask);
// Test seam: forgets the watched windows, the masks and the observers.
void ResetGameWindowEvents();
