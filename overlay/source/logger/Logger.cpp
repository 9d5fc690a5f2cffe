#include <logger/Logger.h>

#include <logger/ZelLogger.h>

#include <string>

namespace Ambrel {

void Logger::log(const Parts& parts, LogMsgType type, const char* file, int line) const {
    if (type == LogMsgType::Debug) return;
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += ' ';
        text += parts[i];
    }
    if (type == LogMsgType::Error || type == LogMsgType::Warning) {
        ZelLogger::instance()->warn(file, line, true, text.c_str());
    } else {
        ZelLogger::instance()->info(file, line, false, text.c_str());
    }
}

void Logger::logError(const Parts& parts, const char* file, const char*, int line) const {
    log(parts, LogMsgType::Error, file, line);
}
void Logger::logWarning(const Parts& parts, const char* file, const char*, int line) const {
    log(parts, LogMsgType::Warning, file, line);
}
void Logger::logDebug(const Parts& parts, const char* file, const char*, int line) const {
    log(parts, LogMsgType::Debug, file, line);
}
void Logger::logEvent(const Parts& parts, const char* file, const char*, int line) const {
    log(parts, LogMsgType::Event, file, line);
}
void Logger::logAction(const Parts& parts, const char* file, const char*, int line) const {
    log(parts, LogMsgType::Action, file, line);
}
void Logger::logInfo(const Parts& parts, const char* file, const char*, int line) const {
    log(parts, LogMsgType::Info, file, line);
}

}  // namespace Ambrel
