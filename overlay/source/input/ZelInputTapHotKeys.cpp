#include <input/ZelInputTapHotKeys.h>

#include <app/ZelApplication.h>
#include <common/ScopedLocks.h>
#include <common/ZelFork.h>
#include <mac/MacUtils.h>

#include <quarn/thread/NoDestructor.h>

#include <cstring>

namespace {

using AmbrelZelAPI::ZelKeyEventRecord;

struct ModifierRow {
    uint8_t code;
    uint64_t flag;
    uint8_t keys[2];  // 0 ends the list (0 is the letter a, never a modifier)
};

constexpr ModifierRow kModifiers[] = {
        {0x37, 0x100000, {55, 54}},
        {0x38, 0x20000, {56, 60}},
        {0x3A, 0x80000, {58, 61}},
        {0x3B, 0x40000, {59, 62}},
};

// The saved-set bits, in the order their keys are given back: Alt, right Alt, Control, right
// Control, Shift, right Shift, Super, Function, Caps Lock.
constexpr uint8_t kSavedKeys[] = {58, 61, 59, 62, 56, 60, 55, 63, 57};

constexpr uint8_t kCapsLockKey = 57, kFunctionKey = 63;

void setKey(uint8_t map[16], int code) { map[code / 8] |= static_cast<uint8_t>(1u << (code % 8)); }

// Whether the modifier key's own flag is among the modifiers after its change (its press).
bool isPressOf(int key, uint64_t modifiers) {
    for (const ModifierRow& row : kModifiers) {
        for (uint8_t code : row.keys) {
            if (code != 0 && code == key) return (modifiers & row.flag) != 0;
        }
    }
    return false;
}

bool readHeader(const ZelTapKeyEvent& event, ZelKeyEventRecord& header) {
    if (event.bytes == nullptr || event.size < sizeof header) return false;
    std::memcpy(&header, event.bytes, sizeof header);
    return true;
}

// In a child forked without the overlay's state there is none: the game's keys are its own.
class OverlayApplication final : public ZelHotKeyApplication {
public:
    bool exists() override {
        if (AmbrelZel::ForkedWithoutState()) return false;
        Ambrel::FutexLock lock(ZelApplication::instanceMutex());
        return ZelApplication::lockedInstance() != nullptr;
    }
    bool isActive() override {
        if (AmbrelZel::ForkedWithoutState()) return false;
        Ambrel::FutexLock lock(ZelApplication::instanceMutex());
        ZelApplication* app = ZelApplication::lockedInstance();
        return app != nullptr && app->isActive();
    }
    void toggleZel() override {
        if (AmbrelZel::ForkedWithoutState()) return;
        Ambrel::FutexLock lock(ZelApplication::instanceMutex());
        if (ZelApplication* app = ZelApplication::lockedInstance()) app->toggleZel();
    }
    void togglePinnedWidgets() override {
        if (AmbrelZel::ForkedWithoutState()) return;
        Ambrel::FutexLock lock(ZelApplication::instanceMutex());
        if (ZelApplication* app = ZelApplication::lockedInstance()) app->togglePinnedWidgets();
    }
};

std::mutex sPublishedMutex;
ZelInputTapHotKeys* sPublished = nullptr;  // guarded by sPublishedMutex
// The published one's definitions are set under sPublishedMutex: both are taken, in that order.
[[maybe_unused]] const bool kForkHandlers = [] {
    return AmbrelZel::RegisterForkHandlers(
            AmbrelZel::ForkRank::Leaf,
            {&ZelInputTapHotKeys::ForkPrepare, &ZelInputTapHotKeys::ForkAfter, &ZelInputTapHotKeys::ForkAfter});
}();

}  // namespace

ZelHotKeyApplication& ZelHotKeyApplication::overlayApplication() {
    // Never destroyed: the game's event calls reach it until the process ends.
    static Quarn::Thread::NoDestructor<OverlayApplication> application;
    return *application;
}

