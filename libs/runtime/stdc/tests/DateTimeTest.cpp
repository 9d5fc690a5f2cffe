/*
 * Checks the DateTime calendar type, its conversions and the time zone queries. Python's datetime
 * and glibc's gmtime_r supply expected values for random dates, while tables give them for
 * overflow and field arithmetic. Make builds a value through Set and Read takes its fields back
 * through GetField, so a comparison covers both directions. The zone checks are child tests: the
 * parent tests at the end start them with TZ set and, for the seasonal ones, with a faked clock.
 */
#include <quarn/stdc/DateTime.h>
#include <quarn/stdc/TimeFormat.h>
#include <quarn/test/TestKit.h>

#include "ChildRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::StdC;
using QuarnStdcTest::ExpectChildPassed;
using QuarnStdcTest::RunChildTest;

namespace {

using F = DateTimeField;

// The member order is that of Read's result and of the table rows, which are filled by position.
struct Fields {
    uint32_t year, month, day, hour, minute, second, nanosecond;
    bool operator==(const Fields&) const = default;
};

// gtest prints compared values with this operator, so a mismatch shows as a date and not as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
    return os << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":" << f.second << "."
              << f.nanosecond;
}

Fields Read(const DateTime& d) {
    return {d.GetField(F::Year),   d.GetField(F::Month),  d.GetField(F::DayOfMonth), d.GetField(F::Hour),
            d.GetField(F::Minute), d.GetField(F::Second), d.GetField(F::Nanosecond)};
}

// Time parts default to 0, not -1, because Set takes -1 as "keep the present value".
DateTime Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
    DateTime t;
    t.Set(y, mo, d, h, mi, s, ns);
    return t;
}

// python's datetime decides the day count, the weekday and the day of the year.
TEST(DateTime, MatchesPythonOnRandomDateTimes) {
    // The fixed seed gives the same dates on every run, so a failure can be repeated.
    std::mt19937 rng(20261219);
    std::vector<Fields> cases = {{1, 1, 1, 0, 0, 0, 0},     {4, 12, 31, 23, 59, 59, 0}, {100, 2, 28, 1, 2, 3, 0},
                                 {400, 2, 29, 0, 0, 0, 0},  {1970, 1, 1, 0, 0, 0, 0},   {1900, 3, 1, 12, 0, 0, 0},
                                 {2000, 2, 29, 6, 7, 8, 0}, {3012, 1, 1, 0, 0, 0, 0},   {9999, 12, 31, 23, 59, 59, 0}};
    while (cases.size() < 3000) {
        uint32_t y = rng() % 9999 + 1, m = rng() % 12 + 1;
        // The day is kept within the month's length because Python raises an error for a date that
        // does not exist.
        uint32_t d = rng() % uint32_t(GetDaysInMonth(int32_t(m), int32_t(y))) + 1;
        cases.push_back({y, m, d, uint32_t(rng() % 24), uint32_t(rng() % 60), uint32_t(rng() % 60), 0});
    }
    std::ostringstream input;
    for (const Fields& f : cases)
        input << f.year << " " << f.month << " " << f.day << " " << f.hour << " " << f.minute << " " << f.second
              << "\n";
    // Python's ordinal is 1 for 1 January of year 1, which matches the 86400 seconds this scale
    // gives that day. isoweekday() % 7 + 1 turns Monday = 1 to Sunday = 7 into Sunday = 1 to
    // Saturday = 7.
    auto result = Quarn::Test::RunPython(R"PY(
import sys, datetime
for line in sys.stdin:
    y, mo, d, h, mi, s = map(int, line.split())
    t = datetime.datetime(y, mo, d, h, mi, s)
    print(t.toordinal() * 86400 + h * 3600 + mi * 60 + s, t.isoweekday() % 7 + 1, t.timetuple().tm_yday)
)PY",
                                         {}, input.str());
    ASSERT_TRUE(result.ok()) << result.err;
    std::istringstream lines(result.out);
    for (const Fields& f : cases) {
        int64_t seconds = 0;
        uint32_t weekday = 0, yday = 0;
        ASSERT_TRUE(lines >> seconds >> weekday >> yday);
        DateTime t = Make(int(f.year), int(f.month), int(f.day), int(f.hour), int(f.minute), int(f.second), 0);
        EXPECT_EQ(t.GetSeconds(), seconds) << f;
        EXPECT_EQ(Read(t), f);
        EXPECT_EQ(t.GetField(F::DayOfWeek), weekday) << f;
        EXPECT_EQ(t.GetField(F::DayOfYear), yday) << f;
        // Weeks are blocks of seven days from 1 January, whatever the weekday: days 1 to 7 are
        // week 1 and day 8 starts week 2.
        EXPECT_EQ(t.GetField(F::WeekOfYear), (yday - 1) / 7 + 1) << f;
        EXPECT_EQ(t.GetField(F::WeekOfMonth), (f.day - 1) / 7 + 1) << f;
        EXPECT_EQ(GetDayOfYear(int(f.month), int(f.day), int(f.year)), int32_t(yday));
    }
}

