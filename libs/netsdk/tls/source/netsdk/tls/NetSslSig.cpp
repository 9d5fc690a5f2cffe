// Handshake signatures: checking the peer's against its certificate's key
// and making this side's with its private key, each as a pending operation
// in slices.
#include <netsdk/cert/Asn.h>
#include <netsdk/cert/CryptKey.h>
#include <netsdk/cert/CryptSig.h>
#include <netsdk/tls/NetSslInternal.h>

#include <cstring>

namespace {

enum : std::uint8_t { kSchemePkcs1, kSchemePss, kSchemeEcdsa, kSchemeEd25519 };

struct SchemeT {
    std::uint16_t id;
    std::uint8_t kind;
    std::uint8_t hash;
};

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
    if (secure->sigIsDigest != 0) {
        if (secure->sigHash != scheme->hash) return -1;
        std::memcpy(check.digest, secure->sigData, static_cast<std::size_t>(secure->sigDataLength));
        check.digestLength = secure->sigDataLength;
        return 0;
    }
    check.digestLength = netssl::signedContentDigest(secure, scheme->hash, check.digest);
    return check.digestLength > 0 ? 0 : -1;
}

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
    if (scheme == nullptr || secure->peerCertValid == 0 || length <= 0 || length > 512) return -1;
    std::memset(&check, 0, sizeof check);
    check.kind = scheme->kind;
    check.hash = scheme->hash;
    if (prepareDigest(secure, scheme) != 0) return -1;
    std::memcpy(secure->signature, signature, static_cast<std::size_t>(length));
    secure->signatureLength = length;
    if (scheme->kind == kSchemePkcs1 || scheme->kind == kSchemePss) {
        if (cert.keyType != ASN_OBJ_RSA_PKCS_KEY && cert.keyType != ASN_OBJ_RSASSA_PSS) return -1;
        if (length != cert.keyLength ||
            CryptRsaSetPublicKey(&secure->rsa, cert.key, cert.keyLength, cert.exponent, cert.exponentLength) != 0 ||
            CryptRsaSetRawBlock(&secure->rsa, signature, length) != 0)
            return -1;
        secure->rsaActive = 1;
        return 0;
    }
    std::int32_t group;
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
    if (check.ops->init(&check.ctx, group) != 0) {
        check.ops->release(&check.ctx);
        return -1;
    }
    check.active = 1;
    return 0;
}

std::int32_t signatureCheckStep(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    NetSslSigCheckT& check = secure->sigCheck;
    if (check.kind == kSchemePkcs1 || check.kind == kSchemePss) {
        const std::int32_t result = CryptRsaCompute(&secure->rsa, 4);
        if (result > 0) return 1;
        const std::uint8_t* block = secure->rsa.block;
        const std::int32_t length = secure->rsa.modulus_length;
        bool good = false;
        if (result == 0) {
            secure->cryptMs += secure->rsa.elapsed_ms;
            if (check.kind == kSchemePss) {
                good = CryptPssVerify(block, length, check.hash, check.digestLength, check.digest,
                                      check.digestLength) == 1;
            } else {
                const std::uint8_t* digest = CryptPkcs1Unpad(block, length, check.digestLength, check.hash);
                good = digest != nullptr &&
                       std::memcmp(digest, check.digest, static_cast<std::size_t>(check.digestLength)) == 0;
            }
        }
        CryptRsaRelease(&secure->rsa);
        secure->rsaActive = 0;
        return good ? 0 : -1;
    }
    if (check.active == 0) return -1;
    std::uint32_t us = 0;
    const bool raw = check.kind == kSchemeEd25519;
    const std::int32_t result = check.ops->verify(&check.ctx, &check.key, raw ? secure->sigData : check.digest,
                                                  raw ? secure->sigDataLength : check.digestLength, check.rs, &us);
    secure->cryptMs += us / 1000;
    if (result > 0) return 1;
    check.ops->release(&check.ctx);
    check.active = 0;
    return result == 0 ? 0 : -1;
}

}  // namespace netssl
