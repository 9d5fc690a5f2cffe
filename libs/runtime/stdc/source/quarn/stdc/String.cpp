#include <quarn/stdc/String.h>

#include <quarn/stdc/CharTable.h>

#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <strings.h>
#include <type_traits>

namespace Quarn::StdC {
namespace {

template <typename T>
using U = std::make_unsigned_t<T>;

template <typename T>
inline U<T> Unit(T c) {
    return static_cast<U<T>>(c);
}

template <typename T>
inline U<T> Lower(T c) {
    return Unit(CharToLower(c));
}

template <typename T>
size_t LenT(const T* s) {
    const T* p = s;
    while (*p) ++p;
    return static_cast<size_t>(p - s);
}

// Difference of the first pair of differing units: unsigned difference for 8 and 16 bits,
// -1/0/1 for 32 bits.
template <typename T>
inline int Diff(U<T> a, U<T> b) {
    if constexpr (sizeof(T) == 4) return a < b ? -1 : (a > b ? 1 : 0);
    else return static_cast<int>(a) - static_cast<int>(b);
}

template <typename T>
int CmpT(const T* a, const T* b) {
    while (*a && *a == *b) ++a, ++b;
    return Diff<T>(Unit(*a), Unit(*b));
}

template <typename T>
int NCmpT(const T* a, const T* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        if (*a != *b || !*a) return Diff<T>(Unit(*a), Unit(*b));
    }
    return 0;
}

// SSE2 scans of 16- and 32-bit units. Aligned 16-byte loads never cross a page, so they may
// read around the terminator but never into the next page; unaligned ones are used only where
// 16 bytes remain in the page. The bytes read beyond the string are never used.
#define QUARN_VECTOR_SCAN __attribute__((no_sanitize("address", "thread")))

constexpr uintptr_t kPage = 4096;

template <typename T>
inline int ZeroMask(__m128i v) {
    if constexpr (sizeof(T) == 2) return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128()));
    else return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128()));
}

template <typename T>
inline int EqualMask(__m128i a, __m128i b) {
    if constexpr (sizeof(T) == 2) return _mm_movemask_epi8(_mm_cmpeq_epi16(a, b));
    else return _mm_movemask_epi8(_mm_cmpeq_epi32(a, b));
}

inline bool RoomInPage(const void* p, uintptr_t bytes = 16) {
    return (reinterpret_cast<uintptr_t>(p) & (kPage - 1)) <= kPage - bytes;
}

template <typename T>
inline __m128i ZeroLanes(__m128i v) {
    if constexpr (sizeof(T) == 2) return _mm_cmpeq_epi16(v, _mm_setzero_si128());
    else return _mm_cmpeq_epi32(v, _mm_setzero_si128());
}

template <typename T>
inline __m128i EqualLanes(__m128i a, __m128i b) {
    if constexpr (sizeof(T) == 2) return _mm_cmpeq_epi16(a, b);
    else return _mm_cmpeq_epi32(a, b);
}

inline const __m128i* Vec(const void* p) { return static_cast<const __m128i*>(p); }

template <typename T>
QUARN_VECTOR_SCAN size_t LenVec(const T* s) {
    if (reinterpret_cast<uintptr_t>(s) % sizeof(T)) return LenT(s);
    const uintptr_t addr = reinterpret_cast<uintptr_t>(s);
    const char* block = reinterpret_cast<const char*>(addr & ~uintptr_t(15));
    // Bytes of the first block before the string do not count.
    int mask = ZeroMask<T>(_mm_load_si128(Vec(block))) & int(~0u << (addr & 15));
    // Single blocks up to a 64-byte boundary, then four at a time.
    while (!mask && (reinterpret_cast<uintptr_t>(block + 16) & 63)) {
        block += 16;
        mask = ZeroMask<T>(_mm_load_si128(Vec(block)));
    }
    if (!mask) {
        block += 16;
        for (;;) {
            const __m128i z0 = ZeroLanes<T>(_mm_load_si128(Vec(block)));
            const __m128i z1 = ZeroLanes<T>(_mm_load_si128(Vec(block + 16)));
            const __m128i z2 = ZeroLanes<T>(_mm_load_si128(Vec(block + 32)));
            const __m128i z3 = ZeroLanes<T>(_mm_load_si128(Vec(block + 48)));
            if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(z0, z1), _mm_or_si128(z2, z3)))) {
                const int m0 = _mm_movemask_epi8(z0), m1 = _mm_movemask_epi8(z1), m2 = _mm_movemask_epi8(z2);
                if (m0) mask = m0;
                else if (m1) block += 16, mask = m1;
                else if (m2) block += 32, mask = m2;
                else block += 48, mask = _mm_movemask_epi8(z3);
                break;
            }
            block += 64;
        }
    }
    const char* end = block + __builtin_ctz(unsigned(mask));
    return static_cast<size_t>(end - reinterpret_cast<const char*>(s)) / sizeof(T);
}

