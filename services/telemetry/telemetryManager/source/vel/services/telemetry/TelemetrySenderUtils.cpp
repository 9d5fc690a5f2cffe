/*
 * Builds the HTTP link on which telemetry requests are retried, and the small text and logging
 * helpers around it. The link's executor hands a result to determineRetrySuccess, whose answer
 * either ends the request or asks for another attempt; statuses other than 200 are logged there
 * through logFrom. The free functions keep no state between calls. AutomationLog does: it owns one
 * file descriptor, -1 while closed, so open must succeed before writeLine has any effect.
 */
#include <vel/services/telemetry/TelemetrySenderUtils.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IoRetryExecutor.h>
#include <vel/services/logging/Log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vel::services::telemetry {

namespace {

constexpr const char kRetryFunction[] =
        "bool vel::services::telemetry::determineRetrySuccess(const services::HttpResultPair &)";

using RetryExecutor = httpUtils::IoRetryExecutor<vel::foundation::FixedLengthWait, HttpRequest, HttpResultPair>;

}  // namespace

void logFrom(vel::LogSeverity severity, std::string_view function, std::string_view message) {
    ILogger* logger = vel::foundation::utils::Singleton<ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled()) logger->log(severity, function, message);
}

HttpLink makeTelemetryRetryLink() {
    httpUtils::IoRetryParams<vel::foundation::FixedLengthWait, HttpResultPair> params{
            vel::foundation::FixedLengthWait(kTelemetryRetryAttempts, kTelemetryRetryWait), &determineRetrySuccess,
            vel::foundation::getGlobalComputeQueue()};
    return RetryExecutor::link(httpUtils::makeDefaultLink(), std::move(params));
}

// True means "stop", not "delivered": a 404 is logged and gives true, a 503 gives false and is
// tried again. Code that needs to know about delivery must look at the status itself.
bool determineRetrySuccess(const HttpResultPair& result) {
    const auto code = static_cast<int32_t>(result.response.status);
    switch (code) {
    case 200: return true;
    case 1:
    case 408:
    case 500:
    case 502:
    case 503:
    case 504:
        logFrom(vel::LogSeverity::WARN, kRetryFunction,
                vel::expandFormatToStr("[Telemetry] Http request failed. Status: {}.", code));
        return false;
    default:
        logFrom(vel::LogSeverity::WARN, kRetryFunction,
                vel::expandFormatToStr("[Telemetry] Http request failed. Status: {}. Not retrying", code));
        return true;
    }
}

std::string formatTelemetryTimestamp(SystemTimePoint time) {
    return vel::foundation::formatDateTime(time, false,
                                           "{year}-{month:02}-{day:02}T{hour:02}:{min:02}:{sec:02}.{ms:03}");
}

std::string osInfoName(int value) {
    switch (value) {
    case 0: return "Mac Unknown";
    case 2: return "OSX Mojave";
    case 3: return "OSX Catalina";
    case 4: return "macOS Big Sur";
    case 5: return "macOS Monterey";
    case 6: return "macOS Ventura";
    case 7: return "macOS Sonoma";
    default: VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid OS info enum value [{}]", value); return {};
    }
}

std::string getBasicOsInfo() { return osInfoName(kUnknownOsValue); }

uint32_t appEventBit(vel::foundation::AppEvent event) { return 1u << static_cast<uint32_t>(event); }

std::string appEventsToString(uint32_t events) {
    using vel::foundation::AppEvent;
    std::string text;
    // This list fixes the order of the names, whatever order the events happened in; a bit outside
    // it adds nothing to the text.
    for (AppEvent event :
         {AppEvent::FatalAssert, AppEvent::ErrorAssert, AppEvent::HasSlept, AppEvent::HasBeenOffline}) {
        if ((events & appEventBit(event)) == 0) continue;
        if (!text.empty()) text += ", ";
        text += vel::foundation::toString(event);
    }
    return text;
}

std::string concatenateThree(const char* prefix, std::string_view name, const char* suffix) {
    // A null prefix or suffix counts as empty, since building a std::string from a null pointer is
    // undefined.
    std::string text(prefix != nullptr ? prefix : "");
    text += name;
    text += suffix != nullptr ? suffix : "";
    return text;
}

AutomationLog::~AutomationLog() {
    if (mFd >= 0) ::close(mFd);
}

bool AutomationLog::open(const std::string& path) {
    // Opening again replaces the earlier file, and its descriptor would leak without this close.
    if (mFd >= 0) ::close(mFd);
    mFd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The folder may be shared: a file someone else planted there is not written to, since its
    // owner would read what we log.
    struct stat st {};
    // The check uses the open descriptor, not the path, so the file examined is the very one that
    // will be written. Mode 0600 applies just to a file created here, hence the test of the owner
    // of an existing one.
    if (mFd >= 0 && (::fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        ::close(mFd);
        // Back to -1, so that the destructor does not close a descriptor number that may since
        // belong to another file.
        mFd = -1;
    }
    return mFd >= 0;
}

void AutomationLog::writeLine(std::string_view text) {
    if (mFd < 0) return;
    std::string line(text);
    line += '\n';
    size_t at = 0;
    // A write may take part of the line: with 10 bytes and 4 written, the next call starts at
    // offset 4 with 6 left. An interrupted call is repeated; another failure drops the rest of the
    // line without a report.
    while (at < line.size()) {
        const ssize_t n = ::write(mFd, line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

}  // namespace vel::services::telemetry
