#include <netsdk/core/TolmJson.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmUtf8.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

enum Class : std::uint8_t { kStop, kSpace, kString, kNumber, kLiteral, kSingle };

struct ClassTable {
    Class of[256];
    constexpr ClassTable() : of() {
        for (int c = 0; c < 256; ++c) of[c] = kStop;
        for (int c = 1; c <= 32; ++c) of[c] = kSpace;
        of['`'] = kSpace;
        of['"'] = kString;
        of['-'] = kNumber;
        for (int c = '0'; c <= '9'; ++c) of[c] = kNumber;
        for (int c = 'a'; c <= 'z'; ++c) of[c] = kLiteral;
        const char singles[] = "{}[],:\\";
        for (int i = 0; singles[i] != '\0'; ++i) of[static_cast<unsigned char>(singles[i])] = kSingle;
    }
};
constexpr ClassTable kClasses;

Class classOf(char c) { return kClasses.of[static_cast<unsigned char>(c)]; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Cells after the header; writes only what lies inside the buffer.
struct CellWriter {
    std::uint16_t* cells;  // null when measuring
    std::int32_t capacity;
    std::int32_t count = 0;

    void put(std::int32_t at, std::uint32_t value) {
        if (cells != nullptr && at < capacity) cells[at] = static_cast<std::uint16_t>(value);
    }
    void number(std::uint32_t value) {
        if (value < 0x8000) {
            put(count++, value);
        } else {
            put(count++, (value & 0x7FFF) | 0x8000);
            put(count++, value >> 15);
        }
    }
};

// Validation classes.
enum Kind : std::uint8_t {
    kOpenObject = 1,
    kCloseObject,
    kOpenArray,
    kCloseArray,
    kStr,
    kNum,
    kLit,
    kKey,
    kColon,
    kComma,
    kInvalid
};

constexpr std::uint16_t bit(Kind kind) { return static_cast<std::uint16_t>(1u << kind); }
constexpr std::uint16_t kValueStart = bit(kOpenObject) | bit(kOpenArray) | bit(kStr) | bit(kNum) | bit(kLit);
constexpr std::uint16_t kAfterValue = bit(kCloseObject) | bit(kCloseArray) | bit(kComma);

constexpr std::uint16_t followers(Kind kind) {
    switch (kind) {
    case kOpenObject: return bit(kCloseObject) | bit(kKey);
    case kCloseObject:
    case kCloseArray:
    case kStr:
    case kNum:
    case kLit: return kAfterValue;
    case kOpenArray: return kValueStart | bit(kCloseArray);
    case kKey: return bit(kColon);
    case kColon: return kValueStart;
    case kComma: return kValueStart | bit(kKey);
    default: return 0;
    }
}

// A walk over a finished token array.
struct Tokens {
    const char* text = nullptr;
    const std::uint16_t* cells = nullptr;
    std::int32_t count = 0;

    static bool open(const void* array, Tokens& out) {
        if (array == nullptr) return false;
        std::int32_t size = 0;
        std::memcpy(&out.text, array, sizeof out.text);
        std::memcpy(&size, static_cast<const char*>(array) + 8, sizeof size);
        if (out.text == nullptr || size < kTolmJsonHeaderSize + 4) return false;
        out.cells = reinterpret_cast<const std::uint16_t*>(static_cast<const char*>(array) + kTolmJsonHeaderSize);
        out.count = (size - kTolmJsonHeaderSize) / 2;
        return true;
    }

    // Reads one number at *at; false past the end.
    bool number(std::int32_t& at, std::uint32_t& value) const {
        if (at >= count) return false;
        const std::uint16_t first = cells[at++];
        if ((first & 0x8000) == 0) {
            value = first;
            return true;
        }
        if (at >= count) return false;
        value = (first & 0x7FFFu) | static_cast<std::uint32_t>(cells[at++]) << 15;
        return true;
    }

    struct Token {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;  // an opener's skip distance
        std::int32_t lengthAt = 0;
        std::int32_t next = 0;  // the following token (inside, for an opener)
        bool end = true;
        char first = '\0';
        bool opener() const { return first == '{' || first == '['; }
        // The token after an opener's whole container.
        std::int32_t after() const { return opener() ? lengthAt + static_cast<std::int32_t>(length) + 1 : next; }
    };

    Token at(std::int32_t position) const {
        Token token;
        std::int32_t cursor = position;
        if (!number(cursor, token.offset)) return token;
        token.lengthAt = cursor;
        if (!number(cursor, token.length)) return token;
        token.next = cursor;
        token.end = token.offset == 0 && token.length == 0;
        if (!token.end) token.first = text[token.offset];
        return token;
    }
};

Kind kindOf(const Tokens& tokens, const Tokens::Token& token) {
    const char* p = tokens.text + token.offset;
    switch (*p) {
    case '{': return kOpenObject;
    case '}': return kCloseObject;
    case '[': return kOpenArray;
    case ']': return kCloseArray;
    case ':': return kColon;
    case ',': return kComma;
    case '"': {
        const Tokens::Token next = tokens.at(token.next);
        return !next.end && next.first == ':' ? kKey : kStr;
    }
    default: break;
    }
    if (classOf(*p) == kNumber) return kNum;
    if ((token.length == 4 && (std::memcmp(p, "true", 4) == 0 || std::memcmp(p, "null", 4) == 0)) ||
        (token.length == 5 && std::memcmp(p, "false", 5) == 0))
        return kLit;
    return kInvalid;
}

bool validate(const Tokens& tokens) {
    std::int32_t position = 0;
    Tokens::Token token = tokens.at(position);
    if (token.end) return true;
    Kind previous = kindOf(tokens, token);
    for (;;) {
        token = tokens.at(token.next);
        if (token.end) return true;
        const Kind kind = kindOf(tokens, token);
        if ((followers(previous) & bit(kind)) == 0) return false;
        previous = kind;
    }
}

// ---- String decoding into a bounded output, or counting without one.
struct Sink {
    char* out;
    std::int32_t room;  // bytes that may still be written
    std::int32_t written = 0;
    bool full = false;

    bool put(const char* bytes, std::int32_t count) {
        if (out == nullptr) {
            if (written > std::numeric_limits<std::int32_t>::max() - 1 - count) {
                full = true;
                return false;
            }
            written += count;
            return true;
        }
        if (count > room - written) {
            full = true;
            return false;
        }
        std::memcpy(out + written, bytes, static_cast<std::size_t>(count));
        written += count;
        return true;
    }
};

std::int32_t hex4(const char* p) {
    std::int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const std::int32_t digit = TolmHexDigitValue(p[i]);
        if (digit < 0) return -1;
        value = value << 4 | digit;
    }
    return value;
}

