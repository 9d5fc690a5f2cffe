#include <app/ZelApplication.h>
#include <common/ScopedLocks.h>
#include <input/ZelInput.h>
#include <input/ZelInputTap.h>
#include <input/ZelXKeys.h>
#include <view/ZelWindowSystem.h>
#include <view/ZelViewTracking.h>

#include <AmbrelZelAPI.h>

#include <X11/Xlib.h>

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

// Caps Lock, Option, Control, Shift and Command from the modifier bits, as the tap does.
void applyModifiers(uint32_t bits) {
    const std::pair<int, uint32_t> keys[] = {
            {57, 0x10000}, {58, 0x80000}, {59, 0x40000}, {56, 0x20000}, {55, 0x100000}};
    for (const auto& [key, bit] : keys) sAPIKeyData[key] = (bits & bit) != 0 ? 0x80 : 0;
}

bool isMainWindow(Window window) {
    const void* main = GetMainZelWindow();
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
    const XKeyDescription key = DescribeXKey(event.xkey);
    if (key.modifier != 0) {
        applyModifiers(key.bits);
    } else if (key.virtualKey >= 0 && key.virtualKey <= 254) {
        sAPIKeyData[key.virtualKey] = key.down ? 0x80 : 0;
    }
    unsigned char bytes[1024];
    ZelIPC::InputEvent record;
    record.type = ZelIPC::KeyboardData;
    record.x = static_cast<int32_t>(WriteKeyRecord(key, bytes, AmbrelZelAPI::kMaxKeyEventBytes));
    return forward(record, bytes) ? 1 : 0;
}

}  // namespace

bool IsFrontProcess() {
    const int value = sFrontOverride.load();
    if (value >= 0) return value != 0;
    return AmbrelZel::windowSystem().focusInProcess();
}

void SetFrontProcessOverride(int value) { sFrontOverride.store(value < 0 ? -1 : value != 0 ? 1 : 0); }

void SetInputZelState(bool zelActive) {
    AmbrelZel::InputTapHold context;
    if (context) context->SetZelState(zelActive);
}

void SetInputFocusState(bool focused) {
    AmbrelZel::InputTapHold context;
    if (context) context->FocusAsOf(context->focusChanges.load(), &focused, nullptr);
}

uint64_t InputFocusChanges() {
    AmbrelZel::InputTapHold context;
    return context ? context->focusChanges.load() : 0;
}

void SetInputFocusStateAsOf(bool focused, uint64_t asked) {
    AmbrelZel::InputTapHold context;
    if (context) context->FocusAsOf(asked, &focused, nullptr);
}

uint8_t gZelKeyboardData[256] = {};

uint8_t* InputKeyState() { return sInputKeyState; }

void GetKeyboardState(uint8_t* keys, bool api) {
    if (keys == nullptr) return;
    if (api) {
        std::memcpy(keys, sAPIKeyData, sizeof sAPIKeyData);
        return;
    }
    AmbrelZel::InputTapHold context;
    if (!context) return;
    for (size_t i = 0; i < std::size(context->keyState); ++i)
        keys[i] = context->keyState[i].load(std::memory_order_relaxed);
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
