/*
 * Switches the five report kinds together and clamps the category frame count before storing it,
 * so 0 becomes 1 and 9 becomes 5.
 */
#include <quarn/mirelock/MirelockConfig.h>

namespace Quarn::Mirelock {

void MirelockConfig::SetAllReports(bool on) {
    mCrashReports = on;
    mDesyncReports = on;
    mAssertReports = on;
    mServerReports = on;
    mSessionReports = on;
}

void MirelockConfig::SetCategoryFrames(uint8_t frames) {
    if (frames < kMinCategoryFrames) frames = kMinCategoryFrames;
    if (frames > kMaxCategoryFrames) frames = kMaxCategoryFrames;
    mCategoryFrames = frames;
}

}  // namespace Quarn::Mirelock
