#include <quarnstl/utf.h>

#include <quarn/stdc/Utf8Encode.h>

#include <cstddef>
#include <type_traits>

namespace quarnstl {

namespace {
inline bool IsScalar(uint32_t v) { return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF); }
}  // namespace

bool UTF8ToUCS4(const char*& p, const char* end, uint32_t& c) {
    if (p >= end) {
        c = 0xFFFF;
        return false;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    unsigned b = s[0];
    size_t len;
    uint32_t v, min;
    if (b < 0x80) {
        c = b;
        ++p;
        return true;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2, v = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, v = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, v = b & 0x07, min = 0x10000;
    } else {
        // Continuation bytes, five- and six-byte forms, 0xFE and 0xFF.
        len = 0, v = 0, min = 0;
    }
    bool ok = len && static_cast<size_t>(end - p) >= len;
    for (size_t i = 1; ok && i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) ok = false;
        else v = (v << 6) | (s[i] & 0x3F);
    }
    if (ok && v >= min && IsScalar(v)) {
        c = v;
        p += len;
        return true;
    }
    c = 0xFFFF;
    ++p;
    return false;
}

bool UCS4ToUTF8(uint32_t c, char*& p) {
    auto put = [&](uint32_t byte) { *p++ = static_cast<char>(byte); };
    if (c < Quarn::StdC::kUtf8FourByteLimit) {
        p += Quarn::StdC::EncodeUTF8(c, p);
    } else if (c < 0x4000000) {
        put(0xF8 | (c >> 24));
        for (int shift = 18; shift >= 0; shift -= 6) put(0x80 | ((c >> shift) & 0x3F));
    } else if (c < 0x80000000u) {
        put(0xFC | (c >> 30));
        for (int shift = 24; shift >= 0; shift -= 6) put(0x80 | ((c >> shift) & 0x3F));
    } else {
        put(0x01);
        return false;
    }
    return true;
}

namespace {

constexpr ptrdiff_t kUtf8Room = 6;  // room a conversion into UTF-8 keeps in front of each character

template <typename S, typename D>
bool Decode(const S*& s, const S* se, D*& d, D* de) {
    if constexpr (std::is_same_v<S, D> || (std::is_same_v<S, int> && std::is_same_v<D, char32_t>)) {
        while (s < se && d < de) *d++ = static_cast<D>(*s++);
        return true;
    } else if constexpr (std::is_same_v<S, char>) {
        // UTF-8 source: one code point per step; a failure writes 0xFFFF and stops.
        while (s < se && d < de) {
            const char* start = s;
            uint32_t c;
            if (!UTF8ToUCS4(s, se, c)) {
                *d++ = static_cast<D>(0xFFFF);
                return false;
            }
            if constexpr (std::is_same_v<D, char16_t>) {
                if (c >= 0x10000) {
                    if (de - d < 2) {
                        s = start;  // the pair does not fit; it is taken by the next call
                        return true;
                    }
                    *d++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                    *d++ = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
                    continue;
                }
            }
            *d++ = static_cast<D>(c);
        }
        return true;
    } else if constexpr (std::is_same_v<S, char16_t>) {
        // UTF-16 source: pairs are joined; a lone surrogate stops with false.
        while (s < se) {
            uint32_t c = *s;
            size_t units = 1;
            if (c >= 0xD800 && c <= 0xDFFF) {
                if (c >= 0xDC00 || se - s < 2 || s[1] < 0xDC00 || s[1] > 0xDFFF) return false;
                c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
                units = 2;
            }
            if constexpr (std::is_same_v<D, char>) {
                if (de - d < kUtf8Room) return true;
                UCS4ToUTF8(c, d);
            } else {
                if (d >= de) return true;
                *d++ = static_cast<D>(c);
            }
            s += units;
        }
        return true;
    } else {
        // 32-bit source: values that are no character stop with false.
        while (s < se) {
            uint32_t c = static_cast<uint32_t>(*s);
            if (!IsScalar(c)) return false;
            if constexpr (std::is_same_v<D, char>) {
                if (de - d < kUtf8Room) return true;
                UCS4ToUTF8(c, d);
            } else {
                if (c >= 0x10000) {
                    if (de - d < 2) return true;
                    *d++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                    *d++ = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
                } else {
                    if (d >= de) return true;
                    *d++ = static_cast<char16_t>(c);
                }
            }
            ++s;
        }
        return true;
    }
}

}  // namespace

#define QUARNSTL_DECODE_PART(S, D) \
    bool DecodePart(const S*& s, const S* se, D*& d, D* de) { return Decode(s, se, d, de); }
#define QUARNSTL_DECODE_ROW(S) \
    QUARNSTL_DECODE_PART(S, char) QUARNSTL_DECODE_PART(S, char16_t) QUARNSTL_DECODE_PART(S, char32_t)
QUARNSTL_DECODE_ROW(char)
QUARNSTL_DECODE_ROW(char16_t)
QUARNSTL_DECODE_ROW(char32_t)
QUARNSTL_DECODE_ROW(int)

}  // namespace quarnstl