ZelInputTapHotKeys::ZelInputTapHotKeys(ZelHotKeyPlatform& platform, ZelHotKeyTap& tap,
                                       ZelHotKeyApplication& application)
    : mPlatform(platform),
      mTap(tap),
      mApplication(application),
      mLog(&Ambrel::Mac::LogError),
      mDefinitions{{0x3B, 0x12}, {0x3B, 0x13}, {0x37, 0x30}} {
    mCurrentModifiers = mPlatform.currentModifiers() & kModifierMask;
}

void ZelInputTapHotKeys::SetDefinitions(uint8_t switchModifier, uint8_t switchKey, uint8_t pinsModifier,
                                        uint8_t pinsKey) {
    std::lock_guard lock(mDefinitionsMutex);
    mDefinitions[0][0] = switchModifier;
    mDefinitions[0][1] = switchKey;
    mDefinitions[1][0] = pinsModifier;
    mDefinitions[1][1] = pinsKey;
    mDefinitions[2][0] = kCommand;
    mDefinitions[2][1] = kTab;
    mHotKeysChanged = true;
}

void ZelInputTapHotKeys::ApplyHotKeysIfChanged() {
    uint8_t definitions[kSlots][2];
    {
        std::lock_guard lock(mDefinitionsMutex);
        if (!mHotKeysChanged) return;
        mHotKeysChanged = false;
        std::memcpy(definitions, mDefinitions, sizeof definitions);
    }
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = mSlots[i];
        const uint8_t modifier = definitions[i][0];
        const uint8_t key = definitions[i][1];
        slot.hotKeyModifiers = 0;
        std::memset(slot.allowedKeys, 0, sizeof slot.allowedKeys);
        setKey(slot.allowedKeys, kCapsLockKey);
        setKey(slot.allowedKeys, kFunctionKey);
        if (modifier != key) {
            const ModifierRow* row = nullptr;
            for (const ModifierRow& candidate : kModifiers) {
                if (candidate.code == modifier) row = &candidate;
            }
            if (row != nullptr) {
                slot.hotKeyModifiers = row->flag;
                for (uint8_t allowed : row->keys) {
                    if (allowed != 0) setKey(slot.allowedKeys, allowed);
                }
            } else {
                mLog("Unknown hot key modifier %d", modifier);
            }
        }
        slot.hotKeyCode = key;
        slot.armed = true;
    }
}

ZelHotKeyVerdict ZelInputTapHotKeys::OnKeyEvent(const ZelTapKeyEvent& event, bool allowed) {
    ApplyHotKeysIfChanged();
    ZelKeyEventRecord header;
    if (!readHeader(event, header)) return ZelHotKeyVerdict::Pass;
    const int code = header.virtualKey;
    switch (header.kind) {
    case AmbrelZelAPI::ModifiersChanged:
        mCurrentModifiers = header.modifiers & kModifierMask;
        // A modifier pressed for the next Shift+F1 finds a fired key whose release never came
        // already up. Never at a release: the modifiers given back at closing come before the
        // closing key's own release.
        if (isPressOf(code, header.modifiers)) RearmReleased(code);
        break;
    case AmbrelZelAPI::KeyUp:
        if (code < 0 || code > 254) break;
        // Only the first disarmed slot is asked: the key that fired it comes up before any other
        // slot can fire (every slot must be armed for one to fire).
        for (Slot& slot : mSlots) {
            if (slot.armed) continue;
            if (slot.firedKeyCode != code) break;
            slot.armed = true;
            return ZelHotKeyVerdict::Taken;
        }
        break;
    case AmbrelZelAPI::KeyDown:
        if (code < 0 || code > 254) break;
        // The key's own modifiers are the server's at its press: a modifier pressed just before it
        // may have been judged before the focus change that made the window examined (that
        // change comes on the overlay's connection, in no order with the game's keys).
        mCurrentModifiers = header.modifiers & kModifierMask;
        RearmReleased(code);
        if (!allowed) break;
        if (CheckHotKeys(code, event)) return ZelHotKeyVerdict::Taken;
        break;
    default: break;
    }
    return ZelHotKeyVerdict::Pass;
}

