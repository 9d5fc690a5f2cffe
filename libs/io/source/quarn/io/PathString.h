// Path strings and small text operations on paths whose separator is '/'.
#pragma once

#include <quarn/io/LibraryAllocator.h>
#include <quarn/stdc/StringConvert.h>
#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Quarn::IO {

// Units of the fixed path buffers, terminator included.
constexpr size_t kMaxPathLength = 1024;

namespace Path {

// Path strings of each unit width.
template <typename T>
using PathBufferT = quarnstl::basic_string<T, LibraryAllocator, 95>;
using PathBuffer8 = PathBufferT<char>;
using PathBuffer16 = PathBufferT<char16_t>;
using PathBuffer32 = PathBufferT<char32_t>;
using PathBufferW = PathBufferT<wchar_t>;

// Range operations take a start and an end; a null end means the first 0 unit. They return
// positions inside the range. A path beginning with two backslashes is a server path, whose
// first component runs to the '/' after the server name.

namespace detail {
template <typename T>
T* TextEnd(T* start, T* end) {
    if (end) return end;
    while (*start) ++start;
    return start;
}
template <typename T>
bool IsServerPath(const T* start, const T* end) {
    return end - start >= 2 && start[0] == T('\\') && start[1] == T('\\');
}
// Just after the server name's '/', or the end.
template <typename T>
T* AfterServerName(T* start, T* end) {
    T* p = start + 2;
    while (p < end && *p != T('/')) {
        if (*p++ == 0) break;
    }
    if (p < end && *p == T('/')) ++p;
    return p;
}
}  // namespace detail

// Position of the component after the first one (only one '/' is stepped over).
template <typename T>
T* NextComponent(T* start, std::type_identity_t<T>* end = nullptr) {
    end = detail::TextEnd(start, end);
    T* p = start;
    if (detail::IsServerPath(p, end)) p += 2;
    while (p < end && *p != T('/')) {
        if (*p++ == 0) break;
    }
    if (p < end && *p == T('/')) ++p;
    return p;
}

// Where the component before the end begins; a trailing '/' is ignored and a leading "//" counts
// as part of one component.
template <typename T>
T* PreviousComponent(T* start, std::type_identity_t<T>* end = nullptr) {
    end = detail::TextEnd(start, end);
    T* p = end;
    if (p > start && p[-1] == T('/')) --p;
    if (p > start && p[-1] == 0) --p;
    while (p > start && p[-1] != T('/') && p[-1] != 0) --p;
    if (p == start + 2 && start[0] == T('/') && start[1] == T('/')) return start;
    return p;
}

// Where component n begins; a negative n counts from the end (-1: the last component). Past the
// end: the end; past the start: the start.
template <typename T>
T* FindComponent(T* start, std::type_identity_t<T>* end, int n) {
    end = detail::TextEnd(start, end);
    T* p = start;
    if (n >= 0) {
        for (int i = 0; i < n && p != end; ++i) p = NextComponent(p, end);
        return p;
    }
    if (start == end) return end;
    p = end;
    for (int64_t i = 0; i < -int64_t(n) && p != start; ++i) p = PreviousComponent(start, p);
    return p;
}

// Where component n ends, at its separator (the end for the last one). For n < 0: -1 is the end
// without a trailing '/', -2 the '/' before the last component.
template <typename T>
T* FindComponentEnd(T* start, std::type_identity_t<T>* end, int n) {
    end = detail::TextEnd(start, end);
    if (start == end) return n >= 0 ? start : end;
    T* p = start;
    if (n >= 0) {
        for (int64_t i = 0; i <= n; ++i) {
            if (p == end) return end;
            p = NextComponent(p, end);
        }
    } else {
        p = end;
        for (int64_t i = 0; i < -int64_t(n) - 1 && p != start; ++i) p = PreviousComponent(start, p);
    }
    if (p > start && p[-1] == T('/')) --p;
    return p;
}

// Start of the file-name part; the end when the path ends in '/' or is a bare server name.
template <typename T>
T* GetFileName(T* start, std::type_identity_t<T>* end = nullptr) {
    end = detail::TextEnd(start, end);
    if (end > start && end[-1] == T('/')) return end;
    T* p = end;
    while (p > start && p[-1] != T('/') && p[-1] != 0) --p;
    if (detail::IsServerPath(start, end) && p <= start + 2) return end;
    return p;
}

// The last '.' of the file-name part, or the end when it has none.
template <typename T>
T* GetExtension(T* start, std::type_identity_t<T>* end = nullptr) {
    end = detail::TextEnd(start, end);
    if (end > start && end[-1] == T('/')) return end;
    T* lower = detail::IsServerPath(start, end) ? detail::AfterServerName(start, end) : start;
    for (T* p = end; p > lower;) {
        --p;
        if (*p == T('/') || *p == 0) return end;
        if (*p == T('.')) return p;
    }
    return end;
}

// Just after a server prefix ("\\server/"), else the start.
template <typename T>
T* GetLocalRoot(T* start, std::type_identity_t<T>* end = nullptr) {
    end = detail::TextEnd(start, end);
    return detail::IsServerPath(start, end) ? detail::AfterServerName(start, end) : start;
}

// True unless the path begins with '/' (a server path is relative by this test).
template <typename T>
bool IsRelativePath(const T* start, const std::type_identity_t<T>* end = nullptr) {
    end = detail::TextEnd(start, end);
    return start == end || *start != T('/');
}

#define QUARN_IO_PATH_STRING_FORM(Name)                          \
    template <typename T, typename A, size_t N>                  \
    const T* Name(const quarnstl::basic_string<T, A, N>& path) { \
        return Name(path.data(), path.data() + path.size());     \
    }
QUARN_IO_PATH_STRING_FORM(GetFileName)
QUARN_IO_PATH_STRING_FORM(GetExtension)
QUARN_IO_PATH_STRING_FORM(GetLocalRoot)
#undef QUARN_IO_PATH_STRING_FORM

template <typename T, typename A, size_t N>
bool IsRelativePath(const quarnstl::basic_string<T, A, N>& path) {
    return IsRelativePath(path.data(), path.data() + path.size());
}

// Appends '/' unless the string is non-empty and already ends in one.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& EnsureTrailingSeparator(quarnstl::basic_string<T, A, N>& path) {
    return quarnstl::ensure_trailing_separator(path);
}

