/*
 * Implements bounded copying, comparison, wildcard matching, separated-list editing and hex
 * conversion on memory the caller owns. The copying and appending functions stop one byte short of
 * the given size to keep room for the NUL. Both wildcard functions share one matcher that takes
 * the character folding as a template argument, and both hex encoders share one loop that takes
 * the digit table. The hex decoders check all the digits they will use before they write, so a
 * failure leaves the output as it was.
 */
#include <netsdk/core/TolmString.h>

#include <netsdk/core/TolmInternal.h>

#include <quarn/stdc/HexDigit.h>

#include <cctype>
#include <cstring>

namespace {

using Quarn::StdC::HexDigitValue;

// Goes through unsigned char, so bytes from 0x80 up give positive values and sort after ASCII in
// the comparisons.
int fold(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

int unfolded(char c) { return static_cast<unsigned char>(c); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// '*' absorbs at least one character; greedy with one back-track point,
// which is exact for patterns whose only wildcard is '*'.
template <int (*Fold)(char)>
std::int32_t match(const char* text, const char* pattern) {
    const char* t = text;
    const char* p = pattern;
    const char* starPattern = nullptr;
    const char* starText = nullptr;
    for (;;) {
        if (*p == '*') {
            // The star needs a character of its own, so "*" does not match an empty text.
            if (*t == 0) return -'*';
            ++t;
            ++p;
            starPattern = p;
            starText = t;
            continue;
        }
        if (*t == 0 && *p == 0) return 0;
        if (*t != 0 && *p != 0 && Fold(*t) == Fold(*p)) {
            ++t;
            ++p;
            continue;
        }
        if (starPattern != nullptr && *starText != 0) {
            // On a mismatch the latest star absorbs one more character and the rest of the pattern
            // is tried again. For "a.b.c" against "*.c" the star first holds "a", fails at "b",
            // grows to "a.b", and then ".c" matches.
            t = ++starText;
            p = starPattern;
            continue;
        }
        const int d = Fold(*t) - Fold(*p);
        return d != 0 ? d : 1;
    }
}

char* hexEncode(char* buffer, std::int32_t size, const void* data, std::int32_t count, const char* digits) {
    if (buffer == nullptr || size < 1) return buffer;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::int32_t n = 0;
    // Two digits and the NUL must still fit: size 5 encodes two bytes, size 4 only one.
    for (std::int32_t i = 0; i < count && n + 3 <= size; ++i) {
        buffer[n++] = digits[bytes[i] >> 4];
        buffer[n++] = digits[bytes[i] & 15];
    }
    buffer[n] = 0;
    return buffer;
}

}  // namespace

char* TolmStrCopy(char* destination, const char* source, std::int32_t size) {
    if (destination == nullptr || size <= 0) return destination;
    std::int32_t i = 0;
    if (source != nullptr)
        for (; i < size - 1 && source[i] != 0; ++i) destination[i] = source[i];
    destination[i] = 0;
    return destination;
}

std::int32_t TolmStrSubCopy(char* destination, std::int32_t size, const char* source, std::int32_t count) {
    if (destination == nullptr || size <= 0) return 0;
    std::int32_t i = 0;
    if (source != nullptr)
        for (; i < size - 1 && i < count && source[i] != 0; ++i) destination[i] = source[i];
    destination[i] = 0;
    return i;
}

char* TolmStrCat(char* destination, const char* source, std::int32_t size) {
    if (destination == nullptr || size <= 0) return destination;
    // The search stops at size - 1, so a destination without a NUL there gets no characters
    // appended and is cut by the final terminator.
    std::int32_t length = TolmStrnlen(destination, size - 1);
    if (source != nullptr)
        for (; length < size - 1 && *source != 0; ++length) destination[length] = *source++;
    destination[length] = 0;
    return destination;
}

std::int32_t TolmStrSubCat(char* destination, std::int32_t size, const char* source, std::int32_t count) {
    if (destination == nullptr || size <= 0) return 0;
    std::int32_t length = TolmStrnlen(destination, size - 1);
    if (source != nullptr)
        for (std::int32_t i = 0; i < count && length < size - 1 && source[i] != 0; ++i)
            destination[length++] = source[i];
    destination[length] = 0;
    return length;
}

char* TolmStrLower(char* text) {
    // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters survive.
    for (char* p = text; p && *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
    return text;
}

char* TolmStrUpper(char* text) {
    for (char* p = text; p && *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
    return text;
}

char* TolmStrCollapseBlanks(char* text) {
    if (text == nullptr) return text;
    char* read = text;
    while (isBlank(*read)) ++read;
    // Writing starts after the leading blanks, which is why they stay. The write position never
    // passes the read position, so working in place loses nothing; a trailing run also ends as one
    // space.
    char* write = read;
    while (*read != 0) {
        if (isBlank(*read)) {
            while (isBlank(*read)) ++read;
            *write++ = ' ';
        } else {
            *write++ = *read++;
        }
    }
    *write = 0;
    return text;
}

std::int32_t TolmStrToken(const char* text, char separator, char* buffer, std::int32_t size, std::int32_t* offset) {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    if (text == nullptr || *text == 0) return 0;
    std::int32_t skipped = 0;
    // Only one separator is skipped, so in ",,b" the first call returns an empty token and moves
    // the offset by 1.
    if (*text == separator) {
        ++text;
        skipped = 1;
    }
    std::int32_t length = 0;
    while (text[length] != 0 && text[length] != separator) ++length;
    if (buffer != nullptr) TolmStrSubCopy(buffer, size, text, length);
    // Added to, not set, so the caller must start it at 0. The full length counts even when the
    // buffer cut the token. For "a,b" the offset goes 0, 1, 3. A return of 0 may be an empty token
    // or the end of the list; only at the end does the offset stay unchanged.
    if (offset != nullptr) *offset += skipped + length;
    return length;
}

std::int32_t TolmStrInsertSorted(char* list, std::int32_t size, const char* item, char separator) {
    if (list == nullptr || item == nullptr) return 0;
    const std::size_t listLength = std::strlen(list);
    const std::size_t itemLength = std::strlen(item);
    // The item, its separator and the NUL must fit.
    if (size <= 0 || listLength + itemLength + 1 >= static_cast<std::size_t>(size)) return 0;
    std::size_t at = listLength;
    for (std::size_t pos = 0; pos < listLength;) {
        // The compared text runs on past the item's separator, so an equal item already in the
        // list compares greater and the new one goes in front of it; duplicates are kept.
        if (TolmStricmp(list + pos, item) >= 0) {
            at = pos;
            break;
        }
        const char* next = std::strchr(list + pos, separator);
        if (next == nullptr) break;
        pos = static_cast<std::size_t>(next - list) + 1;
    }
    // The ranges can overlap, hence memmove; the extra byte carries the NUL along. Inserting "b"
    // into "a,c," finds position 2, moves "c," and its NUL to 4 and gives "a,b,c,", which needs a
    // size of at least 7.
    std::memmove(list + at + itemLength + 1, list + at, listLength - at + 1);
    std::memcpy(list + at, item, itemLength);
    list[at + itemLength] = separator;
    return 1;
}

std::int32_t TolmStrReplaceTokens(char* out, std::int32_t size, const char* text, const char* fromList,
                                  const char* toList, char separator) {
    if (out == nullptr || size <= 0) return 0;
    out[0] = 0;
    if (size < 2 || text == nullptr) return 0;

    struct Token {
        const char* start;
        std::int32_t length;
    };
    Token from[16], to[16];
    int pairs = 0;
    const char* f = fromList ? fromList : "";
    const char* t = toList ? toList : "";
    // Pairing stops as soon as either list runs out, so surplus tokens are ignored. The tokens
    // point into the two lists and are not copied.
    while (pairs < 16 && *f != 0 && *t != 0) {
        const char* fe = std::strchr(f, separator);
        const char* te = std::strchr(t, separator);
        if (fe == nullptr) fe = f + std::strlen(f);
        if (te == nullptr) te = t + std::strlen(t);
        from[pairs] = {f, static_cast<std::int32_t>(fe - f)};
        to[pairs] = {t, static_cast<std::int32_t>(te - t)};
        ++pairs;
        f = *fe ? fe + 1 : fe;
        t = *te ? te + 1 : te;
    }

    std::int32_t n = 0;
    auto put = [&](const char* s, std::int32_t count) {
        for (std::int32_t i = 0; i < count && n < size - 1; ++i) out[n++] = s[i];
    };
    const char* p = text;
    while (*p != 0 && n < size - 1) {
        int hit = -1;
        for (int i = 0; i < pairs; ++i) {
            // An empty from-token is passed over, since a hit on it would not advance p.
            if (from[i].length > 0 && std::strncmp(p, from[i].start, static_cast<std::size_t>(from[i].length)) == 0) {
                hit = i;
                break;
            }
        }
        if (hit >= 0) {
            // Replacement text is not scanned again. With from "ab,b," and to "x,," the text
            // "abcb" becomes "xc": "ab" turns into "x", "c" is copied and the last "b" is dropped.
            put(to[hit].start, to[hit].length);
            p += from[hit].length;
        } else {
            put(p, 1);
            ++p;
        }
    }
    out[n] = 0;
    return n;
}

// Writes NULs into text and keeps its position in *state; later calls pass a null text with the
// same state.
char* TolmStrtok(char* text, const char* delimiters, char** state) { return strtok_r(text, delimiters, state); }

std::int32_t TolmStricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int d = fold(*a) - fold(*b);
        // Equal characters with *a at its NUL mean both strings have ended, so neither is read
        // past its end.
        if (d != 0 || *a == 0) return d;
    }
}

std::int32_t TolmStrnicmp(const char* a, const char* b, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        const int d = fold(a[i]) - fold(b[i]);
        if (d != 0 || a[i] == 0) return d;
    }
    return 0;
}

const char* TolmStristr(const char* text, const char* pattern) {
    // An empty pattern finds nothing, unlike strstr, which would return the text itself.
    if (text == nullptr || pattern == nullptr || *text == 0 || *pattern == 0) return nullptr;
    for (const char* start = text; *start != 0; ++start) {
        std::size_t i = 0;
        while (pattern[i] != 0 && start[i] != 0 &&
               std::tolower(static_cast<unsigned char>(start[i])) ==
                       std::tolower(static_cast<unsigned char>(pattern[i])))
            ++i;
        if (pattern[i] == 0) return start;
        // The text ended before the pattern did, so later starts, being shorter still, cannot
        // match either.
        if (start[i] == 0) return nullptr;
    }
    return nullptr;
}

std::int32_t TolmStrMatch(const char* text, const char* pattern) {
    // Two null pointers count as a match; a single null does not.
    if (text == nullptr || pattern == nullptr) return text == pattern ? 0 : 1;
    return match<unfolded>(text, pattern);
}

std::int32_t TolmStrMatchNoCase(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return text == pattern ? 0 : 1;
    return match<fold>(text, pattern);
}

char* TolmHexEncode(char* buffer, std::int32_t size, const void* data, std::int32_t count) {
    return hexEncode(buffer, size, data, count, "0123456789abcdef");
}

char* TolmHexEncodeUpper(char* buffer, std::int32_t size, const void* data, std::int32_t count) {
    return hexEncode(buffer, size, data, count, "0123456789ABCDEF");
}

unsigned char* TolmHexDecode(unsigned char* out, std::int32_t size, const char* text, std::int32_t digits) {
    if (out == nullptr || text == nullptr || size <= 0 || digits <= 0) return out;
    // Rounds up, so 3 digits ask for 2 bytes and 4 characters are read; the text must hold that
    // extra one.
    std::int32_t bytes = (digits + 1) / 2;
    if (bytes > size) bytes = size;
    for (std::int32_t i = 0; i < 2 * bytes; ++i)
        if (HexDigitValue(text[i]) < 0) return nullptr;
    for (std::int32_t i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
    return out;
}

std::int32_t TolmHexDecodeUuid(const char* text, unsigned char* out, std::int32_t size) {
    if (text == nullptr || out == nullptr || size <= 0) return 0;
    char digits[32];
    std::int32_t count = 0;
    for (const char* p = text; *p != 0 && count < 32; ++p)
        if (*p != '-') digits[count++] = *p;
    // A leftover odd digit is dropped unchecked. A usual 36-character UUID leaves 32 digits after
    // its four hyphens and gives 16 bytes.
    std::int32_t bytes = count / 2;
    if (bytes > size) bytes = size;
    for (std::int32_t i = 0; i < 2 * bytes; ++i)
        if (HexDigitValue(digits[i]) < 0) return -1;
    for (std::int32_t i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(HexDigitValue(digits[2 * i]) << 4 | HexDigitValue(digits[2 * i + 1]));
    return bytes;
}

void* TolmMemcpyBounded(void* destination, std::int32_t destinationSize, const void* source, std::int32_t sourceSize) {
    const std::int32_t count = destinationSize < sourceSize ? destinationSize : sourceSize;
    // Tested while still signed: a negative count cast to size_t would become huge. The two areas
    // must not overlap.
    if (count > 0) std::memcpy(destination, source, static_cast<std::size_t>(count));
    return destination;
}

void* TolmMemCopy(void* destination, const void* source, std::int32_t count) {
    if (count > 0) std::memcpy(destination, source, static_cast<std::size_t>(count));
    return destination;
}

void* TolmMemClear(void* buffer, std::int32_t count) {
    if (count > 0) std::memset(buffer, 0, static_cast<std::size_t>(count));
    return buffer;
}

void* TolmMemSet(void* buffer, std::int32_t byte, std::int32_t count) {
    if (count > 0) std::memset(buffer, byte, static_cast<std::size_t>(count));
    return buffer;
}
