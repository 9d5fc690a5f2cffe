#pragma once

// Ambrel::ILogger on the overlay's log: errors and warnings are written as forced "WARN" lines,
// debug messages are dropped, everything else is an "INFO" line written while logging is on.

#include <ILogger.h>

#include <cstdint>

namespace Ambrel {

enum class LogMsgType : int32_t { Error = 1, Warning = 2, Debug = 3, Event = 5, Action = 6, Info = 7 };

class Logger : public ILogger {
public:
    void log(const Parts& parts, LogMsgType type, const char* file, int line) const;

    void logError(const Parts& parts, const char* file, const char* function, int line) const override;
    void logWarning(const Parts& parts, const char* file, const char* function, int line) const override;
    void logDebug(const Parts& parts, const char* file, const char* function, int line) const override;
    void logEvent(const Parts& parts, const char* file, const char* function, int line) const override;
    void logAction(const Parts& parts, const char* file, const char* function, int line) const override;
    void logInfo(const Parts& parts, const char* file, const char* function, int line) const override;
};

}  // namespace Ambrel
