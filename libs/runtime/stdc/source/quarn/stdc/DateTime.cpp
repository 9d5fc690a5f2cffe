/*
 * Keeps a time as seconds and nanoseconds on the Gregorian calendar extended backwards, with
 * 0001-01-01 as day 1, so that its midnight is second 86400. GetField splits the seconds into a
 * day and a second of the day and works out calendar fields through DateOfDay. Set goes the other
 * way, and the remaining setters and conversions either pass through it or shift the seconds
 * directly. SetToNow reads the realtime clock on each call, while GetTimeNanoseconds adds elapsed
 * time to a single reading. Local time and daylight state come from the C library's zone data.
 */
#include <quarn/stdc/DateTime.h>
#include <quarn/stdc/Stopwatch.h>
#include <quarn/stdc/String.h>

namespace Quarn::StdC {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerWeek = 604800;
constexpr uint32_t kNanosecondsPerSecond = 1000000000;
// Day 719163 times 86400, in the same count as mnSeconds; subtracting it turns DateTime seconds
// into a time_t.
constexpr int64_t kUnixEpochSeconds = 62135683200;      // 1970-01-01 00:00:00
constexpr int64_t kFileTimeEpochSeconds = 50491209600;  // 1601-01-01 00:00:00

// Row 1 is for leap years. Column m - 1 holds the days before month m, and the last column is the
// length of the year.
constexpr int32_t kDaysBeforeMonth[2][13] = {
        {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
        {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
constexpr int32_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The dated entries are in DateTime seconds, so a count from one epoch becomes a count from
// another by adding one offset and subtracting the other.
constexpr int64_t kEpochOffsets[10] = {
        0,           89839426968000,
        55278460800,  // 1752-09-14
        58628966400,  // 1858-11-17
        59926694400,  // 1900-01-01
        61504531200,  // 1950-01-01
        62135683200,  // 1970-01-01
        63082368000,  // 2000-01-01
        63082411135,  // 2000-01-01 11:58:55
        0,
};

// Plain division rounds towards zero and would put second -1 in day 0; this gives day -1, so the
// second of the day stays within 0 to 86399.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The day of 0001-01-01 + (year - 1) years.
int64_t FirstDayOfYear(int64_t year) {
    int64_t y = year - 1;
    return 365 * y + FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400) + 1;
}

struct CalendarDate {
    int64_t year;
    int32_t month;
    int32_t dayOfMonth;
    int32_t dayOfYear;
};

// Estimates the year from the mean length of 146097 days per 400 years, then corrects it in either
// direction. Day 719163 gives 287665200 / 146097 + 1 = 1970, whose first day it is.
CalendarDate DateOfDay(int64_t day) {
    if (day < 1) day = 1;  // day 0 reads as 0001-01-01
    int64_t year = day * 400 / 146097 + 1;
    while (FirstDayOfYear(year) > day) --year;
    while (FirstDayOfYear(year + 1) <= day) ++year;
    CalendarDate date{};
    date.year = year;
    date.dayOfYear = static_cast<int32_t>(day - FirstDayOfYear(year) + 1);
    // Day 60 of a leap year passes 31 but not 60, so it is 29 February; in a common year it also
    // passes 59 and becomes 1 March.
    const int32_t* before = kDaysBeforeMonth[IsLeapYear(static_cast<uint32_t>(year)) ? 1 : 0];
    int32_t month = 1;
    while (month < 12 && date.dayOfYear > before[month]) ++month;
    date.month = month;
    date.dayOfMonth = date.dayOfYear - before[month - 1];
    return date;
}

bool ReadRealtime(timespec& ts) { return clock_gettime(CLOCK_REALTIME, &ts) == 0; }

// The local zone's offset east of UTC now, in whole minutes, and its daylight flag.
void LocalZoneNow(int32_t& minutesWest, bool& daylight) {
    time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local)) {
        minutesWest = 0;
        daylight = false;
        return;
    }
    // tm_gmtoff is in seconds east of UTC, so the sign turns: 3600 becomes -60, and -18000 becomes
    // 300.
    minutesWest = static_cast<int32_t>(-(local.tm_gmtoff / 60));
    daylight = local.tm_isdst > 0;
}

}  // namespace

// Reading fields

