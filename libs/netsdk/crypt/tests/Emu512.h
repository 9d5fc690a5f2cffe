#pragma once
// Scalar stand-ins for the AVX-512 instructions of the crypto code's 512-bit paths, so a
// test can run that code where the processor lacks them. A file includes this, then
// the standard headers, then renames the crypto code's private namespace and includes
// the 512-bit sources; it is built with AES-NI, PCLMULQDQ, AVX2 and BMI2, which the
// stand-ins and the 64-bit reference use.
// clang-format off

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// q[0] is the lowest 64 bits, which on little-endian x86 is also the order in memory. The struct
// is aligned only as a uint64_t, so exchanges with real vectors go through memcpy.
struct Emu512 { uint64_t q[8]; };
#undef __m512i
#define __m512i Emu512
// 32-bit words by copy (a cast would break the aliasing rules).
struct Words { uint32_t w[16]; };
// Word 2*i is the low half of q[i] and word 2*i+1 the high half, the same numbering as the 32-bit
// elements of a real vector.
static inline Words D(const Emu512& v) { Words d; memcpy(d.w, v.q, 64); return d; }
static inline Emu512 FromWords(const Words& d) { Emu512 r; memcpy(r.q, d.w, 64); return r; }
// A byte pointer may alias any object, so the cast that is ruled out for 32-bit words is allowed
// here.
static inline uint8_t* B(Emu512& v) { return reinterpret_cast<uint8_t*>(v.q); }
static inline const uint8_t* B(const Emu512& v) { return reinterpret_cast<const uint8_t*>(v.q); }
// Lane i, from 0 to 3, covers bytes 16*i to 16*i+15.
static inline __m128i L(const Emu512& v, int i) { __m128i r; memcpy(&r, B(v) + 16 * i, 16); return r; }
// Only lane i changes. A caller that starts from an uninitialised result must therefore set all
// four lanes.
static inline void SL(Emu512& v, int i, __m128i x) { memcpy(B(v) + 16 * i, &x, 16); }
// expr is pasted inside the loop, so it can name a, b and the index i.
#define E2(name, expr) static inline Emu512 name(Emu512 a, Emu512 b) { Emu512 r; for (int i = 0; i < 8; ++i) r.q[i] = expr; return r; }
E2(emu_add64, a.q[i] + b.q[i])
E2(emu_and, a.q[i] & b.q[i])
E2(emu_or, a.q[i] | b.q[i])
E2(emu_xor, a.q[i] ^ b.q[i])
#undef _mm512_add_epi64
#define _mm512_add_epi64 emu_add64
#undef _mm512_and_si512
#define _mm512_and_si512 emu_and
#undef _mm512_or_si512
#define _mm512_or_si512 emu_or
#undef _mm512_xor_si512
#define _mm512_xor_si512 emu_xor
static inline Emu512 _emu_add32(Emu512 a, Emu512 b) { Words x = D(a), y = D(b); for (int i = 0; i < 16; ++i) x.w[i] += y.w[i]; return FromWords(x); }
#undef _mm512_add_epi32
#define _mm512_add_epi32 _emu_add32
// n must lie in 1 to 31, since a shift by 32 is undefined in C++. For example, 0x80000001 rotated
// by 7 is 0x80 | 0x40 = 0xC0.
static inline Emu512 emu_rol32(Emu512 a, int n) { Words x = D(a); for (int i = 0; i < 16; ++i) x.w[i] = (x.w[i] << n) | (x.w[i] >> (32 - n)); return FromWords(x); }
#undef _mm512_rol_epi32
#define _mm512_rol_epi32 emu_rol32
// The vector shifts give zero for a count of 32, so here n = 0 returns a unchanged.
static inline __m256i emu_rol32y(__m256i a, int n) { return _mm256_or_si256(_mm256_slli_epi32(a, n), _mm256_srli_epi32(a, 32 - n)); }
#undef _mm256_rol_epi32
#define _mm256_rol_epi32 emu_rol32y
static inline __m128i emu_rol32x(__m128i a, int n) { return _mm_or_si128(_mm_slli_epi32(a, n), _mm_srli_epi32(a, 32 - n)); }
#undef _mm_rol_epi32
#define _mm_rol_epi32 emu_rol32x
static inline Emu512 emu_set1_32(int v) { Words x; for (int i = 0; i < 16; ++i) x.w[i] = uint32_t(v); return FromWords(x); }
static inline Emu512 emu_set1_64(long long v) { Emu512 r; for (int i = 0; i < 8; ++i) r.q[i] = uint64_t(v); return r; }
#undef _mm512_set1_epi32
#define _mm512_set1_epi32 emu_set1_32
#undef _mm512_set1_epi64
#define _mm512_set1_epi64 emu_set1_64
// Arguments run from the highest element down, as in the intrinsic; the array reverses them so
// that e0 lands in the lowest word.
static inline Emu512 emu_set32(int e15, int e14, int e13, int e12, int e11, int e10, int e9, int e8, int e7, int e6, int e5, int e4, int e3, int e2, int e1, int e0) {
    int v[16] = {e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15}; Emu512 r; memcpy(r.q, v, 64); return r; }
