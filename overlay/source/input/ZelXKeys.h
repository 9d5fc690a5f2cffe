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
// Writes the record and the text, at most capacity bytes; the byte count.
size_t WriteKeyRecord(const XKeyDescription& key, uint8_t* out, size_t capacity);
