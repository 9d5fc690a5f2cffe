/*
 * Tests Strftime and Strptime against the C library's strftime and strptime, over random times and
 * the days around New Year, and then against tables of rules where the two differ or the exact
 * result matters. The fixture sets the time zone and locale that both sides need before each test
 * and puts the time zone back afterwards. Format turns a Strftime call into a comparable string.
 * For parsing, Blank marks the members beforehand and ExpectFieldsEqual compares those a mask
 * selects, which also shows the members a format left alone.
 */
#include <quarn/stdc/TimeFormat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Quarn::StdC;

namespace {

// glibc's strftime and strptime are the peers, in the C locale under TZ=UTC.
class TimeFormat : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        mHadTz = tz != nullptr;
        // The text is copied because setenv below may invalidate the pointer that getenv returned.
        if (tz) mTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        std::setlocale(LC_ALL, "C");
    }
    // A variable that wasn't set is removed again and not left empty, since the two can mean
    // different zones. tzset is needed once more for the C library to notice the change.
    void TearDown() override {
        if (mHadTz) setenv("TZ", mTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool mHadTz = false;
    std::string mTz;
};

// gmtime_r also works out the weekday and the day of the year, which many conversions print, so
// the times are consistent in all their members.
tm UtcTm(time_t t) {
    tm out{};
    gmtime_r(&t, &out);
    return out;
}

// 2024-03-05 07:08:09, a Tuesday.
tm Sample() {
    // Years count from 1900 and months from 0, so 124 and 2 are March 2024. Day 64 of the year is
    // 31 + 29 + 4, also counted from 0.
    tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    t.tm_wday = 2;
    t.tm_yday = 64;
    return t;
}

// Runs Strftime into a buffer filled with 0x7f, so a terminator found in it must have been written
// by the call. A zero result becomes "<0>", which stands both for a failure and for output that is
// empty.
std::string Format(const char* format, const tm& t, const TimeLocale* locale = nullptr, size_t capacity = 256) {
    std::vector<char> buffer(capacity + 1, '\x7f');
    size_t n = Strftime(buffer.data(), capacity, format, &t, locale);
    if (n == 0) return "<0>";
    EXPECT_EQ(std::strlen(buffer.data()), n) << format;
    return std::string(buffer.data(), n);
}

// Returns count random times and 344 fixed ones, eight days around New Year for 43 years. The
// fixed seed gives the same times on each run.
std::vector<tm> RandomTimes(size_t count) {
    std::mt19937_64 rng(20261219);
    std::vector<tm> times;
    const int64_t from = -2208988800;  // 1900-01-01
    const int64_t to = 7258118400;     // 2200-01-01
    for (size_t i = 0; i < count; ++i)
        times.push_back(UtcTm(static_cast<time_t>(from + int64_t(rng() % uint64_t(to - from)))));
    // The turns of the ISO week year.
    for (int year = 1900; year < 2200; year += 7) {
        // The month day runs from -3 to 4, and timegm turns the values below 1 into late December,
        // so the days are 28 December to 4 January. The first lies in the last ISO week of its
        // year and the last in week 1 of the new one.
        for (int day : {-4, -3, -2, -1, 0, 1, 2, 3}) {
            tm start{};
            start.tm_year = year - 1900;
            start.tm_mday = 1 + day;
            times.push_back(UtcTm(timegm(&start)));
        }
    }
    return times;
}

TEST_F(TimeFormat, StrftimeMatchesGlibcForEveryConversion) {
    // "%c" is left out because the results differ by design: the built-in format pads the day with
    // a zero, as the rule table shows, where glibc uses a blank.
    const char* conversions = "aAbBCdDeFhHIjmMnprRStTuUVwWxXyY%";
    for (const tm& t : RandomTimes(3000)) {
        for (const char* c = conversions; *c; ++c) {
            // The brackets keep the output from being empty, so a result of 0 can only mean a
            // failure.
            char format[] = {'<', '%', *c, '>', 0};
            char expected[128];
            ASSERT_GT(strftime(expected, sizeof expected, format, &t), 0u);
            ASSERT_EQ(Format(format, t), expected) << format << " on " << Format("%F %T", t);
        }
        char expected[128];
        strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &t);
        ASSERT_EQ(Format("%Y-%m-%d %H:%M:%S", t), expected);
    }
}

