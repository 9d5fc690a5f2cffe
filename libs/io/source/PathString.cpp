#include <quarn/io/PathString.h>
#include <quarn/stdc/TextScan.h>

#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>

#include <cctype>
#include <cstring>

namespace Quarn::IO {
namespace Path {
namespace {

template <typename T>
bool EnsureSeparatorInBuffer(T* path, size_t capacity) {
    size_t n = StdC::Strlen(path);
    if (n && path[n - 1] == T('/')) return false;
    if (n + 2 > capacity) return false;
    path[n] = T('/');
    path[n + 1] = 0;
    return true;
}

}  // namespace

bool EnsureTrailingSeparator(char* path, size_t capacity) { return EnsureSeparatorInBuffer(path, capacity); }
bool EnsureTrailingSeparator(char16_t* path, size_t capacity) { return EnsureSeparatorInBuffer(path, capacity); }

bool EndsWithSeparator(const char* path, size_t length) {
    if (length == (size_t)-1) length = StdC::Strlen(path);
    return length && path[length - 1] == '/';
}

void StripTrailingSeparator(char* path, size_t length) {
    if (length == (size_t)-1) length = StdC::Strlen(path);
    if (length && path[length - 1] == '/') path[length - 1] = 0;
}

}  // namespace Path

namespace {

bool IsPermissive(int kind) { return kind == 0 || kind == 1 || (kind >= 7 && kind <= 9); }
bool IsRestrictive(int kind) { return (kind >= 2 && kind <= 6) || kind == 10; }

// The characters no component of a restrictive path may hold.
bool IsReservedPathChar(char16_t c) {
    return c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'*' || c == u'?';
}

bool HasNonDotOrSpace(const char16_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] != u'.' && s[i] != u' ') return true;
    return false;
}

bool IsReservedDeviceName(const char16_t* s, size_t n) {
    static const char* const kNames[] = {"con",  "prn",  "aux",  "clock$", "nul",  "com1", "com2", "com3",
                                         "com4", "com5", "com6", "com7",   "com8", "com9", "lpt1", "lpt2",
                                         "lpt3", "lpt4", "lpt5", "lpt6",   "lpt7", "lpt8", "lpt9"};
    size_t len = 0;
    while (len < n && s[len] != u'.') ++len;
    while (len && (s[len - 1] == u' ' || s[len - 1] == u'\t')) --len;
    char lowered[8];
    if (len > sizeof lowered) return false;  // longer than every reserved name
    for (size_t i = 0; i < len; ++i) {
        if (s[i] > 255) return false;
        lowered[i] = static_cast<char>(std::tolower(s[i]));
    }
    for (const char* name : kNames)
        if (std::strlen(name) == len && std::memcmp(name, lowered, len) == 0) return true;
    return false;
}

// A component of a restrictive path: [s, s + n).
bool IsValidRestrictiveComponent(const char16_t* s, size_t n) {
    if (n == 0 || n > 1024) return false;
    if (IsReservedDeviceName(s, n) || !HasNonDotOrSpace(s, n)) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] < 32 || IsReservedPathChar(s[i])) return false;
    return true;
}

// Checks each '/'-separated component of [p, end); a trailing '/' adds none.
template <typename Check>
bool CheckComponents(const char16_t* p, const char16_t* end, Check check) {
    while (p < end) {
        const char16_t* q = p;
        while (q < end && *q != u'/') ++q;
        if (!check(p, static_cast<size_t>(q - p))) return false;
        if (q == end) break;
        p = q + 1;
    }
    return true;
}

bool IsValidNetworkName(const char16_t* s, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (IsReservedPathChar(s[i])) return false;
    return !IsReservedDeviceName(s, n);
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Converts into a UTF-16 buffer of 1024 units; false when it does not convert or fit.
template <typename S>
bool ToUtf16Buffer(char16_t (&buffer)[kMaxPathLength], const S* text) {
    if (!text) return false;
    int needed = Quarn::StdC::Strlcpy(buffer, text, kMaxPathLength);
    return needed >= 0 && static_cast<size_t>(needed) < kMaxPathLength;
}

}  // namespace