static inline Emu512 emu_set64(long long e7, long long e6, long long e5, long long e4, long long e3, long long e2, long long e1, long long e0) {
    long long v[8] = {e0, e1, e2, e3, e4, e5, e6, e7}; Emu512 r; memcpy(r.q, v, 64); return r; }
#undef _mm512_set_epi32
#define _mm512_set_epi32 emu_set32
#undef _mm512_set_epi64
#define _mm512_set_epi64 emu_set64
static inline Emu512 emu_zero() { Emu512 r{}; return r; }
#undef _mm512_setzero_si512
#define _mm512_setzero_si512 emu_zero
// Both load names map here. memcpy takes any address, so the 64-byte alignment the aligned load
// demands is not checked.
static inline Emu512 emu_load(const void* p) { Emu512 r; memcpy(r.q, p, 64); return r; }
static inline void emu_store(void* p, Emu512 v) { memcpy(p, v.q, 64); }
#undef _mm512_load_si512
#define _mm512_load_si512 emu_load
#undef _mm512_loadu_si512
#define _mm512_loadu_si512 emu_load
#undef _mm512_storeu_si512
#define _mm512_storeu_si512 emu_store
// Interleaves within each 128-bit lane, not across the whole vector. With l = 1 and hi = 1, i is 6
// and output words 4 to 7 are a6, b6, a7, b7.
static inline Emu512 emu_unpack32(Emu512 a, Emu512 b, int hi) { const Words x = D(a), y = D(b); Words o; for (int l = 0; l < 4; ++l) { const int i = 4 * l + 2 * hi; o.w[4 * l] = x.w[i]; o.w[4 * l + 1] = y.w[i]; o.w[4 * l + 2] = x.w[i + 1]; o.w[4 * l + 3] = y.w[i + 1]; } return FromWords(o); }
static inline Emu512 emu_unpack64(Emu512 a, Emu512 b, int hi) { Emu512 r; for (int l = 0; l < 4; ++l) { r.q[2 * l] = a.q[2 * l + hi]; r.q[2 * l + 1] = b.q[2 * l + hi]; } return r; }
#undef _mm512_unpacklo_epi32
#define _mm512_unpacklo_epi32(a, b) emu_unpack32(a, b, 0)
#undef _mm512_unpackhi_epi32
#define _mm512_unpackhi_epi32(a, b) emu_unpack32(a, b, 1)
#undef _mm512_unpacklo_epi64
#define _mm512_unpacklo_epi64(a, b) emu_unpack64(a, b, 0)
#undef _mm512_unpackhi_epi64
#define _mm512_unpackhi_epi64(a, b) emu_unpack64(a, b, 1)
// Each two-bit field of imm picks a source lane: the two low results come from a, the two high
// ones from b. With a equal to b, 0x4E picks lanes 2, 3, 0, 1 and so swaps the halves.
static inline Emu512 emu_shuf128(Emu512 a, Emu512 b, int imm) { Emu512 r; SL(r, 0, L(a, imm & 3)); SL(r, 1, L(a, (imm >> 2) & 3)); SL(r, 2, L(b, (imm >> 4) & 3)); SL(r, 3, L(b, (imm >> 6) & 3)); return r; }
#undef _mm512_shuffle_i32x4
#define _mm512_shuffle_i32x4 emu_shuf128
// A selector reaches only its own lane, whose first byte is i & ~15: byte 20 with selector 3 reads
// byte 19 of a. A selector with its top bit set gives zero.
static inline Emu512 emu_pshufb(Emu512 a, Emu512 b) { Emu512 r; for (int i = 0; i < 64; ++i) { uint8_t s = B(b)[i]; B(r)[i] = (s & 0x80) ? 0 : B(a)[(i & ~15) + (s & 15)]; } return r; }
#undef _mm512_shuffle_epi8
#define _mm512_shuffle_epi8 emu_pshufb
// imm is a truth table indexed by the bits of a, b and c, with a as the highest. For 0x96, the
// three-way XOR, a = 1, b = 0, c = 0 gives index 4, and bit 4 is set.
static inline Emu512 emu_tern(Emu512 a, Emu512 b, Emu512 c, int imm) { Emu512 r; for (int i = 0; i < 8; ++i) { uint64_t o = 0; for (int bit = 0; bit < 64; ++bit) { int idx = (((a.q[i] >> bit) & 1) << 2) | (((b.q[i] >> bit) & 1) << 1) | ((c.q[i] >> bit) & 1); o |= uint64_t((imm >> idx) & 1) << bit; } r.q[i] = o; } return r; }
#undef _mm512_ternarylogic_epi64
#define _mm512_ternarylogic_epi64 emu_tern
static inline Emu512 emu_bcast(__m128i x) { Emu512 r; for (int l = 0; l < 4; ++l) SL(r, l, x); return r; }
// The upper three lanes must be zero, hence the initialised result.
static inline Emu512 emu_zext(__m128i x) { Emu512 r{}; SL(r, 0, x); return r; }
#undef _mm512_broadcast_i32x4
#define _mm512_broadcast_i32x4 emu_bcast
#undef _mm512_zextsi128_si512
#define _mm512_zextsi128_si512 emu_zext
static inline __m256i emu_cast256(Emu512 v) { __m256i r; memcpy(&r, v.q, 32); return r; }
static inline __m256i emu_ext256(Emu512 v, int i) { __m256i r; memcpy(&r, v.q + 4 * i, 32); return r; }
#undef _mm512_castsi512_si256
#define _mm512_castsi512_si256 emu_cast256
#undef _mm512_extracti64x4_epi64
#define _mm512_extracti64x4_epi64 emu_ext256
// The 128-bit intrinsic needs its selector as a compile-time constant, so imm is a template
// argument and not a function parameter.
template <int imm> static inline Emu512 emu_clmul(Emu512 a, Emu512 b) { Emu512 r; for (int l = 0; l < 4; ++l) SL(r, l, _mm_clmulepi64_si128(L(a, l), L(b, l), imm)); return r; }
#undef _mm512_clmulepi64_epi128
#define _mm512_clmulepi64_epi128(a, b, imm) emu_clmul<imm>(a, b)
static inline Emu512 emu_aesenc(Emu512 a, Emu512 k) { Emu512 r; for (int l = 0; l < 4; ++l) SL(r, l, _mm_aesenc_si128(L(a, l), L(k, l))); return r; }
static inline Emu512 emu_aesenclast(Emu512 a, Emu512 k) { Emu512 r; for (int l = 0; l < 4; ++l) SL(r, l, _mm_aesenclast_si128(L(a, l), L(k, l))); return r; }
#undef _mm512_aesenc_epi128
#define _mm512_aesenc_epi128 emu_aesenc
#undef _mm512_aesenclast_epi128
#define _mm512_aesenclast_epi128 emu_aesenclast
// Only the low 52 bits of each factor count, and their product of up to 104 bits needs a 128-bit
// integer. The chosen half is added to the full 64-bit accumulator without masking the sum. For
// 2^51 times 4 the product is 2^53: the low half is 0 and the high half 2.
static inline Emu512 emu_madd(Emu512 acc, Emu512 a, Emu512 b, int hi) { Emu512 r; const uint64_t m = (uint64_t(1) << 52) - 1; for (int i = 0; i < 8; ++i) { unsigned __int128 p = (unsigned __int128)(a.q[i] & m) * (b.q[i] & m); r.q[i] = acc.q[i] + (hi ? uint64_t(p >> 52) : uint64_t(p) & m); } return r; }
#undef _mm512_madd52lo_epu64
#define _mm512_madd52lo_epu64(acc, a, b) emu_madd(acc, a, b, 0)
#undef _mm512_madd52hi_epu64
#define _mm512_madd52hi_epu64(acc, a, b) emu_madd(acc, a, b, 1)
// The low four index bits choose among sixteen words, 0 to 7 from a and 8 to 15 from b, so index
// 11 reads b.q[3].
static inline Emu512 emu_perm2(Emu512 a, Emu512 idx, Emu512 b) { Emu512 r; for (int i = 0; i < 8; ++i) { int j = idx.q[i] & 15; r.q[i] = j < 8 ? a.q[j] : b.q[j - 8]; } return r; }
#undef _mm512_permutex2var_epi64
#define _mm512_permutex2var_epi64 emu_perm2
// Summing unsigned lets the total wrap modulo 2^64, where a signed overflow would be undefined.
static inline long long emu_radd(Emu512 v) { uint64_t s = 0; for (int i = 0; i < 8; ++i) s += v.q[i]; return (long long)s; }
#undef _mm512_reduce_add_epi64
#define _mm512_reduce_add_epi64 emu_radd
// Counts above 63 give zero as the instruction does; the plain C++ shift would be undefined there.
static inline Emu512 emu_slli(Emu512 a, unsigned n) { Emu512 r; for (int i = 0; i < 8; ++i) r.q[i] = n > 63 ? 0 : a.q[i] << n; return r; }
static inline Emu512 emu_srli(Emu512 a, unsigned n) { Emu512 r; for (int i = 0; i < 8; ++i) r.q[i] = n > 63 ? 0 : a.q[i] >> n; return r; }
#undef _mm512_slli_epi64
#define _mm512_slli_epi64 emu_slli
#undef _mm512_srli_epi64
#define _mm512_srli_epi64 emu_srli
// The AVX-512VL forms on 128- and 256-bit vectors that the SHA-512 schedule uses.
static inline __m128i emu_ror64x(__m128i v, int n) { return _mm_or_si128(_mm_srli_epi64(v, n), _mm_slli_epi64(v, 64 - n)); }
static inline __m256i emu_ror64y(__m256i v, int n) { return _mm256_or_si256(_mm256_srli_epi64(v, n), _mm256_slli_epi64(v, 64 - n)); }
#undef _mm_ror_epi64
#define _mm_ror_epi64 emu_ror64x
#undef _mm256_ror_epi64
#define _mm256_ror_epi64 emu_ror64y
static inline __m256i emu_tern256(__m256i a, __m256i b, __m256i c, int imm) { Emu512 x{}, y{}, z{}; memcpy(x.q, &a, 32); memcpy(y.q, &b, 32); memcpy(z.q, &c, 32); Emu512 r = emu_tern(x, y, z, imm); __m256i o; memcpy(&o, r.q, 32); return o; }
// The widening casts leave the upper halves undefined. That does not reach the result, because the
// operation is bitwise and only the low 128 bits are returned.
static inline __m128i emu_tern128(__m128i a, __m128i b, __m128i c, int imm) { return _mm256_castsi256_si128(emu_tern256(_mm256_castsi128_si256(a), _mm256_castsi128_si256(b), _mm256_castsi128_si256(c), imm)); }
#undef _mm_ternarylogic_epi64
#define _mm_ternarylogic_epi64 emu_tern128
#undef _mm256_ternarylogic_epi64
#define _mm256_ternarylogic_epi64 emu_tern256
// clang-format on
