#pragma once
// JSON Web Key sets (RFC 7517) read into one fixed record, and the signature
// check of a compact JSON Web Signature (RFC 7515) against such a set.

#include <cstdint>

constexpr int32_t kJwsKidSize = 128;
constexpr int32_t kJwsKeyTypeEc = 0;
constexpr int32_t kJwsKeyTypeRsa = 1;
constexpr int32_t kJwsKeyTypeOct = 2;
constexpr int32_t kJwsUseSig = 0;
constexpr int32_t kJwsUseEnc = 1;

struct JwsKeyT {
    char kid[kJwsKidSize];  // NUL-terminated, never empty
    int32_t keyType;
    int32_t use;
    union {
        struct {
            int32_t modulusLength;
            uint8_t modulus[512];
            uint8_t exponent[3];
        } rsa;
        struct {
            uint8_t key[128];  // the secret, or 04 x y
            int32_t keyLength;
        } raw;
    };
};

struct JwsKeySetT {
    int32_t count;
    int32_t groupId;
    void* groupData;
    JwsKeyT keys[1];  // count entries
};

// The set, allocated ('jwts') in the current memory group; null when the text
// does not parse, holds no key or any key is unusable.
JwsKeySetT* JwsKeySetParse(const char* json);
void JwsKeySetFree(JwsKeySetT* set);
// 1 when the token's signature verifies with a key of the set, else 0. With a
// payload buffer the decoded payload is left in it on 1; on 0 it is cleared.
int32_t JwsVerify(const JwsKeySetT* set, const char* token, uint8_t* payload, int32_t payloadSize);
