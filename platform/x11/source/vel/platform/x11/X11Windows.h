#pragma once

// Window queries on the overlay's own connection (X11Display.h): window ids are the server's, so
// the game's windows are read without touching the game's connection. A window that is gone
// answers false or 0 (its BadWindow is caught on this connection only).

#include <cstddef>
#include <cstdint>

union _XEvent;

namespace vel::platform::x11 {

struct WindowGeometry {
    // Top-left corner in the root window, y downward; size of the window's inside.
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    // Mapped, with every ancestor.
    bool viewable = false;
    // The root's child that holds the window (the window itself for a top level), 0 for the root.
    unsigned long topLevel = 0;
    // _NET_WM_STATE of the top level (or of the window) holds _NET_WM_STATE_FULLSCREEN.
    bool fullScreenState = false;
};

bool windowGeometry(unsigned long window, WindowGeometry& out);

// The window holding the input focus: for PointerRoot the top level under the pointer; 0 for
// none or without X.
unsigned long focusWindow();

// The root's child that holds the window, 0 when it is the root or gone.
unsigned long topLevelOf(unsigned long window);

// The window and its ancestors below the root, the window first, at most capacity of them (the
// nearest); 0 when it is the root or gone.
size_t ancestorsOf(unsigned long window, unsigned long* out, size_t capacity);

// The client window holding the window, as ICCCM's WM_STATE marks it under a window manager: the
// window or its nearest ancestor with WM_STATE, else one with WM_STATE below its top level (the top
// level then being a manager's frame), else its top level. 0 when it is the root or gone.
unsigned long clientWindowOf(unsigned long window);

// The input focus lies in the window's client window (clientWindowOf): its own, an inferior's, or
// its frame's.
bool focusInClientOf(unsigned long window);

// The process's: the client window holding the focus, or one of the windows from the focus up to
// it (windowProcess). False without X or a focus.
bool focusInProcess(long pid);

// The _NET_WM_PID of the window, else the process of the client that made it (X-Resource); -1
// when neither tells.
long windowProcess(unsigned long window);

// The events every other client selects on the window (their union); -1 when it is gone.
long otherClientsEventMask(unsigned long window);

// Selects the mask on the window for this connection alone: every other client's selection
// stays as it is, and the events come to this connection (takeEvents). False when it is gone.
bool selectWindowEvents(unsigned long window, long mask);

// Sends the window an Expose of its whole inside (count 0), as the server sends a client whose
// window was uncovered: to the clients that select exposures on it. Gone when it is gone or not
// viewable (the server would send none either); Busy when the connection can't be used now (not
// open, or held while the game grabs the server): worth asking again later.
enum class ExposeResult { Sent, Gone, Busy };
ExposeResult exposeWindow(unsigned long window);

// Takes the events this connection has been sent, oldest first, never waiting: at most capacity
// of them, the count.
size_t takeEvents(_XEvent* out, size_t capacity);
// The same, only when the connection is open and no other thread uses it (0 otherwise): no wait
// for another thread's round trip.
size_t takeEventsIfFree(_XEvent* out, size_t capacity);

// The major opcode of the extension on the server (the same for every client), asked on this
// connection; -1 without the extension, -2 without X.
int extensionOpcode(const char* name);

}  // namespace vel::platform::x11
