/*
 * Reads XML text in place by moving a pointer through it. elementEnd measures one element by
 * counting tag depth; TolmXmlSkip, nextElement and TolmXmlFind build on it to step over siblings
 * and go down a path. The content and attribute readers first locate their text, then hand it to
 * shared parsers for integers, tags, dates or plain text, and most fall back to the caller's
 * default when there is nothing to read. No state is kept between calls, and returned pointers
 * lead into the caller's own text.
 */
#include <netsdk/core/TolmXml.h>

#include <netsdk/core/TolmDate.h>
#include <netsdk/core/TolmUtf8.h>

#include <cstring>
#include <limits>

namespace {

// Four spaces: characters shifted in from the right push them out one by one, so a short tag keeps
// blanks in front.
constexpr std::uint32_t kBlanks = 0x20202020;

// NUL is left out, so a loop over blanks stops at the end of the text. Bytes from 0x80 up are no
// blanks, whether char is signed or not.
bool isSpace(char c) { return c >= 1 && c <= 32; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool nameEnds(char c) { return c == '\0' || isSpace(c) || c == '/' || c == '>'; }
bool startsWith(const char* p, const char* prefix) { return std::strncmp(p, prefix, std::strlen(prefix)) == 0; }

const char* skipSpace(const char* p) {
    while (isSpace(*p)) ++p;
    return p;
}

// Past the '>' that balances the '<' of a "<!" construct; null at the end.
const char* skipDeclaration(const char* p) {
    // In "<!DOCTYPE a [<!ELEMENT b>]>" the depth goes 1, 2, 1, 0, so the inner '>' does not end
    // the construct.
    std::int32_t depth = 0;
    for (; *p != '\0'; ++p) {
        if (*p == '<') ++depth;
        else if (*p == '>' && --depth == 0) return p + 1;
    }
    return nullptr;
}

// Past the tag's '>'; null at the end. selfClosing tells whether it ended "/>".
const char* passTag(const char* p, bool* selfClosing) {
    const char* close = std::strchr(p, '>');
    if (close == nullptr) return nullptr;
    // The comparison with p keeps close[-1] from reading before the start.
    if (selfClosing != nullptr) *selfClosing = close > p && close[-1] == '/';
    return close + 1;
}

// The content after an element's start tag, or null for a reference that is
// no element, a self-closing element or a cut text.
const char* content(const char* element) {
    if (element == nullptr || *element != '<') return nullptr;
    bool selfClosing = false;
    const char* after = passTag(element, &selfClosing);
    return selfClosing ? nullptr : after;
}

// Finds the end of the element; answers the position after it (or null when
// the text ends first) and whether it ended properly.
const char* elementEnd(const char* element, bool& complete) {
    complete = false;
    if (element == nullptr || *element != '<') return nullptr;
    if (element[1] == '?') {
        const char* end = passTag(element, nullptr);
        complete = end != nullptr;
        return end;
    }
    if (element[1] == '!') {
        const char* end = skipDeclaration(element);
        complete = end != nullptr;
        return end;
    }
    // A start tag adds one, an end tag takes one away and a self-closing tag changes nothing.
    // "<a><b/></a>" goes 1, 1, 0 and ends at its last '>', while "<a/>" is at 0 right after its
    // only tag.
    std::int32_t depth = 0;
    const char* p = element;
    char last = '\0';
    while (*p != '\0') {
        if (*p != '<') {
            last = *p++;
            continue;
        }
        const char* next = nullptr;
        bool selfClosing = false;
        // Tested before the general "<!" case, because character data may hold '<' and '>' that
        // would upset the count of brackets.
        if (startsWith(p, "<![CDATA[")) {
            const char* end = std::strstr(p + 9, "]]>");
            next = end != nullptr ? end + 3 : nullptr;
        } else if (p[1] == '!') {
            next = skipDeclaration(p);
        } else if (p[1] == '?') {
            next = passTag(p, nullptr);
        } else if (p[1] == '/') {
            next = passTag(p, nullptr);
            if (next != nullptr) --depth;
        } else {
            next = passTag(p, &selfClosing);
            if (next != nullptr && !selfClosing) ++depth;
        }
        if (next == nullptr) {
            last = '\0';
            break;
        }
        p = next;
        last = '>';
        if (depth == 0) {
            complete = true;
            return p;
        }
    }
    complete = depth <= 1 && last == '>';
    return nullptr;
}

// Does the component [pattern, patternEnd) match the name at name?
bool nameMatches(const char* pattern, const char* patternEnd, const char* name) {
    const char* n = name;
    for (const char* c = pattern; c < patternEnd;) {
        // The wildcard needs all three characters inside the component. For "%*:Envelope" it runs
        // over the "s" of "s:Envelope", steps past the ':' and goes on comparing at "Envelope". A
        // name without the stop character fails, so a plain "Envelope" does not match.
        if (c[0] == '%' && c + 2 < patternEnd && c[1] == '*') {
            const char stop = c[2];
            while (!nameEnds(*n) && *n != stop) ++n;
            if (*n != stop) return false;
            ++n;
            c += 3;
            continue;
        }
        if (nameEnds(*n) || *n != *c) return false;
        ++n;
        ++c;
    }
    // The name has to end where the pattern does, or "ab" would match "abc".
    return nameEnds(*n);
}

bool sameName(const char* a, const char* b) {
    // Both pointers stand at '<', hence the step before the first comparison. If b is the shorter
    // name, its ending character differs from a's and the loop answers false.
    for (++a, ++b; !nameEnds(*a); ++a, ++b)
        if (*a != *b) return false;
    return nameEnds(*b);
}

// The next element at this level from p (text and declarations passed over);
// null at the level's end tag or the end of the text.
const char* nextElement(const char* p) {
    while (p != nullptr) {
        while (*p != '\0' && *p != '<') ++p;
        // Whole elements are stepped over, so an end tag met here is the parent's and closes the
        // level.
        if (*p == '\0' || p[1] == '/') return nullptr;
        if (p[1] != '!' && p[1] != '?') return p;
        p = TolmXmlNext(p);
    }
    return nullptr;
}

// Copies text up to the stop test into out (entities decoded, no character
// split), trims trailing blanks and terminates; the length.
template <class Stop>
std::int32_t copyText(const char* p, char* out, std::int32_t size, Stop stop) {
    std::int32_t written = 0;
    // The stop test looks at the source, not at the decoded bytes, so an "&lt;" inside the text
    // does not end it.
    while (*p != '\0' && !stop(p)) {
        char bytes[kTolmXmlEntityMax];
        std::int32_t count = 1;
        bytes[0] = *p;
        if (*p == '&') {
            // An unknown entity gives '~' and resumes at its own name, so "&nbsp;" comes out as
            // "~nbsp;".
            p = TolmXmlDecodeEntity(p + 1, bytes, &count);
        } else {
            ++p;
        }
        // The bytes of one entity go in together or not at all, and one place stays free for the
        // NUL.
        if (count > size - 1 - written) break;
        std::memcpy(out + written, bytes, static_cast<std::size_t>(count));
        written += count;
    }
    while (written > 0 && static_cast<unsigned char>(out[written - 1]) <= 32) --written;
    // Trimming also runs after a cut, so a text that was too long can still end up shorter than
    // size - 1. A text of blanks alone gives length 0.
    out[written] = '\0';
    return written;
}

std::int32_t copyDefault(char* out, std::int32_t size, const char* defaultText) {
    // Leaves out untouched when there is no default.
    if (defaultText == nullptr) return -1;
    const auto length = static_cast<std::int32_t>(std::strlen(defaultText));
    const std::int32_t count = length < size - 1 ? length : size - 1;
    std::memcpy(out, defaultText, static_cast<std::size_t>(count));
    out[count] = '\0';
    return count;
}

std::int64_t readInt(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '+') ++p;
    const bool negative = *p == '-';
    if (negative) ++p;
    // Saturates just past the range of its sign: 2^63 - 1 up, -2^63 down.
    const std::uint64_t limit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t value = 0;
    for (; isDigit(*p); ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        // Tests before multiplying, so value never passes limit. With limit 2^63 - 1 and value
        // 922337203685477580, a digit 7 still fits exactly and an 8 gives limit. Once there, value
        // stays there for the remaining digits.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(value);
    // 2^63 has no positive int64_t form, so the lowest value is returned directly instead of by
    // negation.
    return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
}

// Each character pushes the earlier ones up by eight bits, so the last four remain: "abcde" gives
// the code of "bcde", and "ab" gives 0x20206162. A quote of NUL means that no quote ends the word.
std::uint32_t readTag(const char* p, char quote) {
    std::uint32_t value = kBlanks;
    for (; *p != '\0' && !isSpace(*p) && *p != '<' && (quote == '\0' || *p != quote); ++p) {
        value = value << 8 | static_cast<unsigned char>(*p);
        if (*p == '>') break;
    }
    return value;
}

std::uint32_t readNumber(const char*& p) {
    std::uint32_t value = 0;
    // Growth stops above 100000, which keeps the value far from overflow, yet the remaining digits
    // are still consumed so that p lands behind the number. Without digits the result is 0 and p
    // stays put.
    for (; isDigit(*p); ++p) value = value > 100000 ? value : value * 10 + static_cast<std::uint32_t>(*p - '0');
    return value;
}

// Reads the fields from left to right, each separator being optional. A date without a time gets 0
// for the missing parts. Digits run together do not work: "20240131" is taken as one year of
// 202401, fails the range test and gives the default.
std::uint32_t readDate(const char* p, std::uint32_t defaultValue) {
    const std::uint32_t year = readNumber(p);
    if (*p == '-' || *p == '.') ++p;
    const std::uint32_t month = readNumber(p);
    if (*p == '-' || *p == '.') ++p;
    const std::uint32_t day = readNumber(p);
    if (*p == 'T' || *p == ' ') ++p;
    const std::uint32_t hour = readNumber(p);
    if (*p == ':') ++p;
    const std::uint32_t minute = readNumber(p);
    if (*p == ':') ++p;
    const std::uint32_t second = readNumber(p);
    if (year < 1970 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 61)
        return defaultValue;
    TolmTm time{};
    time.tm_year = static_cast<int>(year) - 1900;
    time.tm_mon = static_cast<int>(month) - 1;
    time.tm_mday = static_cast<int>(day);
    time.tm_hour = static_cast<int>(hour);
    time.tm_min = static_cast<int>(minute);
    // Leap seconds have no broken-down form: count them on top.
    const std::int64_t seconds = TolmTmToSeconds(&time);
    // A result of 0 is genuine only for the first minute of 1970; for other dates it is taken as a
    // failed conversion.
    if (seconds == 0 && (year != 1970 || month != 1 || day != 1 || hour != 0 || minute != 0)) return defaultValue;
    // The seconds are added here, so 23:59:60 gives the same value as 00:00:00 of the next day.
    // The sum fits 32 bits because years end at 2099.
    return static_cast<std::uint32_t>(seconds + second);
}

// Steps past an opening quote and reports which one it was, so that the caller knows where the
// value ends. quote is NUL for an unquoted or missing attribute.
const char* attrValue(const char* element, const char* name, char& quote) {
    const char* value = TolmXmlAttrFind(element, name);
    quote = '\0';
    if (value != nullptr && (*value == '"' || *value == '\'')) quote = *value++;
    return value;
}

}  // namespace

// Null means only that nothing follows, which is also true of a last element that ended properly;
// complete tells the two cases apart. The answer may be the parent's end tag, which nextElement
// takes as the end of the level.
const char* TolmXmlSkip(const char* element, std::uint8_t* complete) {
    bool ended = false;
    const char* end = elementEnd(element, ended);
    if (complete != nullptr) *complete = ended ? 1 : 0;
    if (end == nullptr) return nullptr;
    end = skipSpace(end);
    return *end != '\0' ? end : nullptr;
}

const char* TolmXmlNext(const char* element) { return TolmXmlSkip(element, nullptr); }

std::uint8_t TolmXmlComplete(const char* element) {
    std::uint8_t complete = 0;
    TolmXmlSkip(element, &complete);
    return complete;
}

// Works through the path one level at a time. For "<a><b>5</b></a>" the path "a.b" goes inside a
// and answers the reference "<b>", while "a.b." answers the "5" behind it. The first match that
// can be entered is final: if that a holds no b, a later a is not tried.
const char* TolmXmlFind(const char* element, const char* path) {
    if (element == nullptr || path == nullptr) return nullptr;
    const char* p = element;
    const char* component = path;
    if (*component == '.') {
        if (*p == '<') ++p;  // its own name must not match
        ++component;
    }
    for (;;) {
        const char* componentEnd = std::strchr(component, '.');
        if (componentEnd == nullptr) componentEnd = component + std::strlen(component);
        // A '.' with nothing behind it belongs to the last component and does not open another
        // level.
        const bool last = *componentEnd == '\0' || componentEnd[1] == '\0';
        const char* found = nullptr;
        for (p = nextElement(p); p != nullptr; p = nextElement(TolmXmlNext(p))) {
            if (!nameMatches(component, componentEnd, p + 1)) continue;
            bool selfClosing = false;
            const char* inside = passTag(p, &selfClosing);
            if (last) {
                if (*componentEnd == '.') return inside;
                return p;
            }
            if (inside == nullptr) return nullptr;
            // A self-closing element has no children to search, so a later sibling of matching
            // name gets its chance.
            if (selfClosing) continue;
            found = inside;
            break;
        }
        if (found == nullptr) return nullptr;
        p = found;
        component = componentEnd + 1;
    }
}

const char* TolmXmlNextSame(const char* element) {
    if (element == nullptr || *element != '<') return nullptr;
    // Starts behind the whole element, so a child of the same name is not taken for a sibling.
    for (const char* p = nextElement(TolmXmlNext(element)); p != nullptr; p = nextElement(TolmXmlNext(p)))
        if (sameName(element, p)) return p;
    return nullptr;
}

// Unlike content, this tests neither for a '<' at the start nor for a self-closing tag.
const char* TolmXmlContentStart(const char* text) {
    if (text == nullptr) return nullptr;
    const char* close = std::strchr(text, '>');
    return close != nullptr ? close + 1 : nullptr;
}

std::int32_t TolmXmlContentText(const char* element, char* out, std::int32_t size, const char* defaultText) {
    if (out == nullptr || size <= 0) return -1;
    const char* p = content(element);
    if (p == nullptr) return copyDefault(out, size, defaultText);
    p = skipSpace(p);
    // Character data is copied as it stands, with no decoding and no trimming, and only when it
    // comes first in the content. Without the closing "]]>" the rest of the text is taken.
    if (startsWith(p, "<![CDATA[")) {
        p += 9;
        const char* end = std::strstr(p, "]]>");
        std::int32_t length =
                end != nullptr ? static_cast<std::int32_t>(end - p) : static_cast<std::int32_t>(std::strlen(p));
        if (length > size - 1) length = size - 1;
        std::memcpy(out, p, static_cast<std::size_t>(length));
        out[length] = '\0';
        return length;
    }
    return copyText(p, out, size, [](const char* at) { return *at == '<'; });
}

std::int32_t TolmXmlContentInt(const char* element, std::int32_t defaultValue) {
    // Goes through the 64-bit reader so that a value out of range is still visible here:
    // 3000000000 becomes 2147483647 instead of wrapping.
    const std::int64_t value = TolmXmlContentInt64(element, defaultValue);
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::int64_t TolmXmlContentInt64(const char* element, std::int64_t defaultValue) {
    const char* p = content(element);
    return p != nullptr ? readInt(p) : defaultValue;
}

std::uint32_t TolmXmlContentTag(const char* element, std::uint32_t defaultValue) {
    const char* p = content(element);
    // Blanks have to be passed first, since readTag stops at a blank and would return four spaces.
    return p != nullptr ? readTag(skipSpace(p), '\0') : defaultValue;
}

std::uint32_t TolmXmlContentDate(const char* element, std::uint32_t defaultValue) {
    const char* p = content(element);
    return p != nullptr ? readDate(skipSpace(p), defaultValue) : defaultValue;
}

std::uint32_t TolmXmlContentAddress(const char* element, std::uint32_t defaultValue) {
    const char* p = content(element);
    if (p == nullptr) return defaultValue;
    p = skipSpace(p);
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return defaultValue;
            ++p;
        }
        address = address << 8 | (readNumber(p) & 0xFF);
    }
    return address;
}

