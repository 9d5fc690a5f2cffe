#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/assert/detail/FlushOutputs.h>

#include <vel/foundation/utilities/AppEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/FileName.h>
#include <vel/services/logging/ILogger.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <quarn/callstack/Callstack.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace vel::foundation::detail {

namespace {

struct LevelInfo {
    const char* name;
    LogSeverity logSeverity;
    const char* taxonomy;
};

constexpr LevelInfo kLevels[] = {
        {"Fatal", LogSeverity::FATAL, "assert.report.fatal"},
        {"Error", LogSeverity::ERROR, "assert.report.error"},
        {"Warning", LogSeverity::WARN, "assert.report.warning"},
        {"Debug", LogSeverity::FATAL, "assert.report.debug"},
};

constexpr size_t kStackEntries = 48;
constexpr size_t kModuleNameSize = 1024;

std::string buildStackText(void* const* frames, size_t count, size_t first) {
    std::string text;
    text.reserve(8192);
    for (size_t i = first; i < count; ++i) {
        char moduleName[kModuleNameSize];
        Quarn::Callstack::GetModuleFileName(frames[i], moduleName, sizeof(moduleName));
        const auto address = reinterpret_cast<uintptr_t>(frames[i]);
        const auto base = static_cast<uintptr_t>(Quarn::Callstack::GetModuleBaseAddress(frames[i]));
        fmt::format_to(std::back_inserter(text), "\n{}+{:x}", vel::fs::fileName(moduleName), address - base);
    }
    return text;
}

}  // namespace

__attribute__((noinline)) void defaultAssertFailureHandler(AssertLevel level, const char* condition, const char* file,
                                                           int32_t line, const char* function, uint64_t skipFrames,
                                                           std::string_view message) {
    const auto levelValue = static_cast<int32_t>(level);
    if (levelValue < 0 || levelValue > 3) {
        forceCrash();
    }
    const LevelInfo& info = kLevels[levelValue];
    condition = condition != nullptr ? condition : "";
    file = file != nullptr ? file : "";
    function = function != nullptr ? function : "";

    ILogger* logger = utils::Singleton<ILogger>::getMutableUnchecked();
    std::string stackText;
    if (level == AssertLevel::Fatal) {
        // Captured here, so entry 0 returns into this handler and entry 1 into
        // assertFailed; skipFrames already counts assertFailed's own frame.
        void* frames[kStackEntries];
        const size_t count = Quarn::Callstack::GetCallstack(frames, kStackEntries, nullptr);
        stackText = buildStackText(frames, count, static_cast<size_t>(skipFrames) + 2);
        const std::string banner = fmt::format(
                "\n********************************* ASSERT FAILED ********************************\n"
                "  level: {}\n  cond:  {}\n   msg:  {}\n  func:  {}\n    at:  {}({})\n stack:  {}\n"
                "********************************************************************************\n",
                info.name, condition, message, function, file, line, stackText);
        if (logger != nullptr && logger->isEnabled()) {
            logger->log(info.logSeverity, function, banner);
        }
    } else {
        const std::string report =
                vel::expandFormatToStr("Assert {} Failed: condition[{}], message[{}]", info.name, condition, message);
        if (logger != nullptr && logger->isEnabled()) {
            logger->log(info.logSeverity, function, report);
        }
    }

    TelemetryEvent event(info.taxonomy);
    event.setParam("cond", std::string(condition))
            .setParam("func", std::string(function))
            .setParam("line", line)
            .setParam("msg", std::string(message))
            .setParam("extra_ctx", stackText);
    if (ITelemetry* telemetry = utils::Singleton<ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }

    if (level == AssertLevel::Fatal) {
        ITelemetry::sendStateEvent(AppEvent::FatalAssert);
    } else if (level == AssertLevel::Error) {
        ITelemetry::sendStateEvent(AppEvent::ErrorAssert);
    }

    if (level == AssertLevel::Fatal) {
        flushOutputs();
    }
}

}  // namespace vel::foundation::detail