TEST_F(TimeFormat, StrftimeRuleCases) {
    tm t = Sample();
    struct Case {
        const char* format;
        const char* expected;
    };
    // "#" drops the padding, E and O change nothing, and "%G" and "%g" write nothing. A '%' at the
    // very end is kept, but one followed only by a modifier disappears and leaves the modifier's
    // character.
    const Case cases[] = {
            {"%c", "Tue Mar 05 07:08:09 2024"},
            {"%#c", "Tue Mar 5 7:8:9 2024"},
            {"%#x|%#X", "3/5/24|7:8:9"},
            {"%#e|%#d|%#j|%#m|%#Y|%#y|%#w|%#u", "5|5|65|3|2024|24|2|2"},
            {"%e", " 5"},
            {"%Ey|%Od|%EY", "24|05|2024"},
            {"x%Gy%g", "xy"},
            // Unknown conversions write their character without the '%' (glibc keeps it).
            {"%Q|%k|%s|%P|%L", "Q|k|s|P|L"},
            {"100%%", "100%"},
            {"ab%", "ab%"},
            {"ab%#", "ab#"},
            {"%E", "E"},
            {"%z|%Z", "+0000|UTC"},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(c.format, t), c.expected) << c.format;
    // A format that produces nothing returns 0 like a failure, yet the old text must still be
    // replaced by an empty string.
    char buffer[8] = "keep";
    EXPECT_EQ(Strftime(buffer, sizeof buffer, "%G", &t, nullptr), 0u);
    EXPECT_STREQ(buffer, "");

    struct Variation {
        int hour, mday, wday, yday, year, mon;
        const char* format;
        const char* expected;
    };
    // An hour of -1 prints as zero, and a month day of 0 gives "00", two blanks or "0" by
    // conversion. A weekday or month outside its table fails only when its name is asked for, so
    // the last row succeeds with both out of range. Year -1895 is the year 5, and 10445 is 12345
    // with century 123.
    const Variation variations[] = {
            {0, 5, 2, 64, 124, 2, "%I%p|%H|%#H", "12AM|00|0"},
            {13, 5, 2, 64, 124, 2, "%I%p", "01PM"},
            {12, 5, 2, 64, 124, 2, "%I%p", "12PM"},
            {-1, 0, 2, 64, 124, 2, "%H|%d|%e|%#d", "00|00|  |0"},
            {7, 5, 0, 0, 124, 2, "%j|%u|%w", "001|7|0"},
            {7, 1, 3, 0, 125, 0, "%U|%W|%V", "00|00|01"},  // 2025-01-01, a Wednesday
            {7, 30, 1, 363, 119, 11, "%V", "01"},          // 2019-12-30, a Monday
            {7, 1, 6, 0, 122, 0, "%V", "52"},              // 2022-01-01, a Saturday
            {7, 1, 5, 0, 121, 0, "%V", "53"},              // 2021-01-01, a Friday
            {7, 5, 2, 64, -1895, 2, "%Y|%C|%y", "0005|00|05"},
            {7, 5, 2, 64, 10445, 2, "%Y|%C", "12345|123"},
            {7, 5, 7, 64, 124, 2, "%a", "<0>"},
            {7, 5, -1, 64, 124, 2, "%A", "<0>"},
            {7, 5, 2, 64, 124, 12, "%B", "<0>"},
            {7, 5, 2, 64, 124, -1, "%h", "<0>"},
            {7, 5, 7, 64, 124, 12, "%d %H", "05 07"},
    };
    for (const Variation& v : variations) {
        // Each row starts from a fresh sample, so minutes and seconds keep their values and
        // nothing carries over from the row before.
        tm x = Sample();
        x.tm_hour = v.hour;
        x.tm_mday = v.mday;
        x.tm_wday = v.wday;
        x.tm_yday = v.yday;
        x.tm_year = v.year;
        x.tm_mon = v.mon;
        EXPECT_EQ(Format(v.format, x), v.expected) << v.format;
    }
}