// Every day of the years 1 to 9999 comes back through Set and GetField, one day after the last.
TEST(DateTime, EveryDayOfTheYearsOneTo9999RoundTrips) {
    // Starts at 0 because the first day checked lies at 86400, so the step of one day holds from
    // the first pass on.
    int64_t previous = 0;
    for (int y = 1; y <= 9999; ++y) {
        for (int m = 1; m <= 12; ++m) {
            for (int d = 1, n = GetDaysInMonth(m, y); d <= n; ++d) {
                DateTime t = Make(y, m, d);
                ASSERT_EQ(t.GetSeconds(), previous + 86400) << y << "-" << m << "-" << d;
                previous = t.GetSeconds();
                ASSERT_EQ(t.GetField(F::DayOfMonth), uint32_t(d)) << y << "-" << m;
                // Year and month are read at both ends of a month, where a day count that is off
                // by one would show the neighbouring month.
                if (d == 1 || d == n) {
                    ASSERT_EQ(t.GetField(F::Year), uint32_t(y));
                    ASSERT_EQ(t.GetField(F::Month), uint32_t(m));
                }
            }
        }
    }
    EXPECT_EQ(Make(4, 12, 31).GetField(F::DayOfYear), 366u);
}

TEST(DateTime, ScaleAnchors) {
    DateTime first = Make(1, 1, 1);
    EXPECT_EQ(first.GetSeconds(), 86400);
    // Weekdays run from Sunday = 1, so 2 is a Monday and the 5 below a Thursday.
    EXPECT_EQ(first.GetField(F::DayOfWeek), 2u);
    DateTime unix = Make(1970, 1, 1);
    // 719163 days of 86400 seconds: the offset between this scale and Unix time, used throughout
    // these tests.
    EXPECT_EQ(unix.GetSeconds(), 62135683200);
    EXPECT_EQ(unix.GetField(F::DayOfWeek), 5u);
    uint64_t fileTime = 0;
    DateTimeToFileTime(unix, fileTime);
    // File times count units of 100 ns from the start of 1601.
    EXPECT_EQ(fileTime, 116444736000000000u);
    // The first 86400 seconds of the scale lie before day 1, yet they read as 1 January of year 1
    // with their own time of day.
    for (int64_t s : {int64_t(0), int64_t(86399)}) {
        DateTime t;
        t.SetSeconds(s);
        EXPECT_EQ(Read(t), (Fields{1, 1, 1, uint32_t(s / 3600), uint32_t(s / 60 % 60), uint32_t(s % 60), 0}));
        EXPECT_EQ(t.GetField(F::DayOfYear), 1u);
    }
    // Field values outside the enumeration, on either side, read as 0.
    EXPECT_EQ(first.GetField(static_cast<F>(0)), 0u);
    EXPECT_EQ(first.GetField(static_cast<F>(12)), 0u);
}

