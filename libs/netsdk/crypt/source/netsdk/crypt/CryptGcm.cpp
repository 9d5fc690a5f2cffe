/*
 * Runs AES in counter mode and hashes the ciphertext into a tag, both directions through
 * CryptGcmCrypt. CryptGcmInit must come first: it keys AES, picks the GHASH variant and fills hl
 * and hh in the layout that variant reads, so ghash_hw and the tables belong together. Counter 1
 * under the nonce makes the tag mask and later counters the keystream; additional data, ciphertext
 * and bit lengths are hashed in that order. Each call rewrites counter, ghash and lengths in the
 * context, so one context serves one call at a time. A nonce must not repeat under the same key.
 */
#include <netsdk/crypt/CryptGcm.h>

#include "CryptCpu.h"
#include "CryptGcmNi.h"
#include "CryptUtil.h"

#include <cstring>

namespace {

using namespace netsdk::crypt::detail;

constexpr int kNonceLen = 12;
constexpr int kTagLen = 16;

// Reduction of the four bits shifted out per step of the 4-bit method.
constexpr uint64_t MakeLast4(unsigned r) {
    uint64_t v = 0;
    // A bit shifted out folds back as 0xE1 in the top byte and moves down with the shifts that
    // follow: bit 3 leaves last and gives 0xe100, bit 0 leaves first and ends three places lower
    // at 0x1c20.
    for (int k = 0; k < 4; ++k)
        if (r & (1u << k)) v ^= uint64_t(0xE1) << (5 + k);
    return v;
}
constexpr uint64_t kLast4[16] = {MakeLast4(0),  MakeLast4(1),  MakeLast4(2),  MakeLast4(3),
                                 MakeLast4(4),  MakeLast4(5),  MakeLast4(6),  MakeLast4(7),
                                 MakeLast4(8),  MakeLast4(9),  MakeLast4(10), MakeLast4(11),
                                 MakeLast4(12), MakeLast4(13), MakeLast4(14), MakeLast4(15)};
static_assert(kLast4[1] == 0x1c20 && kLast4[8] == 0xe100 && kLast4[15] == 0xb5e0);

// x = x * H in GF(2^128).
void GcmMult(const CryptGcmCtxT* ctx, uint8_t* x) {
    // GHASH keeps the highest power of x in the last bit, so Horner's scheme starts at the low
    // half of byte 15. That nibble seeds the sum and needs no shift, which is why the loop skips
    // it.
    uint8_t lo = x[15] & 0xf;
    uint64_t zh = ctx->hh[lo];
    uint64_t zl = ctx->hl[lo];
    for (int i = 15; i >= 0; --i) {
        lo = x[i] & 0xf;
        const uint8_t hi = x[i] >> 4;
        if (i != 15) {
            const uint8_t rem = zl & 0xf;
            zl = (zh << 60) | (zl >> 4);
            zh = (zh >> 4) ^ (kLast4[rem] << 48);
            zh ^= ctx->hh[lo];
            zl ^= ctx->hl[lo];
        }
        const uint8_t rem = zl & 0xf;
        zl = (zh << 60) | (zl >> 4);
        zh = (zh >> 4) ^ (kLast4[rem] << 48);
        zh ^= ctx->hh[hi];
        zl ^= ctx->hl[hi];
    }
    StoreBe64(x, zh);
    StoreBe64(x + 8, zl);
}

}  // namespace

