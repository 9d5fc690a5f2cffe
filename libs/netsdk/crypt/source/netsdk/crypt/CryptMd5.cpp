/*
 * Computes MD5 and 128-bit MurmurHash3 digests, streamed through an init, update and final
 * sequence or, for Murmur, also in one call. Each streaming context keeps a byte total whose low
 * bits tell how much of the partial block is filled, so there is no separate fill counter to keep
 * in step. Updates hand their data to FeedBlocks together with the block size and a callback that
 * runs the mixing step on the context's state. The final calls mix in the length and copy out the
 * digest; the streamed and one-shot Murmur paths share one finishing function.
 */
#include <netsdk/crypt/CryptMd5.h>

#include <netsdk/core/TolmString.h>

#include "CryptUtil.h"

#include <cstring>

namespace {

using namespace netsdk::crypt::detail;

// CryptMurmur3Init builds its starting halves from these words too, so a change here alters both
// digests.
constexpr uint32_t kMd5Init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

constexpr uint32_t kMd5K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Four rotate counts a round, used in turn. Step 21 lies in round 1 (21 >> 4), so it takes entry 1
// * 4 + (21 & 3) = 5, a rotate by 9.
constexpr int kMd5Shift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

void Md5Compress(uint32_t* h, const uint8_t* p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = LoadLe32(p + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    // Unrolled whole: the message index, constant and rotate count of each step are fixed.
    // Each step waits on the b of the last one; whatever does not is summed first, so that
    // only the terms made from b are added last (the second round's function as the sum of
    // its two disjoint halves, one of which needs no b).
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
        uint32_t early, f;
        int g;
        switch (i >> 4) {
        case 0:
            g = i;
            early = 0;
            f = d ^ (b & (c ^ d));
            break;
        case 1:
            // Step 16 reads word 81 & 15 = 1 and step 17 word 86 & 15 = 6. The factors 5, 3 and 7
            // are odd, so a round reads each of the sixteen words once.
            g = (5 * i + 1) & 15;
            early = c & ~d;
            f = b & d;
            break;
        case 2:
            g = (3 * i + 5) & 15;
            early = 0;
            f = b ^ (c ^ d);
            break;
        default:
            g = (7 * i) & 15;
            early = 0;
            f = c ^ (b | ~d);
            break;
        }
        const uint32_t sum = ((a + kMd5K[i]) + m[g]) + early;
        const uint32_t tmp = d;
        d = c;
        c = b;
        b = b + Rotl32(sum + f, kMd5Shift[(i >> 4) * 4 + (i & 3)]);
        a = tmp;
    }
    // Adding instead of storing chains the blocks: the state before this block stays part of the
    // state after it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

constexpr uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr uint64_t kC2 = 0x4cf5ad432745937fULL;

inline uint64_t Fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// h1 is finished before h2 takes it in, so the two halves cannot change places. p needs sixteen
// readable bytes.
inline void MurmurBlock(uint64_t& h1, uint64_t& h2, const uint8_t* p) {
    uint64_t k1 = LoadLe64(p);
    uint64_t k2 = LoadLe64(p + 8);

    k1 *= kC1;
    k1 = Rotl64(k1, 31);
    k1 *= kC2;
    h1 ^= k1;
    h1 = Rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;

    k2 *= kC2;
    k2 = Rotl64(k2, 33);
    k2 *= kC1;
    h2 ^= k2;
    h2 = Rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
}

// Mixes the 0..15 tail bytes and the total length, and writes the digest.
void MurmurFinish(uint64_t h1, uint64_t h2, const uint8_t* tail, unsigned tailLen, uint64_t total, bool compat,
                  void* output, int output_length) {
    uint64_t k1 = 0, k2 = 0;
    // Tail bytes 8 to 14 form k2, lowest byte first. With tailLen 11, tail[10], tail[9] and
    // tail[8] are shifted by 16, 8 and 0; with 8 or less the loop does not run.
    for (unsigned i = tailLen; i > 8; --i) k2 ^= uint64_t(tail[i - 1]) << ((i - 9) * 8);
    if (tailLen > 8) {
        k2 *= kC2;
        k2 = Rotl64(k2, 33);
        k2 *= kC1;
        h2 ^= k2;
    }
    for (unsigned i = tailLen > 8 ? 8 : tailLen; i > 0; --i) k1 ^= uint64_t(tail[i - 1]) << ((i - 1) * 8);
    if (tailLen > 0) {
        k1 *= kC1;
        k1 = Rotl64(k1, 31);
        k1 *= kC2;
        h1 ^= k1;
    }

    // A tail of zero bytes leaves k1 and k2 at 0, so the length is what tells one zero byte from
    // an empty input.
    h1 ^= total;
    h2 ^= total;
    h1 += h2;
    h2 += h1;
    h1 = Fmix64(h1);
    h2 = Fmix64(h2);
    h1 += h2;
    h2 += h1;

    uint8_t digest[16];
    StoreLe64(digest, h1);
    StoreLe64(digest + 8, h2);
    if (compat) digest[7] = uint8_t(h2 >> 56);
    if (output_length >= 1 && output_length <= 16) std::memcpy(output, digest, output_length);
}

}  // namespace

void CryptMd5Init(CryptMd5T* ctx) {
    std::memset(ctx, 0, sizeof(*ctx));
    std::memcpy(ctx->state, kMd5Init, sizeof(kMd5Init));
}

void CryptMd5Update(CryptMd5T* ctx, const void* data, int length) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    const size_t n = length < 0 ? std::strlen(static_cast<const char*>(data)) : size_t(length);
    if (n == 0) return;

