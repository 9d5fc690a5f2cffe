// Built with -maes -mpclmul -mssse3; reached only when the processor has them.
#include "CryptGcmClmul.h"
#include "CryptGcmNi.h"

#include <immintrin.h>

#include <cstring>

namespace netsdk::crypt::detail {

namespace {

// Also the number of powers GcmNiInit stores, and so the largest n HashBlocks can take, since it
// reads h[n - 1].
constexpr int kBlocks = 8;  // counter blocks in flight

// Slot i holds H^(i + 1), so h[0] is H and h[7] is H^8; GcmWide keeps its table in the opposite
// order.
inline __m128i* Powers(CryptGcmCtxT* ctx) { return reinterpret_cast<__m128i*>(ctx->hl); }
inline const __m128i* Powers(const CryptGcmCtxT* ctx) { return reinterpret_cast<const __m128i*>(ctx->hl); }

// x = (x ^ blocks[0]) * H^n ^ blocks[1] * H^(n-1) ^ ... ^ blocks[n-1] * H, one reduction.
inline __m128i HashBlocks(const __m128i* h, __m128i x, const __m128i* blocks, int n) {
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    // The running hash joins the first block only, which takes the highest power: with n = 8,
    // blocks[0] meets h[7] and blocks[7] meets h[0].
    MulAdd(_mm_xor_si128(x, Reflect(blocks[0])), h[n - 1], lo, mid, hi);
#pragma GCC unroll 8
    for (int j = 1; j < n; ++j) MulAdd(Reflect(blocks[j]), h[n - 1 - j], lo, mid, hi);
    return Reduce(lo, mid, hi);
}

// Takes a last piece of 1 to 15 bytes, zero-padded to a whole block as GHASH requires.
inline __m128i HashPartial(const __m128i* h, __m128i x, const uint8_t* p, size_t n) {
    alignas(16) uint8_t b[16] = {};
    std::memcpy(b, p, n);
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
    return Mul(_mm_xor_si128(x, Reflect(v)), h[0]);
}

}  // namespace

void GcmNiInit(CryptGcmCtxT* ctx) {
    // H is the encryption of the zero block, so ctx->aes must be keyed before this runs.
    const __m128i h = Reflect(Encrypt(&ctx->aes, _mm_setzero_si128()));
    __m128i* p = Powers(ctx);
    // One call clears both arrays, counting on hh lying right behind hl.
    std::memset(static_cast<void*>(ctx->hl), 0, sizeof(ctx->hl) + sizeof(ctx->hh));
    _mm_store_si128(p, h);
    for (int i = 1; i < kBlocks; ++i) _mm_store_si128(p + i, Mul(_mm_load_si128(p + i - 1), h));
}

// GHASH covers ciphertext, so mode 1 hashes the input and any other mode the output. Both write
// the computed tag to tag; comparing it is left to the caller.
void GcmNiCrypt(CryptGcmCtxT* ctx, int mode, uint8_t* out, const uint8_t* in, size_t length, const uint8_t* nonce,
                const uint8_t* aad, size_t aadLength, uint8_t* tag) {
    const CryptAesKeyT* k = &ctx->aes;
    const __m128i* h = Powers(ctx);
    const int nr = k->rounds;

    alignas(16) uint8_t j0[16] = {};
    std::memcpy(j0, nonce, 12);
    // Counter value 1 is used for the tag mask alone; the message starts at 2.
    j0[15] = 1;
    const __m128i j0v = _mm_load_si128(reinterpret_cast<const __m128i*>(j0));
    const __m128i mask = Encrypt(k, j0v);
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->tag_mask), mask);
    // Counter blocks are nonce || n: n sits in the low lane once the block is reflected.
    const __m128i ctr0 = _mm_andnot_si128(_mm_cvtsi32_si128(-1), Reflect(j0v));

    __m128i x = _mm_setzero_si128();
    size_t off = 0;
    // An AAD of 150 bytes takes one 128-byte step here, one 16-byte block below and a padded piece
    // of 6 bytes.
    for (; off + 16 * kBlocks <= aadLength; off += 16 * kBlocks) {
        __m128i b[kBlocks];
        for (int j = 0; j < kBlocks; ++j) b[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aad + off) + j);
        x = HashBlocks(h, x, b, kBlocks);
    }
    for (; off + 16 <= aadLength; off += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aad + off));
        x = HashBlocks(h, x, &b, 1);
    }
    if (off < aadLength) x = HashPartial(h, x, aad + off, aadLength - off);

    uint32_t counter = 1;
    off = 0;
    for (; off + 16 * kBlocks <= length; off += 16 * kBlocks) {
        __m128i s[kBlocks], d[kBlocks];
        const __m128i k0 = RoundKey(k, 0);
#pragma GCC unroll 8
        for (int j = 0; j < kBlocks; ++j) {
            // The 32-bit add wraps without a carry into the nonce, as GCM's counter must. The
            // first step uses counters 2 to 9.
            const __m128i c = _mm_add_epi32(ctr0, _mm_cvtsi32_si128(int(counter + 1 + uint32_t(j))));
            s[j] = _mm_xor_si128(Reflect(c), k0);
        }
        counter += kBlocks;
        for (int r = 1; r < nr; ++r) {
            const __m128i rk = RoundKey(k, r);
#pragma GCC unroll 8
            for (int j = 0; j < kBlocks; ++j) s[j] = _mm_aesenc_si128(s[j], rk);
        }
        const __m128i kl = RoundKey(k, nr);
        const __m128i* src = reinterpret_cast<const __m128i*>(in + off);
        __m128i* dst = reinterpret_cast<__m128i*>(out + off);
#pragma GCC unroll 8
        for (int j = 0; j < kBlocks; ++j) {
            // The eight input blocks are held in d before the store loop starts, so out may equal
            // in and mode 1 can still hash the ciphertext afterwards.
            d[j] = _mm_loadu_si128(src + j);
            s[j] = _mm_xor_si128(_mm_aesenclast_si128(s[j], kl), d[j]);
        }
#pragma GCC unroll 8
        for (int j = 0; j < kBlocks; ++j) _mm_storeu_si128(dst + j, s[j]);
        x = HashBlocks(h, x, mode == 1 ? d : s, kBlocks);
    }
    for (; off < length; off += 16) {
        ++counter;
        const __m128i ks = Encrypt(k, Reflect(_mm_add_epi32(ctr0, _mm_cvtsi32_si128(int(counter)))));
        const size_t n = length - off < 16 ? length - off : 16;
        if (n == 16) {
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
            const __m128i o = _mm_xor_si128(d, ks);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), o);
            x = HashBlocks(h, x, mode == 1 ? &d : &o, 1);
        } else {
            alignas(16) uint8_t b[16] = {};
            std::memcpy(b, in + off, n);
            const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
            if (mode == 1) x = HashPartial(h, x, b, n);  // before out (maybe in) is written
            _mm_store_si128(reinterpret_cast<__m128i*>(b), _mm_xor_si128(d, ks));
            std::memcpy(out + off, b, n);
            // Past its first n bytes b now holds bare key stream; HashPartial copies n bytes and
            // pads with zeros again, so none of that enters the hash.
            if (mode != 1) x = HashPartial(h, x, b, n);
        }
    }
    // Keeps the last counter block used, in byte order; for an empty message that is j0 itself.
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->counter),
                    Reflect(_mm_add_epi32(ctr0, _mm_cvtsi32_si128(int(counter)))));

    ctx->length = length;
    ctx->aad_length = aadLength;
    __m128i t = mask;
    if (length || aadLength) {
        // Lengths are hashed in bits, AAD in the high half: 20 bytes of AAD and 64 of message give
        // 160 and 512. The value is built in reflected order, so it needs no Reflect.
        const __m128i lens = _mm_set_epi64x(int64_t(uint64_t(aadLength) * 8), int64_t(uint64_t(length) * 8));
        x = Mul(_mm_xor_si128(x, lens), h[0]);
        t = _mm_xor_si128(t, Reflect(x));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->ghash), Reflect(x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), t);
}

}  // namespace netsdk::crypt::detail