// First differing or terminating unit within at most n units; n == SIZE_MAX for no bound.
template <typename T>
QUARN_VECTOR_SCAN int CmpVec(const T* a, const T* b, size_t n) {
    constexpr size_t kUnits = 16 / sizeof(T);
    if ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) % sizeof(T)) {
        if (n == SIZE_MAX) return CmpT(a, b);
        return NCmpT(a, b, n);
    }
    while (n) {
        // Four vectors at once, as many steps as both pages (and n) allow without a check.
        const uintptr_t roomA = kPage - (reinterpret_cast<uintptr_t>(a) & (kPage - 1));
        const uintptr_t roomB = kPage - (reinterpret_cast<uintptr_t>(b) & (kPage - 1));
        size_t steps = (roomA < roomB ? roomA : roomB) / 64;
        if (n != SIZE_MAX && steps > n / (4 * kUnits)) steps = n / (4 * kUnits);
        size_t done = 0;
        for (; done < steps; ++done) {
            // Lanes that go on: equal and not the terminator. On a stop the vectors are read
            // again to find it, which keeps the loop in registers.
            const auto go = [&](int k) {
                const __m128i va = _mm_loadu_si128(Vec(a + k * kUnits));
                const __m128i vb = _mm_loadu_si128(Vec(b + k * kUnits));
                return _mm_andnot_si128(ZeroLanes<T>(va), EqualLanes<T>(va, vb));
            };
            const __m128i all = _mm_and_si128(_mm_and_si128(go(0), go(1)), _mm_and_si128(go(2), go(3)));
            if (_mm_movemask_epi8(all) != 0xffff) {
                for (int k = 0;; ++k) {
                    const unsigned stop = ~unsigned(_mm_movemask_epi8(go(k))) & 0xffff;
                    if (stop) {
                        const size_t i = size_t(k) * kUnits + size_t(__builtin_ctz(stop)) / sizeof(T);
                        return Diff<T>(Unit(a[i]), Unit(b[i]));
                    }
                }
            }
            a += 4 * kUnits;
            b += 4 * kUnits;
        }
        if (n != SIZE_MAX) n -= done * 4 * kUnits;
        if (!n) break;
        if (n >= kUnits && RoomInPage(a) && RoomInPage(b)) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
            const int stop = (~EqualMask<T>(va, vb) & 0xffff) | ZeroMask<T>(va);
            if (stop) {
                const size_t i = size_t(__builtin_ctz(unsigned(stop))) / sizeof(T);
                return Diff<T>(Unit(a[i]), Unit(b[i]));
            }
            a += kUnits;
            b += kUnits;
            if (n != SIZE_MAX) n -= kUnits;
            continue;
        }
        if (*a != *b || !*a) return Diff<T>(Unit(*a), Unit(*b));
        ++a;
        ++b;
        if (n != SIZE_MAX) --n;
    }
    return 0;
}

// The same scans 32 bytes at a time on AVX2.
#define QUARN_AVX2 __attribute__((target("avx2")))

inline const __m256i* Vec256(const void* p) { return static_cast<const __m256i*>(p); }

template <typename T>
QUARN_AVX2 inline __m256i ZeroLanes256(__m256i v) {
    if constexpr (sizeof(T) == 2) return _mm256_cmpeq_epi16(v, _mm256_setzero_si256());
    else return _mm256_cmpeq_epi32(v, _mm256_setzero_si256());
}

template <typename T>
QUARN_AVX2 inline __m256i EqualLanes256(__m256i a, __m256i b) {
    if constexpr (sizeof(T) == 2) return _mm256_cmpeq_epi16(a, b);
    else return _mm256_cmpeq_epi32(a, b);
}

QUARN_AVX2 inline unsigned Mask256(__m256i v) { return unsigned(_mm256_movemask_epi8(v)); }

template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX2 size_t LenAvx2(const T* s) {
    if (reinterpret_cast<uintptr_t>(s) % sizeof(T)) return LenT(s);
    const uintptr_t addr = reinterpret_cast<uintptr_t>(s);
    const char* block = reinterpret_cast<const char*>(addr & ~uintptr_t(31));
    unsigned mask = Mask256(ZeroLanes256<T>(_mm256_load_si256(Vec256(block)))) & (~0u << (addr & 31));
    while (!mask && (reinterpret_cast<uintptr_t>(block + 32) & 127)) {
        block += 32;
        mask = Mask256(ZeroLanes256<T>(_mm256_load_si256(Vec256(block))));
    }
    if (!mask) {
        block += 32;
        for (;;) {
            const __m256i z0 = ZeroLanes256<T>(_mm256_load_si256(Vec256(block)));
            const __m256i z1 = ZeroLanes256<T>(_mm256_load_si256(Vec256(block + 32)));
            const __m256i z2 = ZeroLanes256<T>(_mm256_load_si256(Vec256(block + 64)));
            const __m256i z3 = ZeroLanes256<T>(_mm256_load_si256(Vec256(block + 96)));
            if (Mask256(_mm256_or_si256(_mm256_or_si256(z0, z1), _mm256_or_si256(z2, z3)))) {
                const unsigned m0 = Mask256(z0), m1 = Mask256(z1), m2 = Mask256(z2);
                if (m0) mask = m0;
                else if (m1) block += 32, mask = m1;
                else if (m2) block += 64, mask = m2;
                else block += 96, mask = Mask256(z3);
                break;
            }
            block += 128;
        }
    }
    const char* end = block + __builtin_ctz(mask);
    return static_cast<size_t>(end - reinterpret_cast<const char*>(s)) / sizeof(T);
}

template <typename T>
QUARN_AVX2 inline __m256i MinLanes256(__m256i a, __m256i b) {
    if constexpr (sizeof(T) == 2) return _mm256_min_epu16(a, b);
    else return _mm256_min_epu32(a, b);
}

// Vector k with a zero lane where the scan stops: the unit of a where both are equal (the
// comparison's all ones keep it), else zero; so a lane is zero at a difference or a terminator.
template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX2 inline __m256i GoLanes(const T* a, const T* b, int k) {
    constexpr size_t kUnits = 32 / sizeof(T);
    __m256i va = _mm256_loadu_si256(Vec256(a + k * kUnits));
    // Keeps a in a register: folded into both operations it would be read twice.
    __asm__("" : "+x"(va));
    return _mm256_and_si256(va, EqualLanes256<T>(va, _mm256_loadu_si256(Vec256(b + k * kUnits))));
}

// kCount vectors of each, at most n units: true when they settle the result. On a stop the
// vectors are read again to find it, which keeps the fast path in registers.
template <typename T, int kCount>
QUARN_VECTOR_SCAN QUARN_AVX2 inline bool Settle(const T* a, const T* b, size_t n, int* result) {
    constexpr size_t kUnits = 32 / sizeof(T);
    __m256i all = GoLanes(a, b, 0);
#pragma GCC unroll 4
    for (int k = 1; k < kCount; ++k) all = MinLanes256<T>(all, GoLanes(a, b, k));
    if (Mask256(ZeroLanes256<T>(all))) {
        for (int k = 0;; ++k) {
            const unsigned stop = Mask256(ZeroLanes256<T>(GoLanes(a, b, k)));
            if (stop) {
                const size_t i = size_t(k) * kUnits + size_t(__builtin_ctz(stop)) / sizeof(T);
                *result = i < n ? Diff<T>(Unit(a[i]), Unit(b[i])) : 0;
                return true;
            }
        }
    }
    *result = 0;
    return n <= kCount * kUnits;
}

