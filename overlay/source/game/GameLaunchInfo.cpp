/*
 * Keeps the latest broadcast statistics in one process-wide object, with a flag that setting or
 * resetting raises and reading clears. The text helpers measure UTF-16 in bytes, while the stored
 * text is cut in units.
 */
#include <game/GameLaunchInfo.h>

#include <cstring>

namespace AmbrelZel {

namespace {
constexpr uint64_t kMaxTextUnits = 1024;
}

// Leaves out the terminator, so three units give 6; the scan stops at 1024 units.
uint64_t gliStrlen(const char16_t* text) {
    if (text == nullptr) return 0;
    uint64_t units = 0;
    while (units < kMaxTextUnits && text[units] != 0) ++units;
    return units * 2;
}

void gliMemcpy(char16_t* destination, uint64_t capacity, const char16_t* source, uint64_t length) {
    if (source == nullptr || length == 0) return;
    // Both sizes are bytes: with capacity 8, a length of 6 is copied whole and 8 is cut to 6,
    // leaving room for the terminator.
    const uint64_t n = length < capacity ? length : capacity - 2;
    std::memcpy(destination, source, n);
    destination[n / 2] = 0;
}

void GameLaunchInfo::setBroadcastStats(bool enabled, uint64_t value, const char16_t* text, uint32_t a, uint32_t b) {
    mBroadcastStatsChanged = true;
    mBroadcastEnabled = enabled;
    mBroadcastValue = value;
    mBroadcastValueA = a;
    mBroadcastValueB = b;
    const uint64_t units = gliStrlen(text) / 2;
    // Null or empty text keeps the earlier text, though the other values have changed.
    if (units == 0) return;
    const uint64_t kept = units < kMaxBroadcastTextUnits ? units : kMaxBroadcastTextUnits;
    std::memcpy(mBroadcastText, text, kept * 2);
    mBroadcastText[kept] = 0;
}

void GameLaunchInfo::resetBroadcastStats() {
    mBroadcastStatsChanged = true;
    mBroadcastValue = 0;
    std::memset(mBroadcastText, 0, sizeof mBroadcastText);
    mBroadcastValueA = 0;
    mBroadcastValueB = 0;
    mBroadcastEnabled = false;
}

void GameLaunchInfo::broadcastStats(bool& enabled, uint64_t& value, const char16_t*& text, uint32_t& a, uint32_t& b) {
    mBroadcastStatsChanged = false;
    enabled = mBroadcastEnabled;
    value = mBroadcastValue;
    // The caller gets the object's own buffer, which a later set or reset overwrites.
    text = mBroadcastText;
    a = mBroadcastValueA;
    b = mBroadcastValueB;
}

GameLaunchInfo& gameInfo() {
    static GameLaunchInfo info;
    return info;
}

}  // namespace AmbrelZel
