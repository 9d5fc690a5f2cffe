#include <quarn/stdc/StringConvert.h>

#include <quarn/stdc/String.h>
#include <quarn/stdc/Utf8Encode.h>

#include <emmintrin.h>

#include <cstdint>
#include <type_traits>

namespace Quarn::StdC {
namespace {

enum class Status { End, Ok, Invalid };

struct Char {
    Status status;
    uint32_t value;
    size_t units;  // source units the character takes
};

template <typename S>
constexpr int Width() {
    if constexpr (std::is_same_v<S, char>) return 8;
    else if constexpr (std::is_same_v<S, char16_t>) return 16;
    else return 32;
}

inline bool IsSurrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }
inline bool IsScalar(uint32_t v) { return v <= 0x10FFFF && !IsSurrogate(v); }

// Decodes the character at s[i]; n is the source length ((size_t)-1 for no limit).
// allowAllOnes: 0xFFFFFFFF is accepted from a 32-bit source (encoded as U+FFFD into UTF-8).
template <typename S>
Char Decode(const S* s, size_t i, size_t n, bool allowAllOnes) {
    if (i >= n) return {Status::End, 0, 0};
    if constexpr (Width<S>() == 8) {
        uint8_t b = static_cast<uint8_t>(s[i]);
        if (!b) return {Status::End, 0, 0};
        size_t len = Utf8LeadLength(b);
        if (!len || n - i < len) return {Status::Invalid, 0, 0};
        if (len == 1) return {Status::Ok, b, 1};
        uint32_t v = b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            uint8_t c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return {Status::Invalid, 0, 0};
            v = (v << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values above U+10FFFF are invalid.
        static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < kMin[len] || !IsScalar(v)) return {Status::Invalid, 0, 0};
        return {Status::Ok, v, len};
    } else if constexpr (Width<S>() == 16) {
        uint32_t u = static_cast<uint16_t>(s[i]);
        if (!u) return {Status::End, 0, 0};
        if (u >= 0xDC00 && u <= 0xDFFF) return {Status::Invalid, 0, 0};
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (n - i < 2) return {Status::Invalid, 0, 0};
            uint32_t l = static_cast<uint16_t>(s[i + 1]);
            if (l < 0xDC00 || l > 0xDFFF) return {Status::Invalid, 0, 0};
            return {Status::Ok, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00), 2};
        }
        return {Status::Ok, u, 1};
    } else {
        uint32_t v = static_cast<uint32_t>(s[i]);
        if (!v) return {Status::End, 0, 0};
        if (v == 0xFFFFFFFFu && !allowAllOnes) return {Status::Invalid, 0, 0};
        return {Status::Ok, v, 1};
    }
}

// Encodes v into out; returns the unit count, or 0 when the value has no form in the destination.
template <typename D>
size_t Encode(uint32_t v, uint32_t* out) {
    if constexpr (Width<D>() == 8) {
        if (!IsScalar(v)) v = 0xFFFD;  // values that are no character become U+FFFD
        return EncodeUTF8(v, out);
    } else if constexpr (Width<D>() == 16) {
        if (!IsScalar(v)) return 0;  // never cut a value into a unit it is not
        if (v >= 0x10000) {
            out[0] = 0xD800 + ((v - 0x10000) >> 10);
            out[1] = 0xDC00 | (v & 0x3FF);
            return 2;
        }
        out[0] = v;
        return 1;
    } else {
        out[0] = v;
        return 1;
    }
}

struct CopyResult {
    size_t count;  // destination units needed up to the end or the invalid character
    bool invalid;
};

// ASCII runs from UTF-8 (16 bytes at a time) and from UTF-16 (8 units at a time). An unbounded
// source is read only where 16 bytes remain in its page, so the load may pass the terminator
// but never the page holding it.
#define QUARN_VECTOR_SCAN __attribute__((no_sanitize("address", "thread")))

inline bool RoomInPage(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16; }

// Widens the 16 bytes at p into out (when not null) if all are ASCII and none is NUL.
template <typename D>
QUARN_VECTOR_SCAN __attribute__((noinline)) bool WidenAscii16(const char* p, D* out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i zero = _mm_setzero_si128();
    if (_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) return false;
    if (!out) return true;
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    if constexpr (Width<D>() == 16) {
        _mm_storeu_si128(o, lo);
        _mm_storeu_si128(o + 1, hi);
    } else {
        _mm_storeu_si128(o, _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi, zero));
    }
    return true;
}

// Narrows the 8 units at p into out (when not null) if all are ASCII and none is NUL.
QUARN_VECTOR_SCAN __attribute__((noinline)) bool NarrowAscii8(const char16_t* p, char* out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i zero = _mm_setzero_si128();
    const __m128i high = _mm_and_si128(v, _mm_set1_epi16(int16_t(0xFF80)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF || _mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)))
        return false;
    if (out) _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
    return true;
}