// Like Settle over the first bytes (a multiple of four, at most 128) of each, with masked loads
// that read nothing beyond them.
template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX2 inline bool SettleMasked(const T* a, const T* b, size_t bytes, size_t n, int* result) {
    constexpr size_t kUnits = 32 / sizeof(T);
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (size_t k = 0; k * 32 < bytes; ++k) {
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(bytes / 4 - 8 * k)), index);
        const __m256i va = _mm256_maskload_epi32(reinterpret_cast<const int*>(a + k * kUnits), lanes);
        const __m256i vb = _mm256_maskload_epi32(reinterpret_cast<const int*>(b + k * kUnits), lanes);
        const unsigned stop = Mask256(ZeroLanes256<T>(_mm256_and_si256(va, EqualLanes256<T>(va, vb)))) &
                              unsigned(_mm256_movemask_epi8(lanes));
        if (stop) {
            const size_t i = k * kUnits + size_t(__builtin_ctz(stop)) / sizeof(T);
            *result = i < n ? Diff<T>(Unit(a[i]), Unit(b[i])) : 0;
            return true;
        }
    }
    *result = 0;
    return n <= bytes / sizeof(T);
}

// Loads may pass n and the terminators but never the page holding the last unit compared.
// Without a bound (kBounded false) n is ignored.
template <typename T, bool kBounded>
QUARN_VECTOR_SCAN QUARN_AVX2 int CmpAvx2(const T* a, const T* b, size_t n) {
    constexpr size_t kUnits = 32 / sizeof(T);
    if (!kBounded) n = SIZE_MAX;
    if ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) % sizeof(T)) {
        if (!kBounded) return CmpT(a, b);
        return NCmpT(a, b, n);
    }
    if (kBounded && !n) return 0;
    int result;
    // A text that starts near the end of its page: the part up to there first.
    for (int pass = 0; pass < 2 && !(RoomInPage(a, 128) && RoomInPage(b, 128)); ++pass) {
        const uintptr_t room = std::min(kPage - (reinterpret_cast<uintptr_t>(a) & (kPage - 1)),
                                        kPage - (reinterpret_cast<uintptr_t>(b) & (kPage - 1)));
        if (room < 4) break;
        const size_t bytes = room & ~uintptr_t(3);
        if (SettleMasked(a, b, bytes, n, &result)) return result;
        a += bytes / sizeof(T);
        b += bytes / sizeof(T);
        if (kBounded) n -= bytes / sizeof(T);
    }
    // The first 128 bytes, then b (read as the comparisons' memory operand) on a 128-byte
    // boundary so that each step reads two whole lines of it.
    if (RoomInPage(a, 128) && RoomInPage(b, 128)) {
        // Three vectors, then the fourth, with a mask each, which finds the stop of a short text
        // at once.
        const uint64_t stop01 =
                Mask256(ZeroLanes256<T>(GoLanes(a, b, 0))) | uint64_t(Mask256(ZeroLanes256<T>(GoLanes(a, b, 1)))) << 32;
        const unsigned stop2 = Mask256(ZeroLanes256<T>(GoLanes(a, b, 2)));
        size_t i = SIZE_MAX;
        if (stop01) i = size_t(__builtin_ctzll(stop01)) / sizeof(T);
        else if (stop2) i = 2 * kUnits + size_t(__builtin_ctz(stop2)) / sizeof(T);
        else if (kBounded && n <= 3 * kUnits) return 0;
        else if (const unsigned stop3 = Mask256(ZeroLanes256<T>(GoLanes(a, b, 3))))
            i = 3 * kUnits + size_t(__builtin_ctz(stop3)) / sizeof(T);
        else if (kBounded && n <= 4 * kUnits) return 0;
        if (i != SIZE_MAX) return i < n ? Diff<T>(Unit(a[i]), Unit(b[i])) : 0;
        const uintptr_t next = (reinterpret_cast<uintptr_t>(b) + 128) & ~uintptr_t(127);
        const size_t skip = (next - reinterpret_cast<uintptr_t>(b)) / sizeof(T);
        a += skip;
        b += skip;
        if (kBounded) n -= skip;
    }
    for (;;) {
        // As many 128-byte steps as both pages allow, without a check between them.
        const uintptr_t roomA = kPage - (reinterpret_cast<uintptr_t>(a) & (kPage - 1));
        const uintptr_t roomB = kPage - (reinterpret_cast<uintptr_t>(b) & (kPage - 1));
        for (size_t steps = (roomA < roomB ? roomA : roomB) / 128; steps; --steps) {
            if (Settle<T, 4>(a, b, n, &result)) return result;
            a += 4 * kUnits;
            b += 4 * kUnits;
            if (kBounded) n -= 4 * kUnits;
        }
        // Up to 128 bytes, not past the nearer page end, in one step: lanes of four bytes, the
        // others masked off and not read (a last two-byte unit goes alone).
        const uintptr_t room = std::min(kPage - (reinterpret_cast<uintptr_t>(a) & (kPage - 1)),
                                        kPage - (reinterpret_cast<uintptr_t>(b) & (kPage - 1)));
        if (room >= 4) {
            const size_t bytes = std::min<uintptr_t>(room, 128) & ~uintptr_t(3);
            if (SettleMasked(a, b, bytes, n, &result)) return result;
            const size_t units = bytes / sizeof(T);
            a += units;
            b += units;
            if (kBounded) n -= units;
            continue;
        }
        if (*a != *b || !*a) return Diff<T>(Unit(*a), Unit(*b));
        ++a;
        ++b;
        if (kBounded && !--n) return 0;
    }
}

