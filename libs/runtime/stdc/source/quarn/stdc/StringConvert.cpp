#include <quarn/stdc/StringConvert.h>

#include <quarn/stdc/String.h>
#include <quarn/stdc/Utf8Encode.h>

#include <immintrin.h>

#include <cstdint>
#include <cstring>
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

inline bool RoomInPage(const void* p, uintptr_t bytes = 16) {
    return (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - bytes;
}

// 32 bytes of all ones, then 32 zero bytes: read from kKeepBytes + 32 - k, a mask of the first k bytes.
alignas(64) constexpr uint8_t kKeepBytes[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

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

// UTF-8 to UTF-16 and 32-bit text 32 bytes at a time on AVX2 (with the bit-scan instructions):
// the block is checked by three table lookups on the nibbles of each byte and the one before it
// (which classify lead and continuation bytes and the ranges of second bytes) and a check that
// third and fourth bytes follow their leads; then a character is decoded at every position at
// once and those that start at a lead byte and end in the block are gathered, without further
// checks. A block that holds an error or does not fit the destination is left to the character
// loop.
#define QUARN_UTF8_BLOCK __attribute__((target("avx2,bmi,lzcnt")))
// Only the loads may pass the end of the text (never its page); the stores stay checked.
#define QUARN_UTF8_READ __attribute__((target("avx2,bmi,lzcnt"), no_sanitize("address", "thread")))

QUARN_UTF8_READ inline __m256i Load32(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
QUARN_UTF8_READ inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

int BestUtf8BlockWidth() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("abm") ? 32 : 16;
}

int gUtf8BlockWidth = BestUtf8BlockWidth();

// Error classes of a byte pair: the first byte's high nibble, its low nibble and the second
// byte's high nibble each give the classes they allow; a class left in all three is an error.
constexpr uint8_t kTooShort = 0x01;      // a lead or ASCII after a lead
constexpr uint8_t kTooLong = 0x02;       // a continuation after ASCII
constexpr uint8_t kOverlong3 = 0x04;     // E0 80-9F
constexpr uint8_t kTooLarge = 0x08;      // F4 90-BF, F5-FF 90-BF
constexpr uint8_t kSurrogate = 0x10;     // ED A0-BF
constexpr uint8_t kOverlong2 = 0x20;     // C0-C1 any
constexpr uint8_t kTooLarge1000 = 0x40;  // F5-FF 80-8F
constexpr uint8_t kOverlong4 = 0x40;     // F0 80-8F
constexpr uint8_t kTwoConts = 0x80;      // a continuation after a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

template <int N>
QUARN_UTF8_BLOCK inline __m256i BytesBefore(__m256i v) {
    // Byte j takes byte j - N; zeros come in at the start (the block starts a character).
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 16 - N);
}

QUARN_UTF8_BLOCK inline __m256i Lookup(__m256i table, __m256i nibbles) { return _mm256_shuffle_epi8(table, nibbles); }

// One bit per byte position where the block breaks a rule of UTF-8.
QUARN_UTF8_BLOCK inline uint32_t Utf8Errors(__m256i v) {
    const __m256i firstHigh = _mm256_setr_epi8(
            kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
            kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
            kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
            kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
    constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
    const __m256i firstLow = _mm256_setr_epi8(
            kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
            kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge,
            kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
            kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge);
    constexpr uint8_t k80 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
    constexpr uint8_t k90 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
    constexpr uint8_t kA0 = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
    const __m256i secondHigh = _mm256_setr_epi8(
            kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, k80, k90, kA0, kA0,
            kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kTooShort, kTooShort, kTooShort, k80, k90, kA0, kA0, kTooShort, kTooShort, kTooShort, kTooShort);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i prev1 = BytesBefore<1>(v);
    const __m256i special =
            _mm256_and_si256(_mm256_and_si256(Lookup(firstHigh, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                                              Lookup(firstLow, _mm256_and_si256(prev1, nibble))),
                             Lookup(secondHigh, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
    // Third and fourth bytes must be continuations (two continuations in a row are allowed
    // only there).
    const __m256i third = _mm256_subs_epu8(BytesBefore<2>(v), _mm256_set1_epi8(char(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(BytesBefore<3>(v), _mm256_set1_epi8(char(0xF0 - 0x80)));
    const __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
    const __m256i errors = _mm256_xor_si256(must, special);
    return ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(errors, _mm256_setzero_si256())));
}

struct Utf8Block {
    __m256i bytes;   // the block, zero from the end of the text on
    uint32_t leads;  // lead bytes of the characters taken, one bit per position
    uint32_t fours;  // which of them start four-byte sequences
    uint32_t taken;  // bytes taken
    uint32_t units;  // destination units they make
    bool ended;      // the text ends after them (or, for a refused block, at its start)
};

// Classifies the 32 bytes at p (room for 64 in the page), of which at most limit belong to
// the source. False when the block holds an error (or nothing): the character loop takes it.
template <typename D>
QUARN_UTF8_BLOCK inline bool ScanUtf8Block(const char* p, size_t limit, Utf8Block* out) {
    __m256i v = Load32(p);
    uint32_t ends = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
    if (limit < 32) ends |= ~0u << limit;
    uint32_t take;
    // On a refusal, ended tells that the text ends at p: nothing is left to convert.
    out->ended = false;
    if (ends) {
        // The text ends in the block: bytes from its end on count as the terminator.
        take = uint32_t(__builtin_ctz(ends));
        out->ended = !take;
        if (!take) return false;
        v = _mm256_and_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepBytes + 32 - take)));
    }
    const uint32_t conts = uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), v)));
    const uint32_t leads = ~conts;
    if (!ends) {
        // The block ends before the last lead byte in its last three bytes, if there is one:
        // every character before that lies whole in the block.
        const uint32_t late = leads & 0xE0000000u;
        take = late ? 31 - uint32_t(__builtin_clz(late)) : 32;
    }
    // Errors up to the byte after the last character taken (which proves it complete).
    const uint64_t checked = take < 32 ? (uint64_t(2) << take) - 1 : 0xFFFFFFFFu;
    if (Utf8Errors(v) & checked) return false;
    const uint32_t taken = take < 32 ? (1u << take) - 1 : ~0u;
    const __m256i four = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(char(0xF0))), v);
    out->ended = ends != 0;
    out->bytes = v;
    out->leads = leads & taken;
    out->fours = uint32_t(_mm256_movemask_epi8(four)) & taken;
    out->taken = take;
    out->units = uint32_t(__builtin_popcount(out->leads));
    if constexpr (Width<D>() == 16) out->units += uint32_t(__builtin_popcount(out->fours));
    return true;
}