TEST(DateTime, SetRunsValuesOnAndKeepsUnsetFields) {
    DateTime t = Make(2023, 5, 17, 10, 20, 30, 400);
    struct Case {
        int y, mo, d, h, mi, s, ns;
        Fields expected;
    };
    // A date part of 0 or -1 and a time part of -1 keep the present value; other values run on.
    // Month 25 of 2023 is two years past January, 30 February 2023 is 2 March, and month -2 is
    // October 2022, since December 2022 would be month 0.
    const Case cases[] = {
            {2023, 13, 1, 0, 0, 0, 0, {2024, 1, 1, 0, 0, 0, 0}},
            {2023, 25, 1, 0, 0, 0, 0, {2025, 1, 1, 0, 0, 0, 0}},
            {0, 0, 0, -1, -1, -1, -1, {2023, 5, 17, 10, 20, 30, 400}},
            {-1, -1, -1, 0, 0, 0, 0, {2023, 5, 17, 0, 0, 0, 0}},
            {2023, 2, 30, -1, -1, -1, -1, {2023, 3, 2, 10, 20, 30, 400}},
            {2024, 2, 29, 24, 0, 0, 0, {2024, 3, 1, 0, 0, 0, 0}},
            {2023, 12, 31, 23, 59, 59, 1999999999, {2024, 1, 1, 0, 0, 0, 999999999}},
            {2023, 5, 17, 0, 90, 0, 0, {2023, 5, 17, 1, 30, 0, 0}},
            // Months below 1 borrow from the year.
            {2023, -2, 5, 0, 0, 0, 0, {2022, 10, 5, 0, 0, 0, 0}},
            {2023, -12, 5, 0, 0, 0, 0, {2021, 12, 5, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Starts from a fresh copy, as the kept fields would otherwise come from the case before.
        DateTime d = t;
        d.Set(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns);
        EXPECT_EQ(Read(d), c.expected) << c.y << "-" << c.mo << "-" << c.d;
    }
}

TEST(DateTime, SetFieldMovesByTheFieldsDifference) {
    DateTime base = Make(2024, 3, 13, 8, 0, 0);  // a Wednesday
    struct Case {
        F field;
        int32_t value;
        Fields expected;
    };
    // The value moves by new minus current. 13 March 2024 is day 73, in week 11, so setting week 1
    // goes back 70 days to 3 January; it is weekday 4, so setting 1 goes back three days. A year
    // or weekday of 0, weekday 8 and an unknown field change nothing.
    const Case cases[] = {
            {F::Year, 2020, {2020, 3, 13, 8, 0, 0, 0}},
            {F::Year, 0, {2024, 3, 13, 8, 0, 0, 0}},
            {F::Month, 2, {2024, 2, 13, 8, 0, 0, 0}},
            {F::DayOfMonth, 31, {2024, 3, 31, 8, 0, 0, 0}},
            {F::Hour, 0, {2024, 3, 13, 0, 0, 0, 0}},
            {F::Second, 75, {2024, 3, 13, 8, 1, 15, 0}},
            {F::Nanosecond, 5, {2024, 3, 13, 8, 0, 0, 5}},
            {F::DayOfWeek, 1, {2024, 3, 10, 8, 0, 0, 0}},
            {F::DayOfWeek, 7, {2024, 3, 16, 8, 0, 0, 0}},
            {F::DayOfWeek, 8, {2024, 3, 13, 8, 0, 0, 0}},
            {F::DayOfWeek, 0, {2024, 3, 13, 8, 0, 0, 0}},
            {F::DayOfYear, 1, {2024, 1, 1, 8, 0, 0, 0}},
            {F::WeekOfYear, 1, {2024, 1, 3, 8, 0, 0, 0}},
            {F::WeekOfMonth, 1, {2024, 3, 6, 8, 0, 0, 0}},
            {static_cast<F>(99), 1, {2024, 3, 13, 8, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        DateTime d = base;
        d.SetField(c.field, c.value);
        EXPECT_EQ(Read(d), c.expected) << int(c.field) << " = " << c.value;
    }
}

TEST(DateTime, AddToFieldTable) {
    struct Case {
        Fields start;
        F field;
        int64_t amount;
        Fields expected;
    };
    // Month and year steps keep the day number and let it run on: 31 January 2023 plus a month is
    // 31 February, which is 3 March. The other units add a fixed span of time, with negative
    // nanoseconds borrowing from the seconds.
    const Case cases[] = {
            {{2023, 1, 31, 0, 0, 0, 0}, F::Month, 1, {2023, 3, 3, 0, 0, 0, 0}},
            {{2024, 1, 15, 0, 0, 0, 0}, F::Month, -13, {2022, 12, 15, 0, 0, 0, 0}},
            {{2024, 12, 15, 0, 0, 0, 0}, F::Month, 1, {2025, 1, 15, 0, 0, 0, 0}},
            {{2024, 3, 31, 0, 0, 0, 0}, F::Month, -1, {2024, 3, 2, 0, 0, 0, 0}},
            {{2024, 5, 10, 0, 0, 0, 0}, F::Month, 26, {2026, 7, 10, 0, 0, 0, 0}},
            {{2024, 2, 29, 0, 0, 0, 0}, F::Year, 1, {2025, 3, 1, 0, 0, 0, 0}},
            {{2024, 2, 29, 0, 0, 0, 0}, F::Year, -4, {2020, 2, 29, 0, 0, 0, 0}},
            {{2024, 12, 30, 0, 0, 0, 0}, F::WeekOfYear, 1, {2025, 1, 6, 0, 0, 0, 0}},
            {{2024, 3, 1, 0, 0, 0, 0}, F::DayOfMonth, -1, {2024, 2, 29, 0, 0, 0, 0}},
            {{2024, 3, 1, 0, 0, 0, 0}, F::DayOfWeek, 7, {2024, 3, 8, 0, 0, 0, 0}},
            {{2024, 3, 1, 23, 0, 0, 0}, F::Hour, 2, {2024, 3, 2, 1, 0, 0, 0}},
            {{2024, 3, 1, 0, 0, 0, 0}, F::Minute, -1, {2024, 2, 29, 23, 59, 0, 0}},
            {{2024, 3, 1, 0, 0, 0, 0}, F::Second, 3661, {2024, 3, 1, 1, 1, 1, 0}},
            {{2024, 3, 1, 0, 0, 5, 0}, F::Nanosecond, -1, {2024, 3, 1, 0, 0, 4, 999999999}},
            {{2024, 3, 1, 0, 0, 5, 999999999}, F::Nanosecond, 1, {2024, 3, 1, 0, 0, 6, 0}},
            {{2024, 3, 1, 0, 0, 5, 0}, F::Nanosecond, -2500000000, {2024, 3, 1, 0, 0, 2, 500000000}},
            // Seconds never go below 0.
            {{1, 1, 2, 0, 0, 0, 0}, F::Second, -10000000, {1, 1, 1, 0, 0, 0, 0}},
            {{2024, 3, 1, 0, 0, 0, 0}, static_cast<F>(0), 5, {2024, 3, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Fields& s = c.start;
        DateTime d = Make(int(s.year), int(s.month), int(s.day), int(s.hour), int(s.minute), int(s.second),
                          int(s.nanosecond));
        d.AddToField(c.field, c.amount);
        EXPECT_EQ(Read(d), c.expected) << s << " + " << c.amount << " of field " << int(c.field);
    }
    // Checks the raw seconds as well, because 0 and 86400 both read as 1 January of year 1 and the
    // fields cannot tell them apart.
    DateTime d = Make(1, 1, 2);
    d.AddToField(F::Second, -10000000);
    EXPECT_EQ(d.GetSeconds(), 0);
}

TEST(DateTime, CompareByDateTimeOrBoth) {
    DateTime morning = Make(2024, 3, 5, 10, 0, 0, 0);
    DateTime night = Make(2024, 3, 5, 23, 59, 0, 0);
    DateTime nextMorning = Make(2024, 3, 6, 10, 0, 0, 5);
    // The third argument compares the dates and the fourth the times of day, so two times on the
    // same day are equal by date alone.
    EXPECT_EQ(Compare(morning, night, true, false), 0);
    EXPECT_EQ(Compare(morning, night, true, true), -1);
    EXPECT_EQ(Compare(night, morning, false, true), 1);
    EXPECT_EQ(Compare(morning, nextMorning, false, true), -1);  // the nanosecond decides
    EXPECT_EQ(Compare(nextMorning, morning, true, false), 1);
    EXPECT_EQ(Compare(nextMorning, nextMorning, true, true), 0);
    // With neither flag the date still counts: by time alone 23:59 would be later than 10:00 and
    // give 1.
    EXPECT_EQ(Compare(night, nextMorning, false, false), -1);
}

TEST(DateTime, CalendarHelpers) {
    EXPECT_EQ(GetDaysInMonth(2, 1900), 28);
    EXPECT_EQ(GetDaysInMonth(2, 2000), 29);
    EXPECT_EQ(GetDaysInMonth(4, 2023), 30);
    // A month outside 1 to 12 has 0 days instead of being an error.
    EXPECT_EQ(GetDaysInMonth(0, 2023), 0);
    EXPECT_EQ(GetDaysInMonth(13, 2023), 0);
    EXPECT_EQ(GetDaysInYear(2100), 365);
    EXPECT_EQ(GetDaysInYear(2400), 366);
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_EQ(GetDayOfYear(3, 1, 2024), 61);
    // The arguments are the epoch converted from, the seconds, and the epoch converted to.
    EXPECT_EQ(ConvertEpochSeconds(6, 0, 0), 62135683200);
    EXPECT_EQ(ConvertEpochSeconds(0, 62135683200, 6), 0);
    EXPECT_EQ(ConvertEpochSeconds(6, 0, 7), -946684800);
    EXPECT_EQ(ConvertEpochSeconds(6, 100, 9), 62135683300);
    // An epoch number out of range gives 0, which is also a valid result, as the conversion of
    // 62135683200 above shows.
    EXPECT_EQ(ConvertEpochSeconds(10, 5, 0), 0);
    EXPECT_EQ(ConvertEpochSeconds(0, 5, -1), 0);
    EXPECT_EQ(Make(1900, 1, 1).GetSeconds(), ConvertEpochSeconds(4, 0, 0));
    EXPECT_EQ(Make(1858, 11, 17).GetSeconds(), ConvertEpochSeconds(3, 0, 0));
    EXPECT_EQ(Make(2000, 1, 1, 11, 58, 55).GetSeconds(), ConvertEpochSeconds(8, 0, 0));

    TimeVal result;
    // Returns the sign of the difference. Here 5.000200 - 3.000900 = 1.999300.
    EXPECT_EQ(TimeValDifference({5, 200}, {3, 900}, result), 1);
    EXPECT_EQ(result.mnSeconds, 1);
    EXPECT_EQ(result.mnMicroseconds, 999300);
    EXPECT_EQ(TimeValDifference({3, 900}, {5, 200}, result), -1);
    // The microseconds stay non-negative, so -1.999300 is held as -2 seconds plus 700
    // microseconds.
    EXPECT_EQ(result.mnSeconds, -2);
    EXPECT_EQ(result.mnMicroseconds, 700);
    EXPECT_EQ(TimeValDifference({7, 10}, {7, 10}, result), 0);
    EXPECT_EQ(TimeValDifference({7, 11}, {7, 10}, result), 1);
    // Too many microseconds in the input are carried: 3500000 - 10 becomes 3 seconds and 499990.
    EXPECT_EQ(TimeValDifference({7, 3500000}, {7, 10}, result), 1);
    EXPECT_EQ(result.mnSeconds, 3);
    EXPECT_EQ(result.mnMicroseconds, 499990);
}

// glibc's gmtime_r decides the tm fields.
TEST(DateTime, TmConversionsMatchGmtime) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 2000; ++i) {
        time_t t = static_cast<time_t>(rng() % 253402300800ull) - 2208988800;  // 1900 to 9999
        tm expected{};
        gmtime_r(&t, &expected);
        DateTime d;
        // Moves Unix time onto the DateTime scale.
        d.SetSeconds(int64_t(t) + 62135683200);
        tm got;
        // Filled with a pattern so that a field the conversion leaves unwritten fails the
        // comparison.
        std::memset(&got, 0x55, sizeof got);
        EXPECT_EQ(DateTimeToTm(d, got, 1), 0);
        EXPECT_EQ(got.tm_year, expected.tm_year);
        EXPECT_EQ(got.tm_mon, expected.tm_mon);
        EXPECT_EQ(got.tm_mday, expected.tm_mday);
        EXPECT_EQ(got.tm_hour, expected.tm_hour);
        EXPECT_EQ(got.tm_min, expected.tm_min);
        EXPECT_EQ(got.tm_sec, expected.tm_sec);
        EXPECT_EQ(got.tm_wday, expected.tm_wday);
        EXPECT_EQ(got.tm_yday, expected.tm_yday);
        // The daylight flag is the third argument passed through, not something worked out from
        // the date.
        EXPECT_EQ(got.tm_isdst, 1);
        DateTime back;
        back.SetField(F::Nanosecond, 77);
        TmToDateTime(expected, back);
        EXPECT_EQ(back.GetSeconds(), d.GetSeconds());
        EXPECT_EQ(back.GetNanosecond(), 77u);  // TmToDateTime keeps the nanosecond
    }
}

TEST(DateTime, FileSystemAndSubsecondConversions) {
    DateTime t = Make(2024, 3, 5, 7, 8, 9, 123456789);
    uint64_t fileTime = 0;
    DateTimeToFileTime(t, fileTime);
    // 50491209600 is the start of 1601 on this scale. Only whole milliseconds are carried over:
    // 123456789 ns become 123 ms, or 1230000 units of 100 ns.
    EXPECT_EQ(fileTime, (uint64_t(t.GetSeconds()) - 50491209600u) * 10000000u + 1230000u);
    DateTime back;
    FileTimeToDateTime(fileTime, back);
    EXPECT_EQ(Read(back), (Fields{2024, 3, 5, 7, 8, 9, 123000000}));
    // The way back keeps the full resolution: five units are 500 ns.
    FileTimeToDateTime(116444736000000000u + 5, back);
    EXPECT_EQ(back.GetSeconds(), 62135683200);
    EXPECT_EQ(back.GetNanosecond(), 500u);

    SystemTime st{};
    DateTimeToSystemTime(t, st);
    EXPECT_EQ(st.mYear, 2024);
    EXPECT_EQ(st.mMonth, 3);
    // System time counts weekdays from Sunday = 0, one less than the DayOfWeek field.
    EXPECT_EQ(st.mDayOfWeek, 2);  // Tuesday
    EXPECT_EQ(st.mDay, 5);
    EXPECT_EQ(st.mHour, 7);
    EXPECT_EQ(st.mMinute, 8);
    EXPECT_EQ(st.mSecond, 9);
    EXPECT_EQ(st.mMillisecond, 123);
    st.mDayOfWeek = 6;  // ignored
    SystemTimeToDateTime(st, back);
    EXPECT_EQ(Read(back), (Fields{2024, 3, 5, 7, 8, 9, 123000000}));
    // 65535 ms are 65 seconds and 535 ms, which takes 7:08:09 to 7:09:14.
    st.mMillisecond = 65535;  // whole seconds carry
    SystemTimeToDateTime(st, back);
    EXPECT_EQ(Read(back), (Fields{2024, 3, 5, 7, 9, 14, 535000000}));

    EXPECT_EQ(t.GetMilliseconds(), uint64_t(t.GetSeconds()) * 1000 + 123);
    DateTime ms;
    ms.SetMilliseconds(t.GetMilliseconds());
    EXPECT_EQ(Read(ms), (Fields{2024, 3, 5, 7, 8, 9, 123000000}));
    Int128 ns = t.GetNanoseconds();
    char text[132];
    // Joining the two texts gives the total only because this nanosecond part has all nine digits
    // and no leading zero.
    EXPECT_EQ(std::string(ns.ToText(text, nullptr, 10)), std::to_string(t.GetSeconds()) + "123456789");
    DateTime fromNs;
    fromNs.SetNanoseconds(ns);
    EXPECT_EQ(Read(fromNs), Read(t));
    // The largest 64-bit count of seconds, whose nanoseconds need the 128-bit type.
    fromNs.SetNanoseconds(Int128(int64_t(9223372036854775807)) * Int128(1000000000) + Int128(5));
    EXPECT_EQ(fromNs.GetSeconds(), 9223372036854775807);
    EXPECT_EQ(fromNs.GetNanosecond(), 5u);
}

TEST(DateTime, NowAndTimeOfDayInUtc) {
    timespec before{};
    // Clock readings before and after enclose the tested one, so the bounds need no tolerance.
    clock_gettime(CLOCK_REALTIME, &before);
    DateTime now;
    now.SetToNow(kTimeFrameUTC, true);
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(now.GetSeconds(), before.tv_sec + 62135683200);
    EXPECT_LE(now.GetSeconds(), after.tv_sec + 62135683200);
    // With true the fraction is kept, in whole microseconds; with false below it is cleared.
    EXPECT_EQ(now.GetNanosecond() % 1000, 0u);
    now.SetToNow(kTimeFrameUTC, false);
    EXPECT_EQ(now.GetNanosecond(), 0u);

    TimeVal tv;
    // -99 marks a field that has not been written. Either pointer passed to GetTimeOfDay may be
    // null.
    TimeZoneInfo zone{-99, -99};
    EXPECT_EQ(GetTimeOfDay(&tv, nullptr, true), 0);
    EXPECT_NEAR(double(tv.mnSeconds), double(after.tv_sec), 2.0);
    EXPECT_GE(tv.mnMicroseconds, 0);
    EXPECT_LT(tv.mnMicroseconds, 1000000);
    EXPECT_EQ(GetTimeOfDay(nullptr, &zone, false), 0);
    EXPECT_NE(zone.mnMinutesWest, -99);
    EXPECT_EQ(GetDaylightSavingsBias(), 3600);
}

// Zones: run under TZ=America/New_York.

int64_t DateTimeSecondsOf(int y, int m, int d) { return Make(y, m, d, 12, 0, 0).GetSeconds(); }

// The buffer is filled with x so that a name left without a terminator does not compare equal.
void ExpectZoneName(uint32_t which, const char* expected) {
    char name[64];
    std::memset(name, 'x', sizeof name);
    EXPECT_TRUE(GetTimeZoneName(name, which));
    EXPECT_STREQ(name, expected);
}

// The bias is in seconds east of UTC and minutesWest in minutes the other way, both with daylight
// time included: -14400 goes with 240. Zone names 0 and 1 are the standard and the daylight one
// and do not depend on the season.
void ExpectZone(int64_t bias, int32_t minutesWest, int32_t daylight) {
    EXPECT_EQ(GetTimeZoneBias(), bias);
    EXPECT_EQ(IsDSTInEffect(), daylight != 0);
    TimeVal utc, local;
    TimeZoneInfo zone{};
    ASSERT_EQ(GetTimeOfDay(&utc, &zone, true), 0);
    EXPECT_EQ(zone.mnMinutesWest, minutesWest);
    EXPECT_EQ(zone.mnDaylight, daylight);
    ASSERT_EQ(GetTimeOfDay(&local, nullptr, false), 0);
    // Local time is UTC plus the offset, daylight time counted once.
    EXPECT_NEAR(double(local.mnSeconds - utc.mnSeconds), double(bias), 1.0);
    DateTime localNow, utcNow;
    localNow.SetToNow(kTimeFrameLocal, false);
    utcNow.SetToNow(kTimeFrameUTC, false);
    // The two clocks are read one after the other, so a second may pass between the readings.
    EXPECT_NEAR(double(localNow.GetSeconds() - utcNow.GetSeconds()), double(bias), 1.0);
    ExpectZoneName(0, "EST");
    ExpectZoneName(1, "EDT");
}

QUARN_STDC_CHILD_TEST(NewYorkInJanuary) { ExpectZone(-18000, 300, 0); }

QUARN_STDC_CHILD_TEST(NewYorkInJuly) { ExpectZone(-14400, 240, 1); }

// Runs at the real time, so it holds only checks that come out the same in any season.
QUARN_STDC_CHILD_TEST(NewYorkNow) {
    EXPECT_TRUE(IsDSTInEffectAt(DateTimeSecondsOf(2024, 7, 1)));
    EXPECT_FALSE(IsDSTInEffectAt(DateTimeSecondsOf(2024, 1, 1)));
    EXPECT_FALSE(IsDSTInEffectAt(DateTimeSecondsOf(1990, 12, 24)));
    char name[64];
    // An unknown name index returns false and still leaves an empty string in the buffer.
    EXPECT_FALSE(GetTimeZoneName(name, 2));
    EXPECT_STREQ(name, "");

    // %z is the system's current zone, as date prints it; %Z follows tm_isdst.
    auto date = Quarn::Test::RunCommand({"date", "+%z"});
    ASSERT_TRUE(date.ok());
    tm t{};
    t.tm_year = 124;
    char text[64];
    // The count leaves out the terminator: a sign and four digits.
    ASSERT_EQ(Strftime(text, sizeof text, "%z", &t, nullptr), 5u);
    // date ends its output with a newline, which the formatted text lacks.
    EXPECT_EQ(std::string(text) + "\n", date.out);
    t.tm_isdst = 0;
    Strftime(text, sizeof text, "%Z", &t, nullptr);
    EXPECT_STREQ(text, "EST");
    t.tm_isdst = 1;
    Strftime(text, sizeof text, "%Z", &t, nullptr);
    EXPECT_STREQ(text, "EDT");
}

// A zone name of ten letters is cut to seven.
QUARN_STDC_CHILD_TEST(LongZoneName) {
    ExpectZoneName(0, "ABCDEFG");
    tm t{};
    char text[64];
    // Seven letters and two brackets.
    EXPECT_EQ(Strftime(text, sizeof text, "[%Z]", &t, nullptr), 9u);
    EXPECT_STREQ(text, "[ABCDEFG]");
    // In a TZ string a positive offset lies west of UTC, so 5:30 gives a negative bias.
    EXPECT_EQ(GetTimeZoneBias(), -5 * 3600 - 30 * 60);
    Strftime(text, sizeof text, "%z", &t, nullptr);
    EXPECT_STREQ(text, "-0530");
}

TEST(TimeZone, NewYorkInWinterAndSummer) {
    QUARN_REQUIRE_TOOL("faketime");
    // The name must match a QUARN_STDC_CHILD_TEST exactly, or the filter selects nothing and the
    // check on the output fails.
    ExpectChildPassed(RunChildTest("NewYorkInJanuary", {"TZ=America/New_York"}, "2024-01-15 12:00:00"));
    ExpectChildPassed(RunChildTest("NewYorkInJuly", {"TZ=America/New_York"}, "2024-07-15 12:00:00"));
}

TEST(TimeZone, DaylightQueriesNamesAndOffsetText) {
    // Without a fake time the child runs on the real clock, so this test does not need faketime
    // installed.
    ExpectChildPassed(RunChildTest("NewYorkNow", {"TZ=America/New_York"}));
    ExpectChildPassed(RunChildTest("LongZoneName", {"TZ=ABCDEFGHIJ5:30"}));
}

}  // namespace
