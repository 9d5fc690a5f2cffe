#pragma once

// What the telemetry senders share: the retry link that sends one telemetry request, the test of
// a final result, the timestamp text, the operating-system name, the text of a set of
// application events, the automation log file and its name. Stateless; any thread.

#include <vel/foundation/utilities/AppEvent.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/logging/ILogger.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::services::telemetry {

// Attempts of one telemetry request and the wait between them.
inline constexpr uint8_t kTelemetryRetryAttempts = 3;
inline constexpr std::chrono::milliseconds kTelemetryRetryWait{300};

// A new link: the default link behind a retry executor (3 attempts, 300 ms apart, timers on
// "global-compute", determineRetrySuccess as its test). The completion runs once, with the final
// result, through the caller's executor, unless the link and its handle are both released first.
HttpLink makeTelemetryRetryLink();

// True when the result is final: 200, or a status that is not retried (logged).
bool determineRetrySuccess(const HttpResultPair& result);

// "2024-03-05T07:08:09.012" in UTC, milliseconds truncated.
std::string formatTelemetryTimestamp(SystemTimePoint time);

// The OS-version value Linux stands at: there is no macOS version to compare.
inline constexpr int kUnknownOsValue = 0;
// The name of an OS-version value; a value without one is reported and gives "".
std::string osInfoName(int value);
std::string getBasicOsInfo();

uint32_t appEventBit(vel::foundation::AppEvent event);
// The names of the events in the set, ", " between them; only bits 1, 2, 4 and 8 count.
std::string appEventsToString(uint32_t events);

std::string concatenateThree(const char* prefix, std::string_view name, const char* suffix);

// One line to the process logger under the given function name, when it takes lines.
void logFrom(vel::LogSeverity severity, std::string_view function, std::string_view message);

// An append-only text file of one JSON document a line, created private (0600); never follows a
// link, and refuses a file another user owns. Open failures leave it closed. One thread at a time.
class AutomationLog {
public:
    AutomationLog() = default;
    ~AutomationLog();
    AutomationLog(const AutomationLog&) = delete;
    AutomationLog& operator=(const AutomationLog&) = delete;

    bool open(const std::string& path);
    bool isOpen() const { return mFd >= 0; }
    // The text and a line break, in one write.
    void writeLine(std::string_view text);

private:
    int mFd = -1;
};

}  // namespace vel::services::telemetry
