// Writing a broken-down time by a format of %-conversions, and reading it back. Both take a
// table of names and nested formats; a null table is the built-in English one.
#pragma once

#include <cstddef>
#include <ctime>

namespace Quarn::StdC {

// 44 texts, in this order.
struct TimeLocale {
    const char* mAbbrevWeekday[7];  // Sunday first
    const char* mWeekday[7];
    const char* mAbbrevMonth[12];
    const char* mMonth[12];
    const char* mAmPm[2];
    const char* mDateTimeFormat;  // %c
    const char* mDateFormat;      // %x
    const char* mTimeFormat;      // %X
    const char* mTime12Format;    // %r
};

static_assert(sizeof(TimeLocale) == 44 * sizeof(const char*));

extern const TimeLocale kDefaultTimeLocale;

// The characters written (terminator excluded), or 0 when the output and its terminator don't
// fit, a weekday or month is out of range for a name, or a nested expansion fails. %z and %Z
// give the system's current zone.
size_t Strftime(char* buffer, size_t capacity, const char* format, const tm* time, const TimeLocale* locale);

// The first input character not consumed, or null on a mismatch. Members of the tm that the
// format doesn't name stay as they were; those stored before a failure stay stored.
const char* Strptime(const char* input, const char* format, tm* time, const TimeLocale* locale);

}  // namespace Quarn::StdC
