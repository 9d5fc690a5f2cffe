/*
 * Computes SHA-1 and the SHA-2 digests over data fed in pieces. Init sets the chaining state,
 * Update passes whole blocks to a compression function and keeps the rest in the context, and
 * Final pads that rest, compresses it and writes the digest. The context splits the message length
 * in two: byte_count holds the bytes already compressed, buffered those still waiting. Update and
 * Final pick the compression code from the CPU's features. Final does not reset the context, so
 * Init must come before the next message.
 */
#include <netsdk/crypt/CryptSha.h>

#include "CryptCpu.h"
#include "CryptShaNi.h"
#include "CryptUtil.h"

#include <emmintrin.h>

#include <cstring>
#include <type_traits>

namespace {

using namespace netsdk::crypt::detail;

constexpr uint32_t kSha1Init[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// SHA-224 and SHA-384 run the SHA-256 and SHA-512 compressions from other start values and drop
// the last state words. These values are the low halves of those in kSha384Init.
constexpr uint32_t kSha224Init[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                     0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint64_t kSha384Init[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                                     0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr uint64_t kSha512Init[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                     0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr uint32_t kSha256K[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

using netsdk::crypt::detail::kSha512K;

void Sha1Compress(uint32_t* h, const uint8_t* p) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = LoadBe32(p + 4 * t);
    // Each word depends on words up to 16 places back, so the schedule is filled in ascending
    // order. Without the rotation by one bit this would be SHA-0, with different digests.
    for (int t = 16; t < 80; ++t) w[t] = Rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            // Bitwise choice: c where b has a 1, d where it has a 0. With b = 1100, c = 1010 and d
            // = 0101 the result is 1001.
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // Computed from the old values before the shift below, which moves e first and a last so
        // that no value is overwritten before it is copied.
        const uint32_t tmp = Rotl32(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rotl32(b, 30);
        b = a;
        a = tmp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void Sha256Compress(uint32_t* h, const uint8_t* p) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = LoadBe32(p + 4 * t);
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = Rotr32(w[t - 15], 7) ^ Rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = Rotr32(w[t - 2], 17) ^ Rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
        // The additions wrap modulo 2^32, as the hash requires. For t = 16 the inputs are w[0],
        // w[1], w[9] and w[14], all loaded from the block.
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t s1 = Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = hh + s1 + ch + kSha256K[t] + w[t];
        const uint32_t s0 = Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);
        // Majority of three bits. XOR gives the same as the OR form in Sha1Compress: three ones
        // yield 1 ^ 1 ^ 1 = 1, two ones 1 ^ 0 ^ 0 = 1.
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the state from before the rounds makes the step one-way; the rounds alone could be
    // run backwards for a known block.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

// Same structure as Sha256Compress, with 64-bit words, 128-byte blocks, 80 rounds and its own
// rotation counts.
void Sha512Compress(uint64_t* h, const uint8_t* p) {
    uint64_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = LoadBe64(p + 8 * t);
#pragma GCC unroll 64
    for (int t = 16; t < 80; ++t) {
        const uint64_t s0 = Rotr64(w[t - 15], 1) ^ Rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
        const uint64_t s1 = Rotr64(w[t - 2], 19) ^ Rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    // Unrolled whole: the register renaming of each round is fixed.
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
        const uint64_t s1 = Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41);
        const uint64_t ch = (e & f) ^ (~e & g);
        const uint64_t t1 = hh + s1 + ch + kSha512K[t] + w[t];
        const uint64_t s0 = Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39);
        const uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint64_t t2 = s0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

bool UseShaNi() { return (CpuFeatures() & kCpuShaNi) != 0; }

// Compresses n consecutive 64-byte blocks in message order, each starting from the state the last
// one left. ni must come from UseShaNi, since a CPU without these instructions faults on them.
void Sha1Blocks(bool ni, uint32_t* h, const uint8_t* p, size_t n = 1) {
    if (ni) Sha1NiCompress(h, p, n);
    else
        for (size_t i = 0; i < n; ++i) Sha1Compress(h, p + 64 * i);
}

void Sha256Blocks(bool ni, uint32_t* h, const uint8_t* p, size_t n = 1) {
    if (ni) Sha256NiCompress(h, p, n);
    else
        for (size_t i = 0; i < n; ++i) Sha256Compress(h, p + 64 * i);
}

enum class Sha512Path { kPortable, kAvx2, kAvx512 };

// Either vector path needs both AVX2 and BMI2, so a CPU that reports only one of them gets the
// portable code, whatever its AVX-512 bit says.
Sha512Path ChooseSha512() {
    const uint32_t f = CpuFeatures();
    if ((f & (kCpuAvx2 | kCpuBmi2)) != (kCpuAvx2 | kCpuBmi2)) return Sha512Path::kPortable;
    return (f & kCpuAvx512Vl) ? Sha512Path::kAvx512 : Sha512Path::kAvx2;
}

void Sha512Blocks(Sha512Path path, uint64_t* h, const uint8_t* p, size_t n = 1) {
    if (path == Sha512Path::kAvx512) Sha512Avx512Compress(h, p, n);
    else if (path == Sha512Path::kAvx2) Sha512Avx2Compress(h, p, n);
    else
        for (size_t i = 0; i < n; ++i) Sha512Compress(h, p + 128 * i);
}

// Pads the buffered tail of a kBlock-byte block and appends the bit length (kLengthBytes
// wide, big-endian), then compresses. Every 16 bytes from the tail's on are written with one
// store, with the length folded into the last: the compressions read the block in 16-byte
// loads or narrower, which then take the stored values at once instead of waiting for
// several smaller stores to reach the cache.
template <uint32_t kBlock, uint32_t kLengthBytes, typename Compress>
void FinishBlocks(uint8_t* block, uint32_t buffered, uint64_t total, Compress compress) {
    // The masks below depend on these limits: positions are compared as signed bytes, which end at
    // 127, and the length is one 16-byte value. buffered must be below kBlock, or the loop would
    // not run and no marker would be written.
    static_assert(kBlock % 16 == 0 && kBlock <= 128 && kLengthBytes <= 16);
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i end = _mm_set1_epi8(char(buffered));
    const __m128i marker = _mm_set1_epi8(char(0x80));
    // total * 8 as a (possibly 128-bit) big-endian number in the last 16 bytes.
    const uint64_t bitsLow = total << 3, bitsHigh = kLengthBytes == 16 ? total >> 61 : 0;
    // The first argument is the upper half, so bitsHigh lands at the lower address, as big-endian
    // order needs. total >> 61 recovers the three bits that total << 3 pushes out.
    const __m128i length = _mm_set_epi64x(int64_t(__builtin_bswap64(bitsLow)), int64_t(__builtin_bswap64(bitsHigh)));
    // The tail, the marker byte and zeros up to the end of the block.
    for (uint32_t at = buffered & ~15u; at < kBlock; at += 16) {
        const __m128i at16 = _mm_add_epi8(index, _mm_set1_epi8(char(at)));
        // Keeps the bytes before position buffered and clears stale ones after it. With buffered =
        // 46 the loop starts at 32: bytes 32 to 45 stay, byte 46 becomes 0x80, and the rest become
        // zero before the length is added.
        __m128i v =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at)), _mm_cmplt_epi8(at16, end));
        v = _mm_or_si128(v, _mm_and_si128(_mm_cmpeq_epi8(at16, end), marker));
        // In a 64-byte block the length takes bytes 56 to 63, so up to 55 buffered bytes leave
        // room for it. The other half of the vector is then zero, and the OR leaves message bytes
        // in 48 to 55 intact.
        if (at == kBlock - 16 && buffered < kBlock - kLengthBytes) v = _mm_or_si128(v, length);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + at), v);
    }
    if (buffered >= kBlock - kLengthBytes) {
        // No room for the length: it goes into a block of its own.
        compress(block, size_t(1));
        // The marker is already in the block just compressed, so this one holds only zeros and the
        // length. That happens for 56 to 63 buffered bytes with 64-byte blocks, and for 112 to 127
        // with 128-byte blocks.
        const __m128i zero = _mm_setzero_si128();
        for (uint32_t at = 0; at < kBlock - 16; at += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block + at), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + kBlock - 16), length);
    }
    compress(block, size_t(1));
}

