/*
 * Turns a JSON Web Key set into one flat allocation and checks compact JWS tokens against it.
 * JwsKeySetParse tokenises the text, counts the keys and has ReadKey fill one record per key; a
 * single refused key drops the whole set. JwsVerify clears the caller's buffer, lets Check decide,
 * and decodes the payload only after a 1. Check takes the algorithm from the token's header and
 * the key from the set, then compares an HMAC or runs the RSA or EC signature check. The set
 * carries the memory group it was allocated in, which later tokenising and the final free use
 * again.
 */
#include <netsdk/jws/Jws.h>

#include <netsdk/cert/Asn.h>
#include <netsdk/cert/CryptSig.h>
#include <netsdk/cert/X509.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmJson.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/crypt/CryptUtil.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace {

constexpr int32_t kMemTag = TolmFourCc("jwts");
// Upper bound in bytes for a decoded token header; Check allocates one more byte for the
// terminator.
constexpr int32_t kHeaderArea = 12288;

// Ties a header's alg name to the digest and to the one key type that may serve it.
struct AlgT {
    const char* name;
    CryptHashType hash;
    int32_t keyType;
};

// Names match by exact, case-sensitive comparison. ReadKey never produces key type 3, so an EdDSA
// token finds its row here but no key, and gets 0.
constexpr AlgT kAlgs[] = {
        {"HS256", CRYPT_HASH_SHA256, kJwsKeyTypeOct}, {"HS384", CRYPT_HASH_SHA384, kJwsKeyTypeOct},
        {"HS512", CRYPT_HASH_SHA512, kJwsKeyTypeOct}, {"RS256", CRYPT_HASH_SHA256, kJwsKeyTypeRsa},
        {"RS384", CRYPT_HASH_SHA384, kJwsKeyTypeRsa}, {"RS512", CRYPT_HASH_SHA512, kJwsKeyTypeRsa},
        {"ES256", CRYPT_HASH_SHA256, kJwsKeyTypeEc},  {"ES384", CRYPT_HASH_SHA384, kJwsKeyTypeEc},
        {"PS256", CRYPT_HASH_SHA256, kJwsKeyTypeRsa}, {"PS384", CRYPT_HASH_SHA384, kJwsKeyTypeRsa},
        {"PS512", CRYPT_HASH_SHA512, kJwsKeyTypeRsa}, {"EdDSA", CRYPT_HASH_NONE, 3},
};

// A member of the object at element, read into out (size - 1 characters at
// most); empty when absent or no string.
void Member(const void* tokens, const char* element, const char* name, char* out, int32_t size) {
    char path[16] = ".";
    // The bound of 14 leaves room for the leading dot and the terminator in the 16 bytes; "kid"
    // gives the path ".kid".
    std::strncat(path, name, sizeof(path) - 2);
    out[0] = 0;
    const char* value = TolmJsonFindIn(tokens, element, path, 0);
    if (value == nullptr || TolmJsonReadString(value, out, size, "") <= 0) out[0] = 0;
}

int32_t Decode(const char* text, uint8_t* out, int32_t size) {
    return Base64DecodeUrl(text, int32_t(std::strlen(text)), out, size);
}

