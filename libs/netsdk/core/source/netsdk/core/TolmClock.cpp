#include <netsdk/core/Tolm.h>

#include <netsdk/core/TolmFormat.h>

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace {

void fromTm(TolmTm* out, const struct tm& tm) {
    out->tm_sec = tm.tm_sec;
    out->tm_min = tm.tm_min;
    out->tm_hour = tm.tm_hour;
    out->tm_mday = tm.tm_mday;
    out->tm_mon = tm.tm_mon;
    out->tm_year = tm.tm_year;
    out->tm_wday = tm.tm_wday;
    out->tm_yday = tm.tm_yday;
    out->tm_isdst = tm.tm_isdst;
}

struct timespec monotonicNow() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

std::int32_t localOffset(time_t when, bool& daylight) {
    struct tm tm;
    if (localtime_r(&when, &tm) == nullptr) {
        daylight = false;
        return 0;
    }
    daylight = tm.tm_isdst > 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

std::uint32_t TolmGetTickMs() {
    const struct timespec now = monotonicNow();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000);
}

std::int64_t TolmGetTickUs() {
    const struct timespec now = monotonicNow();
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::int64_t TolmTimeSeconds() { return static_cast<std::int64_t>(time(nullptr)); }

void TolmLocalTime(TolmTm* out, std::int64_t seconds) {
    if (out == nullptr) return;
    const time_t when = static_cast<time_t>(seconds);
    struct tm tm {};
    localtime_r(&when, &tm);
    fromTm(out, tm);
}

void TolmLocalTimeOfTimeval(TolmTm* out, const struct timeval* time) {
    if (out == nullptr || time == nullptr) return;
    TolmLocalTime(out, time->tv_sec);
}

void TolmLocalTimeNow(TolmTm* out, std::int32_t* milliseconds) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (out) TolmLocalTime(out, now.tv_sec);
    if (milliseconds) *milliseconds = static_cast<std::int32_t>(now.tv_usec / 1000);
}

std::int32_t TolmTimeZoneOffset() {
    static const std::int32_t offset = [] {
        bool daylight;
        return localOffset(time(nullptr), daylight);
    }();
    return offset;
}

std::int32_t TolmTimeZoneOffsetStd() {
    static const std::int32_t offset = [] {
        // The standard offset is the one of a moment this year without
        // daylight saving: now, or mid-January or mid-July.
        const time_t now = time(nullptr);
        bool daylight;
        const std::int32_t current = localOffset(now, daylight);
        if (!daylight) return current;
        struct tm tm {};
        localtime_r(&now, &tm);
        for (const int month : {0, 6}) {
            struct tm probe {};
            probe.tm_year = tm.tm_year;
            probe.tm_mon = month;
            probe.tm_mday = 15;
            probe.tm_hour = 12;
            probe.tm_isdst = -1;
            const time_t when = timegm(&probe);
            const std::int32_t candidate = localOffset(when, daylight);
            if (!daylight) return candidate;
        }
        return current - 3600;
    }();
    return offset;
}

std::int32_t TolmTimeStampText(char* buffer, std::int32_t size, std::int32_t flags) {
    TolmTm tm;
    std::int32_t milliseconds;
    TolmLocalTimeNow(&tm, &milliseconds);
    int length = TolmSnprintf(buffer, size, "%d/%02d/%02d-%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milliseconds);
    auto rest = [&]() -> std::int32_t { return length < size ? size - length : 0; };
    auto at = [&]() { return length < size ? buffer + length : nullptr; };
    if (flags & kTolmStampZone) length += TolmSnprintf(at(), rest(), "%+03d", TolmTimeZoneOffset() / 3600);
    if (flags & kTolmStampBlank) length += TolmSnprintf(at(), rest(), " ");
    return length;
}

void TolmSleepMs(std::uint32_t milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

void TolmSleepUs(std::uint32_t microseconds) { usleep(static_cast<useconds_t>(microseconds)); }
