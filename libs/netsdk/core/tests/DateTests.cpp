/*
 * Checks the conversions between seconds since 1970, calendar fields and date text in both
 * directions. Fixed values cover the formats and the refusals; sample times then go through
 * python3 and the date command as independent references. TolmParseDate, TolmParseTime and
 * TolmTmToSeconds answer 0 for input they refuse. TolmParseCertTime returns its status apart from
 * the seconds, so it can also deliver 0 and times before 1970.
 */
#include <netsdk/core/TolmDate.h>

#include "Oracle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using netsdk::test::runOracle;
using netsdk::test::runPython;

// Style 0 is the ISO form, 1 the compact form and 2 the RFC 1123 form; noZone drops the final Z of
// the first two. An unknown style gives null, shown as "<null>".
std::string text(std::int64_t seconds, int style, int noZone = 0) {
    char buffer[64];
    const char* r = TolmSecondsToText(seconds, style, noZone, buffer, sizeof buffer);
    return r ? r : "<null>";
}

// Starts with times where calendar code tends to break: the seconds around 29 February 2000, the
// step from 28 February to 1 March 2100, the last second of 2999 and the signed 32-bit limit.
// Random times fill the rest from a fixed seed.
std::vector<std::int64_t> sampleTimes(std::size_t count) {
    std::vector<std::int64_t> times = {0,          1,          68169599,    951782399, 951782400,  951868800,
                                       4107542399, 4107542400, 32503679999, 784111777, 2147483647, 2147483648};
    std::mt19937_64 random(1123);
    // Both bounds are inclusive, so the 1 keeps the year 3000 itself out.
    std::uniform_int_distribution<std::int64_t> any(0, kTolmSecondsYear3000 - 1);
    while (times.size() < count) times.push_back(any(random));
    return times;
}