// There is no default: a missing or self-closing element counts as 0 bytes. "4f2A" gives 0x4F and
// 0x2A, and "abc" gives only 0xAB.
std::int32_t TolmXmlContentHex(const char* element, unsigned char* out, std::int32_t size) {
    const char* p = content(element);
    if (p == nullptr) return 0;
    p = skipSpace(p);
    std::int32_t count = 0;
    // Only whole pairs of hex digits: a digit left alone before the end tag
    // is no byte.
    for (; TolmHexDigitValue(p[0]) >= 0 && TolmHexDigitValue(p[1]) >= 0; p += 2) {
        // Without an output the size plays no part and the loop just counts, so a caller can ask
        // for the length first.
        if (out != nullptr) {
            if (count >= size) break;
            out[count] = static_cast<unsigned char>(TolmHexDigitValue(p[0]) << 4 | TolmHexDigitValue(p[1]));
        }
        ++count;
    }
    return count;
}

// Walks the start tag attribute by attribute and answers the first character of the value, which
// is the opening quote if there is one; attrValue takes that off.
const char* TolmXmlAttrFind(const char* element, const char* name) {
    if (element == nullptr || name == nullptr || *element != '<') return nullptr;
    const std::size_t nameLength = std::strlen(name);
    const char* p = element + 1;
    while (!nameEnds(*p)) ++p;
    for (;;) {
        while (isSpace(*p) || *p == '/') ++p;
        if (*p == '\0' || *p == '>') return nullptr;
        const char* start = p;
        while (*p != '\0' && !isSpace(*p) && *p != '=' && *p != '>' && *p != '/') ++p;
        // Length and bytes both have to agree, so "id" finds neither "idx" nor "ID".
        const bool matches =
                static_cast<std::size_t>(p - start) == nameLength && std::memcmp(start, name, nameLength) == 0;
        p = skipSpace(p);
        // A name without '=' has no value to point at and is passed over, even when it matches.
        if (*p != '=') {
            if (p == start) ++p;  // a stray character
            continue;
        }
        p = skipSpace(p + 1);
        if (matches) return p;
        // The value of another attribute is skipped as a whole, so that blanks, '=' or '>' between
        // its quotes are not read as markup. The search is for the same kind of quote, so an
        // apostrophe inside double quotes does no harm.
        if (*p == '"' || *p == '\'') {
            const char* close = std::strchr(p + 1, *p);
            if (close == nullptr) return nullptr;
            p = close + 1;
        } else {
            while (*p != '\0' && !isSpace(*p) && *p != '>') ++p;
        }
    }
}

