/*
 * Writes a broken-down time by a %-format and reads one back into a tm. Strftime walks the format
 * and sends each piece to a Writer, which tracks the room left; Strptime hands over to a Parser,
 * which walks format and input together and stores straight into the caller's tm. Composite
 * conversions such as %D and %c run the same walk again on an inner format, with
 * kDefaultTimeLocale as its table. Fields are not checked against each other: reading %j, for
 * instance, leaves month and day alone.
 */
#include <quarn/stdc/CharTable.h>
#include <quarn/stdc/TimeFormat.h>

#include <cstring>

namespace Quarn::StdC {

// Filled by position, so the rows must keep the member order of TimeLocale. Inner formats are
// expanded with this table, so its own formats must not lead back to themselves: a %c in the %c
// format here would recurse without end.
const TimeLocale kDefaultTimeLocale = {
        {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
        {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
        {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
        {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
         "December"},
        {"AM", "PM"},
        "%a %b %d %H:%M:%S %Y",
        "%m/%d/%y",
        "%H:%M:%S",
        "%I:%M:%S %p",
};

namespace {

constexpr size_t kScratchSize = 256;

// Copies a nested format with "%#" for every "%"; false when it doesn't fit the scratch.
bool AddModifier(const char* format, char (&scratch)[kScratchSize]) {
    size_t n = 0;
    for (; *format; ++format) {
        // One pass can store two characters and the terminator needs a third, so n is at most 253
        // here: the pair goes to 253 and 254, the 0 to 255. "%H:%M" becomes "%#H:%#M".
        if (n >= kScratchSize - 2) return false;
        scratch[n++] = *format;
        if (*format == '%') scratch[n++] = '#';
    }
    scratch[n] = 0;
    return true;
}

// Takes the full year, not tm_year: 2000 is a leap year, 1900 is not.
bool IsLeap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// ISO 8601 week: the week holding the Thursday of the date's Monday-to-Sunday week, counted in
// the Thursday's year.
int IsoWeek(const tm& t) {
    long year = long(t.tm_year) + 1900;
    int mondayBased = ((t.tm_wday % 7) + 6) % 7;
    // The Thursday's day of the year, which may fall outside the year. Friday 1 January 2021 gives
    // 0 - 4 + 3 = -1; adding the 366 days of 2020 makes 365, and 365 / 7 + 1 is week 53. Tuesday
    // 31 December 2024 gives 365 - 1 + 3 = 367, less 366 is 1, so week 1.
    long thursday = long(t.tm_yday) - mondayBased + 3;
    if (thursday < 0) thursday += IsLeap(year - 1) ? 366 : 365;
    else if (thursday >= (IsLeap(year) ? 366 : 365)) thursday -= IsLeap(year) ? 366 : 365;
    return static_cast<int>(thursday / 7 + 1);
}

// The local zone's current offset, in minutes west of UTC.
long MinutesWestNow() {
    time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local)) return 0;
    // tm_gmtoff counts seconds east of UTC, hence the sign change: 19800 (UTC+5:30) gives -330.
    return -(local.tm_gmtoff / 60);
}

// Appends to the caller's buffer within its capacity. After every successful step mLength + 1 <=
// mCapacity holds, so a terminator still fits. A failed Put leaves mLength as it was.
class Writer {
public:
    Writer(char* buffer, size_t capacity) : mBuffer(buffer), mCapacity(capacity) {}

    // Each piece must fit together with a terminator.
    bool Put(const char* text, size_t length) {
        if (mLength + length + 1 > mCapacity) return false;
        std::memcpy(mBuffer + mLength, text, length);
        mLength += length;
        return true;
    }
    bool Put(char c) { return Put(&c, 1); }
    bool Put(const char* text) { return Put(text, text ? std::strlen(text) : 0); }

    // Up to 8 digits, filled on the left to the width; values of 0 or below give fill only.
    bool Number(long value, int width, char fill, bool trim) {
        char scratch[8];
        int n = 0;
        // Digits are stored from the right end: 45 puts '5' in scratch[7] and '4' in scratch[6],
        // and the copy below starts at 8 - n. Zero never enters the loop, so its "00" is all fill.
        for (long v = value; v > 0 && n < 8; v /= 10) scratch[7 - n++] = static_cast<char>('0' + v % 10);
        char out[16];
        int length = 0;
        for (int i = n; i < width; ++i) out[length++] = fill;
        for (int i = 8 - n; i < 8; ++i) out[length++] = scratch[i];
        int start = 0;
        // Stops at the last character, so a trimmed "00" stays "0" and does not vanish; "05" and "
        // 5" both become "5".
        if (trim)
            while (start < length - 1 && (out[start] == '0' || out[start] == ' ')) ++start;
        return Put(out + start, static_cast<size_t>(length - start));
    }

    // A nested expansion into the remaining room; one that yields nothing fails.
    bool Nested(const char* format, const tm* time) {
        // The inner call sees only the room left and writes its own terminator, which the next Put
        // overwrites. The null locale selects the built-in table, so names in an inner format are
        // English even under a caller's table.
        size_t n = Strftime(mBuffer + mLength, mCapacity - mLength, format, time, nullptr);
        mLength += n;
        return n != 0;
    }

    size_t Finish() {
        if (mLength + 1 > mCapacity) return 0;
        // An empty output is terminated too and returns 0, so the result alone doesn't tell it
        // from a failure.
        mBuffer[mLength] = 0;
        return mLength;
    }

private:
    char* mBuffer;
    size_t mCapacity;
    size_t mLength = 0;
};

}  // namespace

size_t Strftime(char* buffer, size_t capacity, const char* format, const tm* time, const TimeLocale* locale) {
    if (!buffer || !format || !time || capacity == 0) return 0;
    const TimeLocale& names = locale ? *locale : kDefaultTimeLocale;
    const tm& t = *time;
    // These guard the indexes into the name tables. Only conversions that look up a name fail on
    // them; %w and %m go through Number whatever the value.
    bool wdayOk = t.tm_wday >= 0 && t.tm_wday <= 6;
    bool monOk = t.tm_mon >= 0 && t.tm_mon <= 11;
    long year = long(t.tm_year) + 1900;
    Writer out(buffer, capacity);

    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            if (!out.Put(*p)) return 0;
            continue;
        }
        char modifier = 0;
        // E and O are accepted without effect; only "#" changes the output. p now stands on the
        // modifier, so the conversion is p[1] with or without one.
        if (p[1] == '#' || p[1] == 'E' || p[1] == 'O') modifier = *++p;
        char c = p[1];
        if (!c) {
            // A trailing "%" (or "%" and modifier) writes its last character.
            if (!out.Put(*p)) return 0;
            break;
        }
        ++p;
        bool trim = modifier == '#';
        bool ok = true;
        // %c, %x and %X with "#" hand the modifier on to every conversion of their format.
        auto nestedModified = [&](const char* nested) {
            if (!trim) return out.Nested(nested, &t);
            char scratch[kScratchSize];
            return AddModifier(nested, scratch) && out.Nested(scratch, &t);
        };
        switch (c) {
        case 'a': ok = wdayOk && out.Put(names.mAbbrevWeekday[t.tm_wday]); break;
        case 'A': ok = wdayOk && out.Put(names.mWeekday[t.tm_wday]); break;
        case 'b':
        case 'h': ok = monOk && out.Put(names.mAbbrevMonth[t.tm_mon]); break;
        case 'B': ok = monOk && out.Put(names.mMonth[t.tm_mon]); break;
        case 'c': ok = nestedModified(names.mDateTimeFormat); break;
        case 'C': ok = out.Number(year / 100, 2, '0', trim); break;
        case 'd': ok = out.Number(t.tm_mday, 2, '0', trim); break;
        // "#" does nothing for %D, %F, %r, %R and %T: their inner formats go out unmodified.
        case 'D': ok = out.Nested("%m/%d/%y", &t); break;
        case 'e': ok = out.Number(t.tm_mday, 2, ' ', trim); break;
        case 'F': ok = out.Nested("%Y-%m-%d", &t); break;
        case 'G':
        case 'g': break;
        case 'H': ok = out.Number(t.tm_hour, 2, '0', trim); break;
        case 'I': {
            // Hours 0 and 12 both leave 0 and are written as 12; 13 leaves 1.
            int hour = t.tm_hour % 12;
            ok = out.Number(hour == 0 ? 12 : hour, 2, '0', trim);
            break;
        }
        case 'j': ok = out.Number(long(t.tm_yday) + 1, 3, '0', trim); break;
        case 'm': ok = out.Number(long(t.tm_mon) + 1, 2, '0', trim); break;
        case 'M': ok = out.Number(t.tm_min, 2, '0', trim); break;
        case 'n': ok = out.Put('\n'); break;
        case 'p': ok = out.Put(names.mAmPm[t.tm_hour < 12 ? 0 : 1]); break;
        case 'r': ok = out.Nested(names.mTime12Format, &t); break;
        case 'R': ok = out.Nested("%H:%M", &t); break;
        case 'S': ok = out.Number(t.tm_sec, 2, '0', trim); break;
        case 't': ok = out.Put('\t'); break;
        case 'T': ok = out.Nested("%H:%M:%S", &t); break;
        case 'u': ok = out.Number(t.tm_wday == 0 ? 7 : t.tm_wday, 1, '0', trim); break;
        // Days before the first Sunday are week 0. If 1 January is a Wednesday, (0 + 7 - 3) / 7 is
        // 0, and the Sunday four days later gives (4 + 7 - 0) / 7 = 1. %W does the same with
        // Monday as day 0.
        case 'U': ok = out.Number((long(t.tm_yday) + 7 - t.tm_wday) / 7, 2, '0', trim); break;
        case 'V': ok = out.Number(IsoWeek(t), 2, '0', trim); break;
        case 'w': ok = out.Number(t.tm_wday, 1, '0', false); break;
        case 'W': ok = out.Number((long(t.tm_yday) + 7 - (t.tm_wday + 6) % 7) / 7, 2, '0', trim); break;
        case 'x': ok = nestedModified(names.mDateFormat); break;
        case 'X': ok = nestedModified(names.mTimeFormat); break;
        case 'y': ok = out.Number(year % 100, 2, '0', trim); break;
        case 'Y': ok = out.Number(year, 4, '0', trim); break;
        case 'z': {
            // The sign is written apart because Number gives only fill for negative values. For
            // -330, 330 / 60 and 330 % 60 give "+0530".
            long west = MinutesWestNow();
            long magnitude = west < 0 ? -west : west;
            ok = out.Put(west > 0 ? '-' : '+') && out.Number(magnitude / 60, 2, '0', false) &&
                 out.Number(magnitude % 60, 2, '0', false);
            break;
        }
        case 'Z': {
            // tzset sets up tzname, so it has to come before the read. At most 7 characters of the
            // zone name are written.
            tzset();
            const char* zone = tzname[t.tm_isdst != 0 ? 1 : 0];
            ok = out.Put(zone ? zone : "", zone ? strnlen(zone, 7) : 0);
            break;
        }
        // Takes "%%" as well as letters without a case: the character itself is written.
        default: ok = out.Put(c); break;
        }
        if (!ok) return 0;
    }
    return out.Finish();
}

