#pragma once

// The logging interface the overlay IPC classes take. Each operation gets the parts of one
// message (joined with spaces), and the source file, function and line of the call.

#include <string>
#include <vector>

namespace Ambrel {

class ILogger {
public:
    using Parts = std::vector<std::string>;

    virtual ~ILogger() = default;
    virtual void logError(const Parts& parts, const char* file, const char* function, int line) const = 0;
    virtual void logWarning(const Parts& parts, const char* file, const char* function, int line) const = 0;
    virtual void logDebug(const Parts& parts, const char* file, const char* function, int line) const = 0;
    virtual void logEvent(const Parts& parts, const char* file, const char* function, int line) const = 0;
    virtual void logAction(const Parts& parts, const char* file, const char* function, int line) const = 0;
    virtual void logInfo(const Parts& parts, const char* file, const char* function, int line) const = 0;
};

}  // namespace Ambrel