TEST_F(TimeFormat, StrftimeNeedsRoomForTheTerminator) {
    tm t = Sample();
    // The text has 19 characters, so 20 is the smallest capacity that works. One less gives a
    // failure and not a shortened text.
    EXPECT_EQ(Format("%Y-%m-%d %H:%M:%S", t, nullptr, 20), "2024-03-05 07:08:09");
    EXPECT_EQ(Format("%Y-%m-%d %H:%M:%S", t, nullptr, 19), "<0>");
    char buffer[4];
    EXPECT_EQ(Strftime(buffer, 0, "x", &t, nullptr), 0u);
    EXPECT_EQ(Strftime(buffer, 1, "x", &t, nullptr), 0u);
    EXPECT_EQ(Strftime(buffer, 2, "x", &t, nullptr), 1u);
    // A nested expansion gets only the remaining room.
    EXPECT_EQ(Format("ab%c", t, nullptr, 26), "<0>");
    // Two letters, 24 characters from "%c" and the terminator make exactly 27.
    EXPECT_EQ(Format("ab%c", t, nullptr, 27), "abTue Mar 05 07:08:09 2024");
    EXPECT_EQ(Format("%F", t, nullptr, 11), "2024-03-05");
    EXPECT_EQ(Format("%F", t, nullptr, 10), "<0>");
}

