// Built with -mavx2 -mavx512f -mavx512vl; reached only when the processor and system
// have them. Sixteen blocks at once on 512-bit registers, a last group of eight on the
// eight-lane body, and the last few blocks one at a time in rows; all with
// one-instruction rotations.
#include "CryptChaCha8Lanes.h"
#include "CryptChaChaVec.h"
#include "CryptUtil.h"

namespace netsdk::crypt::detail {

namespace {

// Plugs into the shared eight-lane body as its Rotates parameter. The rotate instruction on
// 256-bit registers is what needs AVX-512VL.
struct Avx512Rotates {
    static __m256i Rot16(__m256i v) { return _mm256_rol_epi32(v, 16); }
    static __m256i Rot12(__m256i v) { return _mm256_rol_epi32(v, 12); }
    static __m256i Rot8(__m256i v) { return _mm256_rol_epi32(v, 8); }
    static __m256i Rot7(__m256i v) { return _mm256_rol_epi32(v, 7); }
};

// Register x[w] holds word w of sixteen separate blocks, so one call does the same quarter round
// in all of them and no words move between lanes.
inline void Quarter16(__m512i* x, int a, int b, int c, int d) {
    x[a] = _mm512_add_epi32(x[a], x[b]);
    x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 16);
    x[c] = _mm512_add_epi32(x[c], x[d]);
    x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 12);
    x[a] = _mm512_add_epi32(x[a], x[b]);
    x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 8);
    x[c] = _mm512_add_epi32(x[c], x[d]);
    x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 7);
}

// Here a register holds a row of one block, so one call does its four column quarter rounds
// together.
inline void QuarterRows(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = _mm_add_epi32(a, b);
    d = _mm_rol_epi32(_mm_xor_si128(d, a), 16);
    c = _mm_add_epi32(c, d);
    b = _mm_rol_epi32(_mm_xor_si128(b, c), 12);
    a = _mm_add_epi32(a, b);
    d = _mm_rol_epi32(_mm_xor_si128(d, a), 8);
    c = _mm_add_epi32(c, d);
    b = _mm_rol_epi32(_mm_xor_si128(b, c), 7);
}

inline void XorBlock(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, _mm512_xor_si512(_mm512_loadu_si512(p), v)); }

// Lane j of x[w] is word w of block j: the 16 x 16 words transpose to the blocks.
inline void XorBlocks16(uint8_t* out, const __m512i* x) {
    __m512i r[4][4];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
        // Within a 128-bit lane, t0 holds a0 b0 a1 b1 and t1 holds c0 d0 c1 d1; joining their low
        // halves gives a0 b0 c0 d0, four consecutive words of one block.
        const __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i t1 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
        const __m512i t2 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
        // 128-bit lane l of r[g][i]: words 4g..4g+3 of block 4l + i.
        r[g][0] = _mm512_unpacklo_epi64(t0, t1);
        r[g][1] = _mm512_unpackhi_epi64(t0, t1);
        r[g][2] = _mm512_unpacklo_epi64(t2, t3);
        r[g][3] = _mm512_unpackhi_epi64(t2, t3);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        // 0x44 pairs lanes 0 and 1 of both inputs, 0xEE lanes 2 and 3. Then 0x88 picks the even
        // lanes and 0xDD the odd ones, so u0 and u2 yield lane 0 of all four groups, which is
        // block i, and lane 1, which is block 4 + i.
        const __m512i u0 = _mm512_shuffle_i32x4(r[0][i], r[1][i], 0x44);
        const __m512i u1 = _mm512_shuffle_i32x4(r[0][i], r[1][i], 0xEE);
        const __m512i u2 = _mm512_shuffle_i32x4(r[2][i], r[3][i], 0x44);
        const __m512i u3 = _mm512_shuffle_i32x4(r[2][i], r[3][i], 0xEE);
        XorBlock(out + 64 * i, _mm512_shuffle_i32x4(u0, u2, 0x88));
        XorBlock(out + 64 * (4 + i), _mm512_shuffle_i32x4(u0, u2, 0xDD));
        XorBlock(out + 64 * (8 + i), _mm512_shuffle_i32x4(u1, u3, 0x88));
        XorBlock(out + 64 * (12 + i), _mm512_shuffle_i32x4(u1, u3, 0xDD));
    }
}

}  // namespace

