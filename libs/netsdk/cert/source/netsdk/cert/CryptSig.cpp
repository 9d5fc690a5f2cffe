/*
 * Checks and makes RSA, EC and Ed25519 signatures over finished hash contexts, and checks the
 * signature of a certificate against a given key. Verification turns a signature into either an
 * RSA block, which is unpadded and compared with the digest, or a pair of numbers that the curve's
 * verify step consumes; CryptSigVerify and VerifyCertificate share these helpers. Signing takes
 * two stages: CryptSigSignInit fills a state, then CryptSigSign is called until it returns
 * something other than 0. The state holds key material and is wiped when signing ends. Return
 * conventions differ: the verify entry points give 0 for valid, while the PSS checks give 1.
 */
#include <netsdk/cert/Asn.h>
#include <netsdk/cert/CryptKey.h>
#include <netsdk/cert/CryptSig.h>
#include <netsdk/cert/X509.h>
#include <netsdk/crypt/CryptRand.h>
#include <netsdk/crypt/CryptUtil.h>

#include <cstring>

using netsdk::crypt::detail::ConstTimeDiff;
using netsdk::crypt::detail::SecureZero;

namespace {

// Size of the stack buffer in CryptPssVerifyMgf1, so the masked part of a block must fit in it.
// CryptPssEncode applies the same number to the whole block, which allows moduli up to 4096 bits.
constexpr int32_t kMaxPssBlock = 512;

// DigestInfo digest object of a hash type; 0 for the types without one.
int32_t DigestObject(int32_t hashType) {
    switch (hashType) {
    case CRYPT_HASH_MD5: return ASN_OBJ_MD5;
    case CRYPT_HASH_SHA1: return ASN_OBJ_SHA1;
    case CRYPT_HASH_SHA256: return ASN_OBJ_SHA256;
    case CRYPT_HASH_SHA384: return ASN_OBJ_SHA384;
    case CRYPT_HASH_SHA512: return ASN_OBJ_SHA512;
    default: return 0;
    }
}

// Signature group of a curve id, with the size of r and s; 0 for none.
int32_t CurveGroup(int32_t curve, int32_t* size) {
    // The size is the width of one number, so a raw signature takes twice that: 64 bytes for
    // P-256, 96 for P-384.
    switch (curve) {
    case ASN_OBJ_SECP256R1: *size = 32; return kCryptNistGroupP256;
    case ASN_OBJ_SECP384R1: *size = 48; return kCryptNistGroupP384;
    case ASN_OBJ_ED25519: *size = 32; return kCryptEd25519Group;
    default: *size = 0; return 0;
    }
}

bool IsRsa(int32_t keyType) { return keyType == ASN_OBJ_RSA_PKCS_KEY || keyType == ASN_OBJ_RSASSA_PSS; }

// MGF1 (RFC 8017) of the seed, XORed into out.
bool Mgf1Xor(uint8_t* out, int32_t outLength, const uint8_t* seed, int32_t seedLength, int32_t hashType) {
    CryptHashCtxT ctx;
    // An unknown mask hash fails here, before any byte of out has changed.
    if (CryptHashGet(hashType) == nullptr) return false;
    // Each round hashes the seed with a big-endian counter and masks one digest's worth of bytes.
    // For 223 bytes and a 32-byte digest that is seven rounds, the last one using only 31 bytes.
    for (uint32_t counter = 0; outLength > 0; ++counter) {
        const uint8_t c[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
        CryptHashInit(&ctx, hashType);
        CryptHashUpdate(&ctx, seed, seedLength);
        CryptHashUpdate(&ctx, c, 4);
        CryptHashFinal(&ctx);
        const int32_t n = outLength < ctx.digest_size ? outLength : ctx.digest_size;
        for (int32_t i = 0; i < n; ++i) out[i] ^= ctx.digest[i];
        out += n;
        outLength -= n;
    }
    return true;
}

// H = hash(8 zero bytes || digest || salt).
void PssHash(uint8_t* out, int32_t hashType, const uint8_t* digest, int32_t digestLength, const uint8_t* salt,
             int32_t saltLength) {
    static const uint8_t kZeros[8] = {};
    CryptHashCtxT ctx;
    CryptHashInit(&ctx, hashType);
    CryptHashUpdate(&ctx, kZeros, 8);
    CryptHashUpdate(&ctx, digest, digestLength);
    CryptHashUpdate(&ctx, salt, saltLength);
    CryptHashFinal(&ctx);
    // Writes the full digest size of the hash type, so out needs that much room. Both callers
    // first check that this size equals their digest length, which is at most 64.
    memcpy(out, ctx.digest, size_t(ctx.digest_size));
}

// The public-key operation on a signature; the result block is in rsa->block.
bool RsaPublic(CryptRsaT* rsa, const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
               int32_t exponentLength, const uint8_t* signature, int32_t signatureLength) {
    // A signature of another length is refused before any exponentiation.
    if (signatureLength != modulusLength) return false;
    if (CryptRsaSetPublicKey(rsa, modulus, modulusLength, exponent, exponentLength) != 0) return false;
    // Only 0 counts as done. CryptSigSign reads a 1 from the same call as unfinished, and here
    // that would be a failure.
    bool ok = CryptRsaSetRawBlock(rsa, signature, signatureLength) == 0 && CryptRsaCompute(rsa, 0) == 0;
    // The callers read rsa->block and rsa->modulus_length after this release, so it has to leave
    // both in place.
    CryptRsaRelease(rsa);
    return ok;
}

// The curve's verify step run to its end: 0 valid, negative otherwise.
int32_t CurveVerify(int32_t curve, const uint8_t* key, int32_t keyLength, const CryptBnT* rs, const uint8_t* data,
                    int32_t dataLength) {
    int32_t size = 0;
    const CryptCurveDsaT* dsa = CryptCurveDsaGet(CurveGroup(curve, &size));
    if (dsa == nullptr) return -1;
    CryptCurveValueT publicKey;
    // A key that does not import is refused before the context exists, so there is nothing to
    // release on this path.
    if (dsa->import_public(&publicKey, key, keyLength) != 0) return -1;
    CryptCurveCtxT ctx;
    int32_t result = dsa->init(&ctx, dsa->group);
    uint32_t us = 0;
    if (result == 0) {
        // A positive result means more work is left; the loop keeps stepping until the result is 0
        // or negative.
        do {
            result = dsa->verify(&ctx, &publicKey, data, dataLength, rs, &us);
        } while (result > 0);
    }
    // Runs after a failed init as well, the same way CryptSigSignInit handles it.
    dsa->release(&ctx);
    return result < 0 ? -1 : 0;
}

// Ed25519's signature is R then S, 32 bytes each; there is no other form.
bool LoadEd25519Signature(CryptBnT* rs, const uint8_t* signature, int32_t length) {
    // The length test comes first because both reads below use fixed offsets, bytes 0 to 31 and 32
    // to 63.
    if (length != 64) return false;
    CryptBnInitFromBytes(&rs[0], -1, signature, 32);
    CryptBnInitFromBytes(&rs[1], -1, signature + 32, 32);
    return true;
}

// Strict DER header of a short element: tag, minimal length, content inside end.
const uint8_t* DerHeader(const uint8_t* p, const uint8_t* end, uint8_t tag, int32_t* length) {
    if (end - p < 2 || p[0] != tag) return nullptr;
    int32_t n = p[1];
    p += 2;
    // The one-byte long form is valid only from 128 up: 81 80 reads as 128, while 81 7f is refused
    // because 127 fits the short form.
    if (n == 0x81) {
        if (end - p < 1 || p[0] < 0x80) return nullptr;
        n = *p++;
    } else if (n == 0x82) {
        // A zero high byte means a shorter form would have done, so 82 00 ff is refused and 82 01
        // 00 reads as 256.
        if (end - p < 2 || p[0] == 0) return nullptr;
        n = (p[0] << 8) | p[1];
        p += 2;
    } else if (n >= 0x80) {
        // Refuses 0x80, the indefinite length that DER forbids, and lengths of three or more
        // bytes.
        return nullptr;
    }
    // Compares against the bytes left instead of advancing p, so no pointer beyond end is ever
    // formed.
    if (end - p < n) return nullptr;
    *length = n;
    return p;
}

// Reads one INTEGER into number and returns the position just after it, or null. The caller chains
// calls through that position and compares the last one with end.
const uint8_t* DerPositiveInteger(const uint8_t* p, const uint8_t* end, CryptBnT* number) {
    int32_t n = 0;
    const uint8_t* content = DerHeader(p, end, ASN_TYPE_INTEGER, &n);
    // A set top bit would make the DER integer negative, and an empty one has no value; both are
    // refused.
    if (content == nullptr || n < 1 || (content[0] & 0x80) != 0) return nullptr;
    const uint8_t* next = content + n;
    // A leading zero is allowed only where it keeps the number positive: 00 80 is accepted as
    // 0x80, 00 7f is refused as not minimal. A lone 00 passes as zero. The position to return was
    // taken before this strip, so it still covers the whole element.
    if (content[0] == 0 && n > 1) {
        if ((content[1] & 0x80) == 0) return nullptr;
        ++content;
        --n;
    }
    // The limit applies after the sign byte is dropped, so a number of full width with a leading
    // zero still fits.
    if (n > kCryptBnBytes) return nullptr;
    CryptBnInitFromBytes(number, -1, content, n);
    return next;
}

}  // namespace

// ---- Encodings.

int32_t AsnWriteDigestInfo(uint8_t* output, int32_t size, const uint8_t* digest, int32_t digestLength,
                           int32_t hashType) {
    const AsnObjectT* oid = AsnObjectGet(DigestObject(hashType));
    // The digest limit of 64 keeps the lengths written below within a single byte for these short
    // object ids.
    if (oid == nullptr || output == nullptr || digestLength < 0 || digestLength > 64) return 0;
    const int32_t l = int32_t(oid->length);
    // The 10 covers five tag and length pairs. With SHA-256 the object id has 9 bytes, so the
    // total is 9 + 10 + 32 = 51 and the outer length byte is 49. With a null digest only the 19
    // bytes in front of it are written, yet the length bytes still count the digest;
    // CryptPkcs1Unpad needs exactly that prefix.
    const int32_t total = l + 10 + (digest != nullptr ? digestLength : 0);
    if (size < total) return 0;
    uint8_t* p = output;
    *p++ = ASN_TYPE_SEQUENCE;
    *p++ = uint8_t(l + digestLength + 8);
    *p++ = ASN_TYPE_SEQUENCE;
    *p++ = uint8_t(l + 4);
    *p++ = ASN_TYPE_OBJECT;
    *p++ = uint8_t(l);
    memcpy(p, oid->bytes, size_t(l));
    p += l;
    *p++ = ASN_TYPE_NULL;
    *p++ = 0;
    *p++ = ASN_TYPE_OCTETSTRING;
    *p++ = uint8_t(digestLength);
    if (digest != nullptr) memcpy(p, digest, size_t(digestLength));
    return total;
}

// Returns a pointer into block where the digest starts, or null. It checks only what surrounds the
// digest; comparing the digest itself is left to the caller.
const uint8_t* CryptPkcs1Unpad(const uint8_t* block, int32_t blockLength, int32_t digestLength, int32_t hashType) {
    if (block == nullptr || digestLength < 0 || blockLength < digestLength + 3) return nullptr;
    if (block[0] != 0x00 || block[1] != 0x01) return nullptr;
    int32_t i = 2;
    // The scan for the padding's end stops where the digest would begin, so digest bytes are never
    // taken for padding.
    const int32_t limit = blockLength - digestLength;
    while (i < limit && block[i] == 0xff) ++i;
    if (i >= limit || block[i] != 0x00) return nullptr;
    ++i;
    // Hash type 0 means the digest follows the separator directly, with no DigestInfo. Otherwise
    // the prefix is rebuilt and compared byte for byte instead of being parsed, so no variant
    // encoding gets through.
    if (hashType != 0) {
        uint8_t prefix[32];
        const int32_t n = AsnWriteDigestInfo(prefix, sizeof(prefix), nullptr, digestLength, hashType);
        if (n == 0 || blockLength - i < n || memcmp(block + i, prefix, size_t(n)) != 0) return nullptr;
        i += n;
    }
    // The digest must end exactly at the end of the block. For 256 bytes and SHA-256: 2 header
    // bytes, 202 of ff, the zero, 19 of prefix and 32 of digest. Without this test, extra bytes
    // could follow the digest.
    if (i + digestLength != blockLength) return nullptr;
    return block + i;
}

// Returns 1 if the block is 00 02, nonzero padding, a zero, then exactly payloadLength bytes. With
// a 256-byte block and 48 bytes of payload, the zero must be at index 207.
int32_t CryptPkcs1CheckType2(const uint8_t* block, int32_t blockLength, int32_t payloadLength) {
    if (block == nullptr || payloadLength < 0 || blockLength - payloadLength - 1 < 2) return 0;
    const int32_t zeroAt = blockLength - payloadLength - 1;
    // No early exit over the padding: its shape must not show in the time taken.
    uint32_t bad = block[0] | (block[1] ^ 0x02u) | block[zeroAt];
    // A zero earlier in the padding would end it too soon and mean a longer payload, so it counts
    // as bad.
    for (int32_t i = 2; i < zeroAt; ++i) bad |= uint32_t(block[i] == 0);
    return bad == 0 ? 1 : 0;
}

// Undoes the PSS encoding and returns 1 for a match, 0 for a mismatch or unusable input. The hash
// of the mask is separate from that of the digest because a certificate names the two
// independently.
int32_t CryptPssVerifyMgf1(const uint8_t* block, int32_t blockLength, int32_t hashType, int32_t mgfHashType,
                           int32_t saltLength, const uint8_t* digest, int32_t digestLength) {
    const int32_t hLen = digestLength, sLen = saltLength, emLen = blockLength;
    if (block == nullptr || digest == nullptr || hLen < 1 || hLen > 64 || CryptHashGetSize(hashType) != hLen) return 0;
    // Beyond hash and salt, two bytes are needed: the 01 separator and the bc trailer.
    if (sLen < 0 || sLen > kMaxPssBlock || emLen < hLen + sLen + 2) return 0;
    if (block[emLen - 1] != 0xbc || (block[0] & 0x80) != 0) return 0;
    // The block is the masked data, then the hash, then the trailer. For 256 bytes and SHA-256 the
    // data part is 256 - 32 - 1 = 223 bytes.
    const int32_t dbLength = emLen - hLen - 1;
    if (dbLength > kMaxPssBlock) return 0;
    uint8_t db[kMaxPssBlock];
    memcpy(db, block, size_t(dbLength));
    const uint8_t* h = block + dbLength;
    if (!Mgf1Xor(db, dbLength, h, hLen, mgfHashType)) return 0;
    // The encoder cleared this bit after masking, so unmasking leaves a stray mask bit here; it
    // must go before the zero test below.
    db[0] &= 0x7f;
    // With a 32-byte salt in the same example, 190 zeros, the 01 byte and the salt fill the 223
    // bytes. A wrong salt length moves the expected separator and so fails.
    const int32_t zeros = emLen - hLen - sLen - 2;
    for (int32_t i = 0; i < zeros; ++i)
        if (db[i] != 0) return 0;
    if (db[zeros] != 0x01) return 0;
    uint8_t expected[64];
    // The salt is the tail of the unmasked data; hashing it with the digest must give the hash
    // carried in the block.
    PssHash(expected, hashType, digest, hLen, db + dbLength - sLen, sLen);
    return ConstTimeDiff(expected, h, size_t(hLen)) == 0 ? 1 : 0;
}

int32_t CryptPssVerify(const uint8_t* block, int32_t blockLength, int32_t hashType, int32_t saltLength,
                       const uint8_t* digest, int32_t digestLength) {
    // Uses the digest's hash for the mask too, matching what CryptPssEncode produces.
    return CryptPssVerifyMgf1(block, blockLength, hashType, hashType, saltLength, digest, digestLength);
}

// Fills block with a full PSS encoding and returns its length, or 0 if the arguments do not fit.
// The result is ready for the raw private-key operation and needs no further padding.
int32_t CryptPssEncode(uint8_t* block, int32_t blockLength, const uint8_t* digest, int32_t digestLength,
                       int32_t hashType) {
    const int32_t hLen = digestLength, emLen = blockLength;
    if (block == nullptr || digest == nullptr || hLen < 1 || hLen > 64 || CryptHashGetSize(hashType) != hLen) return 0;
    // The salt is as long as the digest, hence twice hLen plus the separator and trailer: SHA-512
    // needs at least 130 bytes.
    if (emLen < 2 * hLen + 2 || emLen > kMaxPssBlock) return 0;
    uint8_t random[64] = {};
    CryptRandGet(random, sizeof(random));
    const uint8_t* salt = random;
    const int32_t dbLength = emLen - hLen - 1;
    // The hash goes straight to its final place; the memset after it stops at dbLength and so
    // leaves it intact.
    PssHash(block + dbLength, hashType, digest, hLen, salt, hLen);
    memset(block, 0, size_t(dbLength));
    block[dbLength - hLen - 1] = 0x01;
    memcpy(block + dbLength - hLen, salt, size_t(hLen));
    Mgf1Xor(block, dbLength, block + dbLength, hLen, hashType);
    // Must follow the masking, which can set this bit. Clearing it keeps the encoded number below
    // a modulus whose top bit is set.
    block[0] &= 0x7f;
    block[emLen - 1] = 0xbc;
    SecureZero(random, sizeof(random));
    return emLen;
}

// Reads the DER form, a SEQUENCE of two INTEGERs, into rs[0] and rs[1]. Returns 0 or -1; on
// failure rs may already be partly filled.
int32_t AsnParseEcdsaSignature(const uint8_t* signature, int32_t length, CryptBnT* rs) {
    if (signature == nullptr || rs == nullptr || length < 2) return -1;
    const uint8_t* end = signature + length;
    int32_t n = 0;
    const uint8_t* p = DerHeader(signature, end, ASN_TYPE_SEQUENCE, &n);
    // The SEQUENCE must be the whole signature and end right after s.
    if (p == nullptr || n < 2 || p + n != end) return -1;
    p = DerPositiveInteger(p, end, &rs[0]);
    if (p == nullptr) return -1;
    p = DerPositiveInteger(p, end, &rs[1]);
    // If s did not parse, p is null and differs from end, so this one test covers both a bad s and
    // trailing bytes.
    return p == end ? 0 : -1;
}

int32_t AsnWriteEcdsaSignature(uint8_t* output, int32_t size, const CryptBnT* rs) {
    if (output == nullptr || rs == nullptr || size < 2) return 0;
    // The numbers are written first, two bytes in, because the header needs their combined length.
    const int32_t r = AsnWriteBignum(output + 2, size - 2, &rs[0], ASN_TYPE_INTEGER);
    if (r == 0) return 0;
    const int32_t s = AsnWriteBignum(output + 2 + r, size - 2 - r, &rs[1], ASN_TYPE_INTEGER);
    // The header has one length byte, which holds at most 127. Two P-384 numbers take up to 51
    // bytes each, 102 together, and fit.
    if (s == 0 || r + s > 0x7f) return 0;
    output[0] = ASN_TYPE_SEQUENCE;
    output[1] = uint8_t(r + s);
    return r + s + 2;
}

// ---- Verification.

int32_t CryptSigVerifyInit(X509CertificateT* record, int32_t index, const uint8_t* key, int32_t keyLength,
                           const uint8_t* exponent, int32_t exponentLength) {
    // The order matters: the first two entries are the RSA types, which the test index < 2 below
    // relies on.
    static const int32_t kTypes[] = {ASN_OBJ_RSA_PKCS_KEY, ASN_OBJ_RSASSA_PSS, ASN_OBJ_ECDSA_KEY, ASN_OBJ_ED25519};
    if (record == nullptr) return -1;
    // Cleared first and set only at the end, so a record whose setup failed carries no key type
    // and CryptSigVerify refuses it. The field record->curve is not written here, though
    // CryptSigVerify reads it for the two curve types.
    record->keyType = 0;
    if (index < 0 || index > 3 || key == nullptr || keyLength < 0 || keyLength > int32_t(sizeof(record->key)))
        return -1;
    const bool rsa = index < 2;
    if (rsa && (exponentLength < 0 || exponentLength > int32_t(sizeof(record->exponent)) ||
                (exponentLength > 0 && exponent == nullptr)))
        return -1;
    memcpy(record->key, key, size_t(keyLength));
    record->keyLength = keyLength;
    if (rsa) {
        if (exponentLength > 0) memcpy(record->exponent, exponent, size_t(exponentLength));
        record->exponentLength = exponentLength;
    }
    record->keyType = kTypes[index];
    return 0;
}

// Checks a signature over a finished hash context; the record's key type alone selects the scheme.
// Returns 0 for valid and -1 for everything else.
int32_t CryptSigVerify(const X509CertificateT* record, const CryptHashCtxT* hash, const uint8_t* signature,
                       int32_t signatureLength) {
    if (record == nullptr || hash == nullptr || signature == nullptr || signatureLength < 1) return -1;
    const int32_t digestLength = hash->digest_size;
    if (digestLength < 1 || digestLength > int32_t(sizeof(hash->digest))) return -1;
    if (IsRsa(record->keyType)) {
        CryptRsaT rsa;
        if (!RsaPublic(&rsa, record->key, record->keyLength, record->exponent, record->exponentLength, signature,
                       signatureLength))
            return -1;
        // The salt length is taken to be the digest length, as CryptPssEncode makes it; a
        // signature with another salt length fails.
        if (record->keyType == ASN_OBJ_RSASSA_PSS)
            return CryptPssVerify(rsa.block, rsa.modulus_length, hash->type, digestLength, hash->digest,
                                  digestLength) == 1
                           ? 0
                           : -1;
        const uint8_t* found = CryptPkcs1Unpad(rsa.block, rsa.modulus_length, digestLength, hash->type);
        return found != nullptr && ConstTimeDiff(found, hash->digest, size_t(digestLength)) == 0 ? 0 : -1;
    }
    if (record->keyType == ASN_OBJ_ECDSA_KEY || record->keyType == ASN_OBJ_ED25519) {
        // An Ed25519 key only on its own curve, and an EC key never on it.
        if ((record->keyType == ASN_OBJ_ED25519) != (record->curve == ASN_OBJ_ED25519)) return -1;
        CryptBnT rs[2];
        if (record->keyType == ASN_OBJ_ED25519) {
            if (!LoadEd25519Signature(rs, signature, signatureLength)) return -1;
        } else if (signatureLength == 2 * digestLength) {
            CryptBnInitFromBytes(&rs[0], -1, signature, digestLength);
            CryptBnInitFromBytes(&rs[1], -1, signature + digestLength, digestLength);
        } else if (AsnParseEcdsaSignature(signature, signatureLength, rs) != 0) {
            return -1;
        }
        return CurveVerify(record->curve, record->key, record->keyLength, rs, hash->digest, digestLength);
    }
    return -1;
}

// ---- Signing.

int32_t CryptSigSignInit(CryptSigSignT* state, const CryptPrivateKeyT* key, const CryptHashCtxT* hash, int32_t flags) {
    if (state == nullptr || key == nullptr || hash == nullptr) return -1;
    // The key type and curve are set only on the success paths, so after a failure CryptSigSign
    // finds neither and returns -1.
    memset(state, 0, sizeof(*state));
    const int32_t digestLength = hash->digest_size;
    if (digestLength < 1 || digestLength > int32_t(sizeof(state->digest))) return -1;
    const CryptKeyPartT* parts = key->parts;
    if (IsRsa(key->keyType)) {
        const int32_t modulusLength = parts[0].length;
        int32_t encoded = 0;
        // The two schemes leave different things in the encoding: a bare DigestInfo that
        // CryptRsaPadSign still has to pad, or a complete PSS block that is loaded as it is.
        if (key->keyType == ASN_OBJ_RSA_PKCS_KEY)
            encoded = AsnWriteDigestInfo(state->encoding, sizeof(state->encoding), hash->digest, digestLength,
                                         hash->type);
        else encoded = CryptPssEncode(state->encoding, modulusLength, hash->digest, digestLength, hash->type);
        int32_t result = -1;
        if (encoded > 0 && CryptRsaSetPrivateKey(&state->rsa, modulusLength, parts[3].data, parts[3].length,
                                                 parts[4].data, parts[4].length, parts[5].data, parts[5].length,
                                                 parts[6].data, parts[6].length, parts[7].data, parts[7].length) == 0)
            result = key->keyType == ASN_OBJ_RSA_PKCS_KEY ? CryptRsaPadSign(&state->rsa, state->encoding, encoded)
                                                          : CryptRsaSetRawBlock(&state->rsa, state->encoding, encoded);
        // Signing happens in later calls, so the RSA state must have taken its own copy of the
        // encoding by now.
        SecureZero(state->encoding, sizeof(state->encoding));
        if (result != 0) {
            // Also reached when the encoding failed and the RSA state is still all zero bytes.
            CryptRsaRelease(&state->rsa);
            SecureZero(state, sizeof(*state));
            return -1;
        }
        state->keyType = key->keyType;
        state->flags = flags;
        return 0;
    }
    if (key->keyType != ASN_OBJ_ECDSA_KEY && key->keyType != ASN_OBJ_ED25519) return -1;
    if ((key->keyType == ASN_OBJ_ED25519) != (key->algorithm == ASN_OBJ_ED25519)) return -1;
    // This lookup also stores the curve size, which CryptSigSign needs for the raw form.
    const CryptCurveDsaT* curve = CryptCurveDsaGet(CurveGroup(key->algorithm, &state->curveSize));
    if (curve == nullptr || parts[0].data == nullptr || parts[0].length < 1 || parts[0].length > kCryptBnBytes)
        return -1;
    if (curve->init(&state->ec.ctx, curve->group) != 0) {
        curve->release(&state->ec.ctx);
        return -1;
    }
    CryptBnInitFromBytes(&state->ec.privateKey, -1, parts[0].data, parts[0].length);
    // The digest is copied, so the hash context may be reused or dropped before signing ends.
    memcpy(state->digest, hash->digest, size_t(digestLength));
    state->digestLength = digestLength;
    state->curve = curve;
    state->keyType = key->keyType;
    state->flags = flags;
    return 0;
}

// Returns 0 while work remains, the signature length when done, or -1. A steps value below 1 runs
// to the end in one call; otherwise the caller repeats the call with the same state.
int32_t CryptSigSign(CryptSigSignT* state, int32_t steps, uint8_t* output, int32_t size) {
    if (state == nullptr) return -1;
    if (IsRsa(state->keyType)) {
        const int step = CryptRsaCompute(&state->rsa, steps < 1 ? 0 : steps);
        if (step == 1) return 0;
        const int32_t length = state->rsa.modulus_length;
        // The output is tested only once the computation is over. A null or short buffer then
        // costs the whole state, and signing must start again from CryptSigSignInit.
        const bool ok = step == 0 && output != nullptr && size >= length;
        if (ok) memcpy(output, state->rsa.block, size_t(length));
        CryptRsaRelease(&state->rsa);
        SecureZero(state, sizeof(*state));
        return ok ? length : -1;
    }
    // Also catches a state already wiped by an earlier finished call.
    if (state->curve == nullptr) return -1;
    const CryptCurveDsaT* curve = state->curve;
    int32_t result = 0;
    uint32_t us = 0;
    for (int32_t i = 0; steps < 1 || i < steps; ++i) {
        result = curve->sign(&state->ec.ctx, &state->ec.privateKey, state->digest, state->digestLength,
                             state->ec.signature, &us);
        if (result <= 0) break;
    }
    // The steps ran out first; the state is kept so that the next call continues from it.
    if (result > 0) return 0;
    curve->release(&state->ec.ctx);
    int32_t length = -1;
    if (result == 0 && output != nullptr) {
        const int32_t n = state->curveSize;
        // Ed25519 has only the raw form.
        if ((state->flags & kCryptSigRawEcdsa) != 0 || state->keyType == ASN_OBJ_ED25519) {
            // Both numbers are exported at full curve width, so the raw length is fixed, 64 bytes
            // for P-256, unlike the DER form.
            if (size >= 2 * n) {
                CryptBnExportBytes(&state->ec.signature[0], output, n);
                CryptBnExportBytes(&state->ec.signature[1], output + n, n);
                length = 2 * n;
            }
        } else {
            const int32_t written = AsnWriteEcdsaSignature(output, size, state->ec.signature);
            if (written > 0) length = written;
        }
    }
    // Wipes the private key and digest on success and failure alike.
    SecureZero(state, sizeof(*state));
    return length;
}

// ---- Certificates.

namespace {

// Checks the certificate's stored digest and signature against the given key. The certificate's
// algorithm selects the scheme, and the key type must then agree with it.
int32_t VerifyCertificate(const X509CertificateT* cert, int32_t keyType, int32_t curve, const uint8_t* key,
                          int32_t keyLength, const uint8_t* exponent, int32_t exponentLength, bool weakAllowed) {
    if (cert == nullptr || key == nullptr || keyLength < 1) return -1;
    const int32_t alg = cert->signatureAlgorithm;
    // Tested before any key work, so an MD5 or SHA-1 certificate gets its own code even if its
    // signature would not verify either.
    if (!weakAllowed && alg != ASN_OBJ_ED25519 &&
        (cert->hashType == CRYPT_HASH_MD5 || cert->hashType == CRYPT_HASH_SHA1))
        return X509_SIG_ERR_WEAK_DIGEST;
    // The range test relies on the PKCS ids from MD5 to SHA512 being consecutive in Asn.h. Either
    // RSA key type is accepted for either padding here, whereas CryptSigVerify ties the padding to
    // the key type.
    if ((alg >= ASN_OBJ_RSA_PKCS_MD5 && alg <= ASN_OBJ_RSA_PKCS_SHA512) || alg == ASN_OBJ_RSASSA_PSS) {
        if (!IsRsa(keyType)) return -1;
        CryptRsaT rsa;
        if (!RsaPublic(&rsa, key, keyLength, exponent, exponentLength, cert->signature, cert->signatureLength))
            return -1;
        if (alg == ASN_OBJ_RSASSA_PSS)
            return CryptPssVerifyMgf1(rsa.block, rsa.modulus_length, cert->hashType,
                                      AsnObjectHashType(cert->pssMaskDigest), cert->pssSaltLength, cert->digest,
                                      cert->digestLength) == 1
                           ? 0
                           : -1;
        const uint8_t* found = CryptPkcs1Unpad(rsa.block, rsa.modulus_length, cert->digestLength, cert->hashType);
        return found != nullptr && ConstTimeDiff(found, cert->digest, size_t(cert->digestLength)) == 0 ? 0 : -1;
    }
    CryptBnT rs[2];
    if (alg == ASN_OBJ_ECDSA_SHA256 || alg == ASN_OBJ_ECDSA_SHA384) {
        // Keeps an Ed25519 curve id from being used with an ECDSA signature; the branch below
        // demands the reverse.
        if (keyType != ASN_OBJ_ECDSA_KEY || curve == ASN_OBJ_ED25519) return -1;
        if (AsnParseEcdsaSignature(cert->signature, cert->signatureLength, rs) != 0) return -1;
    } else if (alg == ASN_OBJ_ED25519) {
        if (keyType != ASN_OBJ_ED25519 || curve != ASN_OBJ_ED25519) return -1;
        if (!LoadEd25519Signature(rs, cert->signature, cert->signatureLength)) return -1;
    } else {
        return -1;
    }
    return CurveVerify(curve, key, keyLength, rs, cert->digest, cert->digestLength);
}

}  // namespace

// Takes the key as separate values, so it need not come from a certificate record. MD5 and SHA-1
// digests are refused.
int32_t X509VerifySignature(const X509CertificateT* cert, int32_t keyType, int32_t curve, const uint8_t* key,
                            int32_t keyLength, const uint8_t* exponent, int32_t exponentLength) {
    return VerifyCertificate(cert, keyType, curve, key, keyLength, exponent, exponentLength, false);
}

// Uses the key inside the certificate itself and lets MD5 and SHA-1 pass. Success shows only that
// the matching private key made the signature, not who holds it.
int32_t X509VerifySelfSignature(const X509CertificateT* cert) {
    if (cert == nullptr) return -1;
    return VerifyCertificate(cert, cert->keyType, cert->curve, cert->key, cert->keyLength, cert->exponent,
                             cert->exponentLength, true);
}

// Uses only the key fields of the issuer; names, validity and issuing rights are not compared
// here. A null cert is caught further down, in VerifyCertificate.
int32_t X509VerifyIssuerSignature(const X509CertificateT* cert, const X509CertificateT* issuer) {
    if (issuer == nullptr) return -1;
    return X509VerifySignature(cert, issuer->keyType, issuer->curve, issuer->key, issuer->keyLength, issuer->exponent,
                               issuer->exponentLength);
}