// Bytes a UTF-8 character takes, from its first byte; 1 for anything else.
std::int32_t sequenceLength(char lead) {
    const auto u = static_cast<unsigned char>(lead);
    if ((u & 0xE0) == 0xC0) return 2;
    if ((u & 0xF0) == 0xE0) return 3;
    if ((u & 0xF8) == 0xF0) return 4;
    return 1;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes the string at the opening quote into the sink.
void decode(const char* value, Sink& sink) {
    const char* p = value + 1;
    while (*p != '\0' && *p != '"' && !sink.full) {
        char c = *p++;
        if (c != '\\') {
            // A raw character goes in whole or not at all; a broken sequence
            // goes as far as its continuation bytes reach.
            const char* start = p - 1;
            for (std::int32_t i = sequenceLength(c); i > 1 && isContinuation(*p); --i) ++p;
            sink.put(start, static_cast<std::int32_t>(p - start));
            continue;
        }
        c = *p;
        if (c == '\0') break;
        ++p;
        switch (c) {
        case 'b': c = 8; break;
        case 'f': c = 12; break;
        case 'n': c = 10; break;
        case 'r': c = 13; break;
        case 't': c = 9; break;
        case 'u': {
            std::int32_t code = hex4(p);
            if (code < 0) break;  // the letter u itself
            p += 4;
            if (code >= 0xD800 && code <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
                const std::int32_t low = hex4(p + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            char bytes[kTolmUtf8Max];
            sink.put(bytes, TolmUtf8Encode(static_cast<std::uint32_t>(code), bytes));
            continue;
        }
        default: break;
        }
        sink.put(&c, 1);
    }
}

std::int32_t copyDefault(char* out, std::int32_t size, const char* defaultText) {
    const auto length = static_cast<std::int32_t>(std::strlen(defaultText));
    if (out == nullptr) return length;
    if (size <= 0) return 0;
    const std::int32_t count = length < size - 1 ? length : size - 1;
    std::memcpy(out, defaultText, static_cast<std::size_t>(count));
    out[count] = '\0';
    return count;
}

void flag(std::uint8_t* error) {
    if (error != nullptr) *error = 1;
}

// Magnitude and sign of "-digits"; saturates instead of wrapping.
std::uint64_t magnitude(const char* value, bool& negative) {
    negative = *value == '-';
    if (negative) ++value;
    std::uint64_t result = 0;
    for (; isDigit(*value); ++value) {
        const auto digit = static_cast<std::uint64_t>(*value - '0');
        result = result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10
                         ? std::numeric_limits<std::uint64_t>::max()
                         : result * 10 + digit;
    }
    return result;
}

std::int64_t signedValue(std::uint64_t value, bool negative) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) return value > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    return value > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
}

}  // namespace