uint32_t DateTime::GetField(DateTimeField field) const {
    // Floor division keeps the second of the day non-negative for times before second 0 as well.
    int64_t day = FloorDiv(mnSeconds, kSecondsPerDay);
    int64_t second = mnSeconds - day * kSecondsPerDay;
    switch (field) {
    case DateTimeField::Year: return static_cast<uint32_t>(DateOfDay(day).year);
    case DateTimeField::Month: return static_cast<uint32_t>(DateOfDay(day).month);
    // Weeks are blocks of seven days from 1 January, whatever the weekday: days 1 to 7 are week 1,
    // and day 365 is in week 53.
    case DateTimeField::WeekOfYear: return static_cast<uint32_t>((DateOfDay(day).dayOfYear - 1) / 7 + 1);
    case DateTimeField::WeekOfMonth: return static_cast<uint32_t>((DateOfDay(day).dayOfMonth - 1) / 7 + 1);
    case DateTimeField::DayOfYear: return static_cast<uint32_t>(DateOfDay(day).dayOfYear);
    case DateTimeField::DayOfMonth: return static_cast<uint32_t>(DateOfDay(day).dayOfMonth);
    // 1 is Sunday and 7 is Saturday. Day 719163 leaves 4 when divided by 7, which gives 5, a
    // Thursday.
    case DateTimeField::DayOfWeek: return static_cast<uint32_t>(day - FloorDiv(day, 7) * 7 + 1);
    case DateTimeField::Hour: return static_cast<uint32_t>(second / 3600);
    case DateTimeField::Minute: return static_cast<uint32_t>(second / 60 % 60);
    case DateTimeField::Second: return static_cast<uint32_t>(second % 60);
    case DateTimeField::Nanosecond: return mnNanosecond;
    }
    return 0;
}

void DateTime::Set(int32_t year, int32_t month, int32_t dayOfMonth, int32_t hour, int32_t minute, int32_t second,
                   int32_t nanosecond) {
    // -1 keeps the current field. For year, month and day 0 does too, while 0 is a real value for
    // the time fields. These reads come before mnSeconds is replaced, so they see the old date.
    if (year == 0 || year == -1) year = static_cast<int32_t>(GetField(DateTimeField::Year));
    if (month == 0 || month == -1) month = static_cast<int32_t>(GetField(DateTimeField::Month));
    if (dayOfMonth == 0 || dayOfMonth == -1) dayOfMonth = static_cast<int32_t>(GetField(DateTimeField::DayOfMonth));
    if (hour == -1) hour = static_cast<int32_t>(GetField(DateTimeField::Hour));
    if (minute == -1) minute = static_cast<int32_t>(GetField(DateTimeField::Minute));
    if (second == -1) second = static_cast<int32_t>(GetField(DateTimeField::Second));
    if (nanosecond == -1) nanosecond = static_cast<int32_t>(mnNanosecond);

    int64_t fullYear = year;
    int64_t m = month;
    if (m > 12) {
        // Month 14 adds 13 / 12 = 1 year and becomes month 2.
        fullYear += (m - 1) / 12;
        m = (m - 1) % 12 + 1;
    } else if (m < 1) {
        // Months below 1 borrow from the year, as months above 12 carry into it.
        int64_t years = (12 - m) / 12;
        // Month -2 borrows one year and becomes October; 0 and -1 don't get here, having been
        // replaced above.
        fullYear -= years;
        m += 12 * years;
    }
    // y counts the full years before this one and is unsigned, so the day formula holds for years
    // from 1 on.
    uint32_t y = static_cast<uint32_t>(fullYear - 1);
    int leap = IsLeapYear(static_cast<uint32_t>(fullYear)) ? 1 : 0;
    // The day isn't checked against the month's length; the sum carries it over, so 30 February
    // 2023 becomes 2 March. Hours, minutes and seconds beyond their range carry in the same way.
    int64_t days = 365 * int64_t(y) + y / 4 - y / 100 + y / 400 + kDaysBeforeMonth[leap][m - 1] + dayOfMonth;
    // Whole seconds in the nanosecond argument move into mnSeconds: 2100000000 adds 2 seconds and
    // leaves 100000000.
    uint32_t ns = static_cast<uint32_t>(nanosecond);
    mnSeconds =
            days * kSecondsPerDay + int64_t(hour) * 3600 + int64_t(minute) * 60 + second + ns / kNanosecondsPerSecond;
    mnNanosecond = ns % kNanosecondsPerSecond;
}