// The comparisons 64 bytes at a time on AVX-512 (BW for the 16-bit units), with the stops in
// mask registers.
#define QUARN_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,bmi,bmi2")))

template <typename T>
using StopMask512 = std::conditional_t<sizeof(T) == 2, uint32_t, uint16_t>;

// The unit of a where both are equal, else zero: a zero lane is a difference or a terminator.
template <typename T>
QUARN_AVX512 inline __m512i Go512(__m512i va, __m512i vb) {
    if constexpr (sizeof(T) == 2) return _mm512_maskz_mov_epi16(_mm512_cmpeq_epi16_mask(va, vb), va);
    else return _mm512_maskz_mov_epi32(_mm512_cmpeq_epi32_mask(va, vb), va);
}

// The zero-masked forms: GCC 12's plain ones start from a self-initialised value, which the
// sanitizer builds report as maybe uninitialized.
template <typename T>
QUARN_AVX512 inline __m512i Min512(__m512i a, __m512i b) {
    if constexpr (sizeof(T) == 2) return _mm512_maskz_min_epu16(~__mmask32(0), a, b);
    else return _mm512_maskz_min_epu32(~__mmask16(0), a, b);
}

template <typename T>
QUARN_AVX512 inline StopMask512<T> Zero512(__m512i v) {
    if constexpr (sizeof(T) == 2) return _mm512_testn_epi16_mask(v, v);
    else return _mm512_testn_epi32_mask(v, v);
}

// Lanes where the scan stops: a difference or a terminator of a. The lanes of a that are not
// zero mask the equality test, so a stop takes two operations beside the loads, as in glibc.
template <typename T>
QUARN_AVX512 inline StopMask512<T> StopLanes512(__m512i va, __m512i vb) {
    if constexpr (sizeof(T) == 2)
        return StopMask512<T>(~_mm512_mask_cmpeq_epi16_mask(_mm512_test_epi16_mask(va, va), va, vb));
    else return StopMask512<T>(~_mm512_mask_cmpeq_epi32_mask(_mm512_test_epi32_mask(va, va), va, vb));
}

template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX512 inline StopMask512<T> Stops512(const T* a, const T* b) {
    return StopLanes512<T>(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
}

// The first `units` units (fewer than 64 bytes' worth) of each, read with masked loads that
// touch nothing beyond them.
template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX512 inline StopMask512<T> StopsMasked512(const T* a, const T* b, size_t units) {
    const StopMask512<T> lanes = StopMask512<T>((uint64_t(1) << units) - 1);
    __m512i va, vb;
    if constexpr (sizeof(T) == 2) {
        va = _mm512_maskz_loadu_epi16(lanes, a);
        vb = _mm512_maskz_loadu_epi16(lanes, b);
    } else {
        va = _mm512_maskz_loadu_epi32(lanes, a);
        vb = _mm512_maskz_loadu_epi32(lanes, b);
    }
    return StopLanes512<T>(va, vb) & lanes;
}

// Loads may pass n and the terminators but never the page holding the last unit compared.
// Without a bound (kBounded false) n is ignored.
template <typename T, bool kBounded>
QUARN_VECTOR_SCAN QUARN_AVX512 int CmpAvx512(const T* a, const T* b, size_t n) {
    constexpr size_t kUnits = 64 / sizeof(T);
    if ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) % sizeof(T)) {
        if (!kBounded) return CmpT(a, b);
        return NCmpT(a, b, n);
    }
    if (kBounded && !n) return 0;
    const auto result = [&](size_t i) { return !kBounded || i < n ? Diff<T>(Unit(a[i]), Unit(b[i])) : 0; };
    // A short text settles in the first two vectors: both at once, with one test of their stops.
    if (RoomInPage(a, 128) && RoomInPage(b, 128)) [[likely]] {
        const uint64_t stop = uint64_t(Stops512(a, b)) | uint64_t(Stops512(a + kUnits, b + kUnits)) << kUnits;
        if (stop) return result(size_t(__builtin_ctzll(stop)));
        if (kBounded && n <= 2 * kUnits) return 0;
        // Then b on a 64-byte boundary, so that each of its loads reads one whole line.
        const size_t skip = (128 - (reinterpret_cast<uintptr_t>(b) & 63)) / sizeof(T);
        a += skip;
        b += skip;
        if (kBounded) n -= skip;
    }
    for (;;) {
        const uintptr_t room = std::min(kPage - (reinterpret_cast<uintptr_t>(a) & (kPage - 1)),
                                        kPage - (reinterpret_cast<uintptr_t>(b) & (kPage - 1)));
        // Four vectors a step while both pages have room, one stop test for all four.
        for (size_t steps = room / 256; steps; --steps) {
            const __m512i g0 = Go512<T>(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
            const __m512i g1 = Go512<T>(_mm512_loadu_si512(a + kUnits), _mm512_loadu_si512(b + kUnits));
            const __m512i g2 = Go512<T>(_mm512_loadu_si512(a + 2 * kUnits), _mm512_loadu_si512(b + 2 * kUnits));
            const __m512i g3 = Go512<T>(_mm512_loadu_si512(a + 3 * kUnits), _mm512_loadu_si512(b + 3 * kUnits));
            if (Zero512<T>(Min512<T>(Min512<T>(g0, g1), Min512<T>(g2, g3)))) [[unlikely]] {
                const uint64_t stop01 = uint64_t(Zero512<T>(g0)) | uint64_t(Zero512<T>(g1)) << kUnits;
                const uint64_t stop23 = uint64_t(Zero512<T>(g2)) | uint64_t(Zero512<T>(g3)) << kUnits;
                if (stop01) return result(size_t(__builtin_ctzll(stop01)));
                return result(2 * kUnits + size_t(__builtin_ctzll(stop23)));
            }
            if (kBounded && n <= 4 * kUnits) return 0;
            a += 4 * kUnits;
            b += 4 * kUnits;
            if (kBounded) n -= 4 * kUnits;
        }
        // Whole vectors up to the nearer page end, then the part before it masked.
        for (size_t steps = room % 256 / 64; steps; --steps) {
            if (const StopMask512<T> stop = Stops512(a, b)) return result(size_t(__builtin_ctz(stop)));
            if (kBounded && n <= kUnits) return 0;
            a += kUnits;
            b += kUnits;
            if (kBounded) n -= kUnits;
        }
        if (const size_t units = room % 64 / sizeof(T)) {
            if (const StopMask512<T> stop = StopsMasked512(a, b, units)) return result(size_t(__builtin_ctz(stop)));
            if (kBounded && n <= units) return 0;
            a += units;
            b += units;
            if (kBounded) n -= units;
        }
    }
}

