#pragma once

// One key event of the game's X connection as the overlay reads it, and its serialized form
// (ZelKeyEventRecord of <AmbrelZelAPI.h> and the UTF-8 text), for the API mode and the tap alike.

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

struct XKeyDescription {
    KeySym keysym = NoSymbol;
    unsigned keycode = 0;
    // -1 for a keysym without a virtual key code.
    int virtualKey = -1;
    // The X modifier bit a modifier key changes, 0 for other keys.
    unsigned modifier = 0;
    // The modifier bits after the event, in the 0x1F0000 layout.
    uint32_t bits = 0;
    bool down = false;
    unsigned char latin1[64] = {};
    int length = 0;
};

// Reads the keysym through XLookupString when the event names its display: libX11 reads that
// display's keymap at its first key and after each change (a round trip), so the caller holds no
// lock of the display.
XKeyDescription DescribeXKey(const XKeyEvent& event);
// The same read from a copy of the keyboard's map (RefreshXKeymap), making no request and taking
// no lock of a display, for a key judged inside a game's call (whose thread may hold the display's
// user lock while another one holds a server grab). Before the first copy the key has no keysym
// (no virtual key, no text).
XKeyDescription DescribeXKeyFromCopy(const XKeyEvent& event);
// Outside every call of the game's (at a frame): the copy is made, or made again once
// XKeymapChanged said the map changed. One round trip on the overlay's own connection then.
void RefreshXKeymap();
// A MappingNotify (or XKB's notice of a new map) was seen: the next frame copies the map again.
void XKeymapChanged();
// Writes the record and the text, at most capacity bytes; the byte count.
size_t WriteKeyRecord(const XKeyDescription& key, uint8_t* out, size_t capacity);

// The hot keys' keyboard (ZelXHotKeys.cpp). A key event the tap judged: the keys down change
// (virtual key codes 0-127), making no request and taking no lock.
void XKeyboardJudged(int virtualKey, bool down);
// The game's window lost or got the focus: the next frame reads the server's keyboard again.
void XKeyboardFocusChanged();
// At a frame, outside every Xlib call of the game's: the keys the hot keys posted go (round trips
// on the overlay's own connection), and the server's keyboard is read again when due.
void XKeyboardAtFrame();