int CryptGcmInit(CryptGcmCtxT* ctx, const void* key, int key_length) {
    // Clearing gives ghash_hw its portable default and hl[0] and hh[0] the zero entry that the
    // table code below doesn't write.
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    if (CryptAesKeySchedule(&ctx->aes, key, key_length, CRYPT_AES_ENCRYPT) != 0) return -1;
    // Counter blocks on AES-NI and GHASH by carry-less multiplication: no table
    // lookups indexed by secret data.
    const uint32_t features = CpuFeatures();
    const uint32_t wide = kCpuVaes | kCpuAvx512Vl | kCpuAvx512Bw;
    if (ctx->aes.hw && (features & wide) == wide) {
        ctx->ghash_hw = 3;
        GcmVaes512Init(ctx);
        return 0;
    }
    if (ctx->aes.hw && (features & kCpuVaes)) {
        ctx->ghash_hw = 2;
        GcmVaes256Init(ctx);
        return 0;
    }
    if (ctx->aes.hw && (features & kCpuPclmul)) {
        ctx->ghash_hw = 1;
        GcmNiInit(ctx);
        return 0;
    }

    uint8_t h[16] = {};
    CryptAesEncryptBlock(&ctx->aes, h, h);
    uint64_t vh = LoadBe64(h);
    uint64_t vl = LoadBe64(h + 8);
    SecureZero(h, sizeof(h));

    // Index 8 is the nibble for x^0 and so holds H; 4, 2 and 1 get H times x, x^2 and x^3, each by
    // one more right shift with reduction.
    ctx->hl[8] = vl;
    ctx->hh[8] = vh;
    for (int i = 4; i > 0; i >>= 1) {
        const uint64_t t = (vl & 1) * 0xe100000000000000ULL;
        vl = (vh << 63) | (vl >> 1);
        vh = (vh >> 1) ^ t;
        ctx->hl[i] = vl;
        ctx->hh[i] = vh;
    }
    // The remaining entries are sums of earlier ones: 5 = 4 ^ 1, then 13 = 8 ^ 5, so the rounds
    // must go upward.
    for (int i = 2; i <= 8; i *= 2)
        for (int j = 1; j < i; ++j) {
            ctx->hh[i + j] = ctx->hh[i] ^ ctx->hh[j];
            ctx->hl[i + j] = ctx->hl[i] ^ ctx->hl[j];
        }
    return 0;
}