// Terminator lanes of the 64 bytes at p: one comparison with the load folded into it.
template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX512 inline StopMask512<T> Terminators512(const T* p) {
    if constexpr (sizeof(T) == 2) return _mm512_cmpeq_epi16_mask(_mm512_loadu_si512(p), _mm512_setzero_si512());
    else return _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(p), _mm512_setzero_si512());
}

// The length 64 bytes at a time. A short text is settled by two unaligned loads at its start
// and one test of their terminators, where both lie in its page; then aligned loads, single
// ones up to a 256-byte boundary and four a step after it (none crosses into a page the text
// does not reach).
template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX512 size_t LenAvx512(const T* s) {
    constexpr size_t kUnits = 64 / sizeof(T);
    const uintptr_t addr = reinterpret_cast<uintptr_t>(s);
    if (addr % sizeof(T)) return LenT(s);
    const char* block;
    if (RoomInPage(s, 128)) [[likely]] {
        const uint64_t stop = uint64_t(Terminators512<T>(s)) | uint64_t(Terminators512<T>(s + kUnits)) << kUnits;
        if (stop) return size_t(__builtin_ctzll(stop));
        block = reinterpret_cast<const char*>((addr + 128) & ~uintptr_t(63));
    } else {
        // Near the page end: the aligned 64 bytes around the start, its units before s dropped.
        block = reinterpret_cast<const char*>(addr & ~uintptr_t(63));
        const StopMask512<T> stop =
                Zero512<T>(_mm512_load_si512(block)) & StopMask512<T>(~uint64_t(0) << ((addr & 63) / sizeof(T)));
        if (stop) return size_t(__builtin_ctz(stop)) - (addr & 63) / sizeof(T);
        block += 64;
    }
    const auto at = [s](const char* p, unsigned lane) {
        return static_cast<size_t>(p - reinterpret_cast<const char*>(s)) / sizeof(T) + lane;
    };
    for (; reinterpret_cast<uintptr_t>(block) & 255; block += 64)
        if (const StopMask512<T> stop = Zero512<T>(_mm512_load_si512(block)))
            return at(block, unsigned(__builtin_ctz(stop)));
    for (;; block += 256) {
        const __m512i v0 = _mm512_load_si512(block), v1 = _mm512_load_si512(block + 64);
        const __m512i v2 = _mm512_load_si512(block + 128), v3 = _mm512_load_si512(block + 192);
        if (Zero512<T>(Min512<T>(Min512<T>(v0, v1), Min512<T>(v2, v3)))) [[unlikely]] {
            const uint64_t stop01 = uint64_t(Zero512<T>(v0)) | uint64_t(Zero512<T>(v1)) << kUnits;
            if (stop01) return at(block, unsigned(__builtin_ctzll(stop01)));
            const uint64_t stop23 = uint64_t(Zero512<T>(v2)) | uint64_t(Zero512<T>(v3)) << kUnits;
            return at(block + 128, unsigned(__builtin_ctzll(stop23)));
        }
    }
}

int BestScanWidth() {
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) return 64;
    return __builtin_cpu_supports("avx2") ? 32 : 16;
}

// SIZE_MAX units cannot be told from no bound, and no string is that long.
inline size_t Bound(size_t n) { return n == SIZE_MAX ? SIZE_MAX - 1 : n; }

template <typename T>
QUARN_VECTOR_SCAN int Cmp128(const T* a, const T* b) {
    return CmpVec(a, b, SIZE_MAX);
}
template <typename T>
QUARN_VECTOR_SCAN int NCmp128(const T* a, const T* b, size_t n) {
    return CmpVec(a, b, Bound(n));
}
template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX2 int Cmp256(const T* a, const T* b) {
    return CmpAvx2<T, false>(a, b, SIZE_MAX);
}
template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX2 int NCmp256(const T* a, const T* b, size_t n) {
    return CmpAvx2<T, true>(a, b, Bound(n));
}
template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX512 int Cmp512(const T* a, const T* b) {
    return CmpAvx512<T, false>(a, b, SIZE_MAX);
}
template <typename T>
QUARN_VECTOR_SCAN QUARN_AVX512 int NCmp512(const T* a, const T* b, size_t n) {
    return CmpAvx512<T, true>(a, b, Bound(n));
}

// The scans of one unit type at the width in use. The calls reach them through one indirect
// jump, as glibc's reach theirs, instead of testing the width each time: on a short text that
// test costs as much as the scan. Until the width is first set the unit loops stand in.
template <typename T>
struct Scans {
    size_t (*len)(const T*);
    int (*cmp)(const T*, const T*);
    int (*ncmp)(const T*, const T*, size_t);
};

template <typename T>
Scans<T> gScans = {LenT<T>, CmpT<T>, NCmpT<T>};

template <typename T>
void UseScans(int width) {
    switch (width) {
    case 64: gScans<T> = {LenAvx512<T>, Cmp512<T>, NCmp512<T>}; break;
    case 32: gScans<T> = {LenAvx2<T>, Cmp256<T>, NCmp256<T>}; break;
    case 16: gScans<T> = {LenVec<T>, Cmp128<T>, NCmp128<T>}; break;
    default: gScans<T> = {LenT<T>, CmpT<T>, NCmpT<T>}; break;
    }
}