// Calendar and clock fields go through Set and share its rules, so -1 changes nothing for them.
// Week and day-number fields move the time by the difference from the current value, which keeps
// the time of day.
void DateTime::SetField(DateTimeField field, int32_t value) {
    switch (field) {
    case DateTimeField::Year: Set(value, -1, -1, -1, -1, -1, -1); break;
    case DateTimeField::Month: Set(-1, value, -1, -1, -1, -1, -1); break;
    case DateTimeField::DayOfMonth: Set(-1, -1, value, -1, -1, -1, -1); break;
    case DateTimeField::Hour: Set(-1, -1, -1, value, -1, -1, -1); break;
    case DateTimeField::Minute: Set(-1, -1, -1, -1, value, -1, -1); break;
    case DateTimeField::Second: Set(-1, -1, -1, -1, -1, value, -1); break;
    case DateTimeField::Nanosecond: Set(-1, -1, -1, -1, -1, -1, value); break;
    case DateTimeField::WeekOfYear:
    case DateTimeField::WeekOfMonth: mnSeconds += (int64_t(value) - int64_t(GetField(field))) * kSecondsPerWeek; break;
    case DateTimeField::DayOfYear: mnSeconds += (int64_t(value) - int64_t(GetField(field))) * kSecondsPerDay; break;
    case DateTimeField::DayOfWeek:
        // Moves within the same Sunday-to-Saturday week; a value outside 1 to 7 is ignored.
        if (value >= 1 && value <= 7) mnSeconds += (int64_t(value) - int64_t(GetField(field))) * kSecondsPerDay;
        break;
    }
}

void DateTime::AddToField(DateTimeField field, int64_t amount) {
    switch (field) {
    case DateTimeField::Year:
        // The day is kept as a number, so a year added to 29 February 2024 gives 1 March 2025
        // through the carry in Set.
        Set(static_cast<int32_t>(GetField(DateTimeField::Year) + amount), -1, -1, -1, -1, -1, -1);
        break;
    case DateTimeField::Month: {
        // The month is brought into 1 to 12 here because Set would take 0 or -1 as "keep the
        // current month". From March, -5 gives -2, then month 10 of the previous year.
        int64_t month = int64_t(GetField(DateTimeField::Month)) + amount % 12;
        int64_t year = int64_t(GetField(DateTimeField::Year)) + amount / 12;
        if (month <= 0) {
            month += 12;
            --year;
        } else if (month > 12) {
            month -= 12;
            ++year;
        }
        Set(static_cast<int32_t>(year), static_cast<int32_t>(month), -1, -1, -1, -1, -1);
        break;
    }
    case DateTimeField::WeekOfYear:
    case DateTimeField::WeekOfMonth: mnSeconds += amount * kSecondsPerWeek; break;
    case DateTimeField::DayOfYear:
    case DateTimeField::DayOfMonth:
    case DateTimeField::DayOfWeek: mnSeconds += amount * kSecondsPerDay; break;
    case DateTimeField::Hour: mnSeconds += amount * 3600; break;
    case DateTimeField::Minute: mnSeconds += amount * 60; break;
    case DateTimeField::Second: mnSeconds += amount; break;
    case DateTimeField::Nanosecond: {
        int64_t total = int64_t(mnNanosecond) + amount;
        // Flooring keeps the nanosecond non-negative: taking 1 from 0 gives second -1 and
        // nanosecond 999999999.
        int64_t seconds = FloorDiv(total, kNanosecondsPerSecond);
        mnSeconds += seconds;
        mnNanosecond = static_cast<uint32_t>(total - seconds * kNanosecondsPerSecond);
        break;
    }
    }
    // Additions that would go below the start of the count stop at second 0.
    if (mnSeconds < 0) mnSeconds = 0;
}

