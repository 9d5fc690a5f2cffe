#pragma once

// The crash's telemetry event "erro.crit.cras" and the log line of the whole hand-over record,
// both made once the record has been read.

#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/exception/CrashReporterData.h>

#include <string>

namespace vel::apps {

inline constexpr const char kCrashTelemetryEvent[] = "erro.crit.cras";

// "shut", "code", "extra_ctx", "exe", "vers" and "vers_rev" of the record, to the process's
// telemetry sender; nothing without one.
void sendCrashTelemetry(const vel::services::exception::CrashReporterData& data);
// The event itself.
vel::foundation::TelemetryEvent makeCrashTelemetryEvent(const vel::services::exception::CrashReporterData& data);

// "vers" (four dotted numbers) and "vers_rev" (the fourth) from a long version name
// ("10.2.3-4567-abcdef0") or a dotted version; any other text as it is with -1, after a WARN.
void addVersionToTelemetry(vel::foundation::TelemetryEvent& event, const std::string& version);

// One INFO line: every field but the verbose log, the call stack and the shutting-down byte,
// labels padded to 24 columns, values in double quotes, the mode by name.
void logCrashReporterData(const vel::services::exception::CrashReporterData& data);
// The text of that line.
std::string crashReporterDataText(const vel::services::exception::CrashReporterData& data);

}  // namespace vel::apps
