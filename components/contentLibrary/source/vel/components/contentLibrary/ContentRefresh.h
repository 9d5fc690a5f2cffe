#pragma once

// The timing of the content library's automatic refresh: the base period comes from
// "app.entitlementRefreshPeriodInSeconds" each time the timer is set, and every setting adds a
// jitter drawn from the calling thread's engine, so that clients do not refresh in step.

#include <cstdint>

namespace vel::components::contentLibrary {

inline constexpr const char* kEntitlementRefreshPeriodKey = "app.entitlementRefreshPeriodInSeconds";
inline constexpr int64_t kDefaultEntitlementRefreshPeriodSeconds = 3600;
// The jitter is uniform over [-kAutoRefreshJitterSeconds, kAutoRefreshJitterSeconds].
inline constexpr int64_t kAutoRefreshJitterSeconds = 300;
// A jittered period of this or less becomes this.
inline constexpr int64_t kMinAutoRefreshSeconds = 30;

// The jitter for one setting of the timer.
int64_t drawAutoRefreshJitterSeconds();

namespace detail {
using JitterDraw = int64_t (*)();
// Replaces the engine's draw; null restores it. Any thread.
void setAutoRefreshJitterForTesting(JitterDraw draw);
}  // namespace detail

}  // namespace vel::components::contentLibrary
