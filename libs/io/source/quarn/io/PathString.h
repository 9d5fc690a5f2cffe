// Path strings and small text operations on paths whose separator is '/'.
#pragma once

#include <quarn/io/LibraryAllocator.h>
#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::IO {

// Growable path strings with room for 95 units in place, on the library allocator.
template <typename T>
using PathStringT = quarnstl::basic_string<T, LibraryAllocator, 95>;
using PathString8 = PathStringT<char>;
using PathString16 = PathStringT<char16_t>;
using PathString32 = PathStringT<char32_t>;
using PathStringW = PathStringT<wchar_t>;

// Units of the fixed path buffers, terminator included.
constexpr size_t kMaxPathLength = 1024;

namespace Path {

// Appends '/' unless the string is non-empty and already ends in one.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& EnsureTrailingSeparator(quarnstl::basic_string<T, A, N>& path) {
    return quarnstl::ensure_trailing_separator(path);
}

// Buffer forms: append only when length + 2 fits the capacity; true when '/' was appended.
bool EnsureTrailingSeparator(char* path, size_t capacity);
bool EnsureTrailingSeparator(char16_t* path, size_t capacity);

template <typename T, typename A, size_t N>
bool HasTrailingSeparator(const quarnstl::basic_string<T, A, N>& path) {
    return !path.empty() && path[path.size() - 1] == T('/');
}
// length (size_t)-1: up to the terminator.
bool HasTrailingSeparator(const char* path, size_t length = (size_t)-1);

// Removes one trailing '/'.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& StripTrailingSeparator(quarnstl::basic_string<T, A, N>& path) {
    if (!path.empty() && path.back() == T('/')) path.resize(path.size() - 1);
    return path;
}
void StripTrailingSeparator(char* path, size_t length = (size_t)-1);

// Position just after component n (n >= 0, counted from the start), or, for a negative n, counted
// from the end: -1 is the end, -2 the '/' before the last component. end null: the terminator.
const char* FindComponent(const char* start, const char* end, int n);
const char16_t* FindComponent(const char16_t* start, const char16_t* end, int n);

// First unit of the last component (one trailing '/' ignored).
const char16_t* FindLastComponent(const char16_t* start, const char16_t* end = nullptr);

// Turns a leading run of '\' into '/', collapses runs of '/', drops "./" steps and removes a name
// together with a following "../" step.
// Parent steps with nothing before them stay. Never fails.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& Normalize(quarnstl::basic_string<T, A, N>& path) {
    T* s = path.data();
    size_t n = path.size();
    for (size_t i = 0; i < n && s[i] == T('\\'); ++i) s[i] = T('/');
    size_t in = 0, out = 0;
    if (n && s[0] == T('/')) {
        s[out++] = T('/');
        while (in < n && s[in] == T('/')) ++in;
    }
    const size_t root = out;
    while (in < n) {
        size_t begin = in;
        while (in < n && s[in] != T('/')) ++in;
        size_t len = in - begin;
        bool slash = in < n;
        while (in < n && s[in] == T('/')) ++in;
        if (slash && len == 1 && s[begin] == T('.')) continue;
        if (slash && len == 2 && s[begin] == T('.') && s[begin + 1] == T('.')) {
            // The previous component, if it is a name, goes with this step.
            if (out > root) {
                size_t prev = out - 1;  // its '/'
                while (prev > root && s[prev - 1] != T('/')) --prev;
                bool parent = out - prev == 3 && s[prev] == T('.') && s[prev + 1] == T('.');
                if (!parent) {
                    out = prev;
                    continue;
                }
            }
        }
        for (size_t k = 0; k < len; ++k) s[out++] = s[begin + k];
        if (slash) s[out++] = T('/');
    }
    path.resize(out);
    return path;
}

// Appends the component [first, last) with one '/' between; a component starting with '/'
// replaces the path, an empty one changes nothing.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& Join(quarnstl::basic_string<T, A, N>& path, const T* first, const T* last) {
    if (first == last) return path;
    if (*first == T('/')) return path.assign(first, last);
    if (!path.empty() && path.back() != T('/')) path.push_back(T('/'));
    return path.append(first, last);
}

}  // namespace Path

// File-system kinds of the validity checks: 0, 1, 7, 8, 9 forbid only '/' in names; 2 to 6 and
// 10 are restrictive (reserved characters and device names); 11 and above forbid the reserved
// characters in names, and kind 11 paths need a drive root.
bool IsValidFileNameChar(uint32_t c, int fileSystemKind);
bool IsValidFileName(const char16_t* name, int fileSystemKind);
bool IsValidFileName(const char* name, int fileSystemKind);
bool IsValidFileName(const char32_t* name, int fileSystemKind);
bool IsValidFileName(const wchar_t* name, int fileSystemKind);
bool IsValidPath(const char16_t* path, int fileSystemKind);
bool IsValidPath(const char* path, int fileSystemKind);
bool IsValidPath(const char32_t* path, int fileSystemKind);
bool IsValidPath(const wchar_t* path, int fileSystemKind);

// con, prn, aux, clock$, nul, com1-com9, lpt1-lpt9, without case, ignoring an extension and
// trailing blanks.
bool IsReservedDeviceName(const char16_t* name);

// Two upper-case hexadecimal digits per byte, then a terminator.
void BytesToHexText(const uint8_t* bytes, int count, char32_t* output);

}  // namespace Quarn::IO
