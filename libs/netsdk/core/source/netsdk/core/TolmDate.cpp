#include <netsdk/core/TolmDate.h>

#include <netsdk/core/TolmFormat.h>

#include <cstring>

namespace {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Fields compared in the order of the bisection: year, month, day, hour,
// minute, second.
int compareFields(const TolmTm& a, const TolmTm& b) {
    const int fa[6] = {a.tm_year, a.tm_mon, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec};
    const int fb[6] = {b.tm_year, b.tm_mon, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec};
    for (int i = 0; i < 6; ++i)
        if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
    return 0;
}

// Seconds of year/month(1-12)/day h:m:s through the bisection; 0 when no
// second has these fields.
std::int64_t fieldsToSeconds(int year, int month, int day, int hour, int minute, int second) {
    TolmTm target{};
    target.tm_year = year - 1900;
    target.tm_mon = month - 1;
    target.tm_mday = day;
    target.tm_hour = hour;
    target.tm_min = minute;
    target.tm_sec = second;
    return TolmTmToSeconds(&target);
}

int monthAt(const char* p) {
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(p, kMonthNames[i], 3) == 0) return i + 1;
    return 0;
}

bool dayAt(const char* p) {
    for (const char* name : kDayNames)
        if (std::strncmp(p, name, 3) == 0) return true;
    return false;
}

// Reads a decimal number at p (at most 9 digits counted, more are skipped).
int readNumber(const char*& p) {
    int value = 0, digits = 0;
    while (isDigit(*p)) {
        if (digits++ < 9) value = value * 10 + (*p - '0');
        ++p;
    }
    return value;
}

const char* skipToDigit(const char* p) {
    while (*p != 0 && !isDigit(*p)) ++p;
    return p;
}

// Reads up to maxDigits digits; a field with no digits is 0.
int readField(const char*& p, int maxDigits) {
    int value = 0;
    for (int i = 0; i < maxDigits && isDigit(*p); ++i, ++p) value = value * 10 + (*p - '0');
    return value;
}

}  // namespace

void TolmSecondsToTm(TolmTm* out, std::int64_t seconds) {
    if (out == nullptr) return;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    out->tm_hour = static_cast<int>(rest / 3600);
    out->tm_min = static_cast<int>(rest / 60 % 60);
    out->tm_sec = static_cast<int>(rest % 60);

    // 400 Gregorian years are 146097 days; 2000-01-01 starts such a cycle.
    std::int64_t year = 2000;
    days -= 10957;  // 1970-01-01 to 2000-01-01
    std::int64_t cycles = days / 146097;
    days %= 146097;
    if (days < 0) {
        days += 146097;
        --cycles;
    }
    year += 400 * cycles;
    {
        for (;;) {
            const std::int64_t length = isLeap(year) ? 366 : 365;
            if (days < length) break;
            days -= length;
            ++year;
        }
    }
    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    out->tm_yday = static_cast<int>(days);
    int month = 0;
    for (; month < 11; ++month) {
        const int length = kMonthDays[month] + (month == 1 && isLeap(year) ? 1 : 0);
        if (days < length) break;
        days -= length;
    }
    out->tm_mon = month;
    out->tm_mday = static_cast<int>(days) + 1;
    out->tm_year = static_cast<int>(year - 1900);
    out->tm_isdst = 0;

    static const int kMonthTable[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    std::int64_t y = month < 2 ? year - 1 : year;
    std::int64_t weekday = (y + y / 4 - y / 100 + y / 400 + kMonthTable[month] + out->tm_mday) % 7;
    if (weekday < 0) weekday += 7;
    out->tm_wday = static_cast<int>(weekday);
}

std::int64_t TolmTmToSeconds(const TolmTm* time) {
    if (time == nullptr) return 0;
    std::int64_t low = 0, high = kTolmSecondsYear3000;
    while (low <= high) {
        const std::int64_t middle = low + (high - low) / 2;
        TolmTm candidate;
        TolmSecondsToTm(&candidate, middle);
        const int order = compareFields(candidate, *time);
        if (order == 0) return middle;
        if (order < 0) low = middle + 1;
        else high = middle - 1;
    }
    return 0;
}

char* TolmTimeToText(const TolmTm* time, std::int32_t style, std::int32_t noZone, char* buffer, std::int32_t size) {
    if (time == nullptr) return nullptr;
    const char* zone = noZone ? "" : "Z";
    switch (style) {
    case 0:
        TolmSnprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d%s", time->tm_year + 1900, time->tm_mon + 1,
                     time->tm_mday, time->tm_hour, time->tm_min, time->tm_sec, zone);
        return buffer;
    case 1:
        TolmSnprintf(buffer, size, "%04d%02d%02dT%02d%02d%02d%s", time->tm_year + 1900, time->tm_mon + 1, time->tm_mday,
                     time->tm_hour, time->tm_min, time->tm_sec, zone);
        return buffer;
    case 2: {
        const char* day = time->tm_wday >= 0 && time->tm_wday < 7 ? kDayNames[time->tm_wday] : nullptr;
        const char* month = time->tm_mon >= 0 && time->tm_mon < 12 ? kMonthNames[time->tm_mon] : nullptr;
        // HTTP dates carry a two-digit day (RFC 7231 IMF-fixdate).
        TolmSnprintf(buffer, size, "%s, %02d %s %4d %02d:%02d:%02d GMT", day, time->tm_mday, month,
                     time->tm_year + 1900, time->tm_hour, time->tm_min, time->tm_sec);
        return buffer;
    }
    default: return nullptr;
    }
}

