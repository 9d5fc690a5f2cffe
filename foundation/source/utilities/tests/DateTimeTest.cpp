#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <sstream>

namespace {

using namespace vel::foundation;
using Quarn::Test::RunPython;
using Quarn::Test::RunShell;
using vel::foundation::testing::AssertRecorder;

std::string text(const vel::Result<int64_t, std::string>& result) {
    auto copy = result;
    return copy.isOk() ? std::to_string(copy.unwrapUnchecked()) : copy.unwrapErrorUnchecked();
}

// Epoch seconds across the range the calendar holds, with the edges.
std::vector<int64_t> sampleTimes() {
    std::vector<int64_t> times = {0, -1, 1, 951782400, 2147483647, 2147483648, -2208988800, 32536850399};
    std::mt19937_64 random(43);
    // From the year 1000: date pads %Y to four digits, strftime does not.
    std::uniform_int_distribution<int64_t> any(-30610224000, 32536850399);
    for (int i = 0; i < 40; ++i) times.push_back(any(random));
    return times;
}

std::vector<std::string> dateLines(const std::string& prefix, const std::vector<int64_t>& times,
                                   const std::string& format) {
    std::string script;
    for (const int64_t t : times) script += fmt::format("{} date -d @{} '+{}'\n", prefix, t, format);
    const auto result = RunShell(script);
    EXPECT_TRUE(result.ok()) << result.err;
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST(DateTime, UtcTextMatchesDate) {
    const auto times = sampleTimes();
    const auto expected = dateLines("TZ=UTC", times, "%Y-%m-%dT%H:%M:%SZ");
    ASSERT_EQ(expected.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(getDateTime(times[i]), expected[i]) << times[i];
        EXPECT_EQ(getDateTime(times[i], false, ""), expected[i]) << times[i];
    }
}

TEST(DateTime, LocalTextMatchesDate) {
    const char* saved = std::getenv("TZ");
    const std::string previous = saved != nullptr ? saved : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    const auto times = sampleTimes();
    const std::string format = "%Y-%m-%d %H:%M:%S %z %a";
    const auto expected = dateLines("TZ=Asia/Kolkata", times, format);
    ASSERT_EQ(expected.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(getDateTime(times[i], true, format), expected[i]) << times[i];
    if (saved != nullptr) setenv("TZ", previous.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(DateTime, FailuresAreReportedAndGiveEmptyText) {
    AssertRecorder asserts;
    EXPECT_EQ(getDateTime(32536850400), "");
    EXPECT_EQ(asserts.count("Invalid time conversion: epoch[32536850400]"), 1u);
    const std::string longFormat(64, 'x');
    EXPECT_EQ(getDateTime(0, false, longFormat + "%Y" + longFormat), "");
    EXPECT_EQ(asserts.countContaining("Invalid time conversion to string: format["), 1u);
    EXPECT_EQ(getDateTime(0, false, std::string(127, 'x')), std::string(127, 'x'));
    EXPECT_EQ(asserts.reports().size(), 2u);
}

TEST(DateTime, NowFormsReadTheProcessClock) {
    struct FixedClock : vel::BaseClock {
        vel::SystemTimePoint now() const override {
            return vel::SystemTimePoint(std::chrono::microseconds(1'800'000'000'999'999));
        }
        std::optional<vel::SystemTimePoint> trustedNow() const override { return std::nullopt; }
        void setTrustedTime(vel::SystemTimePoint, vel::SteadyTimePoint) override {}
    };
    vel::foundation::utils::Singleton<vel::IClock>::createDerived<FixedClock>();
    EXPECT_EQ(getDateTime("%s"), "1800000000");
    EXPECT_EQ(getDateTime(false, ""), "2027-01-15T08:00:00Z");
    EXPECT_EQ(getCurrentDate(), "2027-01-15");
    vel::foundation::utils::Singleton<vel::IClock>::destroy();
}

TEST(DateTime, NamedFields) {
    const vel::SystemTimePoint p{std::chrono::microseconds(1'714'558'830'123'456)};
    const std::string iso = "{year}-{month:02}-{day:02}T{hour:02}:{min:02}:{sec:02}.{ms:03}{zone}";
    EXPECT_EQ(formatDateTime(p, false, iso), "2024-05-01T10:20:30.123Z");
    EXPECT_EQ(formatDateTime(p, false, "{tm:%Y-%m-%dT%H:%M:%S} {tm:%a}"), "2024-05-01T10:20:30 Wed");
    // Both divisions truncate toward zero.
    EXPECT_EQ(formatDateTime(vel::SystemTimePoint(std::chrono::microseconds(-1500)), false, "{ms} {sec}"), "-1 0");
    EXPECT_EQ(formatDateTime(p, true, "[{zone}]"), "[]");
    // Beyond the calendar every field stays zero.
    EXPECT_EQ(formatDateTime(vel::SystemTimePoint(std::chrono::seconds(32536850400)), false, "{year} {month} {day}"),
              "1900 1 0");
    EXPECT_THROW(formatDateTime(p, false, "{week}"), fmt::format_error);
    EXPECT_THROW(formatDateTime(p, false, "{year"), fmt::format_error);
}

TEST(DateTime, ParseReadsFieldsAsUtc) {
    EXPECT_EQ(parseDateTimeSeconds("2024-01-01T10:00:00", kDateTimeFormatNoZone), 1704103200);
    EXPECT_EQ(parseDateTime("2024-01-01T10:00:00", kDateTimeFormatNoZone).time_since_epoch().count(),
              1704103200'000'000);
    // Fields that were not read stay zero: the day before 1900-01-01.
    EXPECT_EQ(parseDateTimeSeconds("nothing", kDateTimeFormatNoZone), -2209075200);
    EXPECT_EQ(parseDateTimeSeconds("2024-03", "%Y-%m"), parseDateTimeSeconds("2024-02-29", "%Y-%m-%d"));
}

TEST(DateTime, OffsetTextMatchesPythonFromIsoFormat) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> when(86400, 4102444800);
    std::uniform_int_distribution<int> hours(0, 23), minutes(0, 59), sign(0, 1);
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        const std::string base = getDateTime(when(random), false, kDateTimeFormatNoZone);
        const char s = sign(random) ? '+' : '-';
        const int h = hours(random), m = minutes(random);
        texts.push_back(i % 2 ? fmt::format("{}{}{:02}:{:02}", base, s, h, m)
                              : fmt::format("{}{}{:02}{:02}", base, s, h, m));
    }
    std::string input;
    for (const auto& t : texts) input += t + "\n";
    const auto python = RunPython(R"(
import datetime, sys
for line in sys.stdin.read().split()[:]:
    print(int(datetime.datetime.fromisoformat(line).timestamp()))
)",
                                  {}, input);
    ASSERT_TRUE(python.ok()) << python.err;
    std::istringstream expected(python.out);
    for (const auto& t : texts) {
        std::string want;
        expected >> want;
        EXPECT_EQ(text(parseDateTimeWithOffset(t, kDateTimeFormatNoZone)), want) << t;
    }
}

TEST(DateTime, OffsetErrors) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
            {"2024-01-01T12:00:00+02:00", "1704103200"},
            {"2024-01-01T12:00:00-0130", "1704115800"},
            {"2024-01-01T12:00:00+2:00", "invalid timestamp offset"},
            {"2024-01-01T12:00:00+02:0x", "invalid timestamp offset"},
            {"2024-01-01T12:00:00+020", "invalid timestamp offset"},
            {"2024-01-01T12:00:00Z", "invalid timestamp offset"},
            {"2024-01-01T12:00:00+24:00", "timestamp offset out of range"},
            {"2024-01-01T12:00:00-2360", "timestamp offset out of range"},
            {"20240101120000", "timestamp offset missing"},
            {"1970-01-01T00:30:00+01:00", "timestamp out of range"},
            {"1970-01-01T01:00:00+01:00", "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(parseDateTimeWithOffset(c.text, kDateTimeFormatNoZone)), c.expected) << c.text;
}

TEST(DateTime, CalendarFields) {
    // 2024-05-01T10:20:30Z, a Wednesday, day 121 of a leap year.
    EXPECT_EQ(toCalendarTime(1714558830), (CalendarTime{30, 20, 10, 4, 2024, 3, 0, 121}));
    EXPECT_EQ(toCalendarTime(0), (CalendarTime{0, 0, 0, 0, 1970, 4, 0, 0}));
    EXPECT_EQ(toCalendarTime(32536850400), CalendarTime{});
}

TEST(Durations, ParseTable) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
            {"250ms", "250000000"},
            {"1.5h", "5400000000000"},
            {"2min", "120000000000"},
            {"2m", "120000000000"},
            {".5s", "500000000"},
            {"0.3s", "300000000"},
            {"7ns", "7"},
            {"1.9ns", "1"},
            {"3us", "3000"},
            {"1d", "86400000000000"},
            {"1w", "604800000000000"},
            {"1mon", "2629746000000000"},
            {"1y", "31556952000000000"},
            {"292y", "9214629984000000000"},
            {"9223372036854775807ns", "quantity out of range"},
            {"10000000000y", "quantity out of range"},
            {"293y", "quantity out of range"},
            {"", "duration may not be empty"},
            {"15", "duration unit missing"},
            {"1.5", "duration unit missing"},
            {"10 s", "invalid duration suffix:  s"},
            {"-5s", "invalid duration suffix: -5s"},
            {"5S", "invalid duration suffix: S"},
            {"5sec", "invalid duration suffix: sec"},
            {"s", "value may not be empty"},
            {"1.2.3s", "invalid value format [1.2.3]"},
            {".s", "invalid value format [.]"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(parseDuration(c.text)), c.expected) << c.text;
    EXPECT_EQ(text(parseDuration("1" + std::string(400, '0') + "ns")), "value out of range");
}

TEST(Durations, FormatTable) {
    const std::pair<int64_t, const char*> cases[] = {
            {0, "0s"},
            {59, "59s"},
            {60, "1m"},
            {3600, "1h"},
            {3601, "1h 1s"},
            {3661, "1h 1m 1s"},
            {90000, "25h"},
            {-90, "-1m 30s"},
            {std::numeric_limits<int64_t>::min(), "-2562047788015215h 30m 8s"},
            {std::numeric_limits<int64_t>::max(), "2562047788015215h 30m 7s"},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(formatDuration(seconds), expected) << seconds;
    auto unit = parseDurationUnit("min");
    ASSERT_TRUE(unit.isOk());
    EXPECT_EQ(unit.unwrapUnchecked(), DurationUnit::Minutes);
}

}  // namespace