TEST_F(TimeFormat, CallerTableSuppliesNamesAndNestedFormats) {
    // Works on a copy, so the built-in table stays as it is for the other tests.
    TimeLocale locale = kDefaultTimeLocale;
    const char* days[7] = {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."};
    for (int i = 0; i < 7; ++i) locale.mAbbrevWeekday[i] = days[i];
    locale.mMonth[2] = "mars";
    locale.mAmPm[0] = "matin";
    locale.mDateTimeFormat = "%A %B";
    locale.mTime12Format = "%H h %M";
    tm t = Sample();
    // Weekday 2 picks the third name, as the list starts on Sunday, and hour 7 picks the first of
    // the two half-day names.
    EXPECT_EQ(Format("%a|%B|%p", t, &locale), "mar.|mars|matin");
    // The nested expansion takes its names from the built-in table.
    EXPECT_EQ(Format("%c|%r", t, &locale), "Tuesday March|07 h 08");
    locale.mDateFormat = "%G";  // an expansion that yields nothing fails
    EXPECT_EQ(Format("%x", t, &locale), "<0>");

    // With "#", a nested format is copied with "%#" for each "%" into 254 characters.
    std::string fits, tooLong;
    // 84 times "%n" becomes 84 * 3 = 252 characters once each "%" is "%#", which fits. One more
    // pair makes 255 and fails. Without "#" the longer format still works.
    for (int i = 0; i < 84; ++i) fits += "%n";
    tooLong = fits + "%n";
    locale.mDateTimeFormat = fits.c_str();
    EXPECT_EQ(Format("%#c", t, &locale), std::string(84, '\n'));
    locale.mDateTimeFormat = tooLong.c_str();
    EXPECT_EQ(Format("%c", t, &locale), std::string(85, '\n'));
    EXPECT_EQ(Format("%#c", t, &locale), "<0>");
}

// Fields each format names: year, mon, mday, yday, wday, hour, min, sec.
enum : unsigned { kYear = 1, kMon = 2, kMday = 4, kYday = 8, kWday = 16, kHour = 32, kMin = 64, kSec = 128 };

// Compares only the members whose bits are set in the mask. The checks don't stop at a mismatch,
// so one call can report several wrong members together, each labelled with the format and input.
void ExpectFieldsEqual(const tm& a, const tm& b, unsigned mask, const std::string& what) {
    if (mask & kYear) {
        EXPECT_EQ(a.tm_year, b.tm_year) << what;
    }
    if (mask & kMon) {
        EXPECT_EQ(a.tm_mon, b.tm_mon) << what;
    }
    if (mask & kMday) {
        EXPECT_EQ(a.tm_mday, b.tm_mday) << what;
    }
    if (mask & kYday) {
        EXPECT_EQ(a.tm_yday, b.tm_yday) << what;
    }
    if (mask & kWday) {
        EXPECT_EQ(a.tm_wday, b.tm_wday) << what;
    }
    if (mask & kHour) {
        EXPECT_EQ(a.tm_hour, b.tm_hour) << what;
    }
    if (mask & kMin) {
        EXPECT_EQ(a.tm_min, b.tm_min) << what;
    }
    if (mask & kSec) {
        EXPECT_EQ(a.tm_sec, b.tm_sec) << what;
    }
}

// -77 isn't a value that the formats and inputs here store, so a member that still holds it wasn't
// written.
tm Blank() {
    tm t{};
    t.tm_year = t.tm_mon = t.tm_mday = t.tm_yday = t.tm_wday = t.tm_hour = t.tm_min = t.tm_sec = -77;
    return t;
}

TEST_F(TimeFormat, StrptimeMatchesGlibcOnTextGlibcWrites) {
    // The mask lists the members the format itself names. "%n%t%%" names none, so only the place
    // where parsing ends is compared.
    struct Form {
        const char* format;
        unsigned fields;
    };
    const Form forms[] = {
            {"%a", kWday},
            {"%A", kWday},
            {"%b", kMon},
            {"%B", kMon},
            {"%h", kMon},
            {"%d", kMday},
            {"%e", kMday},
            {"%H", kHour},
            {"%I %p", kHour},
            {"%j", kYday},
            {"%m", kMon},
            {"%M", kMin},
            {"%S", kSec},
            {"%w", kWday},
            {"%y", kYear},
            {"%Y", kYear},
            {"%C%y", kYear},
            {"%D", kMon | kMday | kYear},
            {"%x", kMon | kMday | kYear},
            {"%R", kHour | kMin},
            {"%T", kHour | kMin | kSec},
            {"%X", kHour | kMin | kSec},
            {"%r", kHour | kMin | kSec},
            {"%n%t%%", 0},
            {"%a %b %d %H:%M:%S %Y", kWday | kMon | kMday | kHour | kMin | kSec | kYear},
            {"%A, %d. %B %Y %I:%M %p", kWday | kMday | kMon | kYear | kHour | kMin},
            {"%Y-%m-%d %H:%M:%S", kYear | kMon | kMday | kHour | kMin | kSec},
    };
    std::mt19937 rng(5);
    for (const tm& t : RandomTimes(1500)) {
        for (const Form& f : forms) {
            char text[128];
            strftime(text, sizeof text, f.format, &t);
            std::string input = text;
            // Names in any case.
            for (char& ch : input)
                if (std::isalpha(static_cast<unsigned char>(ch)) && rng() % 2)
                    ch = static_cast<char>(std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch)
                                                                                        : std::tolower(ch));
            // The extra text shows that parsing stops where the format ends, and '#' can't be
            // taken for another digit, letter or blank.
            input += "#rest";
            // Both results start from the same marks. glibc may also work out members such as the
            // weekday from a full date, so the comparison is limited to the members the format
            // names.
            tm expected = Blank(), got = Blank();
            const char* glibcEnd = strptime(input.c_str(), f.format, &expected);
            ASSERT_NE(glibcEnd, nullptr) << f.format << " on " << input;
            const char* end = Strptime(input.c_str(), f.format, &got, nullptr);
            ASSERT_EQ(end, glibcEnd) << f.format << " on " << input;
            ExpectFieldsEqual(got, expected, f.fields, std::string(f.format) + " on " + input);
            // And the time written, but for the century a two-digit year can't carry.
            bool twoDigitYear = std::strstr(f.format, "%y") && !std::strstr(f.format, "%C");
            // "%D" and "%x" write two-digit years too. Reading such a year back puts 1950 in 2050,
            // so the year is then compared with glibc's reading but not with the time that was
            // written.
            twoDigitYear |= std::strstr(f.format, "%D") || std::strstr(f.format, "%x");
            ExpectFieldsEqual(got, t, twoDigitYear ? f.fields & ~kYear : f.fields,
                              std::string(f.format) + " on " + input);
        }
    }
}