bool ReadKey(const void* tokens, const char* element, JwsKeyT* key) {
    Member(tokens, element, "kid", key->kid, sizeof(key->kid));
    if (key->kid[0] == 0) return false;
    // Sized so that an over-long modulus is refused and not cut to a valid one: 513 bytes encode
    // to 684 characters, which still fit here and then fail to decode into the 512-byte field.
    char text[685];
    Member(tokens, element, "kty", text, 8);
    if (std::strcmp(text, "RSA") == 0) {
        key->keyType = kJwsKeyTypeRsa;
    } else if (std::strcmp(text, "oct") == 0) {
        key->keyType = kJwsKeyTypeOct;
    } else if (std::strcmp(text, "EC") == 0) {
        key->keyType = kJwsKeyTypeEc;
    } else {
        return false;
    }
    Member(tokens, element, "use", text, 8);
    if (std::strcmp(text, "enc") == 0) {
        key->use = kJwsUseEnc;
    } else if (std::strcmp(text, "sig") == 0) {
        key->use = kJwsUseSig;
    } else {
        return false;
    }
    if (key->keyType == kJwsKeyTypeRsa) {
        Member(tokens, element, "e", text, sizeof(text));
        // Exactly three bytes are required, as in "AQAB" (01 00 01), because Check later passes a
        // fixed exponent length of 3.
        if (Decode(text, key->rsa.exponent, 3) != 3) return false;
        Member(tokens, element, "n", text, sizeof(text));
        const int32_t n = Decode(text, key->rsa.modulus, sizeof(key->rsa.modulus));
        if (n < 1) return false;
        key->rsa.modulusLength = n;
        return true;
    }
    if (key->keyType == kJwsKeyTypeOct) {
        // 172 characters can hold 129 bytes, one more than the key field, so a secret that is too
        // long fails in Decode and is not shortened silently.
        Member(tokens, element, "k", text, 173);
        const int32_t n = Decode(text, key->raw.key, sizeof(key->raw.key));
        if (n < 1) return false;
        key->raw.keyLength = n;
        return true;
    }
    Member(tokens, element, "crv", text, 8);
    int32_t size = 0;
    if (std::strcmp(text, "P-256") == 0) {
        size = 32;
    } else if (std::strcmp(text, "P-384") == 0) {
        size = 48;
    } else {
        return false;
    }
    // The point is stored uncompressed: the byte 04, then x, then y. P-256 gives 1 + 2 * 32 = 65
    // bytes and P-384 gives 97, both within the 128-byte field. Each coordinate must decode to the
    // full curve size, so one with its leading zeros dropped is refused.
    key->raw.key[0] = 4;
    Member(tokens, element, "x", text, 173);
    if (Decode(text, key->raw.key + 1, size) != size) return false;
    Member(tokens, element, "y", text, 173);
    if (Decode(text, key->raw.key + 1 + size, size) != size) return false;
    key->raw.keyLength = 1 + 2 * size;
    return true;
}

}  // namespace

JwsKeySetT* JwsKeySetParse(const char* json) {
    if (json == nullptr) return nullptr;
    int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    void* tokens = TolmJsonTokenizeAlloc(json, -1, kMemTag, groupId, groupData);
    if (tokens == nullptr) return nullptr;
    // A first pass only counts, since the set is one block whose size must be known before
    // allocating.
    int32_t count = 0;
    while (TolmJsonFindIn(tokens, nullptr, "keys[", count) != nullptr) ++count;
    JwsKeySetT* set = nullptr;
    if (count > 0) {
        // keys is declared with one element, so the size is taken from its offset plus count
        // records.
        const size_t bytes = offsetof(JwsKeySetT, keys) + size_t(count) * sizeof(JwsKeyT);
        set = static_cast<JwsKeySetT*>(vel::foundation::sdkMemAlloc(int32_t(bytes), kMemTag, groupId, groupData));
    }
    if (set != nullptr) {
        std::memset(set, 0, offsetof(JwsKeySetT, keys) + size_t(count) * sizeof(JwsKeyT));
        // Count and group are stored before any key is read, because JwsKeySetFree needs them to
        // release a half-filled set.
        set->count = count;
        set->groupId = groupId;
        set->groupData = groupData;
        for (int32_t i = 0; i < count; ++i) {
            const char* element = TolmJsonFindIn(tokens, nullptr, "keys[", i);
            if (!ReadKey(tokens, element, &set->keys[i])) {
                JwsKeySetFree(set);
                set = nullptr;
                break;
            }
        }
    }
    vel::foundation::sdkMemFree(tokens, kMemTag, groupId, groupData);
    return set;
}

void JwsKeySetFree(JwsKeySetT* set) {
    if (set == nullptr) return;
    // The group is copied out first, as the memset below clears it together with the key bytes.
    const int32_t groupId = set->groupId;
    void* groupData = set->groupData;
    std::memset(set, 0, offsetof(JwsKeySetT, keys) + size_t(set->count) * sizeof(JwsKeyT));
    vel::foundation::sdkMemFree(set, kMemTag, groupId, groupData);
}