std::int32_t TolmJsonTokenize(void* buffer, std::int32_t size, const char* text, std::int32_t length) {
    if (text == nullptr) return -1;
    if (buffer != nullptr) {
        if (size < kTolmJsonHeaderSize) return 0;
        std::memcpy(buffer, &text, sizeof text);
        std::memcpy(static_cast<char*>(buffer) + 8, &size, sizeof size);
    }
    const std::int64_t end = length < 0 ? static_cast<std::int64_t>(std::strlen(text)) : length;
    CellWriter writer{buffer != nullptr
                              ? reinterpret_cast<std::uint16_t*>(static_cast<char*>(buffer) + kTolmJsonHeaderSize)
                              : nullptr,
                      buffer != nullptr ? (size - kTolmJsonHeaderSize) / 2 : 0};

    std::int32_t objects[kTolmJsonMaxDepth];
    std::int32_t arrays[kTolmJsonMaxDepth];
    std::int32_t objectDepth = 0;
    std::int32_t arrayDepth = 0;
    bool malformed = false;

    std::int64_t i = 0;
    while (i < end && !malformed) {
        const char c = text[i];
        const Class kind = classOf(c);
        if (kind == kSpace) {
            ++i;
            continue;
        }
        if (kind == kStop) break;
        if (end > 0x7FFFFFFF) return -1;
        const std::int64_t start = i;
        writer.number(static_cast<std::uint32_t>(start));
        if (kind == kString) {
            ++i;
            while (i < end && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < end && static_cast<unsigned char>(text[i + 1]) >= 33) ++i;
                ++i;
            }
            if (i >= end) {
                writer.number(static_cast<std::uint32_t>(end - start));
                break;
            }
            ++i;
        } else if (kind == kNumber) {
            ++i;
            while (i < end && isDigit(text[i])) ++i;
            if (i < end && text[i] == '.') {
                ++i;
                while (i < end && isDigit(text[i])) ++i;
            }
            if (i < end && (text[i] == 'e' || text[i] == 'E')) {
                ++i;
                if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
                while (i < end && isDigit(text[i])) ++i;
            }
        } else if (kind == kLiteral) {
            while (i < end && text[i] >= 'a' && text[i] <= 'z') ++i;
        } else if (c == '{' || c == '[') {
            ++i;
            std::int32_t* stack = c == '{' ? objects : arrays;
            std::int32_t& depth = c == '{' ? objectDepth : arrayDepth;
            if (depth == kTolmJsonMaxDepth) {
                // Too deep: its closer will find no opener.
                malformed = true;
                break;
            }
            stack[depth++] = writer.count;
            writer.put(writer.count++, 0x8000);  // placeholder of the two skip cells
            writer.put(writer.count++, 0);
            continue;
        } else if (c == '}' || c == ']') {
            ++i;
            std::int32_t* stack = c == '}' ? objects : arrays;
            std::int32_t& depth = c == '}' ? objectDepth : arrayDepth;
            if (depth == 0) {
                malformed = true;
                break;
            }
            const std::int32_t opener = stack[--depth];
            const auto distance = static_cast<std::uint32_t>(writer.count - opener);
            writer.put(opener, 0x8000 | (distance & 0x7FFF));
            writer.put(opener + 1, distance >> 15);
            writer.number(1);
            continue;
        } else {
            ++i;
        }
        writer.number(static_cast<std::uint32_t>(i - start));
    }
    if (malformed || objectDepth != 0 || arrayDepth != 0) return -1;

    const std::int32_t needed = writer.count + 2;
    if (buffer == nullptr) return kTolmJsonHeaderSize + needed * 2;
    if (needed > writer.capacity) {
        if (writer.capacity >= 2) {
            writer.put(writer.capacity - 2, 0);
            writer.put(writer.capacity - 1, 0);
        }
        return 0;
    }
    writer.put(writer.count, 0);
    writer.put(writer.count + 1, 0);
    // Validation reads only the cells written.
    const std::int32_t used = kTolmJsonHeaderSize + needed * 2;
    std::memcpy(static_cast<char*>(buffer) + 8, &used, sizeof used);
    Tokens tokens;
    const bool valid = Tokens::open(buffer, tokens) && validate(tokens);
    std::memcpy(static_cast<char*>(buffer) + 8, &size, sizeof size);
    return valid ? used : -1;
}