template <int N>
QUARN_UTF8_BLOCK inline __m256i BytesAfter(__m256i v) {
    // Byte j takes byte j + N; zeros come in at the end.
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, N);
}

// For 16 positions (b0-b3: the byte there and the three after it, one per 16-bit lane): the
// value of a character starting there as two 16-bit halves, first and second. UTF-16: the unit
// of a one- to three-byte character, or the surrogate pair of a four-byte one; 32-bit: the low
// and high halves of the value.
template <typename D>
QUARN_UTF8_BLOCK inline void DecodeLanes(__m256i b0, __m256i b1, __m256i b2, __m256i b3, __m256i* first,
                                         __m256i* second) {
    const __m256i six = _mm256_set1_epi16(0x3F);
    const __m256i c1 = _mm256_and_si256(b1, six), c2 = _mm256_and_si256(b2, six), c3 = _mm256_and_si256(b3, six);
    const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b0, _mm256_set1_epi16(0x1F)), 6), c1);
    const __m256i three = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(b0, 12), _mm256_slli_epi16(c1, 6)), c2);
    const __m256i isTwo = _mm256_cmpgt_epi16(b0, _mm256_set1_epi16(0xBF));
    const __m256i isThree = _mm256_cmpgt_epi16(b0, _mm256_set1_epi16(0xDF));
    const __m256i isFour = _mm256_cmpgt_epi16(b0, _mm256_set1_epi16(0xEF));
    const __m256i bmp = _mm256_blendv_epi8(_mm256_blendv_epi8(b0, two, isTwo), three, isThree);
    // Bits 10-20 of the value and its low ten bits.
    const __m256i top = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b0, _mm256_set1_epi16(7)), 8), _mm256_slli_epi16(c1, 2)),
            _mm256_srli_epi16(c2, 4));
    const __m256i low = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(c2, _mm256_set1_epi16(0x0F)), 6), c3);
    if constexpr (Width<D>() == 16) {
        const __m256i high = _mm256_add_epi16(top, _mm256_set1_epi16(int16_t(0xD7C0)));
        *first = _mm256_blendv_epi8(bmp, high, isFour);
        *second = _mm256_or_si256(low, _mm256_set1_epi16(int16_t(0xDC00)));
    } else {
        const __m256i lo16 = _mm256_or_si256(_mm256_slli_epi16(top, 10), low);
        *first = _mm256_blendv_epi8(bmp, lo16, isFour);
        *second = _mm256_and_si256(_mm256_srli_epi16(top, 6), isFour);
    }
}

