#include <netsdk/crypt/CryptHash.h>

#include "CryptUtil.h"

#include <cstring>

using netsdk::crypt::detail::SecureZero;

int CryptHmacCalcMulti(void* output, int output_length, const CryptHmacBufT* buffers, int buffer_count, const void* key,
                       int key_length, CryptHashType type) {
    const CryptHashEntryT* e = CryptHashGet(type);
    if (!e || output_length < 0 || buffer_count < 0 || key_length < 0) return -1;
    for (int i = 0; i < buffer_count; ++i)
        if (buffers[i].length < 0) return -1;

    const int digestSize = e->digest_size;
    const int blockLen = digestSize < 48 ? 64 : 128;

    CryptHashStateT state;
    uint8_t keyDigest[64];
    const uint8_t* k = static_cast<const uint8_t*>(key);
    if (key_length > blockLen) {
        e->init(&state, digestSize);
        e->update(&state, key, key_length);
        e->final(&state, keyDigest, digestSize);
        k = keyDigest;
        key_length = digestSize;
    }

    uint8_t ipad[128];
    uint8_t opad[128];
    std::memset(ipad, 0, sizeof(ipad));
    if (key_length > 0) std::memcpy(ipad, k, key_length);
    for (int i = 0; i < blockLen; ++i) {
        opad[i] = uint8_t(ipad[i] ^ 0x5c);
        ipad[i] ^= 0x36;
    }

    uint8_t inner[64];
    e->init(&state, digestSize);
    e->update(&state, ipad, blockLen);
    for (int i = 0; i < buffer_count; ++i)
        if (buffers[i].length > 0) e->update(&state, buffers[i].data, buffers[i].length);
    e->final(&state, inner, digestSize);

    e->init(&state, digestSize);
    e->update(&state, opad, blockLen);
    e->update(&state, inner, digestSize);
    e->final(&state, output, output_length < digestSize ? output_length : digestSize);

    SecureZero(&state, sizeof(state));
    SecureZero(keyDigest, sizeof(keyDigest));
    SecureZero(ipad, sizeof(ipad));
    SecureZero(opad, sizeof(opad));
    SecureZero(inner, sizeof(inner));
    return 0;
}
