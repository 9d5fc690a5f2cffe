#pragma once

// The hook mode's hot keys, recognised by the input tap before the game sees a key: three slots
// (0 the overlay switch, 1 the pinned widgets, 2 Super+Tab, the application switch), Escape to
// close the shown overlay, and the modifier keys recorded at opening and given back to the game
// at closing. Key codes are the virtual codes of the key-state array (platform/x11's
// virtualKeyForKeysym: 0x37 Super as Command, 0x3A Alt as Option); modifier flags are the 0x1F0000
// layout of ZelKeyEventRecord.
//
// Threads: everything but SetDefinitions runs on the thread that routes the tap's events.
// SetDefinitions may come from any thread; the definitions wait for the next routed event.

#include <ZelIPC.h>

#include <AmbrelZelAPI.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

// Whether the key map (code k is bit (k mod 8) of byte (k div 8), codes 0-127) holds the key.
inline bool KeyInMap(const uint8_t map[16], int code) { return (map[code / 8] & (1u << (code % 8))) != 0; }

// What the hot keys need of the window system.
class ZelHotKeyPlatform {
public:
    virtual ~ZelHotKeyPlatform() = default;
    // The physical keys down now, codes 0-127: code k is bit (k mod 8) of byte (k div 8).
    virtual void readKeyMap(uint8_t map[16]) = 0;
    // A synthetic press or release of the key, for the game.
    virtual void postKey(int code, bool down) = 0;
    // The modifier flags (0x1F0000 layout) held now, for the state before the first event.
    virtual uint64_t currentModifiers() = 0;
};

// What the hot keys need of the tap that owns them.
class ZelHotKeyTap {
public:
    virtual ~ZelHotKeyTap() = default;
    // The overlay counts as hidden from now on (the application reports its own change later).
    virtual void clearZelState() = 0;
    // The overlay was asked to open: until the application reports its change (at its next frame),
    // the keys are the overlay's while the application still means to show it.
    virtual void openingAhead() {}
    // A record for the overlay, as the tap's callback takes it.
    virtual void deliver(const ZelIPC::InputEvent& record, const uint8_t* bytes) = 0;
};

// The overlay application as the hot keys use it. The default one is ZelApplication's instance.
class ZelHotKeyApplication {
public:
    virtual ~ZelHotKeyApplication() = default;
    virtual bool exists() = 0;
    virtual bool isActive() = 0;
    virtual void toggleZel() = 0;
    virtual void togglePinnedWidgets() = 0;
    static ZelHotKeyApplication& overlayApplication();
};

// One key event as the tap hands it over: the serialized record (ZelKeyEventRecord and its text)
// that would go to the overlay. Modifier keys come as ModifiersChanged, with the flags after it.
struct ZelTapKeyEvent {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};

enum class ZelHotKeyVerdict {
    Pass,   // the tap goes on routing the event
    Taken,  // the event is dropped: it fired a hot key, or it releases a key that did
};

class ZelInputTapHotKeys {
public:
    static constexpr int kSlots = 3;
    static constexpr uint64_t kModifierMask = 0x1F0000;
    static constexpr uint64_t kCapsLockFlag = 0x10000;
    static constexpr uint8_t kEscape = 53, kTab = 48, kCommand = 55;

    using LogFunction = void (*)(const char* format, ...);

    ZelInputTapHotKeys(ZelHotKeyPlatform& platform, ZelHotKeyTap& tap,
                       ZelHotKeyApplication& application = ZelHotKeyApplication::overlayApplication());

    // The entry of the tap: every key event it examines (the game has focus and its window is
    // the key window, and filtering is on), after its own key-state update and before its other
    // routing. allowed: the view is large enough and the overlay globally enabled; only then
    // may a key down fire. Taken: drop the event and make no record of it.
    ZelHotKeyVerdict OnKeyEvent(const ZelTapKeyEvent& event, bool allowed);
    // The game's window gained or lost the focus: a key that fired may come up unseen, so every
    // slot is armed again.
    void OnFocusChange();

    // Slots 0 and 1 take the pairs (modifier code, key code), slot 2 is Super+Tab again; applied
    // at the next routed event.
    void SetDefinitions(uint8_t switchModifier, uint8_t switchKey, uint8_t pinsModifier, uint8_t pinsKey);
    // Applies waiting definitions; the tap calls it at the start of every routed event.
    void ApplyHotKeysIfChanged();

    // The modifier keys held now become slot's saved set.
    void SaveModifierKeysState(int slot);
    // Posts the press or release of each modifier key whose state differs from slot's saved
    // set, then a press of key unless it is 0. The tap calls it (slot 0, key 0) when the overlay
    // closes.
    void RestoreGameModifierKeysState(int slot, int key);
    // Tells the overlay that the modifiers of the event are released.
    void RestoreZIGModifierKeysState(const ZelTapKeyEvent& event);

    // For the tests and the debug panel.
    struct Slot {
        uint8_t allowedKeys[16];
        uint16_t hotKeyCode;
        uint16_t firedKeyCode;
        uint64_t hotKeyModifiers;
        uint32_t savedModifierKeys;
        bool armed;
    };
    Slot slot(int index) const { return mSlots[index]; }
    uint64_t currentModifiers() const { return mCurrentModifiers; }
    // Where "Unknown hot key modifier %d" goes; the system log unless a test says otherwise.
    void setLogFunction(LogFunction log) { mLog = log; }

    // Around a fork of the game: the published hot keys' lock, then their definitions' lock, are
    // taken before and given back after, in both processes.
    static void ForkPrepare();
    static void ForkAfter();

private:
    bool CheckHotKeys(int key, const ZelTapKeyEvent& event);
    void RearmReleased(int key);
    bool RunAction(int slot, const ZelTapKeyEvent& event);
    bool onlyAllowedDown(const uint8_t allowed[16]);
    void giveKeyEvent(const uint8_t* bytes, size_t size);

    ZelHotKeyPlatform& mPlatform;
    ZelHotKeyTap& mTap;
    ZelHotKeyApplication& mApplication;
    LogFunction mLog;

    Slot mSlots[kSlots] = {};
    uint64_t mCurrentModifiers = 0;

    std::mutex mDefinitionsMutex;
    uint8_t mDefinitions[kSlots][2];  // (modifier code, key code); guarded by mDefinitionsMutex
    bool mHotKeysChanged = true;      // guarded by mDefinitionsMutex
};

// The tap publishes its hot keys here while it exists (null at its clean-up), so that
// SetInputHotKeys reaches them.
void SetInputTapHotKeys(ZelInputTapHotKeys* hotKeys);

// The application's two hot keys for the hook mode's tap: slots 0 and 1; slot 2 stays Super+Tab.
// Nothing without a tap.
void SetInputHotKeys(uint32_t toggleModifier, uint32_t toggleKey, uint32_t pinsModifier, uint32_t pinsKey);
