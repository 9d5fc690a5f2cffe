#pragma once

// What the content model reads of the process: test settings and the clock. Internal.

#include <cstdint>
#include <optional>
#include <string>

namespace vel::domain::model::content::detail {

// The value of a "qa." key when this build accepts test settings and the key holds a non-empty
// value; a release build never reads one.
std::optional<std::string> qaSetting(const std::string& key);

// Seconds since the epoch by the process clock (the system clock before one is installed).
int64_t nowSeconds();

}  // namespace vel::domain::model::content::detail