void ZelInputTapHotKeys::OnFocusChange() {
    for (Slot& slot : mSlots) slot.armed = true;
}

// Another key or a modifier goes down while a slot waits for its key's release: a release the
// window never got (another window had the focus, or it came before the overlay selected releases) is not
// waited for. One key-map read, only while a slot is disarmed.
void ZelInputTapHotKeys::RearmReleased(int key) {
    Slot* waiting = nullptr;
    for (Slot& slot : mSlots) {
        if (!slot.armed) waiting = &slot;
    }
    if (waiting == nullptr || waiting->firedKeyCode == key || waiting->firedKeyCode >= 128) return;
    uint8_t down[16] = {};
    mPlatform.readKeyMap(down);
    for (Slot& slot : mSlots) {
        if (!slot.armed && slot.firedKeyCode < 128 && !KeyInMap(down, slot.firedKeyCode)) slot.armed = true;
    }
}

bool ZelInputTapHotKeys::onlyAllowedDown(const uint8_t allowed[16]) {
    uint8_t down[16] = {};
    mPlatform.readKeyMap(down);
    // A modifier key the pressed key's own modifiers (the server's at its press) do not hold is up,
    // whatever the record says: its release may have gone to another client's grab (a window
    // manager's alt+Tab) after a read of the keyboard found it down.
    for (const ModifierRow& row : kModifiers) {
        if ((mCurrentModifiers & row.flag) != 0) continue;
        for (uint8_t code : row.keys)
            if (code != 0) down[code / 8] &= static_cast<uint8_t>(~(1u << (code % 8)));
    }
    for (int i = 0; i < 16; ++i) {
        if ((down[i] & ~allowed[i]) != 0) return false;
    }
    return true;
}

void ZelInputTapHotKeys::giveKeyEvent(const uint8_t* bytes, size_t size) {
    if (size > AmbrelZelAPI::kMaxKeyEventBytes) return;
    ZelIPC::InputEvent record;
    record.type = ZelIPC::KeyboardData;
    record.x = static_cast<int32_t>(size);
    mTap.deliver(record, bytes);
}

bool ZelInputTapHotKeys::CheckHotKeys(int key, const ZelTapKeyEvent& event) {
    for (const Slot& slot : mSlots) {
        if (!slot.armed) return false;
    }
    if (!mApplication.exists()) return false;
    const uint64_t mods = mCurrentModifiers & ~kCapsLockFlag;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = mSlots[i];
        if (i == 0 && mods == 0 && key == kEscape && mApplication.isActive()) {
            uint8_t allowed[16];
            std::memcpy(allowed, slot.allowedKeys, sizeof allowed);
            setKey(allowed, kEscape);
            if (onlyAllowedDown(allowed)) {
                // The overlay sees the whole key: its press, then the same event as a release.
                giveKeyEvent(event.bytes, event.size);
                uint8_t released[AmbrelZelAPI::kMaxKeyEventBytes];
                if (event.size <= sizeof released) {
                    std::memcpy(released, event.bytes, event.size);
                    released[offsetof(ZelKeyEventRecord, kind)] = AmbrelZelAPI::KeyUp;
                    giveKeyEvent(released, event.size);
                }
                mApplication.toggleZel();
                mTap.clearZelState();
                RestoreGameModifierKeysState(0, 0);
                slot.armed = false;
                slot.firedKeyCode = kEscape;
                return true;
            }
        }
        if (mods == slot.hotKeyModifiers && key == slot.hotKeyCode) {
            uint8_t allowed[16];
            std::memcpy(allowed, slot.allowedKeys, sizeof allowed);
            // The key map covers codes 0-127 only.
            if (key < 128) setKey(allowed, key);
            if (onlyAllowedDown(allowed)) {
                slot.armed = false;
                slot.firedKeyCode = static_cast<uint16_t>(key);
                if (!RunAction(i, event)) {
                    slot.armed = true;
                    return false;
                }
                return true;
            }
        }
    }
    return false;
}

