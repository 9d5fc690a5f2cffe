#include <input/ZelXKeys.h>

#include <common/ZelFork.h>

#include <vel/platform/x11/X11Input.h>
#include <vel/platform/x11/X11Keys.h>

#include <AmbrelZelAPI.h>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

unsigned modifierOfKeysym(KeySym keysym) {
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R: return ShiftMask;
    case XK_Control_L:
    case XK_Control_R: return ControlMask;
    case XK_Caps_Lock: return LockMask;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R: return Mod1Mask;
    case XK_Super_L:
    case XK_Super_R: return Mod4Mask;
    default: return 0;
    }
}

// Latin-1 text of XLookupString as UTF-8.
size_t latin1ToUtf8(const unsigned char* text, int length, char* out, size_t capacity) {
    size_t n = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            if (n + 1 > capacity) break;
            out[n++] = static_cast<char>(c);
        } else {
            if (n + 2 > capacity) break;
            out[n++] = static_cast<char>(0xC0 | (c >> 6));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return n;
}

// The keyboard's map as the last frame copied it. The lock is held only to translate a key or to
// swap the copy (no request, no allocation or free under it).
std::mutex sKeymapLock;
XkbDescPtr sKeymap = nullptr;  // guarded by sKeymapLock
std::atomic<bool> sKeymapStale{true};
[[maybe_unused]] const bool kKeymapForkHandlers = AmbrelZel::RegisterForkLock<sKeymapLock>(AmbrelZel::ForkRank::Leaf);

// The Latin-1 text XLookupString gives a keysym with these modifiers: the character itself, a
// control character with Control, and the editing keys' own.
int latin1Of(KeySym keysym, unsigned state, unsigned char* text) {
    unsigned c = 0;
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
        c = unsigned(keysym);
    } else if ((keysym >= XK_BackSpace && keysym <= XK_Clear) || keysym == XK_Return || keysym == XK_Escape ||
               keysym == XK_Delete || keysym == XK_KP_Space || keysym == XK_KP_Tab || keysym == XK_KP_Enter ||
               (keysym >= XK_KP_Multiply && keysym <= XK_KP_9) || keysym == XK_KP_Equal) {
        c = unsigned(keysym & 0x7f);
    } else {
        return 0;
    }
    if ((state & ControlMask) != 0) {
        if ((c >= '@' && c < 0x7f) || c == ' ') {
            c &= 0x1f;
        } else if (c == '2') {
            c = 0;
        } else if (c >= '3' && c <= '7') {
            c -= '3' - 0x1b;
        } else if (c == '8') {
            c = 0x7f;
        } else if (c == '/') {
            c = 0x1f;
        }
    }
    text[0] = static_cast<unsigned char>(c);
    return 1;
}

// The rest of the description, once the keysym and the text are read.
XKeyDescription described(const XKeyEvent& event, XKeyDescription key) {
    key.keycode = event.keycode;
    key.down = event.type == KeyPress;
    key.virtualKey =
            key.keysym != NoSymbol ? vel::platform::x11::virtualKeyForKeysym(static_cast<uint32_t>(key.keysym)) : -1;
    key.modifier = modifierOfKeysym(key.keysym);
    unsigned state = event.state;
    if (key.modifier != 0) state = key.down ? (state | key.modifier) : (state & ~key.modifier);
    key.bits = vel::platform::x11::modifierBitsForState(state);
    return key;
}

}  // namespace

void RefreshXKeymap() {
    if (!sKeymapStale.exchange(false)) return;
    XkbDescPtr fresh = vel::platform::x11::fetchKeymap();
    if (fresh == nullptr) {
        sKeymapStale.store(true);
        return;
    }
    {
        std::lock_guard lock(sKeymapLock);
        std::swap(fresh, sKeymap);
    }
    vel::platform::x11::freeKeymap(fresh);
}

void XKeymapChanged() { sKeymapStale.store(true); }

XKeyDescription DescribeXKeyFromCopy(const XKeyEvent& event) {
    XKeyDescription key;
    KeySym keysym = NoSymbol;
    unsigned consumed = 0;
    {
        std::lock_guard lock(sKeymapLock);
        if (sKeymap != nullptr &&
            !XkbTranslateKeyCode(sKeymap, static_cast<KeyCode>(event.keycode), event.state, &consumed, &keysym))
            keysym = NoSymbol;
    }
    key.keysym = keysym;
    if (keysym != NoSymbol) key.length = latin1Of(keysym, event.state & ~consumed, key.latin1);
    return described(event, key);
}

XKeyDescription DescribeXKey(const XKeyEvent& event) {
    XKeyDescription key;
    XKeyEvent copy = event;
    if (copy.display != nullptr) {
        key.length = XLookupString(&copy, reinterpret_cast<char*>(key.latin1), sizeof key.latin1, &key.keysym, nullptr);
        if (key.length < 0) key.length = 0;
    }
    return described(event, key);
}

size_t WriteKeyRecord(const XKeyDescription& key, uint8_t* out, size_t capacity) {
    AmbrelZelAPI::ZelKeyEventRecord header{};
    if (capacity < sizeof header) return 0;
    header.version = AmbrelZelAPI::kKeyEventVersion;
    header.keysym = static_cast<uint32_t>(key.keysym);
    header.keycode = key.keycode;
    header.virtualKey = key.virtualKey;
    header.modifiers = key.bits;
    header.kind = key.modifier != 0 ? AmbrelZelAPI::ModifiersChanged
                  : key.down        ? AmbrelZelAPI::KeyDown
                                    : AmbrelZelAPI::KeyUp;
    const size_t text = latin1ToUtf8(key.latin1, key.length, reinterpret_cast<char*>(out) + sizeof header,
                                     capacity - sizeof header);
    header.textLength = static_cast<uint16_t>(text);
    std::memcpy(out, &header, sizeof header);
    return sizeof header + text;
}