// Buffer forms: append only when length + 2 fits the capacity; true when '/' was appended.
bool EnsureTrailingSeparator(char* path, size_t capacity);
bool EnsureTrailingSeparator(char16_t* path, size_t capacity);

template <typename T, typename A, size_t N>
bool EndsWithSeparator(const quarnstl::basic_string<T, A, N>& path) {
    return !path.empty() && path[path.size() - 1] == T('/');
}
// length (size_t)-1: up to the terminator.
bool EndsWithSeparator(const char* path, size_t length = (size_t)-1);

// Removes one trailing '/'.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& StripTrailingSeparator(quarnstl::basic_string<T, A, N>& path) {
    if (!path.empty() && path.back() == T('/')) path.resize(path.size() - 1);
    return path;
}
void StripTrailingSeparator(char* path, size_t length = (size_t)-1);

// First unit of the last component (one trailing '/' ignored).
inline const char16_t* FindLastComponent(const char16_t* start, const char16_t* end = nullptr) {
    return PreviousComponent(start, end);
}

// Cleans a path in place: a leading run of backslashes becomes '/' (with rewrite set) and stays
// whole, other runs of '/' collapse, "./" steps go and a "../" step cancels the component before
// it unless that is itself "../" or a server path's first component. A "../" against the root
// of an absolute path goes and leaves the root: the system resolves "/.." as "/". A last
// component without a '/' after it is kept as it is. Never lengthens the path.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& Normalize(quarnstl::basic_string<T, A, N>& path, bool rewrite = true) {
    T* s = path.data();
    const size_t n = path.size();
    const bool rooted = detail::IsServerPath(s, s + n);
    size_t in = 0;
    while (in < n && s[in] == T('\\')) {
        if (rewrite) s[in] = T('/');
        ++in;
    }
    size_t out = in;
    while (in < n) {
        if (n - in >= 2 && s[in] == T('.') && s[in + 1] == T('/')) {
            in += 2;
            while (in < n && s[in] == T('/')) ++in;
            continue;
        }
        if (n - in >= 3 && s[in] == T('.') && s[in + 1] == T('.') && s[in + 2] == T('/') && out > 0) {
            const size_t found = static_cast<size_t>(PreviousComponent(s, s + out) - s);
            const bool parent = out - found == 3 && s[found] == T('.') && s[found + 1] == T('.');
            const bool root = out - found == 1 && found == 0 && (s[0] == T('/') || s[0] == T('\\'));
            if ((!rooted || found > 0) && !parent) {
                in += 3;
                while (in < n && s[in] == T('/')) ++in;
                if (!root) out = found;
                continue;
            }
        }
        while (in < n && s[in] != T('/')) s[out++] = s[in++];
        if (in < n) {
            s[out++] = s[in++];
            while (in < n && s[in] == T('/')) ++in;
        }
    }
    path.resize(out);
    return path;
}

// Appends the component [first, last) with one '/' between; a component starting with '/'
// replaces the path, an empty one changes nothing. The result is not cleaned.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& Join(quarnstl::basic_string<T, A, N>& path, const T* first, const T* last) {
    if (first == last) return path;
    if (*first == T('/')) return path.assign(first, last);
    if (!path.empty() && path.back() != T('/')) path.push_back(T('/'));
    return path.append(first, last);
}