void DateTime::SetToNow(TimeFrame frame, bool withSubseconds) {
    // One reading gives both the seconds and their fraction, so they can't straddle a second.
    timespec ts{};
    if (!ReadRealtime(ts)) {
        ts.tv_sec = time(nullptr);
        ts.tv_nsec = 0;
    }
    time_t seconds = ts.tv_sec;
    tm t{};
    if (frame == kTimeFrameUTC) gmtime_r(&seconds, &t);
    else localtime_r(&seconds, &t);
    // The fraction is cut to whole microseconds: 123456789 ns is stored as 123456000.
    int32_t fraction = withSubseconds ? static_cast<int32_t>(ts.tv_nsec / 1000 * 1000) : 0;
    Set(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, fraction);
}

uint64_t DateTime::GetMilliseconds() const { return static_cast<uint64_t>(mnSeconds) * 1000 + mnNanosecond / 1000000; }

// Replaces the whole time; anything finer than a millisecond becomes zero.
void DateTime::SetMilliseconds(uint64_t milliseconds) {
    mnSeconds = static_cast<int64_t>(milliseconds / 1000);
    mnNanosecond = static_cast<uint32_t>(milliseconds % 1000) * 1000000;
}

// 64 bits are too few: the seconds of 1970 alone make about 6.2e19 ns, beyond the unsigned limit
// of about 1.8e19.
Int128 DateTime::GetNanoseconds() const {
    return Int128(mnSeconds) * Int128(kNanosecondsPerSecond) + Int128(mnNanosecond);
}

void DateTime::SetNanoseconds(const Int128& nanoseconds) {
    Int128 quotient, remainder;
    Int128::DivideWithRemainder(nanoseconds, Int128(kNanosecondsPerSecond), quotient, remainder);
    // The low 64 bits hold the whole quotient for any time whose seconds fit mnSeconds, and the
    // remainder is below a second, so 32 bits do.
    mnSeconds = static_cast<int64_t>(quotient.GetPart64(0));
    mnNanosecond = static_cast<uint32_t>(remainder.GetPart32(0));
}

// Clocks

uint64_t GetTimeNanoseconds() {
    struct Clock {
        Stopwatch watch{Stopwatch::kUnitsNanoseconds, true};
        uint64_t base = 0;
        Clock() {
            timespec ts{};
            if (ReadRealtime(ts))
                base = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000 * 1000;
        }
    };
    // Built once, on the first call, even when several threads arrive together. The realtime clock
    // isn't read again, so setting the system clock later doesn't change the base. If that one
    // reading fails, the base is 0 and the result is just the elapsed time.
    static const Clock clock;
    return clock.base + clock.watch.GetElapsedTime();
}

uint64_t GetTimeMilliseconds() { return GetTimeNanoseconds() / 1000000; }

uint64_t GetTimeSeconds() { return GetTimeNanoseconds() / 1000000000; }

uint64_t GetTimePrecision() { return 1000; }

int GetTimeOfDay(TimeVal* time, TimeZoneInfo* zone, bool utc) {
    if (time) {
        timespec ts{};
        if (!ReadRealtime(ts)) return -1;
        time->mnSeconds = ts.tv_sec;
        time->mnMicroseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
    } else {
        // Without a time there is nothing to shift; forcing UTC keeps the local adjustment below
        // from writing through the null pointer.
        utc = true;
    }
    if (!zone && utc) return 0;
    // Stands in when local time is wanted but the caller asked for no zone data.
    TimeZoneInfo scratch;
    TimeZoneInfo& info = zone ? *zone : scratch;
    bool daylight = false;
    LocalZoneNow(info.mnMinutesWest, daylight);
    info.mnDaylight = daylight ? 1 : 0;
    // tm_gmtoff already holds daylight time, so it is not added a second time.
    if (!utc) time->mnSeconds -= int64_t(info.mnMinutesWest) * 60;
    return 0;
}

