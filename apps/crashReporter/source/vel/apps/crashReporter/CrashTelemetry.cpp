/*
 * Turns a hand-over record into one telemetry event and one multi-line log text. The event is
 * built before the telemetry sender is looked up, so a version that cannot be parsed is logged
 * even when there is no sender. The version text is tried as a long version name, then as a dotted
 * version, and is otherwise passed on unchanged. Nothing here changes the record or keeps state
 * between calls.
 */
#include <vel/apps/crashReporter/CrashTelemetry.h>

#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/FileName.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace vel::apps {

namespace {

using vel::foundation::TelemetryEvent;
using vel::foundation::file::VersionInfo;
using vel::services::exception::CrashReporterData;

// The name the record's line gives its function.
constexpr const char kLogFunction[] =
        "void vel::apps::logCrashReporterData(const vel::services::exception::CrashReporterData &)";

// The newline is added only when both texts are there, so a lone one has no empty line before or
// after it; two empty ones give an empty value.
std::string contextText(const CrashReporterData& data) {
    if (data.diagnosticContext.empty()) return data.callstackSummary;
    if (data.callstackSummary.empty()) return data.diagnosticContext;
    return data.diagnosticContext + "\n" + data.callstackSummary;
}

void setVersion(TelemetryEvent& event, const VersionInfo& version) {
    event.setParam("vers", fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev));
    event.setParam("vers_rev", static_cast<int64_t>(version.rev));
}

}  // namespace

TelemetryEvent makeCrashTelemetryEvent(const CrashReporterData& data) {
    TelemetryEvent event(kCrashTelemetryEvent);
    event.setParam("shut", std::string(data.shuttingDown ? "1" : "0"));
    event.setParam("code", "ec-" + data.categoryIdString);
    event.setParam("extra_ctx", contextText(data));
    // Only the file name is reported, not the folder it ran from.
    event.setParam("exe", vel::fs::fileName(data.crashingAppPath));
    addVersionToTelemetry(event, data.appVersion);
    return event;
}

void sendCrashTelemetry(const CrashReporterData& data) {
    const TelemetryEvent event = makeCrashTelemetryEvent(data);
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

// The first form that parses wins and returns, so exactly one pair of values is set.
void addVersionToTelemetry(TelemetryEvent& event, const std::string& version) {
    if (auto longName = VersionInfo::fromLongVersionName(version); longName.isOk()) {
        setVersion(event, longName.peekUnchecked());
        return;
    }
    if (auto dotted = VersionInfo::parse(version); dotted.isOk()) {
        setVersion(event, dotted.peekUnchecked());
        return;
    }
    VEL_LOG(WARN, "Failed to parse provided version[{}] from crashing app", version);
    event.setParam("vers", version);
    // Still set, so that "vers_rev" is a number in every event; -1 marks a version that did not
    // parse.
    event.setParam("vers_rev", static_cast<int64_t>(-1));
}

std::string crashReporterDataText(const CrashReporterData& data) {
    // The table points into the record and is used only within this call, so no string is copied
    // for it.
    const std::pair<const char*, const std::string*> fields[] = {
            {"crashingAppPath", &data.crashingAppPath},
            {"crashReportPath", &data.crashReportPath},
            {"configFilePath", &data.configFilePath},
            {"bootStrapLogFilePath", &data.bootStrapLogFilePath},
            {"crashingAppLogFilePath", &data.crashingAppLogFilePath},
            {"sku", &data.sku},
            {"buildSignature", &data.buildSignature},
            {"categoryIdString", &data.categoryIdString},
    };
    std::string text = "CrashReporterData has the following fields:";
    // The colon is added before the padding: "crashingAppLogFilePath:" has 23 characters and gets
    // one space, "sku:" gets 20.
    auto line = [&text](const char* label, const std::string& value) {
        text += fmt::format("\n{:<24}\"{}\"", std::string(label) + ":", value);
    };
    for (const auto& [label, value] : fields) line(label, *value);
    line("mirelockMode", vel::services::exception::getModeName(data.mirelockMode));
    line("appVersion", data.appVersion);
    line("diagnosticContext", data.diagnosticContext);
    return text;
}

void logCrashReporterData(const CrashReporterData& data) {
    vel::ILogger* logger = vel::foundation::utils::Singleton<vel::ILogger>::getMutableUnchecked();
    // Checked first, so the text is not put together for a logger that would drop it.
    if (logger == nullptr || !logger->isEnabled()) return;
    logger->log(vel::LogSeverity::INFO, kLogFunction, crashReporterDataText(data));
}

}  // namespace vel::apps