// The hide paths post no extra key after the modifiers (X has no spare key to carry the change):
// the modifier events alone bring the game in line.
bool ZelInputTapHotKeys::RunAction(int slot, const ZelTapKeyEvent& event) {
    switch (slot) {
    case 0:
        if (mApplication.isActive()) {
            RestoreZIGModifierKeysState(event);
            mTap.clearZelState();
            RestoreGameModifierKeysState(0, 0);
            mApplication.toggleZel();
        } else {
            SaveModifierKeysState(0);
            mApplication.toggleZel();
            mTap.openingAhead();
        }
        return true;
    case 1: mApplication.togglePinnedWidgets(); return true;
    case 2:
        // Hidden: Super+Tab goes on to the game and the window manager.
        if (!mApplication.isActive()) return false;
        RestoreZIGModifierKeysState(event);
        mTap.clearZelState();
        // The saved set of this slot stays empty, so Super is pressed again before Tab.
        RestoreGameModifierKeysState(2, mSlots[2].hotKeyCode);
        mApplication.toggleZel();
        mSlots[2].armed = true;
        return true;
    default: return false;
    }
}

void ZelInputTapHotKeys::SaveModifierKeysState(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    uint8_t down[16] = {};
    mPlatform.readKeyMap(down);
    uint32_t saved = 0;
    for (size_t bit = 0; bit < sizeof kSavedKeys; ++bit) {
        if (KeyInMap(down, kSavedKeys[bit])) saved |= 1u << bit;
    }
    mSlots[slot].savedModifierKeys = saved;
}

void ZelInputTapHotKeys::RestoreGameModifierKeysState(int slot, int key) {
    if (slot < 0 || slot >= kSlots) return;
    uint8_t down[16] = {};
    mPlatform.readKeyMap(down);
    const uint32_t saved = mSlots[slot].savedModifierKeys;
    for (size_t bit = 0; bit < sizeof kSavedKeys; ++bit) {
        const bool now = KeyInMap(down, kSavedKeys[bit]);
        if (now != ((saved & (1u << bit)) != 0)) mPlatform.postKey(kSavedKeys[bit], now);
    }
    if (key != 0) mPlatform.postKey(key, true);
}

void ZelInputTapHotKeys::RestoreZIGModifierKeysState(const ZelTapKeyEvent& event) {
    ZelKeyEventRecord header;
    if (!readHeader(event, header) || (header.modifiers & kModifierMask) == 0) return;
    ZelKeyEventRecord released{};
    released.version = AmbrelZelAPI::kKeyEventVersion;
    released.virtualKey = -1;
    released.modifiers = static_cast<uint32_t>(header.modifiers & ~kModifierMask);
    released.kind = AmbrelZelAPI::ModifiersChanged;
    uint8_t bytes[sizeof released];
    std::memcpy(bytes, &released, sizeof released);
    giveKeyEvent(bytes, sizeof bytes);
}

void ZelInputTapHotKeys::ForkPrepare() {
    sPublishedMutex.lock();
    if (sPublished != nullptr) sPublished->mDefinitionsMutex.lock();
}

void ZelInputTapHotKeys::ForkAfter() {
    if (sPublished != nullptr) sPublished->mDefinitionsMutex.unlock();
    sPublishedMutex.unlock();
}

void SetInputTapHotKeys(ZelInputTapHotKeys* hotKeys) {
    std::lock_guard lock(sPublishedMutex);
    sPublished = hotKeys;
}

void SetInputHotKeys(uint32_t toggleModifier, uint32_t toggleKey, uint32_t pinsModifier, uint32_t pinsKey) {
    std::lock_guard lock(sPublishedMutex);
    if (sPublished == nullptr) return;
    sPublished->SetDefinitions(static_cast<uint8_t>(toggleModifier), static_cast<uint8_t>(toggleKey),
                               static_cast<uint8_t>(pinsModifier), static_cast<uint8_t>(pinsKey));
}
