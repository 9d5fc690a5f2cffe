/*
 * Encrypts or decrypts a buffer in place with a ChaCha20 key stream and, when a tag pointer is
 * given, computes or checks a Poly1305 tag over the additional data and the ciphertext. Init loads
 * constant and key into the context; each later call writes the nonce words and then drives
 * state[12], the block counter: 0 for the block that keys the MAC, first_counter (1) onwards for
 * data. With AVX2 and BMI2 a tagged call runs cipher and MAC together piece by piece, otherwise
 * they are two separate passes. Both routes must MAC ciphertext, so sealing runs the cipher first
 * and opening the MAC first. The calls change the context, so one context cannot serve two threads
 * at once.
 */
#include <netsdk/crypt/CryptChaCha.h>

#include "CryptChaChaVec.h"
#include "CryptCpu.h"
#include "CryptPoly1305W64.h"
#include "CryptUtil.h"

#include <cstring>

namespace {

using namespace netsdk::crypt::detail;

constexpr int kNonceLen = 12;
constexpr int kTagLen = 16;

// Add, xor and rotate on four words of the 16-word state, chosen by index. The same function
// therefore serves columns such as 0, 4, 8, 12 and diagonals such as 0, 5, 10, 15.
inline void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = Rotl32(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = Rotl32(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = Rotl32(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = Rotl32(x[b] ^ x[c], 7);
}

// One block of key stream; x is the caller's working state, wiped by the caller.
void ChaChaBlock(const uint32_t* in, uint8_t* out, uint32_t* x) {
    std::memcpy(x, in, 64);
    // Ten double rounds make the twenty: four column quarter rounds, then four diagonal ones that
    // carry the mixing across columns.
    for (int i = 0; i < 10; ++i) {
        QuarterRound(x, 0, 4, 8, 12);
        QuarterRound(x, 1, 5, 9, 13);
        QuarterRound(x, 2, 6, 10, 14);
        QuarterRound(x, 3, 7, 11, 15);
        QuarterRound(x, 0, 5, 10, 15);
        QuarterRound(x, 1, 6, 11, 12);
        QuarterRound(x, 2, 7, 8, 13);
        QuarterRound(x, 3, 4, 9, 14);
    }
    // The input is added back because the rounds alone can be run backwards; without this step the
    // key could be computed from the output.
    for (int i = 0; i < 16; ++i) StoreLe32(out + 4 * i, x[i] + in[i]);
}

// Fills words 13 to 15 and leaves the counter in word 12 alone. It must run before any block is
// made, since the MAC key of block 0 depends on the nonce as well.
void SetNonce(CryptChaChaCtxT* ctx, const uint8_t* nonce) {
    ctx->state[13] = LoadLe32(nonce);
    ctx->state[14] = LoadLe32(nonce + 4);
    ctx->state[15] = LoadLe32(nonce + 8);
}

// XORs the key stream from block counter first_counter into buf: whole groups of
// blocks in vector lanes where the processor allows, the rest a block at a time.
void KeyStreamFromCounter(CryptChaChaCtxT* ctx, uint8_t* buf, size_t length) {
    // Each stage takes the largest multiple of its group size and moves counter, pointer and
    // length on together, so the next stage continues the same stream. With AVX2 but no AVX-512,
    // 1000 bytes from counter 1 go as 8 blocks, then 4, then 3 single blocks and 40 bytes, leaving
    // the counter at 17.
    const uint32_t features = CpuFeatures();
    size_t blocks = length / 64;
    if ((features & kCpuAvx2) && blocks >= 8) {
        const size_t n = blocks & ~size_t(7);
        if (features & kCpuAvx512Vl) ChaChaXorAvx512(ctx->state, buf, n);
        else ChaChaXorAvx2(ctx->state, buf, n);
        ctx->state[12] += uint32_t(n);
        buf += 64 * n;
        length -= 64 * n;
        blocks -= n;
    }
    // After the eight-block stage at most 7 blocks remain, so this takes one group of four;
    // without AVX2 it takes every full group of four.
    if ((features & kCpuSsse3) && blocks >= 4) {
        const size_t n = blocks & ~size_t(3);
        ChaChaXorSsse3(ctx->state, buf, n);
        ctx->state[12] += uint32_t(n);
        buf += 64 * n;
        length -= 64 * n;
    }
    if (length == 0) return;
    if (features & kCpuAvx512Vl) {
        ChaChaXorRowsAvx512(ctx->state, buf, length);
        // A partial block uses up a whole counter value, hence the rounding up: 100 bytes advance
        // it by 2.
        ctx->state[12] += uint32_t((length + 63) / 64);
        return;
    }
    uint8_t ks[64];
    uint32_t x[16];
    const bool rows = features & kCpuSsse3;
    while (length > 0) {
        if (rows) ChaChaBlockSsse3(ctx->state, ks);
        else ChaChaBlock(ctx->state, ks, x);
        if (length >= 64) {
            for (size_t i = 0; i < 64; i += 8) StoreLe64(buf + i, LoadLe64(buf + i) ^ LoadLe64(ks + i));
            buf += 64;
            length -= 64;
        } else {
            // The unused tail of the last key stream block is dropped, so a later call cannot
            // continue in the middle of a block.
            for (size_t i = 0; i < length; ++i) buf[i] ^= ks[i];
            length = 0;
        }
        ++ctx->state[12];
    }
    SecureZero(ks, sizeof(ks));
    SecureZero(x, sizeof(x));
}

// Restarts at first_counter for each message, which keeps block 0 for the MAC key. An int length
// covers at most 2^25 blocks, so the 32-bit counter cannot wrap.
void ApplyKeyStream(CryptChaChaCtxT* ctx, uint8_t* buf, size_t length) {
    ctx->state[12] = ctx->first_counter;
    KeyStreamFromCounter(ctx, buf, length);
}

// Poly1305 on 44/44/42-bit limbs.
struct Poly1305 {
    // Limbs weigh 2^0, 2^44 and 2^88. r is the multiplier, h the running sum, and pad the second
    // half of the key, added only at the end.
    uint64_t r0, r1, r2;
    uint64_t s1, s2;  // r1 * 20, r2 * 20 (5 * 4 for the 44/42-bit carry)
    uint64_t h0 = 0, h1 = 0, h2 = 0;
    uint64_t pad0, pad1;
    uint8_t partial[16];
    size_t partialLen = 0;

    explicit Poly1305(const uint8_t* key) {
        const uint64_t t0 = LoadLe64(key);
        const uint64_t t1 = LoadLe64(key + 8);
        // Clamped r, split into limbs.
        r0 = t0 & 0xffc0fffffffULL;
        // Limb 1 takes the top 20 bits of t0 and the low 24 bits of t1; limb 2 takes the 40 bits
        // left in t1. The masks clamp and split in one step.
        r1 = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
        r2 = (t1 >> 24) & 0x00ffffffc0fULL;
        // Products that land at 2^132 wrap to 4 * 5 = 20 at the bottom, because 2^130 is 5 modulo
        // 2^130 - 5. Multiplying r beforehand saves doing it for each block.
        s1 = r1 * (5 << 2);
        s2 = r2 * (5 << 2);
        pad0 = LoadLe64(key + 16);
        pad1 = LoadLe64(key + 24);
    }

    // For each 16 bytes, h = (h + block + hibit * 2^128) * r, only partly reduced. A tail shorter
    // than 16 bytes is ignored, so callers buffer or pad it first.
    void Blocks(const uint8_t* m, size_t len, uint64_t hibit) {
        typedef unsigned __int128 u128;
        while (len >= 16) {
            const uint64_t t0 = LoadLe64(m);
            const uint64_t t1 = LoadLe64(m + 8);
            h0 += t0 & 0xfffffffffffULL;
            h1 += ((t0 >> 44) | (t1 << 20)) & 0xfffffffffffULL;
            // Limb 2 starts at bit 88, so bit 40 in it is bit 128 of the block.
            h2 += ((t1 >> 24) & 0x3ffffffffffULL) | (hibit << 40);

            const u128 d0 = u128(h0) * r0 + u128(h1) * s2 + u128(h2) * s1;
            u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * s2;
            u128 d2 = u128(h0) * r2 + u128(h1) * r1 + u128(h2) * r0;

            uint64_t c = uint64_t(d0 >> 44);
            h0 = uint64_t(d0) & 0xfffffffffffULL;
            d1 += c;
            c = uint64_t(d1 >> 44);
            h1 = uint64_t(d1) & 0xfffffffffffULL;
            d2 += c;
            c = uint64_t(d2 >> 42);
            h2 = uint64_t(d2) & 0x3ffffffffffULL;
            // What spills over bit 130 comes back at the bottom times 5. The last carry is left in
            // h1, which may slightly exceed 44 bits; the 128-bit products have ample room for
            // that.
            h0 += c * 5;
            c = h0 >> 44;
            h0 &= 0xfffffffffffULL;
            h1 += c;

            m += 16;
            len -= 16;
        }
    }

    void Update(const uint8_t* m, size_t len) {
        partialLen =
                FeedBlocks(partial, 16, partialLen, m, len, [this](const uint8_t* block) { Blocks(block, 16, 1); });
    }

    // Zero bytes up to the next multiple of 16.
    void PadTo16() {
        // A block filled up with zeros is fed with the high bit set like a full one, since the MAC
        // input here is defined as already padded. On a 16-byte boundary nothing is added.
        if (partialLen) {
            std::memset(partial + partialLen, 0, 16 - partialLen);
            Blocks(partial, 16, 1);
            partialLen = 0;
        }
    }

    // Brings h to its unique value below p before the pad is added; equal residues must give equal
    // tags. The state is consumed, so no Update may follow.
    void Finish(uint8_t* tag) {
        PadTo16();
        // Full carry.
        uint64_t c = h1 >> 44;
        h1 &= 0xfffffffffffULL;
        h2 += c;
        c = h2 >> 42;
        h2 &= 0x3ffffffffffULL;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= 0xfffffffffffULL;
        h1 += c;
        c = h1 >> 44;
        h1 &= 0xfffffffffffULL;
        h2 += c;
        c = h2 >> 42;
        h2 &= 0x3ffffffffffULL;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= 0xfffffffffffULL;
        h1 += c;

        // g = h + 5 - 2^130; take g when h >= p.
        uint64_t g0 = h0 + 5;
        c = g0 >> 44;
        g0 &= 0xfffffffffffULL;
        uint64_t g1 = h1 + c;
        c = g1 >> 44;
        g1 &= 0xfffffffffffULL;
        uint64_t g2 = h2 + c - (uint64_t(1) << 42);

        // Selection by mask avoids a branch on secret data. For h = p the limbs of g all become 0
        // without underflow, so the mask is all ones and 0 replaces p; for h = 0, g2 goes negative
        // and h stays.
        const uint64_t mask = (g2 >> 63) - 1;  // all ones when g2 did not underflow
        g0 &= mask;
        g1 &= mask;
        g2 &= mask;
        h0 = (h0 & ~mask) | g0;
        h1 = (h1 & ~mask) | g1;
        h2 = (h2 & ~mask) | g2;

        // h + s mod 2^128.
        const uint64_t lo = h0 | (h1 << 44);
        const uint64_t hi = (h1 >> 20) | (h2 << 24);
        typedef unsigned __int128 u128;
        const u128 sum = ((u128(hi) << 64) | lo) + ((u128(pad1) << 64) | pad0);
        StoreLe64(tag, uint64_t(sum));
        StoreLe64(tag + 8, uint64_t(sum >> 64));
    }

    ~Poly1305() { SecureZero(this, sizeof(*this)); }
};

// Poly1305 on two 64-bit limbs and a small top one (mulx where built for BMI2).
struct Poly1305W64 {
    Poly1305W64State st;
    uint64_t pad0, pad1;
    uint8_t partial[16];
    size_t partialLen = 0;

    // The same clamp as in the other version, applied to whole 64-bit words.
    explicit Poly1305W64(const uint8_t* key) {
        st.r0 = LoadLe64(key) & 0x0ffffffc0fffffffULL;
        st.r1 = LoadLe64(key + 8) & 0x0ffffffc0ffffffcULL;
        // A product at 2^128 with r1 equals one at 2^130 with r1 / 4, so it folds back as 5 * r1 /
        // 4. Clamping cleared the low two bits of r1, which makes the shift exact.
        st.s1 = st.r1 + (st.r1 >> 2);
        st.h0 = st.h1 = st.h2 = 0;
        pad0 = LoadLe64(key + 16);
        pad1 = LoadLe64(key + 24);
    }

    void Update(const uint8_t* m, size_t len) {
        if (partialLen) {
            partialLen = FeedBlocks(partial, 16, partialLen, m, len,
                                    [this](const uint8_t* block) { Poly1305W64Blocks(&st, block, 16, 1); });
            return;
        }
        // With nothing buffered, whole blocks go straight from the input in one call: 50 bytes
        // give 48 at once and 2 kept in partial.
        const size_t whole = len & ~size_t(15);
        Poly1305W64Blocks(&st, m, whole, 1);
        partialLen = len - whole;
        if (partialLen) std::memcpy(partial, m + whole, partialLen);
    }

    void PadTo16() {
        if (partialLen) {
            std::memset(partial + partialLen, 0, 16 - partialLen);
            Poly1305W64Blocks(&st, partial, 16, 1);
            partialLen = 0;
        }
    }

    void Finish(uint8_t* tag) {
        PadTo16();
        Poly1305W64Finish(&st, pad0, pad1, tag);
    }

    ~Poly1305W64() { SecureZero(this, sizeof(*this)); }
};

// Runs over ciphertext, so it belongs after the key stream when sealing and before it when
// opening. It leaves state[12] at 0, which ApplyKeyStream sets again itself.
template <typename Poly>
void ComputeTagWith(CryptChaChaCtxT* ctx, const uint8_t* aad, size_t aadLen, const uint8_t* cipher, size_t len,
                    uint8_t* tag) {
    uint8_t block0[64];
    uint32_t x[16];
    ctx->state[12] = 0;
    ChaChaBlock(ctx->state, block0, x);
    SecureZero(x, sizeof(x));
    // The MAC key is the first 32 bytes of block 0: 16 for r and 16 for the pad. The rest goes
    // unused.
    Poly poly(block0);
    SecureZero(block0, sizeof(block0));

    if (aadLen) poly.Update(aad, aadLen);
    poly.PadTo16();
    if (len) poly.Update(cipher, len);
    poly.PadTo16();
    uint8_t lens[16];
    // The two lengths settle where data ends and padding begins; without them, extra trailing
    // zeros within the padding would give the same tag. 12 bytes of additional data and 20 of
    // ciphertext make 16 + 32 + 16 = 64 bytes of MAC input.
    StoreLe64(lens, aadLen);
    StoreLe64(lens + 8, len);
    poly.Update(lens, 16);
    poly.Finish(tag);
}

// Both bits are needed: CryptStitched calls the AVX2 key stream without testing for it again.
bool UseStitched() {
    const uint32_t both = kCpuAvx2 | kCpuBmi2;
    return (CpuFeatures() & both) == both;
}

// Seals or opens in 16 KiB pieces, each through the key stream and the vector MAC while
// it is in the cache; the tag is the same as from the MAC over the whole ciphertext.
void CryptStitched(CryptChaChaCtxT* ctx, uint8_t* buf, size_t len, const uint8_t* aad, size_t aadLen, bool encrypt,
                   uint8_t* tag) {
    uint8_t block0[64];
    ctx->state[12] = 0;
    if (CpuFeatures() & kCpuSsse3) {
        ChaChaBlockSsse3(ctx->state, block0);
    } else {
        uint32_t x[16];
        ChaChaBlock(ctx->state, block0, x);
        SecureZero(x, sizeof(x));
    }
    Poly1305W64 poly(block0);
    SecureZero(block0, sizeof(block0));
    if (aadLen) poly.Update(aad, aadLen);
    // Must come before the bulk MAC below, which works on poly.st directly and would pass over
    // bytes still waiting in partial.
    poly.PadTo16();

    ctx->state[12] = ctx->first_counter;
    // 512 bytes are eight blocks, the least the wide key stream takes. For 20000 bytes whole is
    // 19968, done as pieces of 16384 and 3584, and rest is 32.
    const size_t whole = len / 512 * 512;
    if (whole) {
        // Key stream and MAC in turn over pieces that stay in the first-level cache.
        const uint32_t features = CpuFeatures();
        const bool avx512 = features & kCpuAvx512Vl;
        const bool ifma = avx512 && (features & kCpuIfma);
        Poly1305Powers powers;
        Poly1305Powers44 powers44;
        if (ifma) Poly1305IfmaPowersInit(&poly.st, &powers44);
        else Poly1305PowersInit(&poly.st, &powers);
        const auto mac = [&](const uint8_t* p, size_t n) {
            if (ifma) Poly1305IfmaBlocks(&poly.st, &powers44, p, n);
            else Poly1305Avx2Blocks(&poly.st, &powers, p, n);
        };
        constexpr size_t kPiece = 16384;
        for (size_t off = 0; off < whole; off += kPiece) {
            const size_t n = whole - off < kPiece ? whole - off : kPiece;
            // The MAC must see ciphertext: before the XOR when opening, after it when sealing.
            if (!encrypt) mac(buf + off, n);
            if (avx512) ChaChaXorAvx512(ctx->state, buf + off, n / 64);
            else ChaChaXorAvx2(ctx->state, buf + off, n / 64);
            ctx->state[12] += uint32_t(n / 64);
            if (encrypt) mac(buf + off, n);
        }
        // The powers derive from the secret r, so whichever set was filled is wiped.
        if (ifma) SecureZero(&powers44, sizeof(powers44));
        else SecureZero(&powers, sizeof(powers));
    }
    const size_t rest = len - whole;
    if (!encrypt && rest) poly.Update(buf + whole, rest);
    // Continues from the counter the pieces left, where ApplyKeyStream would restart it and repeat
    // key stream.
    KeyStreamFromCounter(ctx, buf + whole, rest);
    if (encrypt && rest) poly.Update(buf + whole, rest);
    if (encrypt) ctx->state[12] = 0;  // as the separate passes leave it
    poly.PadTo16();
    uint8_t lens[16];
    StoreLe64(lens, aadLen);
    StoreLe64(lens + 8, len);
    poly.Update(lens, 16);
    poly.Finish(tag);
}

void ComputeTag(CryptChaChaCtxT* ctx, const uint8_t* aad, size_t aadLen, const uint8_t* cipher, size_t len,
                uint8_t* tag) {
    if (CpuFeatures() & kCpuBmi2) ComputeTagWith<Poly1305W64>(ctx, aad, aadLen, cipher, len, tag);
    else ComputeTagWith<Poly1305>(ctx, aad, aadLen, cipher, len, tag);
}

bool ArgumentsOk(const CryptChaChaCtxT* ctx, int length, int nonce_length, int aad_length, const void* tag,
                 int tag_length) {
    // first_counter is 1 only after a successful init, so this also turns away unkeyed contexts.
    // The additional data length matters only when there is a tag.
    if (ctx->first_counter != 1 || nonce_length != kNonceLen || length < 0) return false;
    if (tag && (tag_length != kTagLen || aad_length < 0)) return false;
    return true;
}

}  // namespace

int CryptChaChaInit(CryptChaChaCtxT* ctx, const void* key, int key_length) {
    // Clearing comes before the length check, so a failed call also drops any earlier key and
    // leaves first_counter at 0.
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    if (key_length != 16 && key_length != 32) return -1;
    const uint8_t* k = static_cast<const uint8_t*>(key);
    const char* constant = key_length == 32 ? "expand 32-byte k" : "expand 16-byte k";
    for (int i = 0; i < 4; ++i) ctx->state[i] = LoadLe32(reinterpret_cast<const uint8_t*>(constant) + 4 * i);
    for (int i = 0; i < 4; ++i) ctx->state[4 + i] = LoadLe32(k + 4 * i);
    // A 16-byte key fills both key rows with the same bytes; the different constant keeps its
    // stream apart from that of a 32-byte key.
    const uint8_t* second = key_length == 32 ? k + 16 : k;
    for (int i = 0; i < 4; ++i) ctx->state[8 + i] = LoadLe32(second + 4 * i);
    ctx->first_counter = 1;
    return 0;
}

int CryptChaChaEncrypt(CryptChaChaCtxT* ctx, void* buffer, int length, const void* nonce, int nonce_length,
                       const void* aad, int aad_length, void* tag, int tag_length) {
    if (!ArgumentsOk(ctx, length, nonce_length, aad_length, tag, tag_length)) return -1;
    uint8_t* buf = static_cast<uint8_t*>(buffer);
    SetNonce(ctx, static_cast<const uint8_t*>(nonce));
    if (tag && UseStitched()) {
        CryptStitched(ctx, buf, size_t(length), static_cast<const uint8_t*>(aad), size_t(aad_length), true,
                      static_cast<uint8_t*>(tag));
        return length;
    }
    ApplyKeyStream(ctx, buf, size_t(length));
    if (tag)
        ComputeTag(ctx, static_cast<const uint8_t*>(aad), size_t(aad_length), buf, size_t(length),
                   static_cast<uint8_t*>(tag));
    return length;
}

int CryptChaChaDecrypt(CryptChaChaCtxT* ctx, void* buffer, int length, const void* nonce, int nonce_length,
                       const void* aad, int aad_length, const void* tag, int tag_length) {
    if (!ArgumentsOk(ctx, length, nonce_length, aad_length, tag, tag_length)) return -1;
    uint8_t* buf = static_cast<uint8_t*>(buffer);
    SetNonce(ctx, static_cast<const uint8_t*>(nonce));
    if (tag && UseStitched()) {
        // Opened while the MAC runs; a mismatch wipes the opened text all the same.
        uint8_t computed[16];
        CryptStitched(ctx, buf, size_t(length), static_cast<const uint8_t*>(aad), size_t(aad_length), false, computed);
        const uint8_t diff = ConstTimeDiff(computed, static_cast<const uint8_t*>(tag), kTagLen);
        SecureZero(computed, sizeof(computed));
        if (diff != 0) {
            // Wiped on this route too, so a failed check leaves the same zeroed buffer on either
            // one.
            SecureZero(buf, size_t(length));
            return -1;
        }
        return length;
    }
    if (tag) {
        uint8_t computed[16];
        ComputeTag(ctx, static_cast<const uint8_t*>(aad), size_t(aad_length), buf, size_t(length), computed);
        const uint8_t diff = ConstTimeDiff(computed, static_cast<const uint8_t*>(tag), kTagLen);
        SecureZero(computed, sizeof(computed));
        if (diff != 0) {
            // Nothing has been decrypted yet here; the ciphertext itself is cleared.
            SecureZero(buf, size_t(length));
            return -1;
        }
    }
    ApplyKeyStream(ctx, buf, size_t(length));
    return length;
}
