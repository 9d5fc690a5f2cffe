#include <vel/foundation/utilities/DateTime.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <unordered_map>

namespace vel::foundation {

namespace {

// 3001-01-19 22:00:00 UTC: the calendar conversions stop here.
constexpr int64_t kCalendarLimit = 32'536'850'400;

bool breakDown(int64_t t, bool local, std::tm& fields) {
    const std::time_t value = static_cast<std::time_t>(t);
    if (local) return localtime_r(&value, &fields) != nullptr;
    if (t >= kCalendarLimit) return false;
    return gmtime_r(&value, &fields) != nullptr;
}

int64_t clockNowSeconds() { return utils::Singleton<IClock>::getMutable().nowSeconds(); }

bool allDigits(std::string_view text) {
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

int twoDigits(std::string_view text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

}  // namespace

std::string getDateTime(int64_t t, bool local, const std::string& format) {
    std::tm fields{};
    if (!breakDown(t, local, fields)) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Invalid time conversion: epoch[{}]", t);
        return {};
    }
    const std::string& used = format.empty() ? std::string(kDefaultDateTimeFormat) : format;
    char buffer[128];
    const size_t n = std::strftime(buffer, sizeof buffer, used.c_str(), &fields);
    if (n == 0) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Invalid time conversion to string: format[{}]", format);
        return {};
    }
    return std::string(buffer, n);
}

std::string getDateTime(bool local, const std::string& format) { return getDateTime(clockNowSeconds(), local, format); }

std::string getDateTime(const std::string& format) { return getDateTime(false, format); }

std::string getDateTime(int64_t t) { return getDateTime(t, false, kDefaultDateTimeFormat); }

std::string getCurrentDate() {
    static const std::string format = "%Y-%m-%d";
    return getDateTime(clockNowSeconds(), false, format);
}

std::string formatDateTime(SystemTimePoint p, bool local, std::string_view format) {
    const int64_t micros = p.time_since_epoch().count();
    const int64_t t = micros / 1'000'000;
    const int64_t ms = micros / 1000 - t * 1000;
    std::tm fields{};
    if (local || t < kCalendarLimit) {
        if (!breakDown(t, local, fields)) fields = std::tm{};
    }
    return fmt::format(fmt::runtime(format), fmt::arg("year", fields.tm_year + 1900),
                       fmt::arg("month", fields.tm_mon + 1), fmt::arg("day", fields.tm_mday),
                       fmt::arg("hour", fields.tm_hour), fmt::arg("min", fields.tm_min), fmt::arg("sec", fields.tm_sec),
                       fmt::arg("ms", ms), fmt::arg("tm", fields), fmt::arg("zone", local ? "" : "Z"));
}

SystemTimePoint parseDateTime(const std::string& text, const std::string& format) {
    return SystemTimePoint(std::chrono::seconds(parseDateTimeSeconds(text, format)));
}

int64_t parseDateTimeSeconds(const std::string& text, const std::string& format) {
    std::tm fields{};
    std::istringstream stream(text);
    stream >> std::get_time(&fields, format.c_str());
    return static_cast<int64_t>(timegm(&fields));
}

Result<int64_t, std::string> parseDateTimeWithOffset(const std::string& text, const std::string& format) {
    const size_t sign = text.find_last_of("+-");
    if (sign == std::string::npos) return makeError(std::string("timestamp offset missing"));
    const std::string_view offset = std::string_view(text).substr(sign + 1);
    const bool compact = offset.size() == 4 && allDigits(offset);
    const bool colon =
            offset.size() == 5 && offset[2] == ':' && allDigits(offset.substr(0, 2)) && allDigits(offset.substr(3));
    if (!compact && !colon) return makeError(std::string("invalid timestamp offset"));
    const int hours = twoDigits(offset);
    const int minutes = twoDigits(offset.substr(offset.size() - 2));
    if (hours > 23 || minutes > 59) return makeError(std::string("timestamp offset out of range"));
    const int64_t local = parseDateTimeSeconds(text.substr(0, sign), format);
    const int64_t shift = int64_t(hours) * 3600 + int64_t(minutes) * 60;
    const int64_t utc = text[sign] == '+' ? local - shift : local + shift;
    if (utc < 0) return makeError(std::string("timestamp out of range"));
    return makeOk(utc);
}

CalendarTime toCalendarTime(int64_t t) {
    std::tm fields{};
    if (!breakDown(t, false, fields)) return {};
    return CalendarTime{fields.tm_sec,         fields.tm_min,  fields.tm_hour,     fields.tm_mon,
                        fields.tm_year + 1900, fields.tm_wday, fields.tm_mday - 1, fields.tm_yday};
}

int64_t durationUnitNanoseconds(DurationUnit unit) {
    switch (unit) {
    case DurationUnit::Nanoseconds: return 1;
    case DurationUnit::Microseconds: return 1'000;
    case DurationUnit::Milliseconds: return 1'000'000;
    case DurationUnit::Seconds: return 1'000'000'000;
    case DurationUnit::Minutes: return 60'000'000'000;
    case DurationUnit::Hours: return 3'600'000'000'000;
    case DurationUnit::Days: return 86'400'000'000'000;
    case DurationUnit::Weeks: return 604'800'000'000'000;
    case DurationUnit::Months: return 2'629'746'000'000'000;
    case DurationUnit::Years: return 31'556'952'000'000'000;
    }
    return 0;
}

Result<DurationUnit, std::string> parseDurationUnit(std::string_view suffix) {
    static const std::unordered_map<std::string_view, DurationUnit> units = {
            {"ns", DurationUnit::Nanoseconds}, {"us", DurationUnit::Microseconds}, {"ms", DurationUnit::Milliseconds},
            {"s", DurationUnit::Seconds},      {"m", DurationUnit::Minutes},       {"min", DurationUnit::Minutes},
            {"h", DurationUnit::Hours},        {"d", DurationUnit::Days},          {"w", DurationUnit::Weeks},
            {"mon", DurationUnit::Months},     {"y", DurationUnit::Years},
    };
    const auto found = units.find(suffix);
    if (found == units.end()) return makeError(fmt::format("invalid duration suffix: {}", suffix));
    return makeOk(found->second);
}

Result<int64_t, std::string> parseDuration(std::string_view text) {
    if (text.empty()) return makeError(std::string("duration may not be empty"));
    const size_t numberEnd = std::min(text.find_first_not_of("0123456789."), text.size());
    if (numberEnd == text.size()) return makeError(std::string("duration unit missing"));
    auto unit = parseDurationUnit(text.substr(numberEnd));
    if (!unit.isOk()) return makeError(unit.unwrapErrorUnchecked());
    const std::string number(text.substr(0, numberEnd));
    if (number.empty()) return makeError(std::string("value may not be empty"));
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return makeError(fmt::format("invalid value format [{}]", number));
    if (errno == ERANGE) return makeError(std::string("value out of range"));
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double nanoseconds = value * static_cast<double>(durationUnitNanoseconds(unit.unwrapUnchecked()));
    // The product is checked too: 10000000000y is below 2^63 as a count, far above it in ns.
    if (value >= kLimit || nanoseconds >= kLimit) return makeError(std::string("quantity out of range"));
    return makeOk(static_cast<int64_t>(nanoseconds));
}

std::string formatDuration(int64_t seconds) {
    const bool negative = seconds < 0;
    // The magnitude as unsigned, so that INT64_MIN has one.
    const uint64_t m = negative ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
    std::string text;
    if (m >= 3600) text += fmt::format("{}h", m / 3600);
    if (const uint64_t minutes = m % 3600 / 60; minutes != 0)
        text += fmt::format("{}{}m", text.empty() ? "" : " ", minutes);
    if (const uint64_t rest = m % 60; rest != 0 || text.empty())
        text += fmt::format("{}{}s", text.empty() ? "" : " ", rest);
    return negative ? "-" + text : text;
}

}  // namespace vel::foundation
