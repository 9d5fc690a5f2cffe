#pragma once
// Reads the start of the small files this layer answers from (/etc, sysfs).
#include <cstddef>
#include <optional>
#include <string>

namespace vel::platform::detail {

// At most max bytes from the start of the file; nothing when it cannot be opened.
std::optional<std::string> readFileStart(const char* path, size_t max);

}  // namespace vel::platform::detail
