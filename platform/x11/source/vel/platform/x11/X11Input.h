#pragma once

// Keyboard and pointer on the overlay's own connection (X11Display.h), and the few calls the
// overlay must make on a game's connection (the cursor hides and pointer grabs the server counts
// per client). Functions a preloaded overlay stands in front of (XQueryKeymap, XWarpPointer,
// XQueryPointer, XGrabPointer, XUngrabPointer, XDefineCursor, XUndefineCursor, XFixesHideCursor,
// XFixesShowCursor) are always called through realFunction, so these calls never reach the
// overlay's own replacements.

#include <cstdint>
#include <utility>
#include <vector>

struct _XDisplay;
struct _XkbDesc;
union _XEvent;

namespace vel::platform::x11 {

// Finds the real function of a name; null when there is none.
using FunctionLookup = void* (*)(const char* name);
// By default the definition after the caller's object (dlsym RTLD_NEXT).
void setRealFunctionLookup(FunctionLookup lookup);
void* realFunction(const char* name);

// The virtual key codes (X11Keys.h) of the keys down now, codes 0-127: code k is bit (k mod 8) of
// byte (k div 8). False (map cleared) without X.
bool readVirtualKeyMap(uint8_t map[16]);
// A copy of the core keyboard's map (its key types and keysyms), for lookups that make no request
// (XkbTranslateKeyCode); freed with freeKeymap. The first fetch also asks the server for XKB's
// notices of a change of the map on this connection. Null without X or XKB.
_XkbDesc* fetchKeymap();
void freeKeymap(_XkbDesc* keymap);
// Whether an event of this connection's (takeEvents) says the keyboard's map changed.
bool keymapChanged(const _XEvent& event);
// The modifiers held now, in the 0x1F0000 layout (Caps Lock 0x10000, Shift 0x20000, Control
// 0x40000, Alt 0x80000, Super 0x100000); 0 without X.
uint64_t currentModifierBits();
// A synthetic press or release of the virtual key for the window, sent to the clients that
// select it there and to no ancestor: the game's view of the key changes, the server's keyboard
// stays as it is. False without X, a key for the code or the window.
bool sendVirtualKey(unsigned long window, int code, bool down);

// The real pointer in root coordinates and its button mask (Button1Mask ...).
bool queryPointer(int& x, int& y, unsigned& mask);
// Moves the real pointer to the root position.
bool warpPointer(int x, int y);
// A synthetic release of the button (1 left, 3 right) at the root position, for the window.
bool sendButtonRelease(unsigned long window, unsigned button, int rootX, int rootY);
// Defines the X cursor font's shape (left_ptr, xterm, ...) as each window's cursor, in one round
// trip for all; the cursor is named after the shape (XFixesGetCursorImage reports it). The windows
// that did not take it (gone) are added to refused. False for an unknown shape or without X.
bool defineShapeCursors(const std::vector<unsigned long>& windows, const char* shape,
                        std::vector<unsigned long>& refused);
// Defines each window's (first) cursor as the second (0 undefines: the parent's shows), in one
// round trip for all.
void defineWindowCursors(const std::vector<std::pair<unsigned long, unsigned long>>& cursors);
// Of the windows, those the server no longer has, asked in one round trip for all (a request that
// changes nothing, refused for a window that is gone); false without X (none gone).
bool goneWindows(const std::vector<unsigned long>& windows, std::vector<unsigned long>& gone);
// Whether every one of the windows is viewable (mapped, and each of its ancestors; one that is
// gone is not), and the number of this connection's request that asked: its events numbered from
// it on came after the server looked. False without X.
bool windowsViewable(const std::vector<unsigned long>& windows, bool& viewable, unsigned long& serial);
// The height of the default screen, 0 without X.
int screenHeight();

// On a game's own connection, flushed at once.
void showCursorOn(_XDisplay* display, unsigned long window);
void hideCursorOn(_XDisplay* display, unsigned long window);
void ungrabPointerOn(_XDisplay* display);
struct PointerGrab {
    unsigned long window = 0;
    bool ownerEvents = false;
    unsigned eventMask = 0;
    int pointerMode = 0;
    int keyboardMode = 0;
    unsigned long confineTo = 0;
    unsigned long cursor = 0;
};
// The grab's status (GrabSuccess 0); with serial, the number of the grab's request on the connection.
int grabPointerOn(_XDisplay* display, const PointerGrab& grab, unsigned long* serial = nullptr);

}  // namespace vel::platform::x11
