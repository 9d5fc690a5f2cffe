// Built with -msha -mssse3 -msse4.1; reached only when the processor has them.
#include "CryptShaNi.h"

#include <immintrin.h>

namespace netsdk::crypt::detail {

namespace {

// Runs SHA-256 and SHA-1 compression on the processor's SHA instructions. Both functions repack
// the state into the lane order those instructions need, carry it in registers from block to block
// and write it back once at the end, so a zero block count leaves it unchanged. Within a block, a
// loop step takes or derives four schedule words in a ring of four registers and spends them at
// once on four rounds. The table's alignment permits the aligned loads of its constants.
alignas(16) constexpr uint32_t kK256[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

void Sha256NiCompress(uint32_t* state, const uint8_t* data, size_t blocks) {
    // Reverses the bytes inside each 32-bit word but keeps the word order, so the earliest word
    // sits in the lowest lane.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The rounds work on ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);     // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);  // EFGH
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);                                                            // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);                                                                 // CDGH

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i save0 = s0, save1 = s1;
        __m128i w[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            __m128i m;
            if (i < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + i), bswap);
            } else {
                // W[t-16] + s0(W[t-15]) + W[t-7], then + s1(W[t-2]).
                m = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                // The shift by one word across two registers yields W[t-7] to W[t-4]; for i = 4
                // that is W[9] to W[12].
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                m = _mm_sha256msg2_epu32(m, w[(i + 3) & 3]);
            }
            w[i & 3] = m;
            __m128i k = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * i)));
            // Two rounds use the low two words of k and return the new ABEF, while the old ABEF
            // becomes CDGH. The registers thus swap roles, and the second call swaps them back.
            s1 = _mm_sha256rnds2_epu32(s1, s0, k);
            k = _mm_shuffle_epi32(k, 0x0E);
            s0 = _mm_sha256rnds2_epu32(s0, s1, k);
        }
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
    }

    tmp = _mm_shuffle_epi32(s0, 0x1B);    // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);     // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);  // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

void Sha1NiCompress(uint32_t* state, const uint8_t* data, size_t blocks) {
    // Unlike the SHA-256 mask, this reverses all sixteen bytes, which puts the earliest word in
    // the top lane, where the SHA-1 instructions expect it.
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    // e sits in the top lane over zeros, so adding it to the first four words changes W[0] alone.
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i saveAbcd = abcd, saveE = e0;
        __m128i w[4];
        __m128i prev = abcd;  // a of four rounds back gives the next e
#pragma GCC unroll 20
        for (int i = 0; i < 20; ++i) {
            __m128i m;
            if (i < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + i), bswap);
            } else {
                // rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]).
                m = _mm_sha1msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                m = _mm_xor_si128(m, w[(i + 2) & 3]);
                m = _mm_sha1msg2_epu32(m, w[(i + 3) & 3]);
            }
            w[i & 3] = m;
            // Later groups get e as the top lane of prev rotated left by 30, added to the words;
            // prev may move on only after this.
            const __m128i e = i == 0 ? _mm_add_epi32(e0, m) : _mm_sha1nexte_epu32(prev, m);
            prev = abcd;
            // The round function must be an immediate operand, hence the separate cases. Five
            // groups share one: i = 7, rounds 28 to 31, takes case 1.
            switch (i / 5) {
            case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;
            case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;
            case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;
            default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;
            }
        }
        // prev now holds the state before the last four rounds, so this one instruction derives
        // the final e and adds the saved one.
        e0 = _mm_sha1nexte_epu32(prev, saveE);
        abcd = _mm_add_epi32(abcd, saveAbcd);
    }

    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

}  // namespace netsdk::crypt::detail