// Writes the digest words big-endian, straight into the output when it takes the whole
// digest and lies outside the context; otherwise through a copy that is wiped afterwards.
template <typename Word>
void PutDigest(const void* ctx, size_t ctxSize, const Word* state, int digestLength, void* output, int outputLength) {
    const auto store = [state](uint8_t* to, int words) {
        for (int i = 0; i < words; ++i)
            if constexpr (sizeof(Word) == 4) StoreBe32(to + 4 * i, state[i]);
            else StoreBe64(to + 8 * i, state[i]);
    };
    // SHA-224 gives 28 / 4 = 7 words, SHA-384 gives 48 / 8 = 6.
    const int words = digestLength / int(sizeof(Word));
    const uintptr_t out = reinterpret_cast<uintptr_t>(output), self = reinterpret_cast<uintptr_t>(ctx);
    // The state is read while the output is written, so an output overlapping the context could
    // overwrite words not yet stored.
    if (outputLength >= digestLength && (out + uintptr_t(digestLength) <= self || out >= self + ctxSize)) {
        store(static_cast<uint8_t*>(output), words);
        return;
    }
    if (outputLength <= 0 || digestLength <= 0) return;
    uint8_t digest[64];
    store(digest, words);
    // A short output receives the leading bytes of the digest, for example 12 of SHA-1's 20.
    CopyUpTo64(output, digest, size_t(outputLength < digestLength ? outputLength : digestLength));
    SecureZero(digest, sizeof(digest));
}

}  // namespace