// Bytes 16k to 16k + 15 in 16-bit lanes.
template <int K>
QUARN_UTF8_BLOCK inline __m256i Half(__m256i x) {
    return _mm256_cvtepu8_epi16(K ? _mm256_extracti128_si256(x, 1) : _mm256_castsi256_si128(x));
}

// Writes the 32-bit pairs (first | second << 16) of 16 positions to out in position order.
QUARN_UTF8_BLOCK inline void StorePairs(__m256i first, __m256i second, uint32_t* out) {
    const __m256i lo = _mm256_unpacklo_epi16(first, second), hi = _mm256_unpackhi_epi16(first, second);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Decodes the characters of the block into out (room for block.units units; nothing beyond
// them is written): every position is decoded at once, then the lead positions are gathered.
template <typename D>
QUARN_UTF8_BLOCK inline void DecodeUtf8Block(const Utf8Block& block, D* out) {
    alignas(32) uint32_t pairs[32];
    const __m256i v = block.bytes, n1 = BytesAfter<1>(v), n2 = BytesAfter<2>(v), n3 = BytesAfter<3>(v);
    __m256i first, second;
    DecodeLanes<D>(Half<0>(v), Half<0>(n1), Half<0>(n2), Half<0>(n3), &first, &second);
    StorePairs(first, second, pairs);
    if (block.taken > 16) {
        DecodeLanes<D>(Half<1>(v), Half<1>(n1), Half<1>(n2), Half<1>(n3), &first, &second);
        StorePairs(first, second, pairs + 16);
    }
    uint32_t leads = block.leads;
    D* o = out;
    if constexpr (Width<D>() == 16) {
        // Two units each; a single unit's second is overwritten by the next character.
        while (leads & (leads - 1)) {
            const uint32_t pos = uint32_t(__builtin_ctz(leads));
            leads &= leads - 1;
            std::memcpy(o, &pairs[pos], 4);
            o += 1 + ((block.fours >> pos) & 1);
        }
        const uint32_t pos = uint32_t(__builtin_ctz(leads));
        o[0] = D(pairs[pos]);
        if ((block.fours >> pos) & 1) o[1] = D(pairs[pos] >> 16);
    } else {
        while (leads) {
            const uint32_t pos = uint32_t(__builtin_ctz(leads));
            leads &= leads - 1;
            *o++ = D(pairs[pos]);
        }
    }
}

enum class BlockStop { kNoRoom, kEnd, kRefused };

// Converts block after block from s + i while they check out and fit below the capacity (d
// null: counts only), advancing i, count and written. kNoRoom: fewer than 64 bytes are left in
// the page; kEnd: the text ended (i is at its end); kRefused: the block at i is the character
// loop's.
template <typename D>
QUARN_UTF8_BLOCK BlockStop Utf8Blocks(D* d, const char* s, size_t n, size_t cap, size_t& i, size_t& count,
                                      size_t& written) {
    for (;;) {
        const char* p = s + i;
        if (!RoomInPage(p, 64)) return BlockStop::kNoRoom;
        const size_t limit = n == (size_t)-1 || n - i >= 32 ? 32 : n - i;
        if (limit == 32) {
            // All ASCII and no terminator: widened as it is.
            const __m256i v = Load32(p);
            if (!(_mm256_movemask_epi8(v) | _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())))) {
                if (d) {
                    if (count + 32 >= cap) return BlockStop::kRefused;
                    D* o = d + written;
                    if constexpr (Width<D>() == 16) {
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), Half<0>(v));
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16), Half<1>(v));
                    } else {
                        const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_cvtepu8_epi32(lo));
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8),
                                            _mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)));
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16), _mm256_cvtepu8_epi32(hi));
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 24),
                                            _mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)));
                    }
                    written += 32;
                }
                count += 32;
                i += 32;
                continue;
            }
        }
        if (limit >= 16) {
            // Sixteen ASCII bytes and no terminator, as before the end of a text.
            const __m128i v = Load16(p);
            if (!(_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())))) {
                if (d) {
                    if (count + 16 >= cap) return BlockStop::kRefused;
                    D* o = d + written;
                    if constexpr (Width<D>() == 16) {
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_cvtepu8_epi16(v));
                    } else {
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_cvtepu8_epi32(v));
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8),
                                            _mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)));
                    }
                    written += 16;
                }
                count += 16;
                i += 16;
                continue;
            }
        }
        Utf8Block block;
        if (!ScanUtf8Block<D>(p, limit, &block)) {
            return block.ended ? BlockStop::kEnd : BlockStop::kRefused;
        }
        if (d) {
            if (count + block.units >= cap) return BlockStop::kRefused;
            DecodeUtf8Block(block, d + written);
            written += block.units;
        }
        count += block.units;
        i += block.taken;
        if (block.ended) return BlockStop::kEnd;
    }
}