// Computes a - b with a non-negative microsecond part, so a negative difference has its sign in
// the seconds: 3.4 s - 5.1 s gives -2 s and 300000 us. The operands are copied first, so result
// may be one of them.
int TimeValDifference(const TimeVal& a, const TimeVal& b, TimeVal& result) {
    TimeVal x = a, y = b;
    if (y.mnMicroseconds > x.mnMicroseconds) {
        // Borrows whole seconds: for 5.1 s - 3.4 s, y becomes 4 s and -600000 us, and the result
        // is 1 s and 700000 us.
        int32_t n = (y.mnMicroseconds - x.mnMicroseconds) / 1000000 + 1;
        y.mnMicroseconds -= n * 1000000;
        y.mnSeconds += n;
    }
    if (x.mnMicroseconds - y.mnMicroseconds > 1000000) {
        // Carries the other way for oversized microseconds: a surplus of 2500000 moves 2 seconds
        // over and leaves 500000.
        int32_t n = (x.mnMicroseconds - y.mnMicroseconds) / 1000000;
        y.mnMicroseconds += n * 1000000;
        y.mnSeconds -= n;
    }
    result.mnSeconds = x.mnSeconds - y.mnSeconds;
    result.mnMicroseconds = x.mnMicroseconds - y.mnMicroseconds;
    if (result.mnSeconds != 0) return result.mnSeconds > 0 ? 1 : -1;
    if (x.mnMicroseconds == y.mnMicroseconds) return 0;
    return x.mnMicroseconds > y.mnMicroseconds ? 1 : -1;
}

// Calendar

int Compare(const DateTime& a, const DateTime& b, bool datePart, bool timePart) {
    auto sign = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    int64_t sa = a.GetSeconds(), sb = b.GetSeconds();
    if (datePart && !timePart) return sign(FloorDiv(sa, kSecondsPerDay), FloorDiv(sb, kSecondsPerDay));
    int result = timePart && !datePart ? sign(sa - FloorDiv(sa, kSecondsPerDay) * kSecondsPerDay,
                                              sb - FloorDiv(sb, kSecondsPerDay) * kSecondsPerDay)
                                       : sign(sa, sb);
    return result ? result : sign(a.GetNanosecond(), b.GetNanosecond());
}

