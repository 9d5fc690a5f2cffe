#pragma once

#include <atomic>

namespace vel {

// On only on machines set up for development; settled once by the
// application core before any configuration is loaded. The configuration
// store records its settings dump only while it is on.
extern std::atomic<bool> gDeveloperMode;

}  // namespace vel
