#pragma once

#include <atomic>

#ifndef QUARN_CONFIGURABLE_BUILD
#error "QUARN_CONFIGURABLE_BUILD comes from foundation_config's compile definitions"
#endif

namespace vel {

// On only on machines set up for development; settled once by the
// application core before any configuration is loaded. The configuration
// store records its settings dump only while it is on.
extern std::atomic<bool> gDeveloperMode;

// On only on machines prepared for the maker's own development and testing, where developer
// overrides are honoured. Nothing at start-up sets it yet; tests do.
extern std::atomic<bool> gRetailOverridesEnabled;

// True in builds that accept test ("qa.") settings. Every "qa." key is read
// only when this holds, so in a release build no configuration file can turn
// a check off or fake a failure.
inline constexpr bool isConfigurableBuild = QUARN_CONFIGURABLE_BUILD != 0;

}  // namespace vel
