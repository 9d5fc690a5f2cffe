#pragma once

// Frames for the overlay in a game that draws only when something changes (a paused or idle
// game, a viewer, a toolkit's GL widget): the overlay's changes (its opening and closing, its
// picture while shown, the host's start) wait for the game's next frame, which such a game only
// draws when its window is exposed. Where a frame is wanted and none came for a short time, a
// thread of the overlay's sends the presented window an Expose on the overlay's own connection,
// as the server sends a window that was uncovered, and the game draws. A game that draws on its
// own never gets one: a frame within that time answers the request.

#include <cstdint>

namespace AmbrelZel::FrameRequests {

// A frame is wanted soon. Any thread, also the game's inside its Xlib call with the display's
// lock held: it makes no request and waits for nothing but a lock held for a few stores.
// byPlayer: a change the player made (the hot key), which waits less while the game's pace is
// not known than the overlay's own (its start).
void Ask(bool byPlayer = true);

// The frames' thread, as a frame begins, before it reads the overlay's state: the drawable it
// presents (an X window id; 0 for none). A request made before this point counts as answered.
void FrameBegins(uintptr_t window);

// The frames' thread, in a frame the overlay draws in: the window it presents on, which is the
// Expose's target from then on (a frame of another window or display answers requests but
// changes it only while none is known).
void Presents(uintptr_t window);

// The frames' thread, as the overlay's part of a frame ends: whether frames are wanted for as long
// as the game draws none of its own (the overlay shown, an animation running, the host's start to
// take). The wait for a frame counts from here. changing: what the player sees is changing (the
// opening or closing the hot key started, an animation), so those frames are asked for as the hot
// key's own.
void KeepAsking(bool keep, bool changing = false);

// The frames' thread, as the overlay's part of a frame ends, in place of KeepAsking: the overlay is
// shown but not drawn in the window (another window has the focus, the window is not viewable), so
// no frame is asked for until the presented window is viewable and has the focus again (in full
// screen: a window of the process), looked at about once a second and at WindowChanged.
void AskOnceSeen(bool fullScreen);

// An event of the presented window that may show it again (its focus, its mapping, its visibility).
// Any thread, as Ask.
void WindowChanged();

}  // namespace AmbrelZel::FrameRequests