bool IsLeapYear(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t GetDaysInYear(int32_t year) { return IsLeapYear(static_cast<uint32_t>(year)) ? 366 : 365; }

int32_t GetDaysInMonth(int32_t month, int32_t year) {
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(static_cast<uint32_t>(year)) ? 29 : kDaysInMonth[month - 1];
}

// Uses the carry in Set, so 30 February 2023 gives 61, the number of 2 March.
int32_t GetDayOfYear(int32_t month, int32_t dayOfMonth, int32_t year) {
    DateTime date;
    date.Set(year, month, dayOfMonth, 0, 0, 0, 0);
    return static_cast<int32_t>(date.GetField(DateTimeField::DayOfYear));
}

int64_t ConvertEpochSeconds(int32_t fromEpoch, int64_t seconds, int32_t toEpoch) {
    // The bounds guard the table access; an epoch number outside 0 to 9 gives 0.
    if (fromEpoch < 0 || fromEpoch > 9 || toEpoch < 0 || toEpoch > 9) return 0;
    // Second 0 of epoch 6 (1970) becomes -946684800 in epoch 7 (2000).
    return seconds + kEpochOffsets[fromEpoch] - kEpochOffsets[toEpoch];
}

uint32_t GetCurrentField(DateTimeField field, TimeFrame frame) {
    DateTime now;
    now.SetToNow(frame, true);
    return now.GetField(field);
}

// Time zone

bool IsDSTInEffect() {
    time_t now = time(nullptr);
    tm local{};
    return localtime_r(&now, &local) && local.tm_isdst > 0;
}

// Takes the seconds as UTC and asks the zone data about that moment, not about now.
bool IsDSTInEffectAt(int64_t dateTimeSeconds) {
    time_t t = static_cast<time_t>(dateTimeSeconds - kUnixEpochSeconds);
    tm local{};
    return localtime_r(&t, &local) && local.tm_isdst > 0;
}

int64_t GetDaylightSavingsBias() { return 3600; }

int64_t GetTimeZoneBias() {
    int32_t minutesWest = 0;
    bool daylight = false;
    LocalZoneNow(minutesWest, daylight);
    // Back to seconds, positive east of UTC: -60 minutes west gives 3600. Daylight time is
    // included while it is in effect.
    return -int64_t(minutesWest) * 60;
}

bool GetTimeZoneName(char* name, uint32_t which) {
    if (!name) return false;
    if (which > 1) {
        name[0] = 0;
        return false;
    }
    // Fills tzname from the TZ setting; entry 0 is the standard name and entry 1 the daylight one.
    tzset();
    Strncpy(name, tzname[which] ? tzname[which] : "", 64);
    name[7] = 0;
    return true;
}

// Conversions

int DateTimeToTm(const DateTime& dateTime, tm& time, int32_t isDst) {
    time.tm_sec = static_cast<int>(dateTime.GetField(DateTimeField::Second));
    time.tm_min = static_cast<int>(dateTime.GetField(DateTimeField::Minute));
    time.tm_hour = static_cast<int>(dateTime.GetField(DateTimeField::Hour));
    time.tm_mday = static_cast<int>(dateTime.GetField(DateTimeField::DayOfMonth));
    time.tm_mon = static_cast<int>(dateTime.GetField(DateTimeField::Month)) - 1;
    time.tm_year = static_cast<int>(dateTime.GetField(DateTimeField::Year)) - 1900;
    // tm counts weekdays from 0 for Sunday, and months and days of the year from 0 as well, hence
    // the subtractions.
    time.tm_wday = static_cast<int>(dateTime.GetField(DateTimeField::DayOfWeek)) - 1;
    time.tm_yday = static_cast<int>(dateTime.GetField(DateTimeField::DayOfYear)) - 1;
    time.tm_isdst = isDst;
    return 0;
}

void TmToDateTime(const tm& time, DateTime& dateTime) {
    // The final -1 keeps the target's nanosecond, as tm has none. The weekday, day of the year and
    // daylight flag of tm are not read.
    dateTime.Set(time.tm_year + 1900, time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec, -1);
}

void DateTimeToFileTime(const DateTime& dateTime, uint64_t& fileTime) {
    // Counts 100 ns units from 1601 and drops what is finer than a millisecond: 1.5 ms adds 10000
    // units, not 15000. The time must not lie before 1601, as the result is unsigned.
    fileTime = static_cast<uint64_t>(dateTime.GetSeconds() - kFileTimeEpochSeconds) * 10000000u +
               uint64_t(dateTime.GetNanosecond() / 1000000) * 10000u;
}

void FileTimeToDateTime(uint64_t fileTime, DateTime& dateTime) {
    dateTime.SetSeconds(static_cast<int64_t>(fileTime / 10000000u) + kFileTimeEpochSeconds);
    // The remainder is below 10000000 units, so times 100 it stays under a second and fits the
    // int32 argument; 1234567 units give 123456700 ns.
    dateTime.SetField(DateTimeField::Nanosecond, static_cast<int32_t>(fileTime % 10000000u) * 100);
}

void DateTimeToSystemTime(const DateTime& dateTime, SystemTime& systemTime) {
    systemTime.mYear = static_cast<uint16_t>(dateTime.GetField(DateTimeField::Year));
    systemTime.mMonth = static_cast<uint16_t>(dateTime.GetField(DateTimeField::Month));
    // Shifts the weekday from 1 to 7 down to 0 to 6, with Sunday as 0.
    systemTime.mDayOfWeek = static_cast<uint16_t>(dateTime.GetField(DateTimeField::DayOfWeek) - 1);
    systemTime.mDay = static_cast<uint16_t>(dateTime.GetField(DateTimeField::DayOfMonth));
    systemTime.mHour = static_cast<uint16_t>(dateTime.GetField(DateTimeField::Hour));
    systemTime.mMinute = static_cast<uint16_t>(dateTime.GetField(DateTimeField::Minute));
    systemTime.mSecond = static_cast<uint16_t>(dateTime.GetField(DateTimeField::Second));
    systemTime.mMillisecond = static_cast<uint16_t>(dateTime.GetNanosecond() / 1000000);
}

void SystemTimeToDateTime(const SystemTime& systemTime, DateTime& dateTime) {
    DateTime result;
    result.Set(systemTime.mYear, systemTime.mMonth, systemTime.mDay, systemTime.mHour, systemTime.mMinute,
               systemTime.mSecond, 0);
    // Whole seconds of an oversized millisecond count carry, so the nanosecond stays in range.
    result.SetSeconds(result.GetSeconds() + systemTime.mMillisecond / 1000);
    // 1500 ms has added one second above and leaves 500000000 ns here. The weekday of the source
    // is not read, since the date determines it.
    result.SetField(DateTimeField::Nanosecond, (systemTime.mMillisecond % 1000) * 1000000);
    dateTime = result;
}

}  // namespace Quarn::StdC
