#include <input/ZelXKeys.h>

#include <vel/platform/x11/X11Keys.h>

#include <AmbrelZelAPI.h>

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstring>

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

}  // namespace

XKeyDescription DescribeXKey(const XKeyEvent& event) {
    XKeyDescription key;
    XKeyEvent copy = event;
    if (copy.display != nullptr) {
        key.length = XLookupString(&copy, reinterpret_cast<char*>(key.latin1), sizeof key.latin1, &key.keysym, nullptr);
        if (key.length < 0) key.length = 0;
    }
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
