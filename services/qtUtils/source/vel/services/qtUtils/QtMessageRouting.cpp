#include <vel/services/qtUtils/QtMessageRouting.h>
#include <vel/services/qtUtils/QtText.h>

#include <vel/config/ConfigSystem.h>
#include <vel/ExpandFormatToStr.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

namespace vel::services::qtUtils {

namespace {

constexpr size_t kMaxTextBytes = 2048;
constexpr size_t kMaxFieldBytes = 255;

std::atomic<QtMessageHandler> sPreviousHandler{nullptr};
std::atomic<bool> sEcho{false};

const char* typeName(QtMsgType type) {
    static const std::map<int, const char*> names = {{QtDebugMsg, "DEBUG"},
                                                     {QtWarningMsg, "WARNING"},
                                                     {QtCriticalMsg, "CRITICAL"},
                                                     {QtFatalMsg, "FATAL"},
                                                     {QtInfoMsg, "INFO"}};
    const auto found = names.find(static_cast<int>(type));
    return found == names.end() ? "???" : found->second;
}

std::string cut(std::string text, size_t limit) {
    if (text.size() > limit) text.resize(limit);
    return text;
}

void logLine(LogSeverity severity, const char* function, const std::string& line) {
    ILogger* logger = foundation::utils::Singleton<ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled()) logger->log(severity, function, line);
}

void raiseFatal(const std::string& line) {
    foundation::detail::assertFailed(foundation::AssertLevel::Fatal, "kUnconditionalAssert", "", __LINE__,
                                     "handleQtMessage", 0, line);
}

}  // namespace

void installQtMessageHandler(bool echo) {
    sEcho = echo;
    sPreviousHandler = qInstallMessageHandler(&handleQtMessage);
}

void uninstallQtMessageHandler() {
    qInstallMessageHandler(nullptr);
    sPreviousHandler = nullptr;
}

void handleQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const std::string category = cut(context.category != nullptr ? context.category : "?", kMaxFieldBytes);
    const std::string file = cut(context.file != nullptr ? context.file : "?", kMaxFieldBytes);
    const char* function = context.function != nullptr ? context.function : "?";
    const std::string whole = toStdString(message);
    const std::string line =
            expandFormatToStr("[Qt] [{}] [{}] file[{}] {}", typeName(type), category, file, cut(whole, kMaxTextBytes));

    int forward = type;
    if (whole.find("ReferenceError:") != std::string::npos || whole.find("TypeError:") != std::string::npos) {
        raiseFatal(line);
        forward = QtFatalMsg;
    } else if (category == "js" || file.rfind("qrc:", 0) == 0 ||
               whole == "Registered new object after initialization, existing clients won't be notified!") {
        logLine(LogSeverity::VERBOSE, function, line);
        forward = QtDebugMsg;
    } else {
        switch (type) {
        case QtWarningMsg: logLine(LogSeverity::WARN, function, line); break;
        case QtCriticalMsg: logLine(LogSeverity::ERROR, function, line); break;
        case QtFatalMsg: raiseFatal(line); break;
        case QtInfoMsg: logLine(LogSeverity::INFO, function, line); break;
        default: logLine(LogSeverity::VERBOSE, function, line); break;
        }
    }
    const QtMessageHandler previous = sPreviousHandler;
    if (sEcho && previous != nullptr) previous(static_cast<QtMsgType>(forward), context, message);
}

void applyEnvVarDenyList() {
    foundation::EnvironmentMap environment;
    foundation::parseCurrentEnvironment(environment);
    const std::vector<std::string> items = foundation::utils::Singleton<config::ConfigSystem>::getMutable().get(
            "qt.envVarDenyList", std::vector<std::string>{}, ",");
    for (const std::string& item : items) {
        if (item.empty()) continue;
        if (item.back() != '*') {
            qunsetenv(item.c_str());
            continue;
        }
        const std::string_view prefix(item.data(), item.size() - 1);
        for (const auto& [name, value] : environment) {
            if (name.size() >= prefix.size() && ::strncasecmp(name.c_str(), prefix.data(), prefix.size()) == 0)
                qunsetenv(name.c_str());
        }
    }
}

}  // namespace vel::services::qtUtils
