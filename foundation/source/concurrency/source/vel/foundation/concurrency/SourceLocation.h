#pragma once

#include <cstdint>
#include <string>

namespace vel::foundation {

// Call-site record carried by every task and subscription.
struct SourceLocation {
    const char* file = nullptr;
    const char* function = nullptr;
    int32_t line = 0;

    // "{file name without directories}:{function}:{line}"
    std::string toString() const;
};

}  // namespace vel::foundation

// The program's locations carry an empty file text.
#define VEL_SOURCE_LOCATION \
    ::vel::foundation::SourceLocation { "", __func__, __LINE__ }
