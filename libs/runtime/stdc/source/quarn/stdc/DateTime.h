// Calendar and clock: a nanosecond clock anchored to the wall clock, DateTime (whole seconds on
// a proleptic Gregorian day count where 0001-01-01 is day 1, plus a nanosecond), calendar
// helpers, zone queries and conversions to tm, file times, SystemTime and TimeVal.
#pragma once

#include <quarn/stdc/Int128.h>

#include <cstdint>
#include <ctime>

namespace Quarn::StdC {

enum class DateTimeField : int32_t {
    Year = 1,
    Month = 2,
    WeekOfYear = 3,
    WeekOfMonth = 4,
    DayOfYear = 5,
    DayOfMonth = 6,
    DayOfWeek = 7,
    Hour = 8,
    Minute = 9,
    Second = 10,
    Nanosecond = 11,
};

// One value per field, in the field order; -1 is not set.
struct DateTimeFieldValues {
    DateTimeFieldValues() {
        for (int32_t& v : mValues) v = -1;
    }
    int32_t mValues[11];
};

// 1 is UTC; every other value is local time.
enum TimeFrame : int32_t {
    kTimeFrameUTC = 1,
    kTimeFrameLocal = 2,
};

struct TimeVal {
    int64_t mnSeconds = 0;
    int32_t mnMicroseconds = 0;
};

struct TimeZoneInfo {
    int32_t mnMinutesWest = 0;  // minutes west of UTC, daylight time included
    int32_t mnDaylight = 0;     // 1 while daylight-saving time is in effect
};

// The layout of the Windows SYSTEMTIME record.
struct SystemTime {
    uint16_t mYear;
    uint16_t mMonth;      // 1-12
    uint16_t mDayOfWeek;  // 0 = Sunday
    uint16_t mDay;
    uint16_t mHour;
    uint16_t mMinute;
    uint16_t mSecond;
    uint16_t mMillisecond;
};

// A point in time; UTC or local wall-clock time, whichever its maker put in.
class DateTime {
public:
    DateTime() = default;

    // Year, month, day of month and the rest; an invalid field gives 0. Day 0 (seconds 0 to
    // 86,399) reads as 0001-01-01.
    uint32_t GetField(DateTimeField field) const;
    void SetField(DateTimeField field, int32_t value);
    // Moves by whole units; months and years keep the day of month, which runs over. Seconds
    // never go below 0.
    void AddToField(DateTimeField field, int64_t amount);
    // Year, month or day of 0 or -1 and hour, minute, second or nanosecond of -1 keep the
    // current value; no value is limited to its range (2023-02-30 is 2023-03-02).
    void Set(int32_t year, int32_t month, int32_t dayOfMonth, int32_t hour, int32_t minute, int32_t second,
             int32_t nanosecond);
    void SetToNow(TimeFrame frame = kTimeFrameUTC, bool withSubseconds = true);

    int64_t GetSeconds() const { return mnSeconds; }
    void SetSeconds(int64_t seconds) { mnSeconds = seconds; }
    uint32_t GetNanosecond() const { return mnNanosecond; }
    uint64_t GetMilliseconds() const;
    void SetMilliseconds(uint64_t milliseconds);
    Int128 GetNanoseconds() const;
    void SetNanoseconds(const Int128& nanoseconds);

private:
    int64_t mnSeconds = 0;      // day number x 86,400 + seconds of the day
    uint32_t mnNanosecond = 0;  // 0 to 999,999,999
};

// Clocks
uint64_t GetTimeNanoseconds();  // since 1970-01-01 UTC; never goes back
uint64_t GetTimeMilliseconds();
uint64_t GetTimeSeconds();
uint64_t GetTimePrecision();  // nanoseconds
// 0, or -1 when the clock can't be read. With utc false the time is local wall-clock time.
int GetTimeOfDay(TimeVal* time, TimeZoneInfo* zone, bool utc);
// result = a - b; returns the sign of the difference.
int TimeValDifference(const TimeVal& a, const TimeVal& b, TimeVal& result);

// Calendar
int Compare(const DateTime& a, const DateTime& b, bool datePart = true, bool timePart = true);
bool IsLeapYear(uint32_t year);
int32_t GetDaysInYear(int32_t year);
int32_t GetDaysInMonth(int32_t month, int32_t year);  // 0 for a month outside 1-12
int32_t GetDayOfYear(int32_t month, int32_t dayOfMonth, int32_t year);
// Epoch indexes 0-9 (6 is 1970-01-01); 0 for an index outside them.
int64_t ConvertEpochSeconds(int32_t fromEpoch, int64_t seconds, int32_t toEpoch);
uint32_t GetCurrentField(DateTimeField field, TimeFrame frame);

// Time zone
bool IsDSTInEffect();
bool IsDSTInEffectAt(int64_t dateTimeSeconds);
int64_t GetDaylightSavingsBias();
// The local zone's current offset east of UTC in seconds, daylight time included.
int64_t GetTimeZoneBias();
// tzname[which] (0 standard, 1 daylight), at most 7 characters, into a buffer of at least 64
// bytes; false for another index.
bool GetTimeZoneName(char* name, uint32_t which);

// Conversions
int DateTimeToTm(const DateTime& dateTime, tm& time, int32_t isDst);
void TmToDateTime(const tm& time, DateTime& dateTime);
// 100-nanosecond units since 1601-01-01 00:00:00, in whole milliseconds.
void DateTimeToFileTime(const DateTime& dateTime, uint64_t& fileTime);
void FileTimeToDateTime(uint64_t fileTime, DateTime& dateTime);
void DateTimeToSystemTime(const DateTime& dateTime, SystemTime& systemTime);
void SystemTimeToDateTime(const SystemTime& systemTime, DateTime& dateTime);

}  // namespace Quarn::StdC
