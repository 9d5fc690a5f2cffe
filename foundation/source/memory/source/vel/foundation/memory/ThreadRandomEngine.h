#pragma once

#include <random>

namespace vel::foundation {

// The calling thread's own engine, seeded from the clocks on its first use.
// For non-cryptographic randomness only.
std::mt19937_64& getThreadRandomEngine();

}  // namespace vel::foundation