TEST_F(TimeFormat, StrptimeRuleCases) {
    struct Case {
        const char* input;
        const char* format;
        int consumed;  // -1: fails
        unsigned fields;
        tm expected;
    };
    // Sets all eight members. The zeros given for members outside a row's mask are placeholders
    // and aren't compared.
    auto fields = [](int year, int mon, int mday, int yday, int wday, int hour, int min, int sec) {
        tm t = Blank();
        t.tm_year = year;
        t.tm_mon = mon;
        t.tm_mday = mday;
        t.tm_yday = yday;
        t.tm_wday = wday;
        t.tm_hour = hour;
        t.tm_min = min;
        t.tm_sec = sec;
        return t;
    };
    // A further digit is read only while ten times the value so far stays within the maximum. For
    // "%d", "40" stops after the 4 because 40 is above 31, but "32" reads both digits, since 30 is
    // allowed, and then fails. "%j" takes 40 from "400", which is stored as 39, and refuses "367".
    // Two-digit years from 69 up fall in the 1900s and 68 is 2068, unless "%C" gives the century,
    // before or after "%y".
    const Case cases[] = {
            {"Tuesday 5 March", "%A %d %B", 15, kWday | kMday | kMon, fields(0, 2, 5, 0, 2, 0, 0, 0)},
            {"tue", "%a", 3, kWday, fields(0, 0, 0, 0, 2, 0, 0, 0)},
            {"SATURDAYx", "%A", 8, kWday, fields(0, 0, 0, 0, 6, 0, 0, 0)},
            {"Mayday", "%B", 3, kMon, fields(0, 4, 0, 0, 0, 0, 0, 0)},
            {"septem", "%b", 3, kMon, fields(0, 8, 0, 0, 0, 0, 0, 0)},
            {"Mon", "%B", -1, 0, {}},
            {"7:5", "%H:%M", 3, kHour | kMin, fields(0, 0, 0, 0, 0, 7, 5, 0)},
            {"24:00", "%H:%M", -1, 0, {}},
            {"3pm", "%I%p", 3, kHour, fields(0, 0, 0, 0, 0, 15, 0, 0)},
            {"12AM", "%I%p", 4, kHour, fields(0, 0, 0, 0, 0, 0, 0, 0)},
            {"12pm", "%I%p", 4, kHour, fields(0, 0, 0, 0, 0, 12, 0, 0)},
            {"13", "%I", -1, 0, {}},
            {"69", "%y", 2, kYear, fields(69, 0, 0, 0, 0, 0, 0, 0)},
            {"68", "%y", 2, kYear, fields(168, 0, 0, 0, 0, 0, 0, 0)},
            {"2024", "%C%y", 4, kYear, fields(124, 0, 0, 0, 0, 0, 0, 0)},
            {"2420", "%y%C", 4, kYear, fields(124, 0, 0, 0, 0, 0, 0, 0)},
            {"1969", "%C%y", 4, kYear, fields(69, 0, 0, 0, 0, 0, 0, 0)},
            {"17", "%C", 2, kYear, fields(-200, 0, 0, 0, 0, 0, 0, 0)},
            {"366", "%j", 3, kYday, fields(0, 0, 0, 365, 0, 0, 0, 0)},
            {"367", "%j", -1, 0, {}},
            {"400", "%j", 2, kYday, fields(0, 0, 0, 39, 0, 0, 0, 0)},
            {"40", "%d", 1, kMday, fields(0, 0, 4, 0, 0, 0, 0, 0)},
            {"32", "%d", -1, 0, {}},
            {"0", "%d", -1, 0, {}},
            {" 5", "%e", 2, kMday, fields(0, 0, 5, 0, 0, 0, 0, 0)},
            {"61", "%S", 2, kSec, fields(0, 0, 0, 0, 0, 0, 0, 61)},
            {"7", "%w", -1, 0, {}},
            {"6", "%w", 1, kWday, fields(0, 0, 0, 0, 6, 0, 0, 0)},
            {"12", "%Y", 2, kYear, fields(-1888, 0, 0, 0, 0, 0, 0, 0)},
            {"20245", "%Y", 4, kYear, fields(124, 0, 0, 0, 0, 0, 0, 0)},
            {"24", "%Ey", 2, kYear, fields(124, 0, 0, 0, 0, 0, 0, 0)},
            {"05", "%#O#d", 2, kMday, fields(0, 0, 5, 0, 0, 0, 0, 0)},
            {"abc", "", 0, 0, {}},
            {" \t\n\xa0x", " x", 5, 0, {}},
            {"x", " x", 1, 0, {}},
            {"  1", "%n%d", 3, kMday, fields(0, 0, 1, 0, 0, 0, 0, 0)},
            {"a", "b", -1, 0, {}},
            {"12", "%U%W%d", 2, kMday, fields(0, 0, 12, 0, 0, 0, 0, 0)},
            {"5", "%Q", -1, 0, {}},
            {"5", "%", -1, 0, {}},
            {"%", "%%", 1, 0, {}},
            {"3/5/24 7:8:9", "%#x %#X", 12, kMon | kMday | kYear | kHour | kMin | kSec,
             fields(124, 2, 5, 0, 0, 7, 8, 9)},
            {"Tue Mar 05 07:08:09 2024!", "%c", 24, kWday | kMon | kMday | kYear | kHour | kMin | kSec,
             fields(124, 2, 5, 0, 2, 7, 8, 9)},
            {"07:08:09 PM", "%r", 11, kHour | kMin | kSec, fields(0, 0, 0, 0, 0, 19, 8, 9)},
    };
    for (const Case& c : cases) {
        tm t = Blank();
        const char* end = Strptime(c.input, c.format, &t, nullptr);
        // A refused input is judged by the null result alone, because members read before the
        // failure may already be stored.
        if (c.consumed < 0) {
            EXPECT_EQ(end, nullptr) << c.format << " on " << c.input;
            continue;
        }
        ASSERT_NE(end, nullptr) << c.format << " on " << c.input;
        EXPECT_EQ(end - c.input, c.consumed) << c.format << " on " << c.input;
        ExpectFieldsEqual(t, c.expected, c.fields, std::string(c.format) + " on " + c.input);
        // Members the format doesn't name stay as they were.
        ExpectFieldsEqual(t, Blank(), ~c.fields & 0xFF, std::string(c.format) + " on " + c.input);
    }

    // Members stored before a failure stay stored.
    tm t = Blank();
    // The hour is complete before the 'x' stops the minutes, so a caller can't take the structure
    // as unchanged after a null result.
    EXPECT_EQ(Strptime("12:x", "%H:%M", &t, nullptr), nullptr);
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(t.tm_min, -77);
    // %p adjusts the hour already read: above 23 fails.
    t.tm_hour = 30;
    EXPECT_EQ(Strptime("PM", "%p", &t, nullptr), nullptr);
}