int UseScanWidth(int width) {
    UseScans<char16_t>(width);
    UseScans<char32_t>(width);
    UseScans<wchar_t>(width);
    return width;
}

int gScanWidth = UseScanWidth(BestScanWidth());

template <typename T>
size_t Len(const T* s) {
    if constexpr (std::is_same_v<T, char>) return std::strlen(s);
    else return gScans<T>.len(s);
}

template <typename T>
int ICmpT(const T* a, const T* b) {
    for (;; ++a, ++b) {
        U<T> x = Lower(*a), y = Lower(*b);
        if (x != y || !x) return Diff<T>(x, y);
    }
}

template <typename T>
int NICmpT(const T* a, const T* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        U<T> x = Lower(*a), y = Lower(*b);
        if (x != y || !x) return Diff<T>(x, y);
    }
    return 0;
}

template <typename T>
int Cmp(const T* a, const T* b) {
    if constexpr (std::is_same_v<T, char>) return std::strcmp(a, b);
    else return gScans<T>.cmp(a, b);
}

template <typename T>
int NCmp(const T* a, const T* b, size_t n) {
    if constexpr (std::is_same_v<T, char>) return std::strncmp(a, b, n);
    else return gScans<T>.ncmp(a, b, n);
}

template <typename T>
int ICmp(const T* a, const T* b) {
    if constexpr (std::is_same_v<T, char>) return ::strcasecmp(a, b);
    else return ICmpT(a, b);
}

template <typename T>
T* Copy(T* d, const T* s) {
    T* r = d;
    while ((*d++ = *s++)) {}
    return r;
}

template <typename T>
T* NCopy(T* d, const T* s, size_t n) {
    size_t i = 0;
    for (; i < n && s[i]; ++i) d[i] = s[i];
    for (; i < n; ++i) d[i] = 0;
    return d;
}

template <typename T>
T* NCopyNoPad(T* d, const T* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
        if (!s[i]) break;
    }
    return d;
}

template <typename T>
size_t LCopy(T* d, const T* s, size_t cap) {
    size_t len = Len(s);
    if (cap) {
        size_t n = len < cap - 1 ? len : cap - 1;
        std::memcpy(d, s, n * sizeof(T));
        d[n] = 0;
    }
    return len;
}

template <typename T>
size_t LCopyPadded(T* d, const T* s, size_t cap) {
    size_t len = LCopy(d, s, cap);
    for (size_t i = len < cap ? len + 1 : cap; i < cap; ++i) d[i] = 0;
    return len;
}

template <typename T>
T* Cat(T* d, const T* s) {
    Copy(d + Len(d), s);
    return d;
}

template <typename T>
T* NCat(T* d, const T* s, size_t n) {
    T* p = d + Len(d);
    size_t i = 0;
    for (; i < n && s[i]; ++i) p[i] = s[i];
    p[i] = 0;
    return d;
}

template <typename D, typename S>
size_t LCat(D* d, const S* s, size_t cap) {
    size_t slen = Len(s);
    if (cap == 0) return slen;
    size_t e = Len(d);
    if (e < cap) {
        size_t n = e + slen < cap ? slen : cap - e - 1;
        for (size_t i = 0; i < n; ++i) d[e + i] = static_cast<D>(s[i]);
        d[e + n] = 0;
    }
    return e + slen;
}

template <typename T>
T* Dup(const T* s) {
    if (!s) return nullptr;
    size_t n = Len(s) + 1;
    T* d = static_cast<T*>(::operator new[](n * sizeof(T), "QuarnStdC/Strdup", 0, 0, nullptr, 0));
    std::memcpy(d, s, n * sizeof(T));
    return d;
}

template <typename T>
void DupFree(T* p) {
    ::operator delete[](p);
}

template <typename T>
T* ToUpper(T* s) {
    for (T* p = s; *p; ++p) *p = CharToUpper(*p);
    return s;
}

template <typename T>
T* ToLower(T* s) {
    for (T* p = s; *p; ++p) *p = CharToLower(*p);
    return s;
}

template <typename T>
bool InSet(T c, const T* set) {
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

template <typename T>
T* Capitalize(T* d, const T* s, const T* sep) {
    bool start = true;
    T* out = d;
    for (; *s; ++s) {
        T c = *s;
        uint8_t cls = CharClassOf(c);
        if (start) {
            if (cls & kCharLower) {
                c = CharToUpper(c);
                start = false;
            } else if (cls & kCharUpper) {
                start = false;
            }
        } else if (cls & kCharUpper) {
            c = CharToLower(c);
        }
        *out++ = c;
        if (InSet(c, sep)) start = true;
    }
    *out = 0;
    return d;
}

template <typename T>
T* Chr(const T* s, T c) {
    for (;; ++s) {
        if (*s == c) return const_cast<T*>(s);
        if (!*s) return nullptr;
    }
}

template <typename T>
T* ChrBounded(const T* s, T c, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == c) return const_cast<T*>(s + i);
        if (!s[i]) return nullptr;
    }
    return nullptr;
}

template <typename T>
T* RChr(const T* s, T c) {
    const T* found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (!*s) return const_cast<T*>(found);
    }
}

template <typename T>
size_t CSpn(const T* s, const T* set) {
    size_t i = 0;
    while (s[i] && !InSet(s[i], set)) ++i;
    return i;
}

template <typename T>
size_t Spn(const T* s, const T* set) {
    size_t i = 0;
    while (s[i] && InSet(s[i], set)) ++i;
    return i;
}

template <typename T>
T* PBrk(const T* s, const T* set) {
    for (; *s; ++s)
        if (InSet(*s, set)) return const_cast<T*>(s);
    return nullptr;
}

template <typename T, bool NoCase>
inline bool UnitEq(T a, T b) {
    if constexpr (NoCase) return Lower(a) == Lower(b);
    else return a == b;
}

// True when pattern matches at s (pattern not empty).
template <typename T, bool NoCase>
bool MatchAt(const T* s, const T* pat) {
    for (; *pat; ++s, ++pat)
        if (!*s || !UnitEq<T, NoCase>(*s, *pat)) return false;
    return true;
}