bool IsValidFileNameChar(uint32_t c, int kind) {
    if (IsPermissive(kind)) return c != '/';
    if (c < 32) return false;
    switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return false;
    default: return true;
    }
}

bool IsReservedDeviceName(const char16_t* name) { return IsReservedDeviceName(name, StdC::Strlen(name)); }

bool IsValidFileName(const char16_t* name, int kind) {
    if (!name) return false;
    size_t n = 0;
    while (name[n]) {
        if (++n >= 1024) return false;
    }
    for (size_t i = 0; i < n; ++i)
        if (!IsValidFileNameChar(name[i], kind)) return false;
    if (IsRestrictive(kind)) {
        if (IsReservedDeviceName(name, n) || !HasNonDotOrSpace(name, n)) return false;
    }
    return true;
}

bool IsValidPath(const char16_t* path, int kind) {
    if (!path) return false;
    size_t n = 0;
    while (path[n]) {
        if (++n > 1024) return false;
    }
    if (n == 0) return false;
    const char16_t* end = path + n;
    if (kind == 0 || (kind >= 7 && kind <= 9) || kind >= 12) return true;
    if (kind == 1) {
        // Only a component of 1024 units can fail.
        return CheckComponents(path, end, [](const char16_t*, size_t len) { return len < 1024; });
    }
    if (kind == 11) {
        if (!IsAsciiLetter(path[0])) return false;
        const char16_t* p = path;
        while (p < end && !(*p == u':' && p + 1 < end && (p[1] == u'\\' || p[1] == u'/'))) ++p;
        if (p == end) return false;
        return CheckComponents(p + 2, end, [](const char16_t* s, size_t len) {
            if (len == 0 || len > 1024) return false;
            for (size_t i = 0; i < len; ++i)
                if (IsReservedPathChar(s[i])) return false;
            return true;
        });
    }
    // Restrictive kinds: take the root off first.
    const char16_t* p = path;
    if (n >= 2 && path[0] == u'\\' && path[1] == u'\\') {
        const char16_t* server = path + 2;
        const char16_t* q = server;
        while (q < end && *q != u'\\') ++q;
        if (!IsValidNetworkName(server, static_cast<size_t>(q - server))) return false;
        if (q == end) return true;
        const char16_t* share = q + 1;
        const char16_t* r = share;
        while (r < end && *r != u'\\') ++r;
        if (r < end && r == share) return false;
        if (r > share && !IsValidNetworkName(share, static_cast<size_t>(r - share))) return false;
        if (r == end) return true;
        p = r + 1;
    } else if (n >= 3 && IsAsciiLetter(path[0]) && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) {
        p = path + 3;
    }
    return CheckComponents(p, end, IsValidRestrictiveComponent);
}

#define QUARN_IO_CONVERTING_CHECK(NAME, T)                        \
    bool NAME(const T* text, int kind) {                          \
        char16_t buffer[kMaxPathLength];                          \
        return ToUtf16Buffer(buffer, text) && NAME(buffer, kind); \
    }
QUARN_IO_CONVERTING_CHECK(IsValidFileName, char)
QUARN_IO_CONVERTING_CHECK(IsValidFileName, char32_t)
QUARN_IO_CONVERTING_CHECK(IsValidFileName, wchar_t)
QUARN_IO_CONVERTING_CHECK(IsValidPath, char)
QUARN_IO_CONVERTING_CHECK(IsValidPath, char32_t)
QUARN_IO_CONVERTING_CHECK(IsValidPath, wchar_t)
#undef QUARN_IO_CONVERTING_CHECK

void BytesToHexText(const uint8_t* bytes, int count, char32_t* output) { StdC::BytesToHexText(bytes, count, output); }

}  // namespace Quarn::IO
