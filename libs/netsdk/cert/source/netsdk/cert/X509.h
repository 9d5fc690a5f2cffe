#pragma once
// X.509 v3 certificates parsed into a fixed-size record, names, PEM/DER loading and
// the process-wide blocklist of public keys (SHA-256 of the SubjectPublicKeyInfo).

#include <cstdint>

struct AsnObjectT;

struct X509NameT {
    char country[3];
    char state[33];
    char city[33];
    char organization[65];
    char unit[97];  // every OU, joined with ", "
    char common[65];
};

// Room for a name in its compared form; a longer name refuses the certificate.
constexpr int32_t kX509NameCanonMax = 1024;

struct X509CertificateT {
    X509NameT issuer;
    X509NameT subject;
    char validFromText[32];
    char validUntilText[32];
    int64_t validFrom;  // seconds since the epoch (before 1970 negative)
    int64_t validUntil;
    const uint8_t* subjectAlt;  // points into the parsed DER; null when absent
    int32_t subjectAltLength;
    int32_t serialLength;
    uint8_t serial[32];
    int32_t signatureAlgorithm;  // object ids of Asn.h
    int32_t digestAlgorithm;
    int32_t signatureLength;
    uint8_t signature[512];  // RSA value, ECDSA DER SEQUENCE or raw Ed25519
    int32_t pssSaltLength;
    int32_t pssMaskDigest;
    int32_t keyType;
    int32_t curve;
    int32_t keyLength;
    uint8_t key[512];  // RSA modulus, EC point (04 ...) or Ed25519 key
    int32_t exponentLength;
    uint8_t exponent[16];
    int32_t isCA;
    int32_t pathLength;  // pathLenConstraint + 1, 0 when absent
    int32_t digestLength;
    int32_t hashType;
    uint8_t digest[1024];  // digest of the signed part; the signed bytes for Ed25519
    uint8_t fingerprint[20];
    // The names whole, in the form X509NameCanonical gives; equal bytes are
    // equal names. The fixed fields above are for display.
    int32_t issuerCanonLength;
    uint8_t issuerCanon[kX509NameCanonMax];
    int32_t subjectCanonLength;
    uint8_t subjectCanon[kX509NameCanonMax];
    int32_t subjectCommonCut;  // the subject's common name did not fit its field
    uint32_t extensions;       // X509_EXT_* of the extensions present
    uint32_t keyUsage;         // KeyUsage bits, bit 0 digitalSignature; valid with X509_EXT_KEY_USAGE
    uint32_t extKeyUsage;      // X509_EKU_* purposes; valid with X509_EXT_EXT_KEY_USAGE
    // Content of the nameConstraints OCTET STRING, into the parsed DER like
    // subjectAlt; null when absent.
    const uint8_t* nameConstraints;
    int32_t nameConstraintsLength;
};

enum : uint32_t {
    X509_EXT_KEY_USAGE = 1,
    X509_EXT_EXT_KEY_USAGE = 2,
    X509_EXT_NAME_CONSTRAINTS = 4,
    X509_EXT_BASIC_CONSTRAINTS = 8,
    X509_EXT_SUBJECT_ALT = 16,
};

enum : uint32_t {
    X509_KU_DIGITAL_SIGNATURE = 1u << 0,
    X509_KU_KEY_ENCIPHERMENT = 1u << 2,
    X509_KU_KEY_AGREEMENT = 1u << 4,
    X509_KU_KEY_CERT_SIGN = 1u << 5,
};

enum : uint32_t {
    X509_EKU_SERVER_AUTH = 1,
    X509_EKU_ANY = 2,
    X509_EKU_CLIENT_AUTH = 4,
};

// Step codes of X509ParseCertificate beyond the per-element ones (-1 to -27, -100).
enum : int32_t {
    X509_ERR_ALGORITHM_MISMATCH = -28,   // inner and outer signature algorithms differ
    X509_ERR_TOO_LONG = -29,             // key, signature or signed part exceeds its field
    X509_ERR_NAME_NUL = -30,             // a name holds a NUL character
    X509_ERR_EXTENSION_DUPLICATE = -31,  // one extension appears twice
    X509_ERR_EXTENSION_CRITICAL = -32,   // a critical extension this code does not know
    X509_ERR_EXTENSION_FORM = -33,       // the extensions, keyUsage, extKeyUsage or nameConstraints do not read
    X509_ERR_NAME_TOO_LONG = -34,        // a name does not fit kX509NameCanonMax in its compared form
    X509_ERR_BLOCKLISTED = -100,
};

int32_t X509ParseCertificate(X509CertificateT* record, const uint8_t* der, int32_t length);
// Reads the content of a Name SEQUENCE; returns the end of the content, null when it
// does not read or holds a NUL character.
const uint8_t* X509ParseName(const uint8_t* content, int32_t length, X509NameT* name);
char* X509NameToText(const X509NameT* name, char* buffer, int32_t size);
// Number of fields that differ (C, ST, L, O, CN, and OU when withUnit); 0 when equal.
// For display; chains compare the whole names with X509NameCanonical's form.
int32_t X509NameCompare(const X509NameT* a, const X509NameT* b, int32_t withUnit);
// The compared form of a Name SEQUENCE's content: every attribute in order,
// string values as UTF-8 with ASCII letters lowered, leading and trailing white
// space dropped and inner runs folded to one space; other values as they are.
// Its length, -1 when the name does not read, -2 when it does not fit.
int32_t X509NameCanonical(const uint8_t* content, int32_t length, uint8_t* out, int32_t size);
// Walks a nameConstraints value (record's nameConstraints): visit(user, excluded,
// tag, base, length) for the base GeneralName of every subtree, permitted ones
// first; a non-zero answer ends the walk and is returned. 0, or -1 when the
// value does not read. visit may be null (only the form is checked).
int32_t X509WalkNameConstraints(const uint8_t* content, int32_t length,
                                int32_t (*visit)(void* user, int32_t excluded, int32_t tag, const uint8_t* base,
                                                 int32_t baseLength),
                                void* user);
// 1 when the certificate's issuer is the other's subject, whole.
int32_t X509IssuedBy(const X509CertificateT* cert, const X509CertificateT* issuer);
const uint8_t* X509FindExtension(const uint8_t* der, int32_t length, const AsnObjectT* table, int32_t id,
                                 int32_t* extensionLength);
// Decodes a PEM certificate's body; without a buffer the decoded size. 0 when not Base64.
int32_t PemDecodeCertificate(const char* text, int32_t length, uint8_t* buffer, int32_t size);
// PEM or DER in; the DER length or a negative code. When derOut is given and the parse
// succeeds, the caller owns *derOut and frees it with sdkMemFree and the tag 'cert'.
int32_t X509LoadCertificate(const uint8_t* data, int32_t length, uint8_t** derOut, X509CertificateT* record);
// 0, -2 for bad arguments, -3 when the list cannot be allocated; count 0 removes it.
int32_t X509SetSpkiBlocklist(const uint8_t (*values)[32], int32_t count);
// -1 when the SHA-256 value is listed, else 0.
int32_t X509CheckSpkiBlocklist(const uint8_t* sha256);