char* TolmSecondsToText(std::int64_t seconds, std::int32_t style, std::int32_t noZone, char* buffer,
                        std::int32_t size) {
    TolmTm time;
    TolmSecondsToTm(&time, seconds);
    return TolmTimeToText(&time, style, noZone, buffer, size);
}

std::int64_t TolmParseDate(const char* text) {
    if (text == nullptr) return 0;
    int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
    const char* p = text;
    while (*p != 0 && static_cast<unsigned char>(*p) < '!') ++p;

    if (dayAt(p)) {
        while (*p != 0 && *p != ',' && *p != ' ') ++p;
        while (*p == ',' || *p == ' ') ++p;
    }

    if (const int m = monthAt(p); m != 0) {
        month = m;
        p = skipToDigit(p + 3);
        if (*p == 0) return 0;
        day = readNumber(p);
    } else if (isDigit(*p)) {
        const int number = readNumber(p);
        bool letterFollows = false;
        for (int i = 0; i < 3 && p[i] != 0; ++i)
            if (isLetter(p[i])) letterFollows = true;
        if (letterFollows) {
            day = number;
            while (*p != 0 && monthAt(p) == 0) ++p;
            if (*p == 0) return 0;
            month = monthAt(p);
            p += 3;
        } else {
            month = number;
            p = skipToDigit(p);
            if (*p == 0) return 0;
            day = readNumber(p);
        }
    } else {
        return 0;
    }

    p = skipToDigit(p);
    if (*p != 0 && p[1] != ':' && (p[1] == 0 || p[2] != ':')) {
        year = readNumber(p);
        if (year < 1000) year += year < 50 ? 2000 : 1900;
        p = skipToDigit(p);
    }
    if (*p != 0) {
        hour = readField(p, 2);
        if (*p == ':' && isDigit(p[1])) {
            ++p;
            minute = readField(p, 2);
            if (*p == ':' && isDigit(p[1])) {
                ++p;
                second = readField(p, 2);
            }
        }
    }
    if (year < 0) {
        for (p = skipToDigit(p); *p != 0; p = skipToDigit(p)) {
            const int number = readNumber(p);
            if (number >= 1000) {
                year = number;
                break;
            }
        }
    }
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return 0;
    return fieldsToSeconds(year, month, day, hour, minute, second);
}

std::int64_t TolmParseTime(const char* text, std::int32_t kind) {
    if (text == nullptr) return 0;
    if (kind == kTolmTimeUtcTime || kind == kTolmTimeGeneralized) {
        std::int64_t seconds = 0;
        if (TolmParseCertTime(text, static_cast<std::int32_t>(std::strlen(text)), kind, &seconds) != 0) return 0;
        return seconds >= 0 && seconds <= kTolmSecondsYear3000 ? seconds : 0;
    }
    if (kind != kTolmTimeIso) return TolmParseDate(text);
    if (std::strlen(text) <= 18) return 0;
    const char* p = text;
    const int year = readField(p, 4);
    int fields[5];
    for (int& field : fields) {
        if (*p != 0) ++p;  // any single character between the fields
        field = readField(p, 2);
    }
    return fieldsToSeconds(year, fields[0], fields[1], fields[2], fields[3], fields[4]);
}

std::int32_t TolmParseCertTime(const char* text, std::int32_t length, std::int32_t kind, std::int64_t* seconds) {
    const std::int32_t yearDigits = kind == kTolmTimeUtcTime ? 2 : kind == kTolmTimeGeneralized ? 4 : 0;
    if (text == nullptr || seconds == nullptr || yearDigits == 0 || length != yearDigits + 11) return -1;
    if (text[length - 1] != 'Z') return -1;
    for (std::int32_t i = 0; i < length - 1; ++i)
        if (!isDigit(text[i])) return -1;
    auto number = [&](std::int32_t at, std::int32_t digits) {
        int value = 0;
        for (std::int32_t i = 0; i < digits; ++i) value = value * 10 + (text[at + i] - '0');
        return value;
    };
    std::int64_t year = number(0, yearDigits);
    if (yearDigits == 2) year += year >= 50 ? 1900 : 2000;
    const int month = number(yearDigits, 2);
    const int day = number(yearDigits + 2, 2);
    const int hour = number(yearDigits + 4, 2);
    const int minute = number(yearDigits + 6, 2);
    const int second = number(yearDigits + 8, 2);
    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return -1;
    if (day > kMonthDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0)) return -1;
    if (hour > 23 || minute > 59 || second > 59) return -1;
    // Days from 1970-01-01 of the proleptic Gregorian date, in 400-year eras.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    *seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return 0;
}