    // The fill level has to be taken before total grows. After 70 bytes it is 70 & 63 = 6.
    const size_t have = size_t(ctx->total & 63);
    ctx->total += n;
    FeedBlocks(ctx->block, 64, have, in, n, [ctx](const uint8_t* p) { Md5Compress(ctx->state, p); });
}

// Pads and compresses inside the context, so CryptMd5Init has to run before the context hashes
// anything else.
void CryptMd5Final(CryptMd5T* ctx, void* output, int output_length) {
    size_t have = size_t(ctx->total & 63);
    ctx->block[have++] = 0x80;
    // The length needs bytes 56 to 63. After 55 bytes of input the marker brings have to 56 and
    // one block is enough; after 56 bytes have is 57, so this block is filled with zeros and the
    // length goes into a second one.
    if (have > 56) {
        std::memset(ctx->block + have, 0, 64 - have);
        Md5Compress(ctx->state, ctx->block);
        have = 0;
    }
    std::memset(ctx->block + have, 0, 56 - have);
    StoreLe64(ctx->block + 56, ctx->total << 3);
    Md5Compress(ctx->state, ctx->block);

    uint8_t digest[16];
    for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, ctx->state[i]);

    if (output_length >= 33) TolmHexEncode(static_cast<char*>(output), 33, digest, 16);
    else if (output_length > 0) {
        std::memcpy(output, digest, output_length < 16 ? output_length : 16);
    }
    SecureZero(digest, sizeof(digest));
}

void CryptMurmur3Init(CryptMurmur3T* ctx) {
    std::memset(ctx, 0, sizeof(*ctx));
    // The first word of each pair becomes the upper half: h1 starts as 0x67452301efcdab89.
    ctx->h1 = (uint64_t(kMd5Init[0]) << 32) | kMd5Init[1];
    ctx->h2 = (uint64_t(kMd5Init[2]) << 32) | kMd5Init[3];
    ctx->compat = 1;
}

void CryptMurmur3Update(CryptMurmur3T* ctx, const void* data, int length) {
    if (length <= 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    const size_t n = size_t(length);
    const size_t have = size_t(ctx->total & 15);
    ctx->total += n;
    FeedBlocks(ctx->tail, 16, have, in, n, [ctx](const uint8_t* p) { MurmurBlock(ctx->h1, ctx->h2, p); });
}

void CryptMurmur3Final(CryptMurmur3T* ctx, void* output, int output_length) {
    // The halves go by value and the tail is only read, so the context is unchanged: more data can
    // follow, or the digest can be taken again.
    MurmurFinish(ctx->h1, ctx->h2, ctx->tail, unsigned(ctx->total & 15), ctx->total, ctx->compat != 0, output,
                 output_length);
}

void CryptMurmur3Calc(void* output, int output_length, const void* data, int length, uint64_t h1, uint64_t h2) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    const size_t n = length > 0 ? size_t(length) : 0;
    // For 37 bytes two blocks are mixed, and the tail is the 5 bytes from offset 32.
    const size_t blocks = n / 16;
    for (size_t i = 0; i < blocks; ++i) MurmurBlock(h1, h2, in + 16 * i);
    MurmurFinish(h1, h2, in + 16 * blocks, unsigned(n & 15), n, false, output, output_length);
}
