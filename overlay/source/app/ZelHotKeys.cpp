/*
 * Turns the keyboard state into overlay actions by comparing it with the state stored at the
 * previous check, so everything here acts on changes between two checks. doHotKeyCheck drives it:
 * it first flushes toggles left pending, focused or not, then runs the debug keys, then passes
 * each changed hot key to checkHotKey. That flips the overlay's pending state or the pins'
 * visibility and tells the API callback or the IPC connection. The hot key part runs only while
 * the Zel API is in use; otherwise the chosen keys are handed to the input code by
 * SetInputHotKeys.
 */
#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <debug/ZelInfoDisplay.h>
#include <input/ZelInput.h>
#include <logger/ZelLogger.h>
#include <window/ZelWindowGovernor.h>

#include <ZelIPC.h>
#include <ZelIPCClient.h>
#include <ZelIPCMessage.h>

#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace {

// macOS virtual key codes, used as indexes into gZelKeyboardData.
constexpr uint8_t kEscape = 53;
constexpr uint8_t kCapsLock = 57;
constexpr uint8_t kOption = 58;
constexpr uint8_t kControl = 59;
constexpr uint8_t kKeyA = 0, kKeyS = 1, kKeyD = 2, kKeyC = 8, kKeyR = 15;

// The debug keys' states at the previous check, for the process.
bool sInfoChordWasDown = false;
bool sResetWasDown = false;
bool sContextWasDown = false;
bool sDumpWasDown = false;
bool sStatsWasDown = false;
bool sAnimWasDown = false;

bool down(uint8_t key) { return (gZelKeyboardData[key] & 0x80) != 0; }

// A key down now that was not at the previous check.
bool pressed(uint8_t key, bool& wasDown) {
    // Stores the state even when there is no press, so a held key reports once and must be seen up
    // before it reports again.
    const bool now = down(key);
    const bool press = now && !wasDown;
    wasDown = now;
    return press;
}

// Some key other than a, b, Escape and Caps Lock is down.
bool anotherKeyDown(uint8_t a, uint8_t b) {
    for (int key = 0; key < 256; ++key) {
        if (key == a || key == b || key == kEscape || key == kCapsLock) continue;
        if ((gZelKeyboardData[key] & 0x80) != 0) return true;
    }
    return false;
}

std::shared_ptr<ZelIPCMessage> own(ZelIPCMessage* message) { return std::shared_ptr<ZelIPCMessage>(message); }

}  // namespace

void ZelApplication::setHotKeyMessageHandler(uint32_t toggleModifier, uint32_t toggleKey, uint32_t pinsModifier,
                                             uint32_t pinsKey) {
    // A pair is taken only whole; otherwise its defaults, Shift + F1 and Shift + F2.
    const bool toggleValid = toggleModifier < 255 && toggleKey < 255;
    mToggleModifier = toggleValid ? static_cast<uint8_t>(toggleModifier) : 0x38;
    mToggleKey = toggleValid ? static_cast<uint8_t>(toggleKey) : 0x7A;
    const bool pinsValid = pinsModifier < 255 && pinsKey < 255;
    mPinsModifier = pinsValid ? static_cast<uint8_t>(pinsModifier) : 0x38;
    mPinsKey = pinsValid ? static_cast<uint8_t>(pinsKey) : 0x78;
    // Starts a count that doHotKeyCheck advances: 2 during the first check that gets that far,
    // back to 0 in the second.
    mHotKeyGrace = 1;
    mIgnoreNextKeyUp = false;
    if (!gIsZelAPIInUse) SetInputHotKeys(mToggleModifier, mToggleKey, mPinsModifier, mPinsKey);
}