// The block buffer is not cleared: no byte of it is read before it is written.
void CryptSha1Init(CryptSha1T* ctx) {
    ctx->byte_count = 0;
    ctx->buffered = 0;
    std::memcpy(ctx->state, kSha1Init, sizeof(kSha1Init));
}

void CryptSha1Update(CryptSha1T* ctx, const void* data, uint32_t length) {
    if (length == 0) return;
    const uint32_t before = ctx->buffered;
    const bool ni = UseShaNi();
    ctx->buffered = uint32_t(FeedBlocks(ctx->block, 64, before, static_cast<const uint8_t*>(data), length,
                                        [ctx, ni](const uint8_t* p, size_t n) { Sha1Blocks(ni, ctx->state, p, n); }));
    // Counts only compressed bytes. With 10 bytes buffered and 100 added, one 64-byte block is
    // compressed, 46 bytes stay behind, and the count grows by 10 + 100 - 46 = 64.
    ctx->byte_count += uint64_t(before) + length - ctx->buffered;
}

void CryptSha1Final(CryptSha1T* ctx, void* output, int output_length) {
    const uint64_t total = ctx->byte_count + ctx->buffered;
    const bool ni = UseShaNi();
    FinishBlocks<64, 8>(ctx->block, ctx->buffered, total,
                        [ctx, ni](const uint8_t* p, size_t n) { Sha1Blocks(ni, ctx->state, p, n); });
    PutDigest(ctx, sizeof(*ctx), ctx->state, 20, output, output_length);
}

void CryptSha2Init(CryptSha2T* ctx, int digest_length) {
    ctx->byte_count = 0;
    ctx->digest_length = 0;
    // Unsupported lengths get a block length too, so Update and Final can still run on such a
    // context.
    ctx->block_length = digest_length < 48 ? 64 : 128;
    ctx->buffered = 0;
    switch (digest_length) {
    case 28: std::memcpy(ctx->state.w32, kSha224Init, sizeof(kSha224Init)); break;
    case 32: std::memcpy(ctx->state.w32, kSha256Init, sizeof(kSha256Init)); break;
    case 48: std::memcpy(ctx->state.w64, kSha384Init, sizeof(kSha384Init)); break;
    case 64: std::memcpy(ctx->state.w64, kSha512Init, sizeof(kSha512Init)); break;
    default:  // unsupported: digest length stays 0, nothing is ever written
        std::memset(&ctx->state, 0, sizeof(ctx->state));
        return;
    }
    ctx->digest_length = static_cast<uint8_t>(digest_length);
}

namespace {

// fn(compress, block length as a constant) for the context's block size.
template <typename Fn>
void WithSha2Compress(CryptSha2T* ctx, Fn fn) {
    // The block length travels as a type, because CryptSha2Final needs it as a template argument.
    // The CPU is queried once here, not for each block.
    if (ctx->block_length == 64) {
        const bool ni = UseShaNi();
        fn([ctx, ni](const uint8_t* p, size_t n) { Sha256Blocks(ni, ctx->state.w32, p, n); },
           std::integral_constant<uint32_t, 64>());
    } else {
        const Sha512Path path = ChooseSha512();
        fn([ctx, path](const uint8_t* p, size_t n) { Sha512Blocks(path, ctx->state.w64, p, n); },
           std::integral_constant<uint32_t, 128>());
    }
}

}  // namespace

void CryptSha2Update(CryptSha2T* ctx, const void* data, uint32_t length) {
    if (length == 0) return;
    const uint32_t before = ctx->buffered;
    size_t after = 0;
    WithSha2Compress(ctx, [&](auto compress, auto blockLength) {
        after = FeedBlocks(ctx->block, blockLength(), before, static_cast<const uint8_t*>(data), length, compress);
    });
    ctx->buffered = static_cast<uint8_t>(after);
    ctx->byte_count += uint64_t(before) + length - after;
}

void CryptSha2Final(CryptSha2T* ctx, void* output, int output_length) {
    const uint64_t total = ctx->byte_count + ctx->buffered;
    WithSha2Compress(ctx, [&](auto compress, auto blockLength) {
        constexpr uint32_t kBlock = decltype(blockLength)::value;
        // Hashes with 64-byte blocks end in an 8-byte length, those with 128-byte blocks in a
        // 16-byte one.
        FinishBlocks<kBlock, kBlock == 64 ? 8 : 16>(ctx->block, ctx->buffered, total, compress);
    });
    // The digest must be stored in the word width the compression used, since the big-endian
    // conversion works word by word.
    if (ctx->block_length == 64)
        PutDigest(ctx, sizeof(*ctx), ctx->state.w32, ctx->digest_length, output, output_length);
    else PutDigest(ctx, sizeof(*ctx), ctx->state.w64, ctx->digest_length, output, output_length);
}
