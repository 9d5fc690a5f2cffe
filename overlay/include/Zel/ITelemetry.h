#pragma once

// The telemetry interface the overlay IPC classes take: one event with the parts of its text and
// the source file, function and line of the call.

#include <string>
#include <vector>

namespace Ambrel {

class ITelemetry {
public:
    using Parts = std::vector<std::string>;

    virtual ~ITelemetry() = default;
    virtual void telemetry(const Parts& parts, const char* file, const char* function, int line) const = 0;
};

}  // namespace Ambrel
