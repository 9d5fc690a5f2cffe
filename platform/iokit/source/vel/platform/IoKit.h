#pragma once

#include <string>

namespace vel::platform {

inline constexpr const char kMachineIdFile[] = "/etc/machine-id";

// The machine's serial number: the first line of kMachineIdFile (at most 255 bytes, without the
// newline); "" when the file is missing or unreadable. Read once, on the first call of the
// process (thread-safe); the same string for root and every user until the process ends.
const std::string& platformSerialNumber();

// The same rule on another file.
std::string readSerialNumberFile(const char* path);

}  // namespace vel::platform
