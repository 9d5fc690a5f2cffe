#pragma once
// JSON texts of the reports: string escaping (quote, backslash and control
// characters; every other byte as it stands) and the check that a host's text is
// one JSON object.
#include <cstddef>
#include <cstdint>

namespace Quarn::Mirelock {

// Bytes of the escaped form of c: 1, 2 (\" and \\) or 6 (\u00XX).
inline size_t JsonEscapedSize(unsigned char c) {
    if (c == '"' || c == '\\') return 2;
    return c < 0x20 ? 6 : 1;
}

// Writes the escaped form of c into out (room for 6 bytes); returns its size.
size_t JsonEscapeChar(unsigned char c, char* out);

// Hands the escaped form of the first length bytes of text (stopping at a zero byte)
// to sink(data, size) in runs: plain stretches whole, each escape on its own. Stops
// with false at the first run the sink refuses.
template <typename Sink>
bool ForEachJsonRun(const char* text, size_t length, Sink&& sink) {
    size_t start = 0;
    size_t i = 0;
    for (; i < length && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (JsonEscapedSize(c) == 1) continue;
        if (i > start && !sink(text + start, i - start)) return false;
        char escaped[6];
        const size_t size = JsonEscapeChar(c, escaped);
        if (!sink(escaped, size)) return false;
        start = i + 1;
    }
    return i <= start || sink(text + start, i - start);
}

// Appends the escaped form of text (at most length bytes, up to a zero byte) to out,
// which has room bytes; an escape that would not fit whole ends the copy. Returns the
// bytes written (no terminator).
size_t JsonEscapeInto(char* out, size_t room, const char* text, size_t length);

// True when the first length bytes of text (up to a zero byte), blanks around it
// allowed, are one well-formed JSON object. Its members (the text between the outer
// braces, blanks trimmed; empty for "{}") are given as [*membersBegin, *membersEnd).
bool FindJsonObjectMembers(const char* text, size_t length, size_t* membersBegin, size_t* membersEnd);

}  // namespace Quarn::Mirelock