int CryptGcmCrypt(CryptGcmCtxT* ctx, int mode, void* output, const void* input, int length, const void* nonce,
                  int nonce_length, const void* aad, int aad_length, void* tag, int tag_length) {
    std::memset(ctx->counter, 0, 16);
    std::memset(ctx->ghash, 0, 16);
    ctx->crypt_mode = mode;
    ctx->length = 0;
    ctx->aad_length = 0;

    // Everything is checked before the data is touched.
    if (nonce_length != kNonceLen || tag_length != kTagLen || length < 0 || aad_length < 0 || ctx->aes.rounds == 0)
        return -1;

    std::memcpy(ctx->counter, nonce, kNonceLen);
    ctx->counter[15] = 1;
    CryptAesEncryptBlock(&ctx->aes, ctx->counter, ctx->tag_mask);

    if (ctx->ghash_hw) {
        auto crypt = ctx->ghash_hw == 3 ? GcmVaes512Crypt : ctx->ghash_hw == 2 ? GcmVaes256Crypt : GcmNiCrypt;
        crypt(ctx, mode, static_cast<uint8_t*>(output), static_cast<const uint8_t*>(input), size_t(length),
              static_cast<const uint8_t*>(nonce), static_cast<const uint8_t*>(aad), size_t(aad_length),
              static_cast<uint8_t*>(tag));
        return 0;
    }

    ctx->aad_length = uint64_t(aad_length);
    // Offsets are size_t: an int would overflow stepping past a length near INT_MAX.
    const uint8_t* a = static_cast<const uint8_t*>(aad);
    const size_t aadLen = size_t(aad_length);
    for (size_t off = 0; off < aadLen; off += 16) {
        const size_t n = aadLen - off < 16 ? aadLen - off : 16;
        // Only n bytes are XORed but the whole block is multiplied, which pads a short last block
        // with zeros: 20 bytes hash as 16 and 4.
        for (size_t i = 0; i < n; ++i) ctx->ghash[i] ^= a[off + i];
        GcmMult(ctx, ctx->ghash);
    }

    ctx->length += uint64_t(length);
    const uint8_t* in = static_cast<const uint8_t*>(input);
    uint8_t* out = static_cast<uint8_t*>(output);
    uint8_t ks[16];
    const size_t len = size_t(length);
    for (size_t off = 0; off < len; off += 16) {
        const size_t n = len - off < 16 ? len - off : 16;
        // The first data block uses counter 2. An int length is at most 2^27 blocks, so the 32-bit
        // counter can't wrap.
        uint32_t ctr = LoadBe32(ctx->counter + 12) + 1;
        StoreBe32(ctx->counter + 12, ctr);
        CryptAesEncryptBlock(&ctx->aes, ctx->counter, ks);
        if (n == 16) {
            // Whole block: two words at a time.
            uint8_t* g = ctx->ghash;
            // Both words are read before any store because output may equal input. The hash takes
            // the ciphertext: the input when decrypting, the result when encrypting.
            const uint64_t i0 = LoadLe64(in + off), i1 = LoadLe64(in + off + 8);
            const uint64_t o0 = i0 ^ LoadLe64(ks), o1 = i1 ^ LoadLe64(ks + 8);
            StoreLe64(out + off, o0);
            StoreLe64(out + off + 8, o1);
            StoreLe64(g, LoadLe64(g) ^ (mode == 1 ? i0 : o0));
            StoreLe64(g + 8, LoadLe64(g + 8) ^ (mode == 1 ? i1 : o1));
            GcmMult(ctx, ctx->ghash);
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = in[off + i];
            if (mode == 1) ctx->ghash[i] ^= b;
            const uint8_t o = uint8_t(b ^ ks[i]);
            out[off + i] = o;
            if (mode == 0) ctx->ghash[i] ^= o;
        }
        GcmMult(ctx, ctx->ghash);
    }
    SecureZero(ks, sizeof(ks));

    uint8_t* t = static_cast<uint8_t*>(tag);
    std::memcpy(t, ctx->tag_mask, kTagLen);
    // With no data at all both lengths are zero, and zero times H is zero, so the tag is the mask
    // alone.
    if (ctx->length || ctx->aad_length) {
        uint8_t lens[16];
        StoreBe64(lens, ctx->aad_length * 8);
        StoreBe64(lens + 8, ctx->length * 8);
        for (int i = 0; i < 16; ++i) ctx->ghash[i] ^= lens[i];
        GcmMult(ctx, ctx->ghash);
        for (int i = 0; i < kTagLen; ++i) t[i] ^= ctx->ghash[i];
    }
    return 0;
}

int CryptGcmEncrypt(CryptGcmCtxT* ctx, void* buffer, int length, const void* nonce, int nonce_length, const void* aad,
                    int aad_length, void* tag, int tag_length) {
    if (CryptGcmCrypt(ctx, 0, buffer, buffer, length, nonce, nonce_length, aad, aad_length, tag, tag_length) != 0)
        return 0;
    // A successful empty message returns 0 too.
    return length;
}

int CryptGcmDecrypt(CryptGcmCtxT* ctx, void* buffer, int length, const void* nonce, int nonce_length, const void* aad,
                    int aad_length, const void* tag, int tag_length) {
    if (length < 0) return -1;
    uint8_t computed[16];
    if (CryptGcmCrypt(ctx, 1, buffer, buffer, length, nonce, nonce_length, aad, aad_length, computed, tag_length) != 0)
        return -1;
    const uint8_t diff = ConstTimeDiff(computed, static_cast<const uint8_t*>(tag), kTagLen);
    SecureZero(computed, sizeof(computed));
    // Decryption and hashing share one pass, so the buffer already holds unverified plaintext here
    // and is wiped on a mismatch.
    if (diff != 0) {
        SecureZero(buffer, size_t(length));
        return -1;
    }
    return length;
}