TEST_F(TimeFormat, StrptimeUsesTheCallerTableForNamesOnly) {
    TimeLocale locale = kDefaultTimeLocale;
    locale.mMonth[0] = "janvier";
    locale.mAbbrevMonth[0] = "janv.";
    locale.mAmPm[1] = "soir";
    locale.mDateTimeFormat = "%B %d";
    tm t = Blank();
    // Names from the caller's table also match in any case, and the dot is part of the name.
    EXPECT_NE(Strptime("JANV. 3", "%b %d", &t, &locale), nullptr);
    EXPECT_EQ(t.tm_mon, 0);
    t = Blank();
    // "%p" adjusts the hour already in the structure, so the mark left by Blank has to be replaced
    // by a real hour first. With 0 the afternoon name gives 12.
    t.tm_hour = 0;
    const char* text = "janvier soir";
    EXPECT_EQ(Strptime(text, "%B %p", &t, &locale), text + 12);
    EXPECT_EQ(t.tm_hour, 12);
    // The nested format comes from the table, its names from the built-in one.
    t = Blank();
    // "%c" is read through the caller's "%B %d", but the month is looked up among the built-in
    // names, so "janvier" fails and "January" below is accepted.
    EXPECT_EQ(Strptime("janvier 03", "%c", &t, &locale), nullptr);
    text = "January 03";
    EXPECT_EQ(Strptime(text, "%c", &t, &locale), text + 10);
    EXPECT_EQ(t.tm_mday, 3);
}

}  // namespace