namespace {

int32_t Check(const JwsKeySetT* set, const char* token) {
    const char* dot1 = std::strchr(token, '.');
    if (dot1 == nullptr) return 0;
    const char* dot2 = std::strchr(dot1 + 1, '.');
    if (dot2 == nullptr) return 0;
    // The signature covers the header, the first dot and the payload as encoded text: "aaa.bb.cc"
    // gives 6, the length of "aaa.bb".
    const int32_t signingLength = int32_t(dot2 - token);

    auto header = std::make_unique<char[]>(kHeaderArea + 1);
    const int32_t headerLength =
            Base64DecodeUrl(token, int32_t(dot1 - token), reinterpret_cast<uint8_t*>(header.get()), kHeaderArea);
    if (headerLength <= 0) return 0;
    header[headerLength] = 0;
    void* tokens = TolmJsonTokenizeAlloc(header.get(), headerLength, kMemTag, set->groupId, set->groupData);
    if (tokens == nullptr) return 0;
    // The longest known name has five characters, so an alg cut to seven cannot turn into a known
    // one.
    char alg[8] = "";
    char kid[kJwsKidSize] = "";
    const char* value = TolmJsonFind(tokens, "alg");
    if (value == nullptr || TolmJsonReadString(value, alg, sizeof(alg), "") <= 0) alg[0] = 0;
    value = TolmJsonFind(tokens, "kid");
    const bool hasKid = value != nullptr && TolmJsonReadString(value, kid, sizeof(kid), "") > 0;
    vel::foundation::sdkMemFree(tokens, kMemTag, set->groupId, set->groupData);

    const AlgT* algorithm = nullptr;
    for (const AlgT& entry : kAlgs) {
        if (std::strcmp(entry.name, alg) == 0) algorithm = &entry;
    }
    if (algorithm == nullptr) return 0;

    const JwsKeyT* key = nullptr;
    for (int32_t i = 0; i < set->count && key == nullptr; ++i) {
        const JwsKeyT& entry = set->keys[i];
        // The key's own type must agree with the header's algorithm, so an RSA modulus, for
        // example, is never used as an HMAC secret.
        if (entry.use != kJwsUseSig || entry.keyType != algorithm->keyType) continue;
        // A token without a kid gets the first signing key of the right type; if that one fails,
        // no other key is tried.
        if (!hasKid || std::strcmp(entry.kid, kid) == 0) key = &entry;
    }
    if (key == nullptr) return 0;

    // As large as the biggest modulus a key record can hold, since an RSA signature is as long as
    // its modulus.
    uint8_t signature[512];
    const char* sigText = dot2 + 1;
    const int32_t sigLength = Base64DecodeUrl(sigText, int32_t(std::strlen(sigText)), signature, sizeof(signature));
    if (sigLength <= 0) return 0;

    if (key->keyType == kJwsKeyTypeOct) {
        uint8_t mac[64];
        if (CryptHmacCalc(mac, sizeof(mac), token, signingLength, key->raw.key, key->raw.keyLength, algorithm->hash) !=
            0) {
            return 0;
        }
        const int32_t size = CryptHashGetSize(algorithm->hash);
        // The length must match before the comparison: a shorter signature would leave part of the
        // buffer unset, and a longer one would be accepted on its first bytes alone.
        if (sigLength != size) return 0;
        return netsdk::crypt::detail::ConstTimeDiff(mac, signature, size_t(size)) == 0 ? 1 : 0;
    }
    if (key->keyType != kJwsKeyTypeRsa && key->keyType != kJwsKeyTypeEc) return 0;

    auto record = std::make_unique<X509CertificateT>();
    std::memset(record.get(), 0, sizeof(X509CertificateT));
    if (key->keyType == kJwsKeyTypeRsa) {
        // RS256 and PS256 share digest and key type, so only the name tells the two RSA schemes
        // apart.
        const int32_t index = std::strncmp(algorithm->name, "PS", 2) == 0 ? 1 : 0;
        if (CryptSigVerifyInit(record.get(), index, key->rsa.modulus, key->rsa.modulusLength, key->rsa.exponent, 3) !=
            0) {
            return 0;
        }
    } else {
        if (CryptSigVerifyInit(record.get(), 2, key->raw.key, key->raw.keyLength, nullptr, 0) != 0) return 0;
        record->curve = algorithm->hash == CRYPT_HASH_SHA256 ? 40 : 41;
    }
    CryptHashCtxT hash;
    if (CryptHashInit(&hash, algorithm->hash) != 0) return 0;
    CryptHashUpdate(&hash, token, signingLength);
    CryptHashFinal(&hash);
    return CryptSigVerify(record.get(), &hash, signature, sigLength) == 0 ? 1 : 0;
}

}  // namespace

int32_t JwsVerify(const JwsKeySetT* set, const char* token, uint8_t* payload, int32_t payloadSize) {
    // Clearing first means that each path returning 0 leaves zeros in the buffer.
    if (payload != nullptr && payloadSize > 0) std::memset(payload, 0, size_t(payloadSize));
    if (set == nullptr || token == nullptr) return 0;
    const int32_t valid = Check(set, token);
    if (valid == 1 && payload != nullptr && payloadSize > 0) {
        const char* dot1 = std::strchr(token, '.');
        const char* dot2 = std::strchr(dot1 + 1, '.');
        // Room for a terminator: the payload is usually read as text.
        if (Base64DecodeUrl(dot1 + 1, int32_t(dot2 - dot1 - 1), payload, payloadSize - 1) <= 0) {
            std::memset(payload, 0, size_t(payloadSize));
        }
    }
    return valid;
}