template <typename T, bool NoCase>
T* Str(const T* s, const T* pat) {
    if (!*pat) return const_cast<T*>(s);
    for (; *s; ++s)
        if (MatchAt<T, NoCase>(s, pat)) return const_cast<T*>(s);
    return nullptr;
}

template <typename T, bool NoCase>
T* StrLast(const T* s, const T* pat) {
    if (!*pat) return const_cast<T*>(s);
    size_t sl = Len(s), pl = Len(pat);
    if (pl > sl) return nullptr;
    for (size_t i = sl - pl + 1; i-- > 0;)
        if (MatchAt<T, NoCase>(s + i, pat)) return const_cast<T*>(s + i);
    return nullptr;
}

template <typename T, bool NoCase>
bool Starts(const T* s, const T* prefix) {
    for (; *prefix; ++s, ++prefix)
        if (!UnitEq<T, NoCase>(*s, *prefix)) return false;
    return true;
}

template <typename T>
bool Ends(const T* s, const T* suffix, size_t sl, size_t xl) {
    if (sl == (size_t)-1) sl = Len(s);
    if (xl == (size_t)-1) xl = Len(suffix);
    if (sl < xl) return false;
    for (size_t i = 0; i < xl; ++i)
        if (s[sl - xl + i] != suffix[i]) return false;
    return true;
}

template <typename T>
bool EndsNoCase(const T* s, const T* suffix, size_t sl, size_t xl) {
    if (sl == (size_t)-1) sl = Len(s);
    if (xl == (size_t)-1) xl = Len(suffix);
    if (sl < xl) return false;
    return ICmp(s + (sl - xl), suffix) == 0;
}

template <typename T>
inline uint32_t DelimBit(T d) {
    return 1u << (31 - (static_cast<uint32_t>(Unit(d)) % 32));
}

template <typename T>
T* Tok(T* s, const T* delims, T** pos) {
    if (!s) {
        s = *pos;
        if (!s) return nullptr;
    }
    if (!*delims) {
        *pos = nullptr;
        return *s ? s : nullptr;
    }
    uint32_t mask = 0;
    for (const T* d = delims; *d; ++d) mask |= DelimBit(*d);
    auto isDelim = [&](T c) { return (mask & DelimBit(c)) && InSet(c, delims); };
    while (*s && isDelim(*s)) ++s;
    if (!*s) {
        *pos = nullptr;
        return nullptr;
    }
    T* p = s;
    while (*p && !isDelim(*p)) ++p;
    if (*p) {
        *p = 0;
        *pos = p + 1;
    } else {
        *pos = nullptr;
    }
    return s;
}

template <typename T>
const T* FindTok(const T* s, const T* delims, size_t* length, bool first) {
    if (!first) {
        while (*s && !InSet(*s, delims)) ++s;
        if (!*s) {
            *length = 0;
            return nullptr;
        }
    }
    while (*s && InSet(*s, delims)) ++s;
    if (!*s) {
        *length = 0;
        return nullptr;
    }
    const T* e = s;
    while (*e && !InSet(*e, delims)) ++e;
    *length = static_cast<size_t>(e - s);
    return s;
}

template <typename T>
T* Fill(T* s, T c) {
    for (T* p = s; *p; ++p) *p = c;
    return s;
}

template <typename T>
T* NFill(T* s, T c, size_t n) {
    for (size_t i = 0; i < n; ++i) s[i] = c;
    return s;
}

template <typename T>
T* Reverse(T* s) {
    size_t n = Len(s);
    for (size_t i = 0; i < n / 2; ++i) {
        T t = s[i];
        s[i] = s[n - 1 - i];
        s[n - 1 - i] = t;
    }
    return s;
}

template <typename T>
inline bool IsSpace(T c) {
    return CharClassOf(c) & kCharSpace;
}

template <typename T>
T* Trim(T* s) {
    while (*s && IsSpace(*s)) ++s;
    if (!*s) return s;
    T* e = s + Len(s);
    while (e > s && IsSpace(e[-1])) --e;
    *e = 0;
    return s;
}

template <typename T>
inline bool IsDigit(U<T> c) {
    return c >= '0' && c <= '9';
}

// Value of the digit run at p (clamped to INT_MAX, with errno ERANGE); p moves past the run.
template <typename T>
int32_t ReadNumber(const T*& p) {
    int64_t v = 0;
    bool clamped = false;
    for (; IsDigit<T>(Unit(*p)); ++p) {
        if (!clamped) {
            v = v * 10 + (Unit(*p) - '0');
            if (v > INT32_MAX) clamped = true;
        }
    }
    if (clamped) {
        errno = ERANGE;
        return INT32_MAX;
    }
    return static_cast<int32_t>(v);
}

// Runs of digits compare by value as whole tokens; runs with equal values compare equal and the
// comparison goes on after both runs, which keeps the order strict and weak.
template <typename T, bool NoCase>
int Natural(const T* a, const T* b) {
    for (;;) {
        const T* runA = a;
        const T* runB = b;
        U<T> x, y;
        for (;;) {
            x = NoCase ? Lower(*a) : Unit(*a);
            y = NoCase ? Lower(*b) : Unit(*b);
            if (x != y || !x) break;
            if (!IsDigit<T>(x)) {
                runA = a + 1;
                runB = b + 1;
            }
            ++a, ++b;
        }
        bool dx = IsDigit<T>(x), dy = IsDigit<T>(y);
        bool inRun = runA != a;  // the common part ends inside a digit run
        if (!dx && !dy) return static_cast<int>(x) - static_cast<int>(y);
        if (!inRun && dx != dy) return dx ? 1 : -1;
        const T* pa = runA;
        const T* pb = runB;
        int32_t na = ReadNumber(pa), nb = ReadNumber(pb);
        if (na != nb) return static_cast<int32_t>(static_cast<uint32_t>(na) - static_cast<uint32_t>(nb));
        a = pa;
        b = pb;
    }
}

}  // namespace

