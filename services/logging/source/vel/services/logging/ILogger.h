#pragma once

#include <cstdint>
#include <string_view>

namespace vel {

enum class LogSeverity : int32_t { FATAL = 0, ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4, VERBOSE = 5 };

// The process-wide logger, held by Singleton<ILogger>. Callers build and pass
// a line only while isEnabled() is true.
class ILogger {
public:
    virtual ~ILogger() = default;

    virtual bool isEnabled() const = 0;
    // function: the caller's full signature text; message: already formatted.
    virtual void log(LogSeverity severity, std::string_view function, std::string_view message) = 0;
    virtual void flush() = 0;
};

}  // namespace vel