namespace {

bool IsSpace(char c) { return (CharClassOf(c) & kCharSpace) != 0; }

// A prefix of the input equal to `name` with ASCII letters folded; its length or 0.
size_t MatchName(const char* input, const char* name) {
    // A missing or empty name counts as no match, since a length of 0 is how callers recognise
    // failure.
    if (!name || !*name) return 0;
    size_t n = 0;
    for (; name[n]; ++n)
        if (!input[n] || CharToLower(input[n]) != CharToLower(name[n])) return 0;
    return n;
}

// One run over one format. Fields are stored as they are read, so later conversions can build on
// earlier ones: %p adjusts the hour, and %C and %y combine through the year state kept here.
class Parser {
public:
    Parser(tm* time, const TimeLocale* locale) : mTime(*time), mLocale(locale) {}

    // Up to `digits` digits; a second digit only when the first is at most `secondAfter`, a
    // third only when the first two make at most `thirdAfter`. Then the range check.
    bool Number(const char*& p, int digits, int secondAfter, int thirdAfter, long low, long high, long& value) {
        if (!(CharClassOf(*p) & kCharDigit)) return false;
        value = *p++ - '0';
        if (digits >= 2 && value <= secondAfter && (CharClassOf(*p) & kCharDigit)) {
            value = value * 10 + (*p++ - '0');
            for (int i = 2; i < digits && value <= thirdAfter && (CharClassOf(*p) & kCharDigit); ++i)
                value = value * 10 + (*p++ - '0');
        }
        return value >= low && value <= high;
    }