template <typename D, typename S>
CopyResult Convert(D* d, const S* s, size_t cap, size_t n) {
    constexpr bool toUtf8 = Width<D>() == 8;
    size_t count = 0, written = 0;
    bool cut = false, invalid = false;
    for (size_t i = 0;;) {
        if constexpr (Width<S>() == 8 && Width<D>() > 8) {
            const bool store = d && !cut;
            // A run that would fill the destination goes unit by unit, which stops exactly there.
            if ((n == (size_t)-1 ? RoomInPage(s + i) : n - i >= 16) && (!store || count + 16 < cap) &&
                WidenAscii16(s + i, store ? d + written : nullptr)) {
                if (store) written += 16;
                count += 16;
                i += 16;
                continue;
            }
        }
        if constexpr (std::is_same_v<S, char16_t> && toUtf8) {
            const bool store = d && !cut;
            if ((n == (size_t)-1 ? RoomInPage(s + i) : n - i >= 8) && (!store || count + 8 < cap) &&
                NarrowAscii8(s + i, store ? d + written : nullptr)) {
                if (store) written += 8;
                count += 8;
                i += 8;
                continue;
            }
        }
        Char c = Decode(s, i, n, toUtf8);
        if (c.status == Status::End) break;
        uint32_t units[4];
        size_t k = c.status == Status::Ok ? Encode<D>(c.value, units) : 0;
        if (!k) {
            invalid = true;
            break;
        }
        count += k;
        if (d && !cut && count < cap) {
            for (size_t j = 0; j < k; ++j) d[written + j] = static_cast<D>(units[j]);
            written += k;
        } else {
            cut = true;
        }
        i += c.units;
    }
    if (d && cap) d[written] = 0;
    return {count, invalid};
}

template <typename D, typename S>
int Lcpy(D* d, const S* s, size_t cap, size_t n) {
    CopyResult r = Convert(d, s, cap, n);
    return r.invalid ? -1 : static_cast<int>(r.count);
}

template <typename D, typename S>
bool LcpyCounts(D* d, const S* s, size_t cap, size_t n, size_t* written, size_t* read) {
    if (cap == 0) {
        *written = 0;
        *read = 0;
        return true;
    }
    if (n == 0 || cap == 1) {
        d[0] = 0;
        *written = 0;
        *read = 0;
        return true;
    }
    size_t w = 0, i = 0;
    bool ok = true;
    if constexpr (Width<D>() == Width<S>()) {
        // Same encoding: units are copied without decoding.
        for (;;) {
            if (!s[i]) {
                i = n;
                break;
            }
            d[w++] = static_cast<D>(s[i++]);
            if (i == n || w == cap - 1) break;
        }
    } else {
        for (;;) {
            Char c = Decode(s, i, n, false);
            if (c.status == Status::End) {
                i = n;
                break;
            }
            if (c.status == Status::Invalid) {
                if constexpr (Width<S>() == 32) ++i;
                ok = false;
                break;
            }
            uint32_t units[4];
            size_t k = Encode<D>(c.value, units);
            if (!k || w + k > cap - 1) {
                i += c.units;
                ok = false;
                break;
            }
            for (size_t j = 0; j < k; ++j) d[w + j] = static_cast<D>(units[j]);
            w += k;
            i += c.units;
            if (i == n || w == cap - 1) break;
        }
    }
    d[w] = 0;
    *written = w;
    *read = i;
    return ok;
}

template <typename D, typename S>
size_t Lcat(D* d, const S* s, size_t cap) {
    size_t e = Strlen(d);
    CopyResult r = e < cap ? Convert(d + e, s, cap - e, (size_t)-1) : Convert<D, S>(nullptr, s, 0, (size_t)-1);
    return e + r.count;
}

}  // namespace

#define QUARN_STDC_CONVERT_DEFS(D, S)                                                      \
    int Strlcpy(D* d, const S* s, size_t cap, size_t n) { return Lcpy(d, s, cap, n); }     \
    bool StrlcpyWithCounts(D* d, const S* s, size_t cap, size_t n, size_t* w, size_t* r) { \
        return LcpyCounts(d, s, cap, n, w, r);                                             \
    }

#define QUARN_STDC_CONVERT_ROW(D)        \
    QUARN_STDC_CONVERT_DEFS(D, char)     \
    QUARN_STDC_CONVERT_DEFS(D, char16_t) \
    QUARN_STDC_CONVERT_DEFS(D, char32_t) \
    QUARN_STDC_CONVERT_DEFS(D, wchar_t)

QUARN_STDC_CONVERT_ROW(char)
QUARN_STDC_CONVERT_ROW(char16_t)
QUARN_STDC_CONVERT_ROW(char32_t)
QUARN_STDC_CONVERT_ROW(wchar_t)

#undef QUARN_STDC_CONVERT_ROW
#undef QUARN_STDC_CONVERT_DEFS

size_t Strlcat(char16_t* d, const char* s, size_t cap) { return Lcat(d, s, cap); }
size_t Strlcat(char32_t* d, const char* s, size_t cap) { return Lcat(d, s, cap); }
size_t Strlcat(wchar_t* d, const char* s, size_t cap) { return Lcat(d, s, cap); }
size_t Strlcat(char* d, const char16_t* s, size_t cap) { return Lcat(d, s, cap); }
size_t Strlcat(char32_t* d, const char16_t* s, size_t cap) { return Lcat(d, s, cap); }
size_t Strlcat(wchar_t* d, const char16_t* s, size_t cap) { return Lcat(d, s, cap); }
size_t Strlcat(char* d, const char32_t* s, size_t cap) { return Lcat(d, s, cap); }
size_t Strlcat(char* d, const wchar_t* s, size_t cap) { return Lcat(d, s, cap); }
size_t Strlcat(char16_t* d, const char32_t* s, size_t cap) { return Lcat(d, s, cap); }
size_t Strlcat(char16_t* d, const wchar_t* s, size_t cap) { return Lcat(d, s, cap); }

}  // namespace Quarn::StdC
