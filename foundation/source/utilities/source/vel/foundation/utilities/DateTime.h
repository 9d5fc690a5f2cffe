#pragma once

// Date-time text and durations. Times are UTC unless a caller asks for local time; the "now"
// forms read the process clock (Singleton<IClock>).

#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/Clock.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::foundation {

inline constexpr const char kDefaultDateTimeFormat[] = "%Y-%m-%dT%H:%M:%SZ";
// For text that one side writes and the other reads back, without a zone designator.
inline constexpr const char kDateTimeFormatNoZone[] = "%Y-%m-%dT%H:%M:%S";

// strftime of epoch seconds t (an empty format is kDefaultDateTimeFormat). A time the calendar
// cannot hold (in UTC from 3001-01-19 22:00:00) or a text of more than 127 characters is
// reported as an error and gives "".
std::string getDateTime(int64_t t, bool local, const std::string& format);
std::string getDateTime(bool local, const std::string& format);
std::string getDateTime(const std::string& format);
std::string getDateTime(int64_t t);
// Today in UTC as "%Y-%m-%d".
std::string getCurrentDate();

// fmt named fields of p: year, month (1-12), day, hour, min, sec, ms (the millisecond part,
// truncated toward zero, so negative before the epoch), tm (the calendar record, its spec handed
// to strftime) and zone ("Z" in UTC, "" in local time). An unknown field or a malformed format
// throws fmt::format_error.
std::string formatDateTime(SystemTimePoint p, bool local, std::string_view format);

// std::get_time with format, the fields read taken as UTC; fields not read stay zero (text that
// matches nothing gives 1899-12-31 00:00:00). Never fails.
SystemTimePoint parseDateTime(const std::string& text, const std::string& format);
int64_t parseDateTimeSeconds(const std::string& text, const std::string& format);

// Text ending in a numeric offset, "+HHMM" or "+HH:MM" (or '-'), read with format before the
// offset: UTC epoch seconds, or "timestamp offset missing", "invalid timestamp offset",
// "timestamp offset out of range" or "timestamp out of range" (before the epoch).
Result<int64_t, std::string> parseDateTimeWithOffset(const std::string& text, const std::string& format);

// Calendar fields in UTC; all zero when t cannot be converted.
struct CalendarTime {
    int32_t second = 0;      // 0-60
    int32_t minute = 0;      // 0-59
    int32_t hour = 0;        // 0-23
    int32_t month = 0;       // 0-11
    int32_t year = 0;        // full, such as 2024
    int32_t weekday = 0;     // 0 = Sunday
    int32_t dayOfMonth = 0;  // 0-30: the day of the month minus one
    int32_t dayOfYear = 0;   // 0-365
    bool operator==(const CalendarTime&) const = default;
};
CalendarTime toCalendarTime(int64_t t);

enum class DurationUnit : int32_t {
    Nanoseconds = 0,   // "ns"
    Microseconds = 1,  // "us"
    Milliseconds = 2,  // "ms"
    Seconds = 3,       // "s"
    Minutes = 4,       // "m", "min"
    Hours = 5,         // "h"
    Days = 6,          // "d"
    Weeks = 7,         // "w"
    Months = 8,        // "mon": 30.436875 days
    Years = 9,         // "y": 365.2425 days
};
// One unit in nanoseconds.
int64_t durationUnitNanoseconds(DurationUnit unit);

// The suffix, matched exactly; "invalid duration suffix: {}" otherwise.
Result<DurationUnit, std::string> parseDurationUnit(std::string_view suffix);
// A number of digits and '.' followed by a unit suffix ("250ms", "1.5h"): nanoseconds, truncated
// toward zero. A result outside the signed 64-bit range is "quantity out of range".
Result<int64_t, std::string> parseDuration(std::string_view text);
// "1h 1m 1s", "25h", "-1m 30s", "0s".
std::string formatDuration(int64_t seconds);

}  // namespace vel::foundation
