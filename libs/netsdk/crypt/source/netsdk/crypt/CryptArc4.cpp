/*
 * Generates the RC4 key stream, XORs it into buffers, and uses it to turn short texts into
 * printable strings of fixed length. Everything draws its bytes from one generator step, which
 * advances the context, so the order of calls on a context determines the output. The text encoder
 * uses two streams: a local one from the caller's key that enciphers, and a process-wide one that
 * supplies filler after the text. The decoder needs just the first.
 */
#include <netsdk/crypt/CryptArc4.h>

#include <netsdk/crypt/CryptRand.h>

#include "CryptUtil.h"

namespace {

using namespace netsdk::crypt::detail;

// One generator step. The uint8_t casts make the indices wrap at 256, as the algorithm requires,
// and the output is looked up after the swap.
inline uint8_t NextByte(CryptArc4CtxT* ctx) {
    const uint8_t i = uint8_t(ctx->i + 1);
    const uint8_t si = ctx->s[i];
    const uint8_t j = uint8_t(ctx->j + si);
    const uint8_t sj = ctx->s[j];
    ctx->s[i] = sj;
    ctx->s[j] = si;
    ctx->i = i;
    ctx->j = j;
    return ctx->s[uint8_t(si + sj)];
}

// The text scrambler's process-wide state: a random pool, stirred and used as the key
// of the filler stream on every call.
struct TextState {
    bool seeded = false;
    uint8_t pool[32] = {};
    CryptArc4CtxT stream = {};
};
TextState sText;

// Remainder in 0..95 for negative values too, where % alone would give a negative one: -1 becomes
// 95.
inline int Mod96(int v) { return ((v % 96) + 96) % 96; }

}  // namespace

void CryptArc4Init(CryptArc4CtxT* ctx, const void* key, int key_length, int iterations) {
    for (int n = 0; n < 256; ++n) ctx->s[n] = uint8_t(n);
    ctx->i = 0;
    ctx->j = 0;
    // Without a key the state stays the identity permutation and the discard is skipped as well.
    if (key_length < 1 || !key) return;
    const uint8_t* k = static_cast<const uint8_t*>(key);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        // The key repeats over the 256 steps; bytes of a key past the 256th have no effect.
        j = uint8_t(j + ctx->s[n] + k[n % key_length]);
        const uint8_t t = ctx->s[n];
        ctx->s[n] = ctx->s[j];
        ctx->s[j] = t;
    }
    // iterations = 2 discards 512 bytes, while 0 and 1 discard none. Both ends must use the same
    // value.
    if (iterations >= 2) CryptArc4Advance(ctx, 256 * iterations);
}

void CryptArc4Advance(CryptArc4CtxT* ctx, int count) {
    for (int n = 0; n < count; ++n) NextByte(ctx);
}

void CryptArc4Crypt(CryptArc4CtxT* ctx, void* buffer, int length) {
    uint8_t* b = static_cast<uint8_t*>(buffer);
    // The stream position carries over, so enciphering a buffer in pieces gives the same bytes as
    // one call.
    for (int n = 0; n < length; ++n) b[n] ^= NextByte(ctx);
}

int CryptArc4Buffer(void* buffer, int length, const void* key, int key_length, int) {
    CryptArc4CtxT ctx;
    // iterations is 0 so that Init discards nothing itself; the next line discards 12 * 256 = 3072
    // bytes.
    CryptArc4Init(&ctx, key, key_length, 0);
    if (key_length >= 1 && key) CryptArc4Advance(&ctx, 256 * kCryptArc4BufferDiscardBlocks);
    CryptArc4Crypt(&ctx, buffer, length);
    SecureZero(&ctx, sizeof ctx);
    return 0;
}

void CryptArc4TextEncode(char* output, int output_size, const char* text, const void* key, int key_length,
                         int iterations) {
    if (!output || output_size < 1) return;
    if (output_size == 1) {
        output[0] = 0;
        return;
    }
    // First use in the process: the pool is filled with random bytes, and the filler stream is
    // keyed from this first caller's key.
    if (!sText.seeded) {
        CryptRandGet(sText.pool, sizeof sText.pool);
        CryptArc4Init(&sText.stream, key, key_length, iterations);
        sText.seeded = true;
    }
    CryptArc4CtxT local;
    CryptArc4Init(&local, key, key_length, iterations);
    // Stirs the pool with the old stream before rekeying the stream from it, so each call starts
    // its filler from a changed pool.
    for (uint8_t& b : sText.pool) b ^= NextByte(&sText.stream);
    CryptArc4Init(&sText.stream, sText.pool, sizeof sText.pool, iterations);

    bool inText = text != nullptr;
    uint8_t e = 0, f = 0;
    for (int n = 0; n < output_size - 1; ++n) {
        uint8_t plain;
        if (inText) {
            plain = uint8_t(*text);
            // The text's NUL is taken once; it maps to the end marker.
            if (*text++ == 0) inText = false;
        } else {
            // Filler falls in 32..95 and so cannot be mistaken for the end marker 127. It mixes in
            // the previous plain character f.
            plain = uint8_t(((NextByte(&sText.stream) ^ f) & 63) + 32);
        }
        // Text bytes outside 32..126 also become 127, so decoding stops at the first of them.
        f = plain >= 32 && plain <= 126 ? plain : 127;
        // The shift is a running XOR of the key stream, so each position depends on the stream
        // bytes before it.
        e ^= NextByte(&local);
        // Adds the shift modulo 96. For f = 65 and e = 200 the shift is 8, and 33 + 8 + 32 gives
        // 73; decoding takes 73 - 32 - 8 = 33 back to 65.
        output[n] = char(Mod96((f - 32) + e % 96) + 32);
    }
    output[output_size - 1] = 0;
    SecureZero(&local, sizeof local);
}

void CryptArc4TextDecode(char* output, int output_size, const char* encoded, const void* key, int key_length,
                         int iterations) {
    if (!output || output_size < 1) return;
    int n = 0;
    if (encoded) {
        CryptArc4CtxT local;
        CryptArc4Init(&local, key, key_length, iterations);
        uint8_t e = 0;
        for (; n < output_size - 1 && encoded[n]; ++n) {
            // Must step exactly once per character, as in the encoder, to rebuild the same shifts.
            e ^= NextByte(&local);
            const int plain = Mod96(int(uint8_t(encoded[n])) - 32 - e % 96) + 32;
            if (plain == 127) break;
            output[n] = char(plain);
        }
        SecureZero(&local, sizeof local);
    }
    // n is the number of characters deciphered, so a null input gives an empty string.
    output[n] = 0;
}