    const char* Run(const char* p, const char* format);

private:
    bool Nested(const char*& p, const char* format, bool modified) {
        char scratch[kScratchSize];
        if (modified) {
            if (!AddModifier(format, scratch)) return false;
            format = scratch;
        }
        if (!format) return false;
        // A nested format runs as a call of its own, with the built-in table and its own year
        // state.
        const char* end = Parser(&mTime, &kDefaultTimeLocale).Run(p, format);
        // p moves only on success, but fields stored by a failed inner run stay in the shared tm.
        if (!end) return false;
        p = end;
        return true;
    }

    tm& mTime;
    const TimeLocale* mLocale;
    // %C and %y may come in either order: mYearPartSeen tells %y to keep the century in tm_year,
    // and mTwoDigitYear holds the %y value for a later %C, with -1 for none yet.
    bool mYearPartSeen = false;
    long mTwoDigitYear = -1;
};

const char* Parser::Run(const char* p, const char* format) {
    const TimeLocale& names = *mLocale;
    for (const char* f = format; *f; ++f) {
        // White space in the format takes any run of white space in the input, even none.
        if (IsSpace(*f)) {
            while (IsSpace(*p)) ++p;
            continue;
        }
        if (*f != '%') {
            if (*p != *f) return nullptr;
            ++p;
            continue;
        }
        bool modified = false;
        while (f[1] == '#' || f[1] == 'E' || f[1] == 'O') {
            modified = true;
            ++f;
        }
        // A format that ends in "%" gives 0 here and returns from the default case, so the loop
        // never steps past the terminator.
        char c = *++f;
        long value = 0;
        switch (c) {
        case '%':
            if (*p != '%') return nullptr;
            ++p;
            break;
        case 'a':
        case 'A': {
            size_t n = 0;
            int day = 0;
            // The full name goes first: trying "Sun" first would leave "day" of "Sunday" in the
            // input. The loop still does ++day after a match, hence day - 1 below.
            for (; day < 7 && !n; ++day)
                if (!(n = MatchName(p, names.mWeekday[day]))) n = MatchName(p, names.mAbbrevWeekday[day]);
            if (!n) return nullptr;
            mTime.tm_wday = day - 1;
            p += n;
            break;
        }
        case 'b':
        case 'B':
        case 'h': {
            size_t n = 0;
            int month = 0;
            for (; month < 12 && !n; ++month)
                if (!(n = MatchName(p, names.mMonth[month]))) n = MatchName(p, names.mAbbrevMonth[month]);
            if (!n) return nullptr;
            mTime.tm_mon = month - 1;
            p += n;
            break;
        }
        case 'c':
            if (!Nested(p, mLocale->mDateTimeFormat, modified)) return nullptr;
            break;
        case 'x':
            if (!Nested(p, mLocale->mDateFormat, modified)) return nullptr;
            break;
        case 'X':
            if (!Nested(p, mLocale->mTimeFormat, modified)) return nullptr;
            break;
        case 'C':
            if (!Number(p, 2, 9, 0, 0, 99, value)) return nullptr;
            // "20" alone gives 2000 - 1900 = 100; if %y has already read 24, the result is 124.
            mTime.tm_year = static_cast<int>(value * 100 + (mTwoDigitYear >= 0 ? mTwoDigitYear : 0) - 1900);
            mYearPartSeen = true;
            break;
        case 'd':
        case 'e':
            // Blanks before the day: %e writes them.
            if (c == 'e')
                while (*p == ' ') ++p;
            if (!Number(p, 2, 3, 0, 1, 31, value)) return nullptr;
            mTime.tm_mday = static_cast<int>(value);
            break;
        case 'D':
            if (!Nested(p, "%m/%d/%y", false)) return nullptr;
            break;
        case 'H':
            if (!Number(p, 2, 2, 0, 0, 23, value)) return nullptr;
            mTime.tm_hour = static_cast<int>(value);
            break;
        case 'I':
            if (!Number(p, 2, 1, 0, 1, 12, value)) return nullptr;
            mTime.tm_hour = static_cast<int>(value);
            break;
        case 'j':
            if (!Number(p, 3, 9, 36, 1, 366, value)) return nullptr;
            mTime.tm_yday = static_cast<int>(value - 1);
            break;
        case 'm':
            if (!Number(p, 2, 1, 0, 1, 12, value)) return nullptr;
            mTime.tm_mon = static_cast<int>(value - 1);
            break;
        case 'M':
            if (!Number(p, 2, 5, 0, 0, 59, value)) return nullptr;
            mTime.tm_min = static_cast<int>(value);
            break;
        case 'n':
        case 't':
            while (IsSpace(*p)) ++p;
            break;
        case 'p': {
            // Changes the hour already stored, so the hour must come before %p in the format. 12
            // AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
            size_t n = MatchName(p, names.mAmPm[0]);
            if (n) {
                if (mTime.tm_hour == 12) mTime.tm_hour = 0;
            } else {
                n = MatchName(p, names.mAmPm[1]);
                if (!n || mTime.tm_hour > 23) return nullptr;
                if (mTime.tm_hour >= 0 && mTime.tm_hour < 12) mTime.tm_hour += 12;
            }
            p += n;
            break;
        }
        case 'r':
            if (!Nested(p, "%I:%M:%S %p", false)) return nullptr;
            break;
        case 'R':
            if (!Nested(p, "%H:%M", false)) return nullptr;
            break;
        case 'S':
            if (!Number(p, 2, 6, 0, 0, 61, value)) return nullptr;
            mTime.tm_sec = static_cast<int>(value);
            break;
        case 'T':
            if (!Nested(p, "%H:%M:%S", false)) return nullptr;
            break;
        case 'U':
        case 'W': break;
        case 'w':
            if (!Number(p, 1, 0, 0, 0, 6, value)) return nullptr;
            mTime.tm_wday = static_cast<int>(value);
            break;
        case 'y':
            if (!Number(p, 2, 9, 0, 0, 99, value)) return nullptr;
            // After %C only the last two digits change: 100 / 100 * 100 + 24 = 124. Without a
            // century, 68 is stored as 168 (2068) and 69 as 69 (1969).
            if (mYearPartSeen) mTime.tm_year = mTime.tm_year / 100 * 100 + static_cast<int>(value);
            else mTime.tm_year = static_cast<int>(value <= 68 ? value + 100 : value);
            mTwoDigitYear = value;
            mYearPartSeen = true;
            break;
        case 'Y':
            if (!Number(p, 4, 9, 999, 0, 9999, value)) return nullptr;
            mTime.tm_year = static_cast<int>(value - 1900);
            break;
        default: return nullptr;
        }
    }
    return p;
}

}  // namespace

const char* Strptime(const char* input, const char* format, tm* time, const TimeLocale* locale) {
    if (!input || !format || !time) return nullptr;
    // A null locale is replaced here because Run uses the table without a check.
    return Parser(time, locale ? locale : &kDefaultTimeLocale).Run(input, format);
}

}  // namespace Quarn::StdC