template <typename T, typename A, size_t N, typename A2, size_t N2>
quarnstl::basic_string<T, A, N>& Join(quarnstl::basic_string<T, A, N>& path,
                                      const quarnstl::basic_string<T, A2, N2>& component) {
    return Join(path, component.begin(), component.end());
}

// Join, then Normalize.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& JoinNormalized(quarnstl::basic_string<T, A, N>& path, const T* first, const T* last) {
    return Normalize(Join(path, first, last));
}

template <typename T, typename A, size_t N, typename A2, size_t N2>
quarnstl::basic_string<T, A, N>& JoinNormalized(quarnstl::basic_string<T, A, N>& path,
                                                const quarnstl::basic_string<T, A2, N2>& component) {
    return JoinNormalized(path, component.data(), component.data() + component.size());
}

// Cuts the text where component n begins (FindComponent); returns the new end. The separator
// before the cut stays: n = -1 leaves the parent with its trailing '/'.
template <typename T, typename A, size_t N>
T* TruncateComponent(quarnstl::basic_string<T, A, N>& path, int n) {
    T* cut = FindComponent(path.data(), path.data() + path.size(), n);
    if (cut != path.data() + path.size()) path.resize(static_cast<size_t>(cut - path.data()));
    return path.data() + path.size();
}

// Root (server prefix), directory (with its trailing '/'), file name without its extension, and
// extension with its '.'. Outputs that are null are not touched.
template <typename T, typename A, size_t N, typename S>
void Split(const quarnstl::basic_string<T, A, N>& path, S* root, S* directory, S* fileName, S* extension) {
    const T* start = path.data();
    const T* end = start + path.size();
    const T* local = GetLocalRoot(start, end);
    const T* file = GetFileName(start, end);
    const T* ext = GetExtension(start, end);
    if (file < local) file = local;
    if (ext < file) ext = file;
    if (root) root->assign(start, local);
    if (directory) directory->assign(local, file);
    if (fileName) fileName->assign(file, ext);
    if (extension) extension->assign(ext, end);
}

// Every '/' and '\' becomes the unit.
template <typename T, typename A, size_t N>
quarnstl::basic_string<T, A, N>& ReplaceSeparators(quarnstl::basic_string<T, A, N>& path, T unit) {
    for (T& c : path)
        if (c == T('/') || c == T('\\')) c = unit;
    return path;
}

// Fills the path with terminated text of another encoding (UTF-8, UTF-16 or 32-bit). Text that
// is not valid in its encoding leaves the path empty.
template <typename T, typename A, size_t N, typename S>
quarnstl::basic_string<T, A, N>& AssignConverted(quarnstl::basic_string<T, A, N>& path, const S* text) {
    static_assert(!std::is_same_v<std::remove_cv_t<S>, T>, "a converting copy needs another unit type");
    const int needed = StdC::Strlcpy(static_cast<T*>(nullptr), text, 0);
    if (needed < 0) {
        path.clear();
        return path;
    }
    path.resize(static_cast<size_t>(needed));
    StdC::Strlcpy(path.data(), text, static_cast<size_t>(needed) + 1);
    return path;
}

template <typename T, typename A, size_t N, typename S, typename A2, size_t N2>
quarnstl::basic_string<T, A, N>& AssignConverted(quarnstl::basic_string<T, A, N>& path,
                                                 const quarnstl::basic_string<S, A2, N2>& text) {
    return AssignConverted(path, text.c_str());
}

namespace detail {
template <typename T>
T FoldAscii(T c) {
    return c >= T('A') && c <= T('Z') ? T(c - T('A') + T('a')) : c;
}

// Bytes order as signed values, wider units as unsigned ones.
template <typename T>
int64_t UnitOrder(T c) {
    if constexpr (sizeof(T) == 1) return static_cast<int8_t>(c);
    else return static_cast<std::make_unsigned_t<T>>(c);
}

template <typename T>
bool SameComponent(const T* a, const T* aEnd, const T* b, const T* bEnd) {
    if (aEnd - a != bEnd - b) return false;
    for (; a != aEnd; ++a, ++b)
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
    return true;
}

// Every unit of a wide text is a code point the 32-bit conversion accepts.
inline bool IsConvertible(const wchar_t* start, const wchar_t* end) {
    for (; start != end; ++start) {
        const auto c = static_cast<uint32_t>(*start);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    }
    return true;
}
}  // namespace detail

