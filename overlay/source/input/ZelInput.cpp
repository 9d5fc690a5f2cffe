#include <input/ZelInput.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> sFrontOverride{-1};
uint8_t sInputKeyState[256] = {};

}  // namespace

bool IsFrontProcess() {
    const int value = sFrontOverride.load();
    return value < 0 || value != 0;
}

void SetFrontProcessOverride(int value) { sFrontOverride.store(value < 0 ? -1 : value != 0 ? 1 : 0); }

bool MainZelWindowHasFocus(bool) { return true; }

void SetCursorZelState(bool, bool, bool) {}

void SetInputZelState(bool) {}

void SetZelCursor(ZelIPC::CursorType, bool) {}

void SetCursorFocusState(bool) {}

void SetInputFocusState(bool) {}

void SetInputHotKeys(uint32_t, uint32_t, uint32_t, uint32_t) {}

uint8_t gZelKeyboardData[256] = {};

uint8_t* InputKeyState() { return sInputKeyState; }

void GetKeyboardState(uint8_t* keys) {
    if (keys != nullptr) std::memset(keys, 0, 256);
}

int HandleAPIInputEvent(const void*, ForwardInputEvent) { return 0; }
