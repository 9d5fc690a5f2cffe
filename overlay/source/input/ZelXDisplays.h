#pragma once

// The game's Xlib displays that libZel keeps something of: one extension record of libX11's per
// display (however many holders), whose close hook tells every holder at the display's
// XCloseDisplay, while the display is still whole, so that nothing libZel keeps of it (its
// address, its windows, its GL contexts) outlives it. A display opened later at the same address
// starts with nothing.

struct _XDisplay;

namespace AmbrelZel {

// Called at a watched display's XCloseDisplay on the closing thread, before libX11 frees it and
// without its lock (libX11 holds none around its close hooks), nor its user lock (XLockDisplay),
// which a closing thread holding it gives up for the observers and takes again after them: the
// holder drops what it keeps of the display, and may wait for a call of the overlay's on it. It
// must not wait for the server on the display, nor for a lock held across a call of the game's.
using GameDisplayClosed = void (*)(_XDisplay* display);

// From static initialisation, or any thread: false when all places are taken.
bool AddGameDisplayCloseObserver(GameDisplayClosed observer);

// Makes sure the display's close reaches the observers (the first call adds libZel's extension
// record to it, which takes the display's lock: never call it with that lock held). False when
// libX11 gave no record: nothing that could outlive the display may be kept of it then.
bool WatchGameDisplay(_XDisplay* display);

// The game's XLockDisplay and XUnlockDisplay on this thread, after the real call: what the
// thread holds of each display's user lock, for the close hook.
void UserLockTaken(_XDisplay* display);
void UserLockGivenBack(_XDisplay* display);

// The game's XGrabServer on the display, before the real call, and its XUngrabServer once the
// ungrab has gone out: until then the server serves that connection alone, so the overlay makes no
// round trip on its own connection (its gate holds, X11Display.h). A grab ends with its display's
// close too. Any thread.
void ServerGrabbedBy(_XDisplay* display);
void ServerUngrabbedBy(_XDisplay* display);
// A connection of the game's holds the server grabbed now (or is about to).
bool GameHoldsServerGrab();

// The display's resource range: the ids of what its connection makes are those of the base's bits
// under the mask (set when it opens). A connection opened after it closed may be given the same.
void ResourceRange(_XDisplay* display, unsigned long& base, unsigned long& mask);
// The display's connection made the X resource (a window's id, say).
bool MadeBy(_XDisplay* display, unsigned long resource);

}  // namespace AmbrelZel
