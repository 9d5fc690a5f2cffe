#include <app/ZelApplication.h>
#include <common/FutexLock.h>
#include <input/ZelInput.h>
#include <view/ZelViewTracking.h>

#include <vel/platform/x11/X11Keys.h>

#include <AmbrelZelAPI.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> sFrontOverride{-1};
uint8_t sInputKeyState[256] = {};

// The API mode's context: the key state and the last press, for the double-click.
uint8_t sAPIKeyData[256] = {};
unsigned sLastButton = 0;
Time sLastPressTime = 0;
bool sLastPressValid = false;

uint32_t modifierBits(unsigned state) {
    uint32_t bits = 0;
    if ((state & LockMask) != 0) bits |= 0x10000;
    if ((state & ShiftMask) != 0) bits |= 0x20000;
    if ((state & ControlMask) != 0) bits |= 0x40000;
    if ((state & Mod1Mask) != 0) bits |= 0x80000;
    if ((state & Mod4Mask) != 0) bits |= 0x100000;
    return bits;
}

// The X modifier bit a modifier key changes, 0 for other keys.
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

// Caps Lock, Option, Control, Shift and Command from the modifier bits, as the tap does.
void applyModifiers(uint32_t bits) {
    const std::pair<int, uint32_t> keys[] = {
            {57, 0x10000}, {58, 0x80000}, {59, 0x40000}, {56, 0x20000}, {55, 0x100000}};
    for (const auto& [key, bit] : keys) sAPIKeyData[key] = (bits & bit) != 0 ? 0x80 : 0;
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

bool isMainWindow(Window window) {
    const void* main = MainZelWindow();
    return main != nullptr && reinterpret_cast<uintptr_t>(main) == window;
}

int pointerEvent(const XEvent& event, ForwardInputEvent forward) {
    ZelIPC::InputEvent record;
    if (event.type == MotionNotify) {
        if (!isMainWindow(event.xmotion.window)) return 0;
        record.type = ZelIPC::MouseMove;
        record.x = event.xmotion.x;
        record.y = event.xmotion.y;
        // The event's own time stamp, in nanoseconds.
        const uint64_t ns = static_cast<uint64_t>(event.xmotion.time) * 1000000ull;
        record.data1 = static_cast<int32_t>(static_cast<uint32_t>(ns));
        record.data2 = static_cast<int32_t>(static_cast<uint32_t>(ns >> 32));
        return forward(record, nullptr) ? 1 : 0;
    }
    const XButtonEvent& button = event.xbutton;
    if (!isMainWindow(button.window)) return 0;
    record.x = button.x;
    record.y = button.y;
    const bool down = event.type == ButtonPress;
    if (button.button >= 4 && button.button <= 7) {
        if (!down) return 0;
        record.type = ZelIPC::MouseWheel;
        // Axis 1 vertical (4 up, 5 down), axis 2 horizontal (6 left, 7 right).
        if (button.button == 4) record.data1 = 1;
        if (button.button == 5) record.data1 = -1;
        if (button.button == 6) record.data2 = 1;
        if (button.button == 7) record.data2 = -1;
        return forward(record, nullptr) ? 1 : 0;
    }
    if (down) {
        const bool twice =
                sLastPressValid && sLastButton == button.button && Time(button.time - sLastPressTime) < kDoubleClickMs;
        // A third press starts anew.
        sLastPressValid = !twice;
        sLastButton = button.button;
        sLastPressTime = button.time;
        if (button.button == 1) {
            record.type = twice ? ZelIPC::LeftButtonDoubleClick : ZelIPC::LeftButtonDown;
        } else if (button.button == 3) {
            record.type = twice ? ZelIPC::RightButtonDoubleClick : ZelIPC::RightButtonDown;
        } else {
            record.type = ZelIPC::OtherButtonDown;
        }
    } else {
        record.type = button.button == 1   ? ZelIPC::LeftButtonUp
                      : button.button == 3 ? ZelIPC::RightButtonUp
                                           : ZelIPC::OtherButtonUp;
    }
    return forward(record, nullptr) ? 1 : 0;
}

int keyEvent(const XEvent& event, ForwardInputEvent forward) {
    XKeyEvent key = event.xkey;
    unsigned char latin1[64] = {};
    KeySym keysym = NoSymbol;
    const int length = key.display != nullptr
                               ? XLookupString(&key, reinterpret_cast<char*>(latin1), sizeof latin1, &keysym, nullptr)
                               : 0;
    const bool down = event.type == KeyPress;
    const int virtualKey =
            keysym != NoSymbol ? vel::platform::x11::virtualKeyForKeysym(static_cast<uint32_t>(keysym)) : -1;
    const unsigned modifier = modifierOfKeysym(keysym);
    unsigned state = key.state;
    if (modifier != 0) state = down ? (state | modifier) : (state & ~modifier);
    const uint32_t bits = modifierBits(state);
    if (modifier != 0) {
        applyModifiers(bits);
    } else if (virtualKey >= 0 && virtualKey <= 254) {
        sAPIKeyData[virtualKey] = down ? 0x80 : 0;
    }

    unsigned char bytes[1024];
    AmbrelZelAPI::ZelKeyEventRecord header{};
    header.version = AmbrelZelAPI::kKeyEventVersion;
    header.keysym = static_cast<uint32_t>(keysym);
    header.keycode = key.keycode;
    header.virtualKey = virtualKey;
    header.modifiers = bits;
    header.kind = modifier != 0 ? AmbrelZelAPI::ModifiersChanged : down ? AmbrelZelAPI::KeyDown : AmbrelZelAPI::KeyUp;
    const size_t text = latin1ToUtf8(latin1, length, reinterpret_cast<char*>(bytes) + sizeof header,
                                     AmbrelZelAPI::kMaxKeyEventBytes - sizeof header);
    header.textLength = static_cast<uint16_t>(text);
    std::memcpy(bytes, &header, sizeof header);
    ZelIPC::InputEvent record;
    record.type = ZelIPC::KeyboardData;
    record.x = static_cast<int32_t>(sizeof header + text);
    return forward(record, bytes) ? 1 : 0;
}

}  // namespace