void* TolmJsonTokenizeAlloc(const char* text, std::int32_t length, std::int32_t memTag, std::int32_t groupId,
                            void* groupData) {
    const std::int32_t needed = TolmJsonTokenize(nullptr, 0, text, length);
    if (needed <= 0) return nullptr;
    void* buffer = vel::foundation::sdkMemAlloc(needed, memTag, groupId, groupData);
    if (buffer == nullptr) return nullptr;
    if (TolmJsonTokenize(buffer, needed, text, length) <= 0) {
        vel::foundation::sdkMemFree(buffer, memTag, groupId, groupData);
        return nullptr;
    }
    return buffer;
}

const char* TolmJsonFind(const void* tokens, const char* path) { return TolmJsonFindIn(tokens, nullptr, path, 0); }

const char* TolmJsonFindIn(const void* array, const char* start, const char* path, std::int32_t index) {
    Tokens tokens;
    if (!Tokens::open(array, tokens) || path == nullptr) return nullptr;
    Tokens::Token cursor = tokens.at(0);
    if (cursor.end) return nullptr;
    if (cursor.first == '{') cursor = tokens.at(cursor.next);
    if (start != nullptr) {
        if (start < tokens.text) return nullptr;
        const auto offset = static_cast<std::uint64_t>(start - tokens.text);
        while (!cursor.end && cursor.offset < offset) cursor = tokens.at(cursor.next);
    }

    const char* p = path;
    while (*p != '\0') {
        if (cursor.end) return nullptr;
        if (*p == '.') {
            if (cursor.first != '{') return nullptr;
            cursor = tokens.at(cursor.next);
            ++p;
        } else if (*p == '[') {
            if (cursor.first != '[') return nullptr;
            cursor = tokens.at(cursor.next);
            for (std::int32_t n = 0; n < index; ++n) {
                if (cursor.end || cursor.first == ']') return nullptr;
                cursor = tokens.at(cursor.after());
                if (!cursor.end && cursor.first == ',') cursor = tokens.at(cursor.next);
            }
            if (cursor.end || cursor.first == ']') return nullptr;
            ++p;
        } else {
            const char* name = p;
            while (*p != '\0' && *p != '.' && *p != '[') ++p;
            const auto nameLength = static_cast<std::uint32_t>(p - name);
            for (;;) {
                if (cursor.end || cursor.first == '}' || cursor.first == ']') return nullptr;
                if (cursor.opener()) {
                    cursor = tokens.at(cursor.after());
                    continue;
                }
                const Tokens::Token next = tokens.at(cursor.next);
                if (cursor.first == '"' && !next.end && next.first == ':' && cursor.length == nameLength + 2 &&
                    std::memcmp(tokens.text + cursor.offset + 1, name, nameLength) == 0) {
                    cursor = tokens.at(next.next);
                    break;
                }
                cursor = next;
            }
        }
    }
    if (cursor.end || cursor.length == 0) return nullptr;
    return tokens.text + cursor.offset;
}

const char* TolmJsonValueEnd(const char* text) {
    if (text == nullptr) return nullptr;
    std::int32_t depth = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"') {
            for (++p; *p != '\0' && *p != '"'; ++p)
                if (*p == '\\' && p[1] != '\0') ++p;
            if (*p == '\0') return nullptr;
        } else if (*p == '{' || *p == '[') {
            ++depth;
        } else if ((*p == '}' || *p == ']') && depth > 0) {
            --depth;
        } else if (depth == 0 && (*p == ',' || *p == ']')) {
            return p;
        }
    }
    return nullptr;
}