// blocks must be a multiple of 8, as a smaller remainder would be left without key stream. state
// is not changed; the caller advances its counter afterwards.
void ChaChaXorAvx512(const uint32_t* state, uint8_t* buf, size_t blocks) {
    uint32_t counter = state[12];
    for (; blocks >= 16; blocks -= 16, buf += 1024, counter += 16) {
        __m512i in[16], x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) in[i] = _mm512_set1_epi32(int(state[i]));
        // Lane j gets counter + j, so from counter 1 the lanes hold 1 to 16. The vector stays in
        // in[12] because the final addition needs the same per-lane values.
        in[12] = _mm512_add_epi32(_mm512_set1_epi32(int(counter)),
                                  _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = in[i];
        for (int r = 0; r < 10; ++r) {
            Quarter16(x, 0, 4, 8, 12);
            Quarter16(x, 1, 5, 9, 13);
            Quarter16(x, 2, 6, 10, 14);
            Quarter16(x, 3, 7, 11, 15);
            Quarter16(x, 0, 5, 10, 15);
            Quarter16(x, 1, 6, 11, 12);
            Quarter16(x, 2, 7, 8, 13);
            Quarter16(x, 3, 4, 9, 14);
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], in[i]);
        XorBlocks16(buf, x);
    }
    if (blocks) {
        // The eight-lane body reads its counter from state[12], so a copy carries the advanced
        // one. For 56 blocks from 257, three rounds of sixteen reach 305 and the copy covers 305
        // to 312. It holds the key and is wiped.
        uint32_t rest[16];
        for (int i = 0; i < 16; ++i) rest[i] = state[i];
        rest[12] = counter;
        ChaChaXor8Lanes<Avx512Rotates>(rest, buf, blocks);
        SecureZero(rest, sizeof(rest));
    }
    // Clears the upper register halves, which avoids slowdowns when SSE code runs next.
    _mm256_zeroupper();
}

void ChaChaXorRowsAvx512(const uint32_t* state, uint8_t* buf, size_t length) {
    // One block with a row of four words per register, as on SSSE3; whole blocks are
    // XORed from the registers, a last partial one through a wiped buffer.
    const __m128i* in = reinterpret_cast<const __m128i*>(state);
    const __m128i s0 = _mm_loadu_si128(in), s1 = _mm_loadu_si128(in + 1), s2 = _mm_loadu_si128(in + 2);
    // Only this row changes from block to block, as it holds the counter.
    __m128i s3 = _mm_loadu_si128(in + 3);
    while (length > 0) {
        __m128i a = s0, b = s1, c = s2, d = s3;
        for (int r = 0; r < 10; ++r) {
            QuarterRows(a, b, c, d);
            // Turns the rows by one, two and three words so that diagonals line up as columns: b
            // becomes 5 6 7 4, c 10 11 8 9 and d 15 12 13 14, making the first column 0, 5, 10,
            // 15.
            b = _mm_shuffle_epi32(b, 0x39);
            c = _mm_shuffle_epi32(c, 0x4E);
            d = _mm_shuffle_epi32(d, 0x93);
            QuarterRows(a, b, c, d);
            // Turns the rows back, so the next column round and the final addition find the words
            // in their places.
            b = _mm_shuffle_epi32(b, 0x93);
            c = _mm_shuffle_epi32(c, 0x4E);
            d = _mm_shuffle_epi32(d, 0x39);
        }
        a = _mm_add_epi32(a, s0);
        b = _mm_add_epi32(b, s1);
        c = _mm_add_epi32(c, s2);
        d = _mm_add_epi32(d, s3);
        if (length >= 64) {
            // The rows are already in output order, so no transpose is needed.
            XorRow(buf, a);
            XorRow(buf + 16, b);
            XorRow(buf + 32, c);
            XorRow(buf + 48, d);
            buf += 64;
            length -= 64;
        } else {
            alignas(16) uint8_t ks[64];
            _mm_store_si128(reinterpret_cast<__m128i*>(ks), a);
            _mm_store_si128(reinterpret_cast<__m128i*>(ks + 16), b);
            _mm_store_si128(reinterpret_cast<__m128i*>(ks + 32), c);
            _mm_store_si128(reinterpret_cast<__m128i*>(ks + 48), d);
            for (size_t i = 0; i < length; ++i) buf[i] ^= ks[i];
            SecureZero(ks, sizeof(ks));
            length = 0;
        }
        // Added in lane 0 alone, without a carry into the nonce words beside it. The caller's
        // state[12] is not updated here.
        s3 = _mm_add_epi32(s3, _mm_setr_epi32(1, 0, 0, 0));  // the block counter, word 12
    }
}

}  // namespace netsdk::crypt::detail