#define QUARN_STDC_STRING_DEFS(T)                                                                             \
    T* FindEnd(const T* s) { return const_cast<T*>(s + Len(s)); }                                             \
    T* Strcpy(T* d, const T* s) { return Copy(d, s); }                                                        \
    T* Strncpy(T* d, const T* s, size_t n) { return NCopy(d, s, n); }                                         \
    T* StrncpyNoPad(T* d, const T* s, size_t n) { return NCopyNoPad(d, s, n); }                               \
    size_t Strlcpy(T* d, const T* s, size_t cap) { return LCopy(d, s, cap); }                                 \
    size_t StrlcpyPadded(T* d, const T* s, size_t cap) { return LCopyPadded(d, s, cap); }                     \
    T* Strcat(T* d, const T* s) { return Cat(d, s); }                                                         \
    T* Strncat(T* d, const T* s, size_t n) { return NCat(d, s, n); }                                          \
    T* StrnAppend(T* d, const T* s, size_t n) { return n ? NCat(d, s, n) : d; }                               \
    size_t Strlcat(T* d, const T* s, size_t cap) { return LCat(d, s, cap); }                                  \
    T* Strdup(const T* s) { return Dup(s); }                                                                  \
    void StrdupFree(T* s) { DupFree(s); }                                                                     \
    T* StrToUpper(T* s) { return ToUpper(s); }                                                                \
    T* StrToLower(T* s) { return ToLower(s); }                                                                \
    T* StrCapitalizeWords(T* d, const T* s, const T* sep) { return Capitalize(d, s, sep); }                   \
    T* Strchr(const T* s, T c) { return Chr(s, c); }                                                          \
    T* StrchrBounded(const T* s, T c, size_t n) { return ChrBounded(s, c, n); }                               \
    T* Strrchr(const T* s, T c) { return RChr(s, c); }                                                        \
    size_t Strcspn(const T* s, const T* set) { return CSpn(s, set); }                                         \
    size_t Strspn(const T* s, const T* set) { return Spn(s, set); }                                           \
    T* Strpbrk(const T* s, const T* set) { return PBrk(s, set); }                                             \
    T* Strstr(const T* s, const T* p) { return Str<T, false>(s, p); }                                         \
    T* StrstrNoCase(const T* s, const T* p) { return Str<T, true>(s, p); }                                    \
    T* StrstrLast(const T* s, const T* p) { return StrLast<T, false>(s, p); }                                 \
    T* StrstrLastNoCase(const T* s, const T* p) { return StrLast<T, true>(s, p); }                            \
    bool StartsWith(const T* s, const T* p) { return Starts<T, false>(s, p); }                                \
    bool StartsWithNoCase(const T* s, const T* p) { return Starts<T, true>(s, p); }                           \
    bool EndsWith(const T* s, const T* x, size_t sl, size_t xl) { return Ends(s, x, sl, xl); }                \
    bool EndsWithNoCase(const T* s, const T* x, size_t sl, size_t xl) { return EndsNoCase(s, x, sl, xl); }    \
    int Strncmp(const T* a, const T* b, size_t n) { return NCmp(a, b, n); }                                   \
    int Stricmp(const T* a, const T* b) { return ICmp(a, b); }                                                \
    int Strnicmp(const T* a, const T* b, size_t n) { return NICmpT(a, b, n); }                                \
    int Strcoll(const T* a, const T* b) { return Cmp(a, b); }                                                 \
    int Strncoll(const T* a, const T* b, size_t n) { return NCmp(a, b, n); }                                  \
    int StrcollNoCase(const T* a, const T* b) { return ICmp(a, b); }                                          \
    int StrncollNoCase(const T* a, const T* b, size_t n) { return NICmpT(a, b, n); }                          \
    T* Strtok(T* s, const T* d, T** pos) { return Tok(s, d, pos); }                                           \
    const T* FindToken(const T* s, const T* d, size_t* len, bool first) { return FindTok(s, d, len, first); } \
    T* StrFill(T* s, T c) { return Fill(s, c); }                                                              \
    T* StrnFill(T* s, T c, size_t n) { return NFill(s, c, n); }                                               \
    T* StrReverse(T* s) { return Reverse(s); }                                                                \
    T* StrTrim(T* s) { return Trim(s); }

QUARN_STDC_STRING_DEFS(char)
QUARN_STDC_STRING_DEFS(char16_t)
QUARN_STDC_STRING_DEFS(char32_t)
QUARN_STDC_STRING_DEFS(wchar_t)

#undef QUARN_STDC_STRING_DEFS

size_t Strlen(const char16_t* s) { return Len(s); }
size_t Strlen(const char32_t* s) { return Len(s); }
size_t Strlen(const wchar_t* s) { return Len(s); }
int Strcmp(const char16_t* a, const char16_t* b) { return Cmp(a, b); }
int Strcmp(const char32_t* a, const char32_t* b) { return Cmp(a, b); }
int Strcmp(const wchar_t* a, const wchar_t* b) { return Cmp(a, b); }

size_t Strlcat(char32_t* d, const wchar_t* s, size_t cap) { return LCat(d, s, cap); }
size_t Strlcat(wchar_t* d, const char32_t* s, size_t cap) { return LCat(d, s, cap); }

int GetStringScanWidth() { return gScanWidth; }

bool SetStringScanWidth(int width) {
    if (width != 0 && width != 16 && !((width == 32 || width == 64) && width <= BestScanWidth())) return false;
    gScanWidth = UseScanWidth(width);
    return true;
}

int StrcmpNatural(const char* a, const char* b) { return Natural<char, false>(a, b); }
int StrcmpNatural(const char16_t* a, const char16_t* b) { return Natural<char16_t, false>(a, b); }
int StricmpNatural(const char* a, const char* b) { return Natural<char, true>(a, b); }
int StricmpNatural(const char16_t* a, const char16_t* b) { return Natural<char16_t, true>(a, b); }

}  // namespace Quarn::StdC
