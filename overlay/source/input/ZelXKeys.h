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

// The hot keys' keyboard (ZelXHotKeys.cpp). A key event the tap judged on window (the one its
// connection selected it on, the game's): the keys down change (virtual key codes 0-127), making
// no request and taking no lock.
void XKeyboardJudged(int virtualKey, bool down, unsigned long window);
// The game's window lost or got the focus: the next frame reads the server's keyboard again and
// tries the posted keys that wait for the focus.
void XKeyboardFocusChanged();
// A keyboard grab ended (a focus change of mode NotifyUngrab of a window the tap hears of: a window
// manager's alt+Tab, or the game's own XUngrabKeyboard, which the event does not tell apart): the
// next frame reads the server's keyboard again (one XQueryKeymap on the overlay's own connection),
// so the keys that went to a grabber meanwhile are known.
void XKeyboardGrabEnded();
// At a frame that presents the window, outside every Xlib call of the game's: the keys the hot keys
// posted go (round trips on the overlay's own connection), and the server's keyboard is read again
// when due.
void XKeyboardAtFrame(unsigned long presented);

// What giving the posted keys back needs of the server: the overlay's own connection, or a test's.
class XPostedKeysServer {
public:
    virtual ~XPostedKeysServer() = default;
    // The input focus lies in the window's top level.
    virtual bool focusIn(unsigned long window) = 0;
    // The keys down now (virtual codes 0-127, code k bit k mod 8 of byte k div 8); false without.
    virtual bool readKeys(uint8_t map[16]) = 0;
    // A synthetic press or release of the key for the window alone.
    virtual void send(unsigned long window, int code, bool down) = 0;
};
// A key the hot keys posted: the game is to see it on the window of the key event that fired them.
struct XPostedKey {
    int code;
    bool down;
    unsigned long window;
};
// The posted keys, in their order, decided against the server's keyboard and focus now: no key
// goes to a window whose top level has not the focus (it moved since the hot key), and a modifier
// key for one is added to waiting, when given (room for count keys; their number is returned);
// a modifier key goes only
// while it is as posted (one released before the frame is not pressed, one pressed again is not
// released), and another key's press goes with its release when it is up. The keyboard is read
// again after what was sent until it agrees with the last key sent of each (a few rounds at most),
// so a change the server made between the read and the send is followed as well.
size_t GiveBackPostedKeys(const XPostedKey* keys, size_t count, XPostedKeysServer& server,
                          XPostedKey* waiting = nullptr);
