#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vel {

enum class LogSeverity : int32_t { FATAL = 0, ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4, VERBOSE = 5 };

// The printed name: below 0 is "FATAL", 6 and above "???".
inline const char* logSeverityName(LogSeverity severity) {
    static constexpr const char* kNames[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERBOSE"};
    const auto value = static_cast<int32_t>(severity);
    if (value < 0) {
        return kNames[0];
    }
    return value < 6 ? kNames[value] : "???";
}

// The process-wide logger, held by Singleton<ILogger>. Callers build and pass
// a line only while isEnabled() is true.
class ILogger {
public:
    virtual ~ILogger() = default;

    // The signed-in user's two identity texts, masked in every later line.
    virtual void setRedactionValues(const std::pair<std::string, std::string>& values) { (void)values; }
    virtual void onSystemSleep() {}
    virtual void onSystemWake() {}
    virtual bool isEnabled() const = 0;
    // function: the caller's full signature text; message: already formatted.
    virtual void log(LogSeverity severity, std::string_view function, std::string_view message) = 0;
    virtual void flush() = 0;
};

}  // namespace vel
