#pragma once

// The cursor state's window system on X11 (ZelCursorState.h's ZelCursorPlatform), and what
// libZel's cursor interposers tell it of the game's calls. The pointer, the warps and the shapes
// go through the overlay's own connection; the cursor hides and the pointer grab, which the server
// keeps per client, are undone and redone on the game's own connection, through the real
// functions behind the interposers.

#include <input/ZelCursorState.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct _XDisplay;

ZelCursorPlatform& X11CursorPlatform();

// The game's calls as the interposers forwarded them to the server (or, for the cursors and the
// grab, as the game asked for them: they are given back at closing).
// (Xlib's types: Display is _XDisplay, windows and cursors unsigned long; its macros stay out.)
void XCursorGameHid(_XDisplay* display, unsigned long window);
void XCursorGameShowed(_XDisplay* display, unsigned long window);
void XCursorGameDefined(_XDisplay* display, unsigned long window, unsigned long cursor);
// XGrabPointer as it goes to the server: XCursorGameGrabbing before the real call (the grab is in
// flight until XCursorGameGrabbed), XCursorGameGrabbed with the server's answer (status). The grab
// is recorded only when granted and not ended meanwhile (an unmap of its windows or an ungrab on
// its connection while it was in flight: whichever the server took first, the game holds none);
// AlreadyGrabbed (another client holds the pointer) ends the connection's record, and so does any
// refusal of a grab the overlay had judged granted (judged: its record); any other refusal leaves
// the client's grab as it was. serial: the number of the grab's request on the connection (the
// connection's events numbered from it on came after it).
uint64_t XCursorGameGrabbing(_XDisplay* display, unsigned long window, unsigned long confineTo, unsigned long serial);
void XCursorGameGrabbed(_XDisplay* display, unsigned long window, bool ownerEvents, unsigned eventMask, int pointerMode,
                        int keyboardMode, unsigned long confineTo, unsigned long cursor, int status,
                        unsigned long serial, uint64_t grabbing, uint64_t judged = 0);
// XGrabPointer while the overlay is shown, which sends it nothing: the overlay's judgement, recorded
// when granted. AlreadyGrabbed where another connection of the game's holds a grab, as the server
// would answer; GrabNotViewable where the game's connection finds its windows not viewable (one
// round trip on it, as the real call's); else GrabSuccess. record: the record made, 0 for none.
int XCursorGameGrabJudged(_XDisplay* display, unsigned long window, bool ownerEvents, unsigned eventMask,
                          int pointerMode, int keyboardMode, unsigned long confineTo, unsigned long cursor,
                          uint64_t& record);
// The game unmaps or destroys the window (display: the connection it asks on), XCursorGameEnding
// before the real call and XCursorGameEnded with its answer after: a grab on it or confined to it
// ends, as the server ends it once it takes the request, and so does one recorded or in flight
// while the request went. The destroyed window's cursor records go too (no request).
uint64_t XCursorGameEnding(_XDisplay* display, unsigned long window, bool destroyed);
void XCursorGameEnded(_XDisplay* display, unsigned long window, uint64_t ending);
// XUngrabPointer on that connection, before and after the real call (or in its place while the
// overlay is shown): its grab ends (the server keeps one per client), and so does one of its
// recorded or in flight while the request went.
uint64_t XCursorGameUngrabbed(_XDisplay* display);
void XCursorGameUngrabSent(_XDisplay* display, uint64_t ungrabbing);
// A connection of the game's holds the grab recorded (the closing gives it back).
bool XCursorGameHoldsGrab();
// XChangeActivePointerGrab: the recorded grab of that connection takes the mask and cursor.
void XCursorGameGrabChanged(_XDisplay* display, unsigned eventMask, unsigned long cursor);
// XFreeCursor of a cursor the game's recorded grab or one of its windows uses: true when its free
// is held back (the caller makes no request), until no record uses it; the closing sets them
// again by the id. XCursorFreeable gives those of the connection that no record uses any more,
// for the caller to free in a call of the game's on it.
bool XCursorGameFreeing(_XDisplay* display, unsigned long cursor);
std::vector<unsigned long> XCursorFreeable(_XDisplay* display);
// The frees held back, of every connection (tests).
size_t XCursorDeferredFrees();
// The windows whose game cursor is kept (tests): those the game gave one, less those it destroyed,
// those found gone (and those of a connection that closed).
size_t XCursorGameRecords();
// A frame's work with the server, which the game's cursor calls leave to it: when the records
// have doubled since the last prune (1,024 first), those of windows the server no longer has go,
// in one round trip on the overlay's own connection; and a grab recorded since the last frame is
// looked at there (its windows not viewable: the server ended it).
void XCursorAtFrame();
// A warp's target in root coordinates: relative when the destination is 0 (None). Found without a
// request (the game's call may come inside its own server grab, which holds every other
// connection's requests): the root's, or the presented window's origin as the last frame found it;
// false for another window.
bool XCursorWarpTarget(unsigned long root, unsigned long destination, int x, int y, ZelPoint& target, bool& relative);
// A frame found the presented window's inside at this origin in the root.
void XCursorPresentedOrigin(unsigned long window, int left, int top);