std::int32_t TolmXmlAttrText(const char* element, const char* name, char* out, std::int32_t size,
                             const char* defaultText) {
    if (out == nullptr || size <= 0) return -1;
    char quote = '\0';
    const char* value = attrValue(element, name, quote);
    if (value == nullptr) return copyDefault(out, size, defaultText);
    if (quote != '\0')
        return copyText(value, out, size, [quote](const char* at) { return *at == quote || *at == '>'; });
    // With no quotes around it, the value ends at the first blank.
    return copyText(value, out, size, [](const char* at) { return *at == '>' || isSpace(*at); });
}

std::int64_t TolmXmlAttrInt(const char* element, const char* name, std::int64_t defaultValue) {
    char quote = '\0';
    const char* value = attrValue(element, name, quote);
    if (value == nullptr) return defaultValue;
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'T' (0x54) becomes 't'
    // (0x74). A NUL becomes a blank and fails the comparison, so a short value is not read past
    // its end.
    auto word = [&](const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i)
            if ((value[i] | 0x20) != text[i]) return false;
        return true;
    };
    if (word("true", 4)) return 1;
    if (word("false", 5)) return 0;
    return readInt(value);
}

std::int32_t TolmXmlAttrInt32(const char* element, const char* name, std::int32_t defaultValue) {
    // Clamped after the 64-bit read, as in TolmXmlContentInt; "true" and "false" arrive here as 1
    // and 0 already.
    const std::int64_t value = TolmXmlAttrInt(element, name, defaultValue);
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::uint32_t TolmXmlAttrTag(const char* element, const char* name, std::uint32_t defaultValue) {
    char quote = '\0';
    const char* value = attrValue(element, name, quote);
    return value != nullptr ? readTag(value, quote) : defaultValue;
}

std::uint32_t TolmXmlAttrDate(const char* element, const char* name, std::uint32_t defaultValue) {
    char quote = '\0';
    const char* value = attrValue(element, name, quote);
    return value != nullptr ? readDate(value, defaultValue) : defaultValue;
}

// Keeps the first four characters where readTag keeps the last four, so the two agree only for
// words of up to four: "abcde" gives "abcd" here and "bcde" there. Null gives four blanks.
std::uint32_t TolmXmlTag32(const char* text) {
    std::uint32_t value = kBlanks;
    for (int i = 0; text != nullptr && i < 4 && text[i] != '\0'; ++i)
        value = value << 8 | static_cast<unsigned char>(text[i]);
    return value;
}

const char* TolmXmlDecodeEntity(const char* text, char* out, std::int32_t* count) {
    static constexpr struct {
        const char* name;
        char character;
    } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    std::int32_t written = 1;
    const char* p = text;
    bool known = false;
    for (const auto& entity : kNamed) {
        // Compares only the start of the text, which is unambiguous because none of the five names
        // begins another one.
        if (startsWith(p, entity.name)) {
            out[0] = entity.character;
            p += std::strlen(entity.name);
            known = true;
            break;
        }
    }
    if (!known && *p == '#') {
        // Only a small x marks hexadecimal; "#X41" has no digits after the '#' and counts as
        // unknown.
        const bool hex = p[1] == 'x';
        const char* digits = p + (hex ? 2 : 1);
        const char* q = digits;
        std::uint32_t code = 0;
        for (;; ++q) {
            const std::int32_t digit = hex ? TolmHexDigitValue(*q) : (isDigit(*q) ? *q - '0' : -1);
            if (digit < 0) break;
            // Stops growing once past the last code point, so a long run of digits cannot wrap
            // round to a valid character; TolmUtf8Encode turns such a value into U+FFFD. "#xE9;"
            // gives the two bytes C3 A9.
            code = code > 0x10FFFF ? code : code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        // A '#' without digits stays unknown and is answered with '~'.
        if (q != digits) {
            // A NUL would end the text it is copied into.
            written = TolmUtf8Encode(code == 0 ? 0xFFFD : code, out);
            p = q;
            known = true;
        }
    }
    if (!known) {
        out[0] = '~';
        if (count != nullptr) *count = 1;
        return text;
    }
    // The semicolon is optional, so "&lt" followed by other text decodes as well.
    if (*p == ';') ++p;
    if (count != nullptr) *count = written;
    return p;
}

std::int32_t TolmXmlDateParts(std::uint32_t seconds, std::int32_t* year, std::int32_t* month, std::int32_t* day,
                              std::int32_t* hour, std::int32_t* minute, std::int32_t* second) {
    TolmTm time{};
    TolmSecondsToTm(&time, seconds);
    // Fields are passed on without adding 1900 or 1, so time 0 gives year 70, month 0 and day 1.
    if (year != nullptr) *year = time.tm_year;
    if (month != nullptr) *month = time.tm_mon;
    if (day != nullptr) *day = time.tm_mday;
    if (hour != nullptr) *hour = time.tm_hour;
    if (minute != nullptr) *minute = time.tm_min;
    if (second != nullptr) *second = time.tm_sec;
    return 0;
}
