#pragma once
// Signatures over a digest: RSA PKCS #1 v1.5 and PSS, ECDSA on P-256 and P-384, and
// Ed25519; the encodings the TLS code also uses on their own (DigestInfo, the PKCS #1
// block checks, EMSA-PSS, DER ECDSA signatures); and the check of a certificate's
// signature with an issuer's key.
//
// Verification works on caller memory and may run on any thread. A sign state is
// the caller's and holds everything of one signature, its encoding buffer included,
// so signing may also run on several threads at once.

#include <netsdk/crypt/CryptBn.h>
#include <netsdk/crypt/CryptCurve.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/crypt/CryptRsa.h>

#include <cstdint>

struct X509CertificateT;
struct CryptPrivateKeyT;

// Output form of CryptSigSign: ECDSA as r then s, each the curve's size, in place
// of the DER SEQUENCE.
constexpr int32_t kCryptSigRawEcdsa = 1;

struct CryptSigSignT {
    int32_t keyType;  // 24 RSA PKCS #1 v1.5, 36 RSA-PSS, 25 ECDSA, 43 Ed25519
    int32_t flags;
    const CryptCurveDsaT* curve;  // curves only
    int32_t curveSize;            // bytes of r and of s
    int32_t digestLength;
    uint8_t digest[64];
    union {
        CryptRsaT rsa;
        struct {
            CryptCurveCtxT ctx;
            CryptBnT privateKey;
            CryptBnT signature[2];
        } ec;
    };
    uint8_t encoding[512];  // the encoded message of an RSA signature
};

// Key holder for verification: sets the record's key type from the index (0 RSA
// PKCS #1 v1.5, 1 RSA-PSS, 2 ECDSA, 3 Ed25519) and copies the key and, for RSA, the
// exponent. The caller stores the curve (40, 41 or 43) for indexes 2 and 3. -1 for
// an index outside 0 to 3 or a key above 512 or an exponent above 16 bytes: the
// key type is then 0 and every check with the record fails.
int32_t CryptSigVerifyInit(X509CertificateT* record, int32_t index, const uint8_t* key, int32_t keyLength,
                           const uint8_t* exponent, int32_t exponentLength);
// 0 when the signature over the finished hash context is valid for the record's
// key, negative otherwise. RSA-PSS uses a salt as long as the digest and MGF1 with
// the context's hash. ECDSA takes r then s (twice the digest size) or DER; Ed25519
// signs the context's digest bytes and takes its 64-byte R then S.
int32_t CryptSigVerify(const X509CertificateT* record, const CryptHashCtxT* hash, const uint8_t* signature,
                       int32_t signatureLength);

// 0 or -1 (key type, curve or key parts unusable, no encoding for the hash).
int32_t CryptSigSignInit(CryptSigSignT* state, const CryptPrivateKeyT* key, const CryptHashCtxT* hash, int32_t flags);
// Runs at most steps steps (below 1: to the end). 0 while unfinished, the signature
// length when done, -1 on failure (also for an output too small for the signature).
int32_t CryptSigSign(CryptSigSignT* state, int32_t steps, uint8_t* output, int32_t size);

// DigestInfo of the hash type (2 MD5, 3 SHA-1, 5 SHA-256, 6 SHA-384, 7 SHA-512) around
// the digest; with a null digest only the prefix, whose lengths still count the
// digest. The length written, 0 for another hash type or a small output.
int32_t AsnWriteDigestInfo(uint8_t* output, int32_t size, const uint8_t* digest, int32_t digestLength,
                           int32_t hashType);
// Position of the digest in a decrypted PKCS #1 v1.5 signature block (00 01 FF .. 00,
// the DigestInfo prefix unless hashType is 0, the digest up to the block's end), or null.
const uint8_t* CryptPkcs1Unpad(const uint8_t* block, int32_t blockLength, int32_t digestLength, int32_t hashType);
// 1 when the block is a PKCS #1 v1.5 encryption block (00 02, non-zero bytes, 00) for
// a payload of that length, else 0.
int32_t CryptPkcs1CheckType2(const uint8_t* block, int32_t blockLength, int32_t payloadLength);
// 1 when the block is the EMSA-PSS encoding of the digest with MGF1 over the same
// hash, else 0.
int32_t CryptPssVerify(const uint8_t* block, int32_t blockLength, int32_t hashType, int32_t saltLength,
                       const uint8_t* digest, int32_t digestLength);
// The same with MGF1 over its own hash (a certificate's RSASSA-PSS parameters).
int32_t CryptPssVerifyMgf1(const uint8_t* block, int32_t blockLength, int32_t hashType, int32_t mgfHashType,
                           int32_t saltLength, const uint8_t* digest, int32_t digestLength);
// EMSA-PSS encoding with a random salt as long as the digest; the block length, or 0
// when the block is shorter than twice the digest plus 2 (or longer than 512 bytes).
int32_t CryptPssEncode(uint8_t* block, int32_t blockLength, const uint8_t* digest, int32_t digestLength,
                       int32_t hashType);
// DER SEQUENCE of two positive minimal INTEGERs, nothing after it, into rs[0] and
// rs[1]. 0 or -1.
int32_t AsnParseEcdsaSignature(const uint8_t* signature, int32_t length, CryptBnT* rs);
// The DER form of rs[0] and rs[1]; the length written, 0 when it does not fit.
int32_t AsnWriteEcdsaSignature(uint8_t* output, int32_t size, const CryptBnT* rs);

// Result of X509VerifySignature beyond 0 (valid) and -1 (invalid or unusable key).
enum : int32_t {
    X509_SIG_ERR_WEAK_DIGEST = -2,  // signed with MD5 or SHA-1
};

// Checks a certificate's signature with a public key of the record layout (RSA
// modulus and exponent, EC point or Ed25519 key), by the certificate's algorithm:
// PKCS #1 v1.5, RSASSA-PSS with the certificate's salt length and MGF1 hash, ECDSA
// on P-256 or P-384, Ed25519 over the stored to-be-signed bytes. Signatures made
// with MD5 or SHA-1 are refused. A trust anchor needs no such check of its own:
// it is trusted by being in the store, and only what it signs is checked here.
int32_t X509VerifySignature(const X509CertificateT* cert, int32_t keyType, int32_t curve, const uint8_t* key,
                            int32_t keyLength, const uint8_t* exponent, int32_t exponentLength);
// A trust anchor's own signature with its own key, MD5 and SHA-1 included: it
// shows the certificate is whole, not that anyone vouches for it.
int32_t X509VerifySelfSignature(const X509CertificateT* cert);
// The same as X509VerifySignature with the key of the issuer's certificate record.
int32_t X509VerifyIssuerSignature(const X509CertificateT* cert, const X509CertificateT* issuer);