// Orders two paths: caseMode 1 ignores ASCII case; separatorFirst puts '/' before every other
// unit and before the end of a path, otherwise after every unit with the end first.
template <typename T>
int32_t ComparePath(const T* a, const std::type_identity_t<T>* aEnd, const T* b, const std::type_identity_t<T>* bEnd,
                    int caseMode, bool separatorFirst) {
    aEnd = detail::TextEnd(a, aEnd);
    bEnd = detail::TextEnd(b, bEnd);
    for (;; ++a, ++b) {
        T ca = a != aEnd ? *a : T(0);
        T cb = b != bEnd ? *b : T(0);
        if (caseMode == 1) {
            if (ca != T('/')) ca = detail::FoldAscii(ca);
            if (cb != T('/')) cb = detail::FoldAscii(cb);
        }
        if (a == aEnd) {
            if (b == bEnd) return 0;
            return cb == T('/') && separatorFirst ? 1 : -1;
        }
        if (b == bEnd) return ca == T('/') && separatorFirst ? -1 : 1;
        if (ca == cb) continue;
        if (ca == T('/')) return separatorFirst ? -1 : 1;
        if (cb == T('/')) return separatorFirst ? 1 : -1;
        return detail::UnitOrder(ca) < detail::UnitOrder(cb) ? -1 : 1;
    }
}

template <typename T, typename A, size_t N, typename A2, size_t N2>
int32_t ComparePath(const quarnstl::basic_string<T, A, N>& a, const quarnstl::basic_string<T, A2, N2>& b, int caseMode,
                    bool separatorFirst) {
    return ComparePath(a.data(), a.data() + a.size(), b.data(), b.data() + b.size(), caseMode, separatorFirst);
}

// The path that leads from source (a folder ends in '/') to target: "../" for every source
// component past the common ones, then the rest of the target, cleaned. An absolute rest is
// taken as it is. Empty when both are the same. result must be another string.
template <typename T, typename A, size_t N, typename A2, size_t N2, typename A3, size_t N3>
quarnstl::basic_string<T, A, N>& MakeRelative(quarnstl::basic_string<T, A, N>& result,
                                              const quarnstl::basic_string<T, A2, N2>& source,
                                              const quarnstl::basic_string<T, A3, N3>& target) {
    const T* s = source.data();
    const T* sEnd = s + source.size();
    const T* t = target.data();
    const T* tEnd = t + target.size();
    while (s != sEnd && t != tEnd) {
        const T* sNext = NextComponent(s, sEnd);
        const T* tNext = NextComponent(t, tEnd);
        if (!detail::SameComponent(s, sNext, t, tNext)) break;
        s = sNext;
        t = tNext;
    }
    result.clear();
    if (s == sEnd && t == tEnd) return result;
    if (!IsRelativePath(t, tEnd)) {
        result.assign(t, tEnd);
        return ReplaceSeparators(result, T('/'));
    }
    const T up[3] = {T('.'), T('.'), T('/')};
    for (const T* p = s; p != sEnd; p = NextComponent(p, sEnd)) result.append(up, up + 3);
    return JoinNormalized(result, t, tEnd);
}

// Whether path lies in directory: every directory component matches the path's, without
// regard to ASCII case. A directory without its trailing '/' contains only itself.
template <typename T, typename A, size_t N, typename A2, size_t N2>
bool IsInDirectory(const quarnstl::basic_string<T, A, N>& directory, const quarnstl::basic_string<T, A2, N2>& path) {
    const T* d = directory.data();
    const T* dEnd = d + directory.size();
    const T* p = path.data();
    const T* pEnd = p + path.size();
    while (d != dEnd) {
        if (p == pEnd) return false;
        const T* dNext = NextComponent(d, dEnd);
        const T* pNext = NextComponent(p, pEnd);
        if (!detail::SameComponent(d, dNext, p, pNext)) return false;
        d = dNext;
        p = pNext;
    }
    return true;
}

// Wide texts must hold code points: otherwise Normalize leaves the path, MakeRelative gives an
// empty result and IsInDirectory false.
inline PathBufferW& Normalize(PathBufferW& path, bool rewrite = true) {
    if (!detail::IsConvertible(path.data(), path.data() + path.size())) return path;
    return Normalize<wchar_t, LibraryAllocator, 95>(path, rewrite);
}

inline PathBufferW& MakeRelative(PathBufferW& result, const PathBufferW& source, const PathBufferW& target) {
    if (!detail::IsConvertible(source.data(), source.data() + source.size()) ||
        !detail::IsConvertible(target.data(), target.data() + target.size())) {
        result.clear();
        return result;
    }
    return MakeRelative<wchar_t, LibraryAllocator, 95, LibraryAllocator, 95, LibraryAllocator, 95>(result, source,
                                                                                                   target);
}

inline bool IsInDirectory(const PathBufferW& directory, const PathBufferW& path) {
    if (!detail::IsConvertible(directory.data(), directory.data() + directory.size()) ||
        !detail::IsConvertible(path.data(), path.data() + path.size()))
        return false;
    return IsInDirectory<wchar_t, LibraryAllocator, 95, LibraryAllocator, 95>(directory, path);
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
