#pragma once

// The game's XEvents offered to the overlay (ZelInputTap.h), on the game's own thread from
// inside its Xlib call (libZel's interposers), maybe with the display's own lock held (an event
// still in libX11's queue is judged under it, but a key event) or its user lock (the game's):
// nothing here makes a request on any connection, calls libX11 on the game's display or waits for
// a lock held across a request. A key is read from a copy of the keyboard's map the frames make;
// what the tap must know of the connection is asked of the caller.

#include <X11/Xlib.h>

// The major opcode of the XInput extension on the game's connection, -1 without it: asked only
// of an extension's event the tap would take, on the offering thread. The caller knows which lock
// it holds: the answer must not make a request on a connection whose lock is held.
using InputOpcodeOf = int (*)(Display* display);

// The XInput extension's major opcode on the server (the same for every client), as the overlay's
// own connection was told at the first frame it was up; -1 before it or without XInput. For a connection
// whose extension records cannot be read without a request (xcb's keeps them per caller).
int ServerInputOpcode(Display* display);

// An XInput 2 key press or release of a master device, its data still with it (a queued event's,
// or the wire's), as the core key event a client selecting core keys gets for the same key: the
// tap judges it as one (the hot keys, the keys taken while shown). False for any other event, a
// slave device's copy (the master's is judged) and an event without its data.
bool XInputKeyAsCore(const XEvent& event, int inputOpcode, XEvent& core);

// True when the tap takes the event: the game must not see it. Without the tap every event
// passes. inputOpcode may be null for an event of the core protocol.
bool TapTakesXEvent(Display* display, XEvent* event, InputOpcodeOf inputOpcode);
// Test seam: forgets the last press (the double-click).
void ResetXEventTap();

// The game window's events for the overlay. The main window (view/ZelViewTracking.h) is watched
// for the game connection that reads its events: the masks asked for here are selected on it on
// the overlay's own connection (platform/x11), and the game's selection is left as the game made
// it. Key masks are selected only where another client selects keys on the window (anywhere else
// they would stop the keys' propagation to the window the game listens on), and only the kinds
// no other client selects there. Any thread; taken up at the next frame that presents the window
// once an event call of its connection was seen (WatchPresentedWindowOf), or at the game's next
// waiting Xlib call that reads an event of the window.
void AddGameWindowEventMask(long mask);
// Sees each event of a watched window the game's calls read, and those the overlay's connection
// got for it (the same event may come on both; one of the overlay's names that connection in its
// xany.display, its serial that connection's), on the reading thread, before the tap, maybe with
// the game connection's lock held: it must never wait for the server there. False when all 4
// places are taken.
using GameWindowObserver = void (*)(Display* display, const XEvent& event);
bool AddGameWindowObserver(GameWindowObserver observer);
// Sees each unmap and destroy of any other window the game's calls read (the game's selection on
// it), on the reading thread, as the observers do: one place.
void SetGameWindowEndObserver(GameWindowObserver observer);

// The interposers' one entry for every event the game's calls read: true when the game must not
// see it (the tap took it). It makes no request on any connection and waits for no lock held
// across one: the game's thread may hold the display's user lock while another one holds a server
// grab. What needs the server (a window's selection, the hot keys' posted keys, the keyboard's map
// and keys down) is done at the next frame.
bool OverlayTakesXEvent(Display* display, XEvent* event, InputOpcodeOf inputOpcode);
// An event call of the game's on display (its connection's resource base and mask): the window
// the frames present, when this connection made it, is watched from now on, before any of its
// events is read, so a focus change that comes first is seen; a window it makes later, from the
// first frame that presents it. No round trip: the selection waits for the next frame.
void WatchPresentedWindowOf(Display* display, unsigned long resourceBase, unsigned long resourceMask);
// The events sent to the overlay's own connection for the watched windows, read without waiting
// from inside a game's queue count on display (which has read the game's connection first): each
// goes to the observers, and the key events the game does not select on its window and the focus
// changes to the tap (their verdict is no one's), in their order with the game's key events.
void TakeOverlayWindowEvents(Display* display);
