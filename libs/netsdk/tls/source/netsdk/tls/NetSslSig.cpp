// Handshake signatures: checking the peer's against its certificate's key
// and making this side's with its private key, each as a pending operation
// in slices.
#include <netsdk/cert/Asn.h>
#include <netsdk/cert/CryptKey.h>
#include <netsdk/cert/CryptSig.h>
#include <netsdk/tls/NetSslInternal.h>

#include <cstring>

namespace {

// Checks and makes handshake signatures as start and step pairs: a start function validates the
// scheme against the key and loads the operation into the secure block, and the step function is
// then called until it stops returning 1. Step results are 1 for more work, 0 for success and -1
// for failure. The signed content must already be in sigData, and prepareDigest turns it into what
// the scheme takes for both directions. RSA, ECDSA and Ed25519 use different engines, whose
// contexts live between steps and are released by the step that ends the work.
enum : std::uint8_t { kSchemePkcs1, kSchemePss, kSchemeEcdsa, kSchemeEd25519 };

struct SchemeT {
    std::uint16_t id;
    std::uint8_t kind;
    std::uint8_t hash;
};

// TLS SignatureScheme numbers. Whatever isn't listed gets a null from schemeOf and is refused by
// both start functions. The two PSS ranges (0x0804 and 0x0809 onwards) differ in the certificate's
// key type, not in the computation, so they share a kind. Ed25519 has hash 0 because it takes the
// content undigested.
constexpr SchemeT kSchemes[] = {
        {0x0201, kSchemePkcs1, CRYPT_HASH_SHA1},
        {0x0401, kSchemePkcs1, CRYPT_HASH_SHA256},
        {0x0501, kSchemePkcs1, CRYPT_HASH_SHA384},
        {0x0601, kSchemePkcs1, CRYPT_HASH_SHA512},
        {0x0203, kSchemeEcdsa, CRYPT_HASH_SHA1},
        {0x0403, kSchemeEcdsa, CRYPT_HASH_SHA256},
        {0x0503, kSchemeEcdsa, CRYPT_HASH_SHA384},
        {0x0603, kSchemeEcdsa, CRYPT_HASH_SHA512},
        {0x0804, kSchemePss, CRYPT_HASH_SHA256},
        {0x0805, kSchemePss, CRYPT_HASH_SHA384},
        {0x0806, kSchemePss, CRYPT_HASH_SHA512},
        {0x0809, kSchemePss, CRYPT_HASH_SHA256},
        {0x080a, kSchemePss, CRYPT_HASH_SHA384},
        {0x080b, kSchemePss, CRYPT_HASH_SHA512},
        {0x0807, kSchemeEd25519, 0},
};

const SchemeT* schemeOf(std::int32_t id) {
    for (const SchemeT& scheme : kSchemes)
        if (scheme.id == id) return &scheme;
    return nullptr;
}

// What the scheme's algorithm takes: the digest of the signed content (or
// the content itself when it is a transcript digest already), or for
// Ed25519 the content.
std::int32_t prepareDigest(NetSslSecureT* secure, const SchemeT* scheme) {
    NetSslSigCheckT& check = secure->sigCheck;
    if (scheme->kind == kSchemeEd25519) return 0;
    // The content is already a digest made with sigHash, so a scheme with another hash can't be
    // served from it: a SHA-256 transcript digest can't become a SHA-384 one.
    if (secure->sigIsDigest != 0) {
        if (secure->sigHash != scheme->hash) return -1;
        std::memcpy(check.digest, secure->sigData, static_cast<std::size_t>(secure->sigDataLength));
        check.digestLength = secure->sigDataLength;
        return 0;
    }
    check.digestLength = netssl::signedContentDigest(secure, scheme->hash, check.digest);
    return check.digestLength > 0 ? 0 : -1;
}

// Maps a certificate's curve to the TLS group number that CryptCurveDsaGet is asked with.
std::int32_t curveGroup(std::int32_t curve) {
    switch (curve) {
    case ASN_OBJ_SECP256R1: return 23;
    case ASN_OBJ_SECP384R1: return 24;
    default: return 0;  // P-521 keys among them: refused
    }
}

}  // namespace

