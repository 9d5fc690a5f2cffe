/*
 * Computes HMAC over any hash of the registry, split into a keying step and a per-message step.
 * Keying absorbs the two padded key blocks into an inner and an outer hash state; each message
 * then continues from copies of them, so a keyed context can serve many messages. The one-shot
 * form keys a temporary context, uses it once and wipes it.
 */
#include <netsdk/crypt/CryptHash.h>

#include "CryptUtil.h"

#include <cstring>

using netsdk::crypt::detail::SecureZero;

namespace {

// SHA-384 and SHA-512, with digests of 48 and 64 bytes, work on 128-byte blocks; the other hashes
// count as 64.
int BlockLength(const CryptHashEntryT* e) { return e->digest_size < 48 ? 64 : 128; }

bool LengthsOk(const CryptHmacBufT* buffers, int buffer_count) {
    // With a count of zero the list is never read, so it may be null.
    if (buffer_count < 0) return false;
    for (int i = 0; i < buffer_count; ++i)
        if (buffers[i].length < 0) return false;
    return true;
}

}  // namespace

int CryptHmacKeyInit(CryptHmacKeyT* ctx, const void* key, int key_length, CryptHashType type) {
    // Clearing first leaves entry null on the error return, which marks the context as unkeyed.
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    const CryptHashEntryT* e = CryptHashGet(type);
    if (!e || key_length < 0) return -1;

    const int digestSize = e->digest_size;
    const int blockLen = BlockLength(e);
    uint8_t keyDigest[64];
    const uint8_t* k = static_cast<const uint8_t*>(key);
    // A key longer than a block is replaced by its digest: 100 bytes become 32 under SHA-256 but
    // are used as they are under SHA-512. ctx->inner serves as scratch here and is initialized
    // again below.
    if (key_length > blockLen) {
        e->init(&ctx->inner, digestSize);
        e->update(&ctx->inner, key, key_length);
        e->final(&ctx->inner, keyDigest, digestSize);
        k = keyDigest;
        key_length = digestSize;
    }

    uint8_t ipad[128];
    uint8_t opad[128];
    std::memset(ipad, 0, sizeof(ipad));
    // The test lets an empty key come with a null pointer; it then acts as a block of zeros.
    if (key_length > 0) std::memcpy(ipad, k, key_length);
    for (int i = 0; i < blockLen; ++i) {
        // opad has to be derived before the next line changes the key byte in ipad.
        opad[i] = uint8_t(ipad[i] ^ 0x5c);
        ipad[i] ^= 0x36;
    }
    e->init(&ctx->inner, digestSize);
    e->update(&ctx->inner, ipad, blockLen);
    e->init(&ctx->outer, digestSize);
    e->update(&ctx->outer, opad, blockLen);
    ctx->entry = e;

    SecureZero(keyDigest, sizeof(keyDigest));
    SecureZero(ipad, sizeof(ipad));
    SecureZero(opad, sizeof(opad));
    return 0;
}

int CryptHmacKeyCalcMulti(const CryptHmacKeyT* ctx, void* output, int output_length, const CryptHmacBufT* buffers,
                          int buffer_count) {
    const CryptHashEntryT* e = ctx->entry;
    if (!e || output_length < 0 || !LengthsOk(buffers, buffer_count)) return -1;
    const int digestSize = e->digest_size;

    // Working on a copy keeps the context as keyed for the next message.
    CryptHashStateT state = ctx->inner;
    uint8_t inner[64];
    for (int i = 0; i < buffer_count; ++i)
        if (buffers[i].length > 0) e->update(&state, buffers[i].data, buffers[i].length);
    e->final(&state, inner, digestSize);

    // Everything is read before the output, which may overlap the input, is written.
    state = ctx->outer;
    e->update(&state, inner, digestSize);
    // A shorter output_length truncates the digest; a longer one leaves the bytes past the digest
    // size alone.
    e->final(&state, output, output_length < digestSize ? output_length : digestSize);

    SecureZero(&state, sizeof(state));
    SecureZero(inner, sizeof(inner));
    return 0;
}

int CryptHmacKeyCalc(const CryptHmacKeyT* ctx, void* output, int output_length, const void* data, int data_length) {
    const CryptHmacBufT one = {data, data_length};
    return CryptHmacKeyCalcMulti(ctx, output, output_length, &one, 1);
}

// Zeroing the whole struct also nulls entry, so later calculations return -1.
void CryptHmacKeyClear(CryptHmacKeyT* ctx) { SecureZero(ctx, sizeof(*ctx)); }

int CryptHmacCalcMulti(void* output, int output_length, const CryptHmacBufT* buffers, int buffer_count, const void* key,
                       int key_length, CryptHashType type) {
    // Everything is checked up front, so keying below cannot fail and its result needs no test.
    if (!CryptHashGet(type) || output_length < 0 || key_length < 0 || !LengthsOk(buffers, buffer_count)) return -1;
    CryptHmacKeyT keyed;
    CryptHmacKeyInit(&keyed, key, key_length, type);
    const int r = CryptHmacKeyCalcMulti(&keyed, output, output_length, buffers, buffer_count);
    CryptHmacKeyClear(&keyed);
    return r;
}