bool IsFrontProcess() {
    const int value = sFrontOverride.load();
    return value < 0 || value != 0;
}

void SetFrontProcessOverride(int value) { sFrontOverride.store(value < 0 ? -1 : value != 0 ? 1 : 0); }

bool MainZelWindowHasFocus(bool) { return true; }

void SetInputZelState(bool) {}

void SetInputFocusState(bool) {}

uint8_t gZelKeyboardData[256] = {};

uint8_t* InputKeyState() { return sInputKeyState; }

void GetKeyboardState(uint8_t* keys, bool api) {
    if (keys != nullptr && api) std::memcpy(keys, sAPIKeyData, sizeof sAPIKeyData);
}

int HandleAPIInputEvent(const void* raw, ForwardInputEvent forward) {
    if (raw == nullptr || forward == nullptr) return 0;
    const XEvent& event = *static_cast<const XEvent*>(raw);
    int result = 0;
    switch (event.type) {
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify: result = pointerEvent(event, forward); break;
    case KeyPress:
    case KeyRelease: result = keyEvent(event, forward); break;
    default: return 0;
    }
    Ambrel::FutexLock lock(ZelApplication::instanceMutex());
    ZelApplication* app = ZelApplication::lockedInstance();
    if (app != nullptr && (app->isActive() || app->isHotKeyPressed())) result = 1;
    return result;
}

void ResetAPIInputContext() {
    std::memset(sAPIKeyData, 0, sizeof sAPIKeyData);
    sLastPressValid = false;
    sLastButton = 0;
    sLastPressTime = 0;
}
