#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <input/ZelInput.h>

#include <ZelIPC.h>
#include <ZelIPCMessage.h>

void ZelApplication::setHotKeyMessageHandler(uint32_t toggleModifier, uint32_t toggleKey, uint32_t pinsModifier,
                                             uint32_t pinsKey) {
    // A pair is taken only whole; otherwise its defaults, Shift + F1 and Shift + F2.
    const bool toggleValid = toggleModifier < 255 && toggleKey < 255;
    mToggleModifier = toggleValid ? static_cast<uint8_t>(toggleModifier) : 0x38;
    mToggleKey = toggleValid ? static_cast<uint8_t>(toggleKey) : 0x7A;
    const bool pinsValid = pinsModifier < 255 && pinsKey < 255;
    mPinsModifier = pinsValid ? static_cast<uint8_t>(pinsModifier) : 0x38;
    mPinsKey = pinsValid ? static_cast<uint8_t>(pinsKey) : 0x78;
    mHotKeyGrace = 1;
    mIgnoreNextKeyUp = false;
    if (!gIsZelAPIInUse) SetInputHotKeys(mToggleModifier, mToggleKey, mPinsModifier, mPinsKey);
}

bool ZelApplication::doHotKeyCheck() {
    // So far the focus and the pending changes only; the keys come with the input layer.
    hasFocus();
    processPendingZelToggle();
    processPendingPinnedWidgetsToggle();
    return false;
}

void ZelApplication::processPendingPinnedWidgetsToggle() {
    if (!mPinsTogglePending) return;
    if (mConnection != nullptr)
        send(std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgTogglePins(mPinsVisible)));
    mPinsTogglePending = false;
}
