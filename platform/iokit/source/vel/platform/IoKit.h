#pragma once

#include <string>

namespace vel::platform {

inline constexpr const char kMachineIdFile[] = "/etc/machine-id";

// The machine's serial number: the first line of kMachineIdFile (at most 255 bytes, without the
// newline); "" when the file is missing or unreadable. Read afresh on every call.
std::string platformSerialNumber();

// The same rule on another file.
std::string readSerialNumberFile(const char* path);

}  // namespace vel::platform
