#pragma once
// UTC calendar of the networking SDK: seconds since 1970-01-01 00:00:00 UTC
// from 0 up to 32,503,680,000 (the year 3000), date texts and their parsing.
#include <cstdint>

// Broken-down time with the fields of the C library's struct tm.
struct TolmTm {
    int tm_sec;    // 0-59
    int tm_min;    // 0-59
    int tm_hour;   // 0-23
    int tm_mday;   // 1-31
    int tm_mon;    // 0-11
    int tm_year;   // year - 1900
    int tm_wday;   // 0 = Sunday
    int tm_yday;   // 0-365
    int tm_isdst;  // always 0 here
};

constexpr std::int64_t kTolmSecondsYear3000 = 32503680000;

void TolmSecondsToTm(TolmTm* out, std::int64_t seconds);
// The seconds whose broken-down form has the given year, month, day, hour,
// minute and second; 0 when none does (for example an invalid day).
std::int64_t TolmTmToSeconds(const TolmTm* time);

// Styles: 0 "YYYY-MM-DDTHH:MM:SSZ", 1 "YYYYMMDDTHHMMSSZ" (the Z left out
// with noZone), 2 "Sun, 06 Nov 1994 08:49:37 GMT". Returns the buffer, or
// null for another style.
char* TolmTimeToText(const TolmTm* time, std::int32_t style, std::int32_t noZone, char* buffer, std::int32_t size);
char* TolmSecondsToText(std::int64_t seconds, std::int32_t style, std::int32_t noZone, char* buffer, std::int32_t size);

// Seconds of an HTTP date (RFC 1123, RFC 850 or asctime form, taken as UTC);
// 0 when it cannot be read.
std::int64_t TolmParseDate(const char* text);

// Kinds of TolmParseTime.
constexpr std::int32_t kTolmTimeIso = 0;          // YYYY-MM-DDTHH:MM:SS
constexpr std::int32_t kTolmTimeUtcTime = 3;      // YYMMDDHHMMSS (X.509 UTCTime)
constexpr std::int32_t kTolmTimeGeneralized = 4;  // YYYYMMDDHHMMSS
// Seconds of a time text of the given kind; any other kind reads an HTTP
// date. 0 when the text names no such moment. The two certificate kinds
// take only the strict form of TolmParseCertTime.
std::int64_t TolmParseTime(const char* text, std::int32_t kind);
// A certificate validity time exactly as DER writes it: UTCTime
// "YYMMDDHHMMSSZ" (YY 50-99 are 1950-1999, 00-49 are 2000-2049) or
// GeneralizedTime "YYYYMMDDHHMMSSZ", every field a digit in its range, no
// fractions, no offsets. 0 with the seconds (before 1970 negative), or -1.
std::int32_t TolmParseCertTime(const char* text, std::int32_t length, std::int32_t kind, std::int64_t* seconds);