const char* TolmJsonSkipToValue(const char* text) {
    if (text == nullptr) return nullptr;
    const char* p = text;
    while (*p != ':') {
        if (*p == '\0' || *p == '\n') return nullptr;
        ++p;
    }
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

std::int32_t TolmJsonReadString(const char* value, char* out, std::int32_t size, const char* defaultText) {
    return TolmJsonReadStringEx(value, out, size, defaultText, nullptr);
}

std::int32_t TolmJsonReadStringEx(const char* value, char* out, std::int32_t size, const char* defaultText,
                                  std::uint8_t* error) {
    if (value == nullptr) {
        if (defaultText != nullptr) return copyDefault(out, size, defaultText);
        flag(error);
        return -1;
    }
    if (*value != '"') return 0;
    if (out != nullptr && size <= 0) return 0;
    Sink sink{out, out != nullptr ? size - 1 : 0};
    decode(value, sink);
    if (out != nullptr) out[sink.written] = '\0';
    return sink.written;
}

std::int64_t TolmJsonReadInt(const char* value, std::int64_t defaultValue) {
    if (value == nullptr) return defaultValue;
    bool negative = false;
    const std::uint64_t digits = magnitude(value, negative);
    return signedValue(digits, negative);
}

std::int64_t TolmJsonReadIntRange(const char* value, std::int64_t defaultValue, std::int64_t minimum,
                                  std::int64_t maximum, std::uint8_t* error) {
    if (value == nullptr) {
        flag(error);
        return defaultValue;
    }
    bool negative = false;
    std::int64_t digits = signedValue(magnitude(value, negative), false);
    if (minimum != 0 || maximum != 0) {
        if (digits < minimum) digits = minimum;
        if (digits > maximum) digits = maximum;
    }
    return negative ? -digits : digits;
}

float TolmJsonReadFloat(const char* value, float* out, float defaultValue) {
    const float result = value != nullptr ? std::strtof(value, nullptr) : defaultValue;
    if (out != nullptr) *out = result;
    return result;
}

std::uint8_t TolmJsonReadBool(const char* value, std::uint8_t defaultValue) {
    return TolmJsonReadBoolEx(value, defaultValue, nullptr);
}

std::uint8_t TolmJsonReadBoolEx(const char* value, std::uint8_t defaultValue, std::uint8_t* error) {
    if (value != nullptr && std::strncmp(value, "true", 4) == 0) return 1;
    if (value != nullptr && std::strncmp(value, "fals", 4) == 0) return 0;
    flag(error);
    return defaultValue;
}

std::uint32_t TolmJsonReadDate(const char* value, std::uint32_t defaultValue) {
    return TolmJsonReadDateEx(value, defaultValue, nullptr);
}

std::uint32_t TolmJsonReadDateEx(const char* value, std::uint32_t defaultValue, std::uint8_t* error) {
    char text[128];
    if (value == nullptr || *value != '"' || TolmJsonReadString(value, text, sizeof text, nullptr) <= 0) {
        flag(error);
        return defaultValue;
    }
    std::int64_t seconds = TolmParseTime(text, kTolmTimeIso);
    if (seconds == 0) seconds = TolmParseDate(text);
    if (seconds <= 0 || seconds > 0xFFFFFFFFll) {
        flag(error);
        return defaultValue;
    }
    return static_cast<std::uint32_t>(seconds);
}

std::int32_t TolmJsonReadEnum(const char* value, const char* const* names, std::int32_t defaultValue) {
    return TolmJsonReadEnumEx(value, names, defaultValue, nullptr);
}

std::int32_t TolmJsonReadEnumEx(const char* value, const char* const* names, std::int32_t defaultValue,
                                std::uint8_t* error) {
    char text[128] = "";
    if (value != nullptr && *value == '"') TolmJsonReadString(value, text, sizeof text, nullptr);
    for (std::int32_t i = 0; names != nullptr && names[i] != nullptr; ++i)
        if (std::strcmp(names[i], text) == 0) return i;
    flag(error);
    return defaultValue;
}