// True when no key is down besides a, b, Escape and Caps Lock.
bool ZelApplication::otherKeyPress(uint32_t a, uint32_t b) {
    return !anotherKeyDown(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
}

bool ZelApplication::isHotKeyPressed() {
    // A key foreign to one pair may belong to the other: with Shift + F1 held, F1 is foreign to
    // the pins pair only, so the test goes on.
    if (anotherKeyDown(mToggleModifier, mToggleKey) && anotherKeyDown(mPinsModifier, mPinsKey)) return false;
    return (down(mToggleModifier) && down(mToggleKey)) || (down(mPinsModifier) && down(mPinsKey));
}

void ZelApplication::togglePinnedWidgets() {
    // The message goes out at the next doHotKeyCheck with the visibility as it is then.
    mPinsTogglePending = true;
    mPinsVisible = !mPinsVisible;
}

void ZelApplication::debugKeyCheck() {
    if (down(kControl) && down(kOption)) {
        if (pressed(kKeyS, sInfoChordWasDown) && mInfoDisplay != nullptr) {
            mInfoDisplay->toggle();
            if (ZelInfoDisplay::mAllowed && mConnection != nullptr)
                mConnection->send(own(ZelIPC::instance()->createMsgZelEnableInfoWindow(mInfoDisplay->enabled())));
            // These flags are not updated while the display is off; cleared, they cannot hide the
            // first press after it is enabled again.
            if (!mInfoDisplay->enabled())
                sResetWasDown = sContextWasDown = sDumpWasDown = sStatsWasDown = sAnimWasDown = false;
        }
    } else {
        // With S still held, pressing Control and Option again counts as a new chord.
        sInfoChordWasDown = false;
    }
    if (mInfoDisplay == nullptr || !mInfoDisplay->enabled()) return;
    if (pressed(kKeyR, sResetWasDown)) mResetPending = true;
    if (pressed(kKeyC, sContextWasDown)) mResetContextRequested = true;
    if (pressed(kKeyD, sDumpWasDown)) mDumpTexturesRequested = true;
    if (pressed(kKeyS, sStatsWasDown)) ZelWindowGovernor::instance().dumpStats();
    if (pressed(kKeyA, sAnimWasDown)) mAnimationSpeed = mAnimationSpeed == 1.0f ? 10.0f : 1.0f;
}

bool ZelApplication::doHotKeyCheck() {
    const bool focus = hasFocus();
    processPendingZelToggle();
    processPendingPinnedWidgetsToggle();
    // Both requests last until the next check, even when the focus is lost.
    mResetContextRequested = false;
    mDumpTexturesRequested = false;
    if (!focus) return false;

    debugKeyCheck();
    if (!gIsZelAPIInUse) return false;
    // Leaves before mKeyState is stored, so a hot key pressed while a foreign key is held counts
    // as changed once the foreign key is up.
    if (anotherKeyDown(mToggleModifier, mToggleKey) && anotherKeyDown(mPinsModifier, mPinsKey)) return false;

    if (mHotKeyGrace != 0 && ++mHotKeyGrace == 3) mHotKeyGrace = 0;

    const uint8_t keys[] = {mToggleModifier, mToggleKey, mCloseKey, mPinsModifier, mPinsKey};
    // A key of both groups (Shift by default) changes for each group: each compares with the
    // state at this check's start. Within a group a key named twice counts once.
    uint8_t before[5];
    for (int i = 0; i < 5; ++i) before[i] = mKeyState[keys[i]];
    bool changed = false;
    for (int i = 0; i < 5; ++i) {
        const uint8_t key = keys[i];
        mPrevKeyState[key] = before[i];
        mKeyState[key] = gZelKeyboardData[key];
        bool repeated = false;
        for (int j = i < 3 ? 0 : 3; j < i; ++j) repeated = repeated || keys[j] == key;
        if (!repeated && mKeyState[key] != before[i]) {
            const bool result = checkHotKey(key, (mKeyState[key] & 0x80) != 0, i >= 3);
            // Only the toggle group, with the close key, decides the result; a pins toggle does
            // not.
            if (i < 3) changed = changed || result;
        }
    }
    return changed;
}

bool ZelApplication::checkHotKey(uint32_t key, bool isDown, bool pinsGroup) {
    if (pinsGroup) {
        if (mPinsVisible && mPinsTogglePending && (key == mPinsModifier || key == mPinsKey)) {
            if (!isDown) mPinsTogglePending = false;
            return false;
        }
    } else {
        // With Escape ruled out of the pair, it can arrive here only as mCloseKey, and closes on
        // its release.
        if (mToggleModifier != kEscape && mToggleKey != kEscape && pendingToggle() && key == kEscape && !isDown) {
            setPendingToggle(false);
            AmbrelZelAPI::callZelAPICallback(&mPendingToggleState);
            processPendingZelToggle();
            return true;
        }
        const bool inToggle = key == mToggleModifier || key == mToggleKey;
        // The press that opened the overlay is followed by a release, which would close it again.
        // The first release of either key is swallowed here; the second key's then finds its
        // partner up.
        if (pendingToggle() && mToggleHandled && inToggle) {
            if (!isDown) mToggleHandled = false;
            return false;
        }
        // Keys newly chosen while the overlay is shown may still be held from choosing them: their
        // press in the grace check has the next release ignored, so the overlay stays open.
        if (mHotKeyGrace == 2 && pendingToggle() && isDown) {
            mHotKeyGrace = 0;
            mIgnoreNextKeyUp = true;
        }
        if (mIgnoreNextKeyUp && !isDown) {
            mIgnoreNextKeyUp = false;
            return false;
        }
    }

    const uint8_t first = pinsGroup ? mPinsModifier : mToggleModifier;
    const uint8_t second = pinsGroup ? mPinsKey : mToggleKey;
    uint8_t partner = 0;
    if (key == first) {
        partner = second;
    } else if (key == second) {
        partner = first;
    } else {
        return false;
    }
    const bool state = pinsGroup ? mPinsVisible : pendingToggle();
    if (state == isDown) return false;  // shown acts on a release, hidden on a press
    // The partner's state is this check's if it comes earlier in the list, else the last check's.
    // Shift and F1 pressed together thus fire once: Shift finds F1 still up, then F1 finds Shift
    // down. A pair naming one key twice needs no partner.
    if (partner != key && (mKeyState[partner] & 0x80) == 0) return false;

    if (pinsGroup) {
        if (mConnection != nullptr) mConnection->send(own(ZelIPC::instance()->createMsgTogglePins(mPinsVisible)));
        mPinsTogglePending = true;
        mPinsVisible = !mPinsVisible;
        return true;
    }
    // The minimum size limits opening only; a shown overlay can be closed at any size.
    if (pendingToggle() || (mScreenWidth >= mMinWidth && mScreenHeight >= mMinHeight)) {
        mToggleHandled = true;
        setPendingToggle(!pendingToggle());
        AmbrelZelAPI::callZelAPICallback(&mPendingToggleState);
        processPendingZelToggle();
        return true;
    }
    if (mConnection == nullptr || !mConnection->send(own(ZelIPC::instance()->createMsgUserZelOpenAttemptIgnored())))
        ZEL_WARN("ZelApplication Zel Open Attempt Ignored Message was lost!");
    return false;
}

void ZelApplication::processPendingPinnedWidgetsToggle() {
    if (!mPinsTogglePending) return;
    if (mConnection != nullptr) mConnection->send(own(ZelIPC::instance()->createMsgTogglePins(mPinsVisible)));
    mPinsTogglePending = false;
}