TEST(TolmDate, KnownTimes) {
    EXPECT_EQ(text(784111777, 2), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(text(784111777, 0), "1994-11-06T08:49:37Z");
    EXPECT_EQ(text(784111777, 0, 1), "1994-11-06T08:49:37");
    EXPECT_EQ(text(784111777, 1), "19941106T084937Z");
    EXPECT_EQ(text(784111777, 1, 1), "19941106T084937");
    EXPECT_EQ(text(784111777, 7), "<null>");

    // Weekday 9 and month 12 lie outside the name tables (0-6 and 0-11) and must print as
    // "(null)". tm_year counts from 1900, so 100 prints as 2000.
    TolmTm bad{};
    bad.tm_wday = 9;
    bad.tm_mon = 12;
    bad.tm_mday = 1;
    bad.tm_year = 100;
    char buffer[64];
    EXPECT_STREQ(TolmTimeToText(&bad, 2, 0, buffer, sizeof buffer), "(null), 01 (null) 2000 00:00:00 GMT");

    // The same instant in the RFC 1123, asctime and RFC 850 forms, then with leading blanks and
    // with a numeric date, which is read month first.
    EXPECT_EQ(TolmParseDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(TolmParseDate("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_EQ(TolmParseDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(TolmParseDate("  Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(TolmParseDate("11/06/1994 08:49:37"), 784111777);
    // A missing year, a missing time of day and a day the month does not have are each refused,
    // not guessed or carried over.
    EXPECT_EQ(TolmParseDate("Sun, 06 Nov 08:49:37 GMT"), 0);
    EXPECT_EQ(TolmParseDate("Sun, 06 Nov 1994"), 0);
    EXPECT_EQ(TolmParseDate("Sun, 31 Feb 1994 08:49:37 GMT"), 0);
    EXPECT_EQ(TolmParseDate(""), 0);
    EXPECT_EQ(TolmParseDate("garbage"), 0);
    EXPECT_EQ(TolmParseDate(nullptr), 0);
}

TEST(TolmDate, CalendarFieldsAndBisection) {
    TolmTm tm;
    TolmSecondsToTm(&tm, 951782400);  // 2000-02-29, a Tuesday
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_wday, 2);
    // Counted from zero: 31 days of January plus 28 earlier days of February.
    EXPECT_EQ(tm.tm_yday, 59);
    EXPECT_EQ(TolmTmToSeconds(&tm), 951782400);

    TolmTm feb{};
    feb.tm_year = 200;  // 2100 is no leap year
    feb.tm_mon = 1;
    feb.tm_mday = 29;
    EXPECT_EQ(TolmTmToSeconds(&feb), 0);
    // The 28th exists in 2100, so hour 24 is now the only thing left to refuse.
    feb.tm_mday = 28;
    feb.tm_hour = 24;
    EXPECT_EQ(TolmTmToSeconds(&feb), 0);

    // Month 0 is January, so this is the first second of the year 3000. That exact value is still
    // accepted, one second more is not.
    TolmTm end{};
    end.tm_year = 1100;
    end.tm_mday = 1;
    EXPECT_EQ(TolmTmToSeconds(&end), kTolmSecondsYear3000);
    end.tm_sec = 1;
    EXPECT_EQ(TolmTmToSeconds(&end), 0);  // beyond the calendar's range
}

TEST(TolmDate, ParseTimeKinds) {
    // Two-digit years below 50 belong to 2000-2049: 49 gives the last second of 2049, while 99
    // gives 1999.
    EXPECT_EQ(TolmParseTime("491231235959Z", kTolmTimeUtcTime), 2524607999);
    EXPECT_EQ(TolmParseTime("991231235959Z", kTolmTimeUtcTime), 946684799);
    // One second past the epoch, because a result of 0 could not be told from a refusal.
    EXPECT_EQ(TolmParseTime("700101000001Z", kTolmTimeUtcTime), 1);
    // Two-digit years 50-99 are 1950-1999 (RFC 5280); before 1970 nothing matches.
    EXPECT_EQ(TolmParseTime("500101000000Z", kTolmTimeUtcTime), 0);
    EXPECT_EQ(TolmParseTime("20500101000000Z", kTolmTimeGeneralized), 2524608000);
    EXPECT_EQ(TolmParseTime("19941106084937Z", kTolmTimeGeneralized), 784111777);
    EXPECT_EQ(TolmParseTime("19941306084937Z", kTolmTimeGeneralized), 0);
    EXPECT_EQ(TolmParseTime("1994-11-06T08:49:37Z", kTolmTimeIso), 784111777);
    // The separators of the ISO form are not compared. The next sample shows that single-digit
    // fields are read and a fraction of a second is dropped.
    EXPECT_EQ(TolmParseTime("1994/11/06 08-49-37", kTolmTimeIso), 784111777);
    EXPECT_EQ(TolmParseTime("1994-1-6T8:49:37.000", kTolmTimeIso), 757846177);
    EXPECT_EQ(TolmParseTime("1994-11-06T08:49", kTolmTimeIso), 0);  // 18 characters or fewer
    // Kind 1 reads the same text form as TolmParseDate.
    EXPECT_EQ(TolmParseTime("Sun, 06 Nov 1994 08:49:37 GMT", 1), 784111777);
}

// Validity times of certificates: only the exact DER forms read, and no
// form reads as 0 or as "no bound".
TEST(TolmDate, CertificateTimesAreStrict) {
    struct Case {
        const char* text;
        std::int32_t kind;
        std::int64_t seconds;  // -1: refused
    };
    // The length must be exactly 13 for UTCTime and 15 for GeneralizedTime, ending in Z, with no
    // offset or fraction. Calendar checks apply too: 010229 is refused because 2001 has no 29
    // February, and so is second 60. 1950 is accepted as -631152000.
    const Case cases[] = {
            {"491231235959Z", kTolmTimeUtcTime, 2524607999},
            {"500101000000Z", kTolmTimeUtcTime, -631152000},
            {"700101000000Z", kTolmTimeUtcTime, 0},
            {"000229120000Z", kTolmTimeUtcTime, 951825600},
            {"99991231235959Z", kTolmTimeGeneralized, 253402300799},
            {"19500101000000Z", kTolmTimeGeneralized, -631152000},
            {"3512312359Z", kTolmTimeUtcTime, -1},
            {"351231235959+0000", kTolmTimeUtcTime, -1},
            {"351231235959", kTolmTimeUtcTime, -1},
            {"20351231235959.123Z", kTolmTimeGeneralized, -1},
            {"20351231235959+0100", kTolmTimeGeneralized, -1},
            {"351331235959Z", kTolmTimeUtcTime, -1},
            {"350001235959Z", kTolmTimeUtcTime, -1},
            {"350230235959Z", kTolmTimeUtcTime, -1},
            {"010229000000Z", kTolmTimeUtcTime, -1},
            {"351231245959Z", kTolmTimeUtcTime, -1},
            {"351231236059Z", kTolmTimeUtcTime, -1},
            {"351231235960Z", kTolmTimeUtcTime, -1},
            {"ABCDEFGHIJKLZ", kTolmTimeUtcTime, -1},
            {"35123123595 Z", kTolmTimeUtcTime, -1},
            {"351231235959Z", kTolmTimeGeneralized, -1},
            {"20351231235959Z", kTolmTimeUtcTime, -1},
            {"", kTolmTimeGeneralized, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A start value that no row expects, so an output left unwritten fails the comparison.
        std::int64_t seconds = 12345;
        const std::int32_t result =
                TolmParseCertTime(c.text, static_cast<std::int32_t>(std::strlen(c.text)), c.kind, &seconds);
        if (c.seconds == -1) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(TolmParseTime(c.text, c.kind), 0);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(seconds, c.seconds);
        }
    }
    // A NUL inside the given length is no digit.
    std::int64_t seconds = 0;
    // The escape ends after \0, because 9 is no octal digit: eight digits, a NUL and "959Z" make
    // 13 bytes. The length is given by hand since strlen would stop at 8.
    EXPECT_EQ(TolmParseCertTime("35123123\0959Z", 13, kTolmTimeUtcTime, &seconds), -1);
    EXPECT_EQ(TolmParseCertTime(nullptr, 13, kTolmTimeUtcTime, &seconds), -1);
    // The text is a valid UTCTime, so the kind alone causes the refusal; only the two DER kinds
    // are taken.
    EXPECT_EQ(TolmParseCertTime("351231235959Z", 13, kTolmTimeIso, &seconds), -1);
}

// Formatting and parsing against python3's email.utils, time and calendar.
TEST(TolmDate, AgreesWithPython) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    const std::vector<std::int64_t> times = sampleTimes(3000);
    std::ostringstream input;
    for (std::int64_t t : times) input << t << "\n";
    // Prints seven fields per time: RFC 1123, asctime, ISO, GeneralizedTime, UTCTime, weekday and
    // day of year. Python counts weekdays from Monday and days from 1, so the last two are
    // shifted: Sunday, 6, becomes (6 + 1) % 7 = 0.
    const char* script = R"(
import sys, time, calendar, email.utils
for line in sys.stdin:
    t = int(line)
    g = time.gmtime(t)
    print("|".join([email.utils.formatdate(t, usegmt=True), time.asctime(g),
                    time.strftime("%Y-%m-%dT%H:%M:%SZ", g), time.strftime("%Y%m%d%H%M%SZ", g),
                    time.strftime("%y%m%d%H%M%SZ", g), str((g.tm_wday + 1) % 7), str(g.tm_yday - 1)]))
)";
    bool ok = false;
    const auto lines = runPython(script, input.str(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), times.size());

    std::ostringstream ours;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::int64_t t = times[i];
        std::vector<std::string> f;
        std::istringstream fields(lines[i]);
        for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
        // The checks below index f up to 6, so a short line has to end the test first.
        ASSERT_EQ(f.size(), 7u) << lines[i];
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(text(t, 2), f[0]);
        EXPECT_EQ(text(t, 0), f[2]);
        EXPECT_EQ(TolmParseDate(f[0].c_str()), t);
        EXPECT_EQ(TolmParseDate(f[1].c_str()), t);
        EXPECT_EQ(TolmParseTime(f[2].c_str(), kTolmTimeIso), t);
        EXPECT_EQ(TolmParseTime(f[3].c_str(), kTolmTimeGeneralized), t);
        // A later year would read a century early: 2060 prints as 60, which means 1960.
        if (t < 2524608000) {  // before 2050
            EXPECT_EQ(TolmParseTime(f[4].c_str(), kTolmTimeUtcTime), t);
        }
        TolmTm tm;
        TolmSecondsToTm(&tm, t);
        EXPECT_EQ(std::to_string(tm.tm_wday), f[5]);
        EXPECT_EQ(std::to_string(tm.tm_yday), f[6]);
        ours << text(t, 2) << "\n";
    }

    // And python reads our RFC 1123 texts back to the same seconds.
    const auto parsed = runPython(
            "import sys, calendar, email.utils\n"
            "for line in sys.stdin: print(calendar.timegm(email.utils.parsedate(line.strip())))\n",
            ours.str(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(parsed.size(), times.size());
    // Compared as text, so python's output needs no number parsing here.
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(parsed[i], std::to_string(times[i]));
}

TEST(TolmDate, AgreesWithDateCommand) {
    const std::vector<std::int64_t> times = sampleTimes(400);
    std::ostringstream input;
    // The @ makes the date command read the number as seconds since the epoch.
    for (std::int64_t t : times) input << "@" << t << "\n";
    bool ok = false;
    // LC_ALL=C keeps the day and month names English, -u prints UTC, and -f - takes the times from
    // standard input.
    const auto lines = runOracle("LC_ALL=C date -u -f - '+%a, %d %b %Y %H:%M:%S GMT'", input.str(), ok);
    // Skips only when the command failed and printed nothing; partial output goes on to fail the
    // count below.
    if (!ok && lines.empty()) GTEST_SKIP() << "date not available";
    ASSERT_EQ(lines.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(text(times[i], 2), lines[i]);
        EXPECT_EQ(TolmParseDate(lines[i].c_str()), times[i]) << lines[i];
    }
}

}  // namespace