namespace netssl {

std::int32_t signatureCheckStart(NetSSLRef* ref, std::int32_t schemeId, const std::uint8_t* signature,
                                 std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    NetSslSigCheckT& check = secure->sigCheck;
    const SchemeT* scheme = schemeOf(schemeId);
    const X509CertificateT& cert = secure->peerCert;
    // 512 bytes, the size of a 4096-bit RSA signature, is the most that is copied into the secure
    // block below.
    if (scheme == nullptr || secure->peerCertValid == 0 || length <= 0 || length > 512) return -1;
    // Has to come before prepareDigest, which leaves its digest in this same struct.
    std::memset(&check, 0, sizeof check);
    check.kind = scheme->kind;
    check.hash = scheme->hash;
    if (prepareDigest(secure, scheme) != 0) return -1;
    std::memcpy(secure->signature, signature, static_cast<std::size_t>(length));
    secure->signatureLength = length;
    if (scheme->kind == kSchemePkcs1 || scheme->kind == kSchemePss) {
        if (cert.keyType != ASN_OBJ_RSA_PKCS_KEY && cert.keyType != ASN_OBJ_RSASSA_PSS) return -1;
        // An RSA signature is as long as its modulus, so a 2048-bit key accepts exactly 256 bytes.
        if (length != cert.keyLength ||
            CryptRsaSetPublicKey(&secure->rsa, cert.key, cert.keyLength, cert.exponent, cert.exponentLength) != 0 ||
            CryptRsaSetRawBlock(&secure->rsa, signature, length) != 0)
            return -1;
        secure->rsaActive = 1;
        return 0;
    }
    std::int32_t group;
    // Ed25519 signatures are two raw 32-byte halves, read in turn into rs. ECDSA ones are DER and
    // are parsed into the same pair, so both go through the same verify call.
    if (scheme->kind == kSchemeEd25519) {
        if (cert.keyType != ASN_OBJ_ED25519 || length != 64) return -1;
        group = 29;
        CryptBnInitFromBytes(&check.rs[0], -1, signature, 32);
        CryptBnInitFromBytes(&check.rs[1], -1, signature + 32, 32);
    } else {
        if (cert.keyType != ASN_OBJ_ECDSA_KEY) return -1;
        group = curveGroup(cert.curve);
        if (group == 0 || AsnParseEcdsaSignature(signature, length, check.rs) != 0) return -1;
    }
    check.ops = CryptCurveDsaGet(group);
    if (check.ops == nullptr || check.ops->import_public(&check.key, cert.key, cert.keyLength) != 0) return -1;
    // A failed init still has its context released here, because active stays 0 and the step
    // function wouldn't do it.
    if (check.ops->init(&check.ctx, group) != 0) {
        check.ops->release(&check.ctx);
        return -1;
    }
    // Set last, so that the step function can run only on a key and context that were fully set
    // up.
    check.active = 1;
    return 0;
}

std::int32_t signatureCheckStep(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    NetSslSigCheckT& check = secure->sigCheck;
    if (check.kind == kSchemePkcs1 || check.kind == kSchemePss) {
        // One slice of the RSA computation. A positive result means the block isn't ready, and all
        // state stays in secure->rsa for the next call.
        const std::int32_t result = CryptRsaCompute(&secure->rsa, 4);
        if (result > 0) return 1;
        // Points into the RSA context, so both padding checks have to finish before
        // CryptRsaRelease below.
        const std::uint8_t* block = secure->rsa.block;
        const std::int32_t length = secure->rsa.modulus_length;
        bool good = false;
        if (result == 0) {
            secure->cryptMs += secure->rsa.elapsed_ms;
            if (check.kind == kSchemePss) {
                good = CryptPssVerify(block, length, check.hash, check.digestLength, check.digest,
                                      check.digestLength) == 1;
            } else {
                // The unpadding yields a pointer to the digest inside the block, or null when the
                // padding or the hash doesn't fit; only then is the digest itself compared.
                const std::uint8_t* digest = CryptPkcs1Unpad(block, length, check.digestLength, check.hash);
                good = digest != nullptr &&
                       std::memcmp(digest, check.digest, static_cast<std::size_t>(check.digestLength)) == 0;
            }
        }
        CryptRsaRelease(&secure->rsa);
        secure->rsaActive = 0;
        return good ? 0 : -1;
    }
    // Refuses a call after the check has ended or when its start failed, as the context is
    // released by then.
    if (check.active == 0) return -1;
    std::uint32_t us = 0;
    const bool raw = check.kind == kSchemeEd25519;
    // Ed25519 hashes the message itself, so it gets the full content where ECDSA gets the digest.
    const std::int32_t result = check.ops->verify(&check.ctx, &check.key, raw ? secure->sigData : check.digest,
                                                  raw ? secure->sigDataLength : check.digestLength, check.rs, &us);
    // The engine reports microseconds, and whole milliseconds are added per slice: 2900 us count
    // as 2.
    secure->cryptMs += us / 1000;
    if (result > 0) return 1;
    check.ops->release(&check.ctx);
    check.active = 0;
    return result == 0 ? 0 : -1;
}

// Parses the server's key afresh for each signature and loads the signer from it. The parsed copy
// is cleared and freed before returning, so the signer must by then hold whatever the steps need.
std::int32_t signatureSignStart(NetSSLRef* ref, std::int32_t schemeId) {
    NetSslSecureT* secure = ref->secure;
    const SchemeT* scheme = schemeOf(schemeId);
    if (scheme == nullptr || ref->serverKey == nullptr || prepareDigest(secure, scheme) != 0) return -1;
    auto* key = static_cast<CryptPrivateKeyT*>(
            vel::foundation::sdkMemAlloc(sizeof(CryptPrivateKeyT), kNetSslMemTag, ref->groupId, ref->groupData));
    if (key == nullptr) return -1;
    std::int32_t result = -1;
    if (CryptParsePrivateKey(ref->serverKey, ref->serverKeyLength,
                             ref->serverPass[0] != '\0' ? ref->serverPass : nullptr, key) > 0) {
        const bool rsa = key->keyType == ASN_OBJ_RSA_PKCS_KEY || key->keyType == ASN_OBJ_RSASSA_PSS;
        if (scheme->kind == kSchemeEd25519) {
            CryptSigSignT& signer = secure->signer;
            std::memset(&signer, 0, sizeof signer);
            // A key of another type leaves curve null, which skips both branches below and keeps
            // the result at -1.
            signer.curve = key->keyType == ASN_OBJ_ED25519 ? CryptCurveDsaGet(29) : nullptr;
            // The length is checked before the import, because the key's bytes go into a
            // fixed-size big number.
            if (signer.curve != nullptr && key->parts[0].length > 0 && key->parts[0].length <= kCryptBnBytes &&
                signer.curve->init(&signer.ec.ctx, 29) == 0) {
                CryptBnInitFromBytes(&signer.ec.privateKey, -1, key->parts[0].data, key->parts[0].length);
                secure->signerRaw = 1;
                result = 0;
            } else if (signer.curve != nullptr) {
                signer.curve->release(&signer.ec.ctx);
            }
        } else if ((scheme->kind == kSchemeEcdsa) == (key->keyType == ASN_OBJ_ECDSA_KEY) &&
                   (scheme->kind == kSchemeEcdsa || rsa)) {
            // A PSS scheme signs with PSS whatever the key's own type says.
            if (rsa) key->keyType = scheme->kind == kSchemePss ? ASN_OBJ_RSASSA_PSS : ASN_OBJ_RSA_PKCS_KEY;
            // Nothing is hashed here. The context only carries the finished digest: init sets the
            // algorithm, and the digest field is then filled in by hand.
            CryptHashCtxT hash;
            CryptHashInit(&hash, scheme->hash);
            std::memcpy(hash.digest, secure->sigCheck.digest, static_cast<std::size_t>(secure->sigCheck.digestLength));
            secure->signerRaw = 0;
            result = CryptSigSignInit(&secure->signer, key, &hash, 0);
        }
    }
    std::memset(key, 0, sizeof *key);
    vel::foundation::sdkMemFree(key, kNetSslMemTag, ref->groupId, ref->groupData);
    secure->signerActive = result == 0 ? 1 : 0;
    return result;
}

// Ends with the signature and its length in the secure block, where serverKeyExchangeSend picks
// them up.
std::int32_t signatureSignStep(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    CryptSigSignT& signer = secure->signer;
    if (secure->signerActive == 0) return -1;
    if (secure->signerRaw != 0) {
        std::uint32_t us = 0;
        const std::int32_t result = signer.curve->sign(&signer.ec.ctx, &signer.ec.privateKey, secure->sigData,
                                                       secure->sigDataLength, signer.ec.signature, &us);
        secure->cryptMs += us / 1000;
        if (result > 0) return 1;
        signer.curve->release(&signer.ec.ctx);
        secure->signerActive = 0;
        if (result == 0) {
            // Each half is exported at a fixed 32 bytes, so small values keep their leading zeros
            // and the signature is 64 bytes long.
            CryptBnExportBytes(&signer.ec.signature[0], secure->signature, 32);
            CryptBnExportBytes(&signer.ec.signature[1], secure->signature + 32, 32);
            secure->signatureLength = 64;
        }
        // The signer still holds the private key, which has no use once the operation has ended
        // either way.
        std::memset(&signer, 0, sizeof signer);
        return result == 0 ? 0 : -1;
    }
    // Here 0 means more work, a negative value failure and a positive one the signature's length,
    // which is mapped to this function's 1, -1 and 0.
    const std::int32_t length = CryptSigSign(&signer, 64, secure->signature, sizeof secure->signature);
    if (length == 0) return 1;
    secure->signerActive = 0;
    if (length < 0) return -1;
    secure->signatureLength = length;
    return 0;
}

}  // namespace netssl
