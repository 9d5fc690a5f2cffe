#pragma once

// Enumerations that cross subsystems and their texts in configuration, logs and telemetry.

#include <cstdint>
#include <string>

namespace vel::foundation {

// The backend environment; its text selects the built-in configuration resources.
enum class Environment : int32_t {
    Production = 0,   // "production"
    Preview = 1,      // "preview"
    Integration = 2,  // "integration"
    Dev = 3,          // "dev"
    Load = 4,         // "load"
};

// Exact, case-sensitive; "" is production. Any other text asserts (Warning) and gives production.
Environment parseEnvironment(const std::string& text);
// An unknown value asserts (Fatal) and gives "production". The text lives until the process ends.
const std::string& toString(Environment environment);

}  // namespace vel::foundation