template <typename D, typename S>
CopyResult Convert(D* d, const S* s, size_t cap, size_t n) {
    constexpr bool toUtf8 = Width<D>() == 8;
    size_t count = 0, written = 0;
    bool cut = false, invalid = false;
    const int width = gUtf8BlockWidth;
    size_t scalarUntil = 0;  // the character loop takes the block before this source position
    for (size_t i = 0;;) {
        if constexpr (Width<S>() == 8 && Width<D>() > 8) {
            const bool store = d && !cut;
            if (width == 32 && i >= scalarUntil) {
                const BlockStop stop = Utf8Blocks(store ? d : nullptr, s, n, cap, i, count, written);
                if (stop == BlockStop::kEnd) break;
                if (stop == BlockStop::kRefused) scalarUntil = i + 32;
            }
            // A run that would fill the destination goes unit by unit, which stops exactly there.
            if (width == 16 && (n == (size_t)-1 ? RoomInPage(s + i) : n - i >= 16) && (!store || count + 16 < cap) &&
                WidenAscii16(s + i, store ? d + written : nullptr)) {
                if (store) written += 16;
                count += 16;
                i += 16;
                continue;
            }
        }
        if constexpr (std::is_same_v<S, char16_t> && toUtf8) {
            const bool store = d && !cut;
            if (width && (n == (size_t)-1 ? RoomInPage(s + i) : n - i >= 8) && (!store || count + 8 < cap) &&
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

int GetUtf8BlockWidth() { return gUtf8BlockWidth; }

bool SetUtf8BlockWidth(int width) {
    if (width != 0 && width != 16 && !(width == 32 && BestUtf8BlockWidth() == 32)) return false;
    gUtf8BlockWidth = width;
    return true;
}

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
