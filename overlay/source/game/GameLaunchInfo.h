#pragma once

// What the agent tells the overlay about the game it runs in, and the game's broadcast
// statistics, in fixed-size fields. Texts are UTF-16, zero-terminated, with capacities in bytes
// including the terminator.

#include <cstdint>

namespace AmbrelZel {

// Length in bytes of a text, looking at no more than 1024 units (2048 when no terminator is found
// within them).
uint64_t gliStrlen(const char16_t* text);
// The setters' copy: nothing without a source or length; otherwise the length, or capacity − 2
// when it does not fit, and a terminator at that byte rounded down to even.
void gliMemcpy(char16_t* destination, uint64_t capacity, const char16_t* source, uint64_t length);

class GameLaunchInfo {
public:
    static constexpr uint64_t kMaxBroadcastTextUnits = 255;

    void setProductId(const char16_t* text, uint64_t length) { gliMemcpy(mProductId, sizeof mProductId, text, length); }
    void setAchievementSetId(const char16_t* text, uint64_t length) {
        gliMemcpy(mAchievementSetId, sizeof mAchievementSetId, text, length);
    }
    void setExecutablePath(const char16_t* text, uint64_t length) {
        gliMemcpy(mExecutablePath, sizeof mExecutablePath, text, length);
    }
    void setDefaultURL(const char16_t* text, uint64_t length) {
        gliMemcpy(mDefaultURL, sizeof mDefaultURL, text, length);
    }
    void setTitle(const char16_t* text, uint64_t length) { gliMemcpy(mTitle, sizeof mTitle, text, length); }
    void setMasterTitle(const char16_t* text, uint64_t length) {
        gliMemcpy(mMasterTitle, sizeof mMasterTitle, text, length);
    }
    void setMasterTitleOverride(const char16_t* text, uint64_t length) {
        gliMemcpy(mMasterTitleOverride, sizeof mMasterTitleOverride, text, length);
    }

    const char16_t* productId() const { return mProductId; }
    const char16_t* achievementSetId() const { return mAchievementSetId; }
    const char16_t* executablePath() const { return mExecutablePath; }
    const char16_t* defaultURL() const { return mDefaultURL; }
    const char16_t* title() const { return mTitle; }
    const char16_t* masterTitle() const { return mMasterTitle; }
    const char16_t* masterTitleOverride() const { return mMasterTitleOverride; }

    void setIsValid(bool valid) { mIsValid = valid; }
    bool isValid() const { return mIsValid; }

    // Marks the statistics changed; an empty text keeps the stored one, a longer one keeps its
    // first 255 characters.
    void setBroadcastStats(bool enabled, uint64_t value, const char16_t* text, uint32_t a, uint32_t b);
    void resetBroadcastStats();
    bool broadcastStatsChanged() const { return mBroadcastStatsChanged; }
    // Hands the values out (the text points into this object) and clears the changed flag.
    void broadcastStats(bool& enabled, uint64_t& value, const char16_t*& text, uint32_t& a, uint32_t& b);

private:
    char16_t mProductId[64] = {};
    char16_t mAchievementSetId[128] = {};
    char16_t mExecutablePath[512] = {};
    char16_t mDefaultURL[512] = {};
    char16_t mTitle[128] = {};
    char16_t mMasterTitle[128] = {};
    char16_t mMasterTitleOverride[128] = {};
    uint64_t mBroadcastValue = 0;
    char16_t mBroadcastText[256] = {};
    uint32_t mBroadcastValueA = 0;
    uint32_t mBroadcastValueB = 0;
    bool mBroadcastEnabled = false;
    bool mBroadcastStatsChanged = false;
    bool mIsValid = false;
};

// The process's one instance, made on first use.
GameLaunchInfo& gameInfo();

}  // namespace AmbrelZel
