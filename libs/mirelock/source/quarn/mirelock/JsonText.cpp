/*
 * Escapes text for JSON strings and checks that a given text is one JSON object. The checker moves
 * a single position, mPos, through the text: each grammar method starts at the current position,
 * moves past what it accepts and returns false at the first mismatch. A false result ends the
 * whole check, so no method restores the position on failure. Nothing is allocated or copied; the
 * caller gets offsets into its own text.
 */
#include <quarn/mirelock/JsonText.h>

#include <cstring>

namespace Quarn::Mirelock {

size_t JsonEscapeChar(unsigned char c, char* out) {
    static const char kHex[] = "0123456789abcdef";
    if (c == '"' || c == '\\') {
        out[0] = '\\';
        out[1] = static_cast<char>(c);
        return 2;
    }
    if (c < 0x20) {
        std::memcpy(out, "\\u00", 4);
        out[4] = kHex[c >> 4];
        out[5] = kHex[c & 15];
        return 6;
    }
    out[0] = static_cast<char>(c);
    return 1;
}

size_t JsonEscapeInto(char* out, size_t room, const char* text, size_t length) {
    size_t used = 0;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // used never exceeds room, so the subtraction cannot wrap. With 1 byte left, a quote,
        // which needs 2, ends the copy instead of leaving a lone backslash.
        if (JsonEscapedSize(c) > room - used) break;
        used += JsonEscapeChar(c, out + used);
    }
    return used;
}

namespace {

// A recursive-descent check of RFC 8259's grammar over a bounded text.
class JsonChecker {
public:
    JsonChecker(const char* text, size_t length) : mText(text), mLength(length) {}

    bool Object(size_t* membersBegin, size_t* membersEnd) {
        SkipBlanks();
        if (Peek() != '{') return false;
        ++mPos;
        // Blanks are skipped before the start is taken. For { "a": 1 } the members begin at offset
        // 2 and end at 8, before the blank.
        SkipBlanks();
        *membersBegin = mPos;
        *membersEnd = mPos;
        if (Peek() == '}') {
            ++mPos;
        } else {
            if (!Members(0)) return false;
            *membersEnd = mPos;
            // Members() stops after the last value; blanks before the brace are trimmed.
            SkipBlanks();
            if (Peek() != '}') return false;
            ++mPos;
        }
        SkipBlanks();
        // Anything but blanks after the closing brace, such as a second object, makes the text
        // invalid.
        return mPos == mLength;
    }

private:
    static constexpr int kMaxDepth = 64;

    // Bytes from 0x80 up stay positive through the unsigned cast, so they are never mistaken for
    // the end, -1, or for control characters.
    int Peek() const { return mPos < mLength ? static_cast<unsigned char>(mText[mPos]) : -1; }

    void SkipBlanks() {
        while (mPos < mLength) {
            const char c = mText[mPos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++mPos;
        }
    }

    // "key": value pairs separated by commas; stops after the last value.
    bool Members(int depth) {
        for (;;) {
            SkipBlanks();
            if (!String()) return false;
            SkipBlanks();
            if (Peek() != ':') return false;
            ++mPos;
            if (!Value(depth)) return false;
            // Remembers the end of the value, because the search for a comma moves past blanks
            // that do not belong to the members.
            const size_t end = mPos;
            SkipBlanks();
            if (Peek() != ',') {
                mPos = end;
                return true;
            }
            ++mPos;
        }
    }

    bool Value(int depth) {
        // Bounds the recursion, and with it the stack a deeply nested text can use. Members of the
        // outer object are at depth 0, and a value at depth 64 is refused.
        if (depth >= kMaxDepth) return false;
        SkipBlanks();
        const int c = Peek();
        if (c == '"') return String();
        if (c == '{') {
            ++mPos;
            SkipBlanks();
            if (Peek() == '}') return ++mPos, true;
            if (!Members(depth + 1)) return false;
            SkipBlanks();
            if (Peek() != '}') return false;
            return ++mPos, true;
        }
        if (c == '[') {
            ++mPos;
            SkipBlanks();
            if (Peek() == ']') return ++mPos, true;
            // A value must follow each comma, so a trailing comma as in [1,] fails in Value.
            for (;;) {
                if (!Value(depth + 1)) return false;
                SkipBlanks();
                if (Peek() == ']') return ++mPos, true;
                if (Peek() != ',') return false;
                ++mPos;
            }
        }
        if (c == 't') return Word("true");
        if (c == 'f') return Word("false");
        if (c == 'n') return Word("null");
        return Number();
    }

    bool Word(const char* word) {
        const size_t n = std::strlen(word);
        if (mLength - mPos < n || std::memcmp(mText + mPos, word, n) != 0) return false;
        mPos += n;
        return true;
    }

    bool Digits() {
        const size_t start = mPos;
        while (Peek() >= '0' && Peek() <= '9') ++mPos;
        return mPos > start;
    }

    bool Number() {
        if (Peek() == '-') ++mPos;
        // A leading zero stands alone. In 01 the number ends after the 0, and the caller then
        // fails on the 1, where it expects a comma or a closing bracket.
        if (Peek() == '0') {
            ++mPos;
        } else if (!Digits()) {
            return false;
        }
        if (Peek() == '.') {
            ++mPos;
            if (!Digits()) return false;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++mPos;
            if (Peek() == '+' || Peek() == '-') ++mPos;
            if (!Digits()) return false;
        }
        return true;
    }

    static bool IsHex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    bool String() {
        if (Peek() != '"') return false;
        ++mPos;
        for (;;) {
            const int c = Peek();
            if (c < 0x20) return false;  // the end of the text (-1) or a raw control character
            ++mPos;
            if (c == '"') return true;
            if (c != '\\') continue;
            // At the end of the text e is -1, which matches no escape, so a text ending in a
            // backslash is refused.
            const int e = Peek();
            ++mPos;
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++mPos)
                    if (!IsHex(Peek())) return false;
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
                return false;
            }
        }
    }

    const char* mText;
    size_t mLength;
    size_t mPos = 0;
};

}  // namespace

bool FindJsonObjectMembers(const char* text, size_t length, size_t* membersBegin, size_t* membersEnd) {
    if (text == nullptr) return false;
    JsonChecker checker(text, strnlen(text, length));
    size_t begin = 0;
    size_t end = 0;
    // The outputs are written only on success; after a false result the caller's values are
    // unchanged.
    if (!checker.Object(&begin, &end)) return false;
    *membersBegin = begin;
    *membersEnd = end;
    return true;
}

}  // namespace Quarn::Mirelock
