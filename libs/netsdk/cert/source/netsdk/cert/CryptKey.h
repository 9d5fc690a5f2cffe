#pragma once
// Public and private keys from PEM or DER into fixed records; EC keys written back out.

#include <cstdint>

struct CryptPublicKeyT {
    int32_t keyType;  // object id of Asn.h (0 when the text holds none)
    int32_t curve;
    int32_t keyLength;
    uint8_t key[512];  // RSA modulus, EC point (04 ...) or Ed25519 key
    int32_t exponentLength;
    uint8_t exponent[16];
};

struct CryptKeyPartT {
    const uint8_t* data;
    int32_t length;
};

// RSA: modulus, public exponent, private exponent, p, q, dP, dQ, qInv. EC and Ed25519:
// only the first part (the private key). Every part points into der.
struct CryptPrivateKeyT {
    int32_t keyType;
    int32_t algorithm;  // EC: the curve id; Ed25519: 43
    CryptKeyPartT parts[8];
    uint8_t der[4096];
};

enum : int32_t {
    CRYPT_KEY_ERR_ENCRYPTION = -19,  // encryption parameters do not read, or no password
};

int32_t CryptParsePublicKey(const char* text, int32_t length, CryptPublicKeyT* key);
// The length of the decoded key DER, or a negative step code.
int32_t CryptParsePrivateKey(const char* text, int32_t length, const char* password, CryptPrivateKeyT* key);

int32_t AsnWriteEcPublicKey(uint8_t* output, int32_t size, const uint8_t* point, int32_t pointLength, int32_t curve);
int32_t AsnWriteEcPrivateKey(uint8_t* output, int32_t size, const uint8_t* point, int32_t pointLength,
                             const uint8_t* privateKey, int32_t privateLength, int32_t curve);
int32_t PemWritePublicKey(const uint8_t* point, int32_t pointLength, char* output, int32_t size, int32_t asPem,
                          int32_t curve);
int32_t PemWriteEcPrivateKey(const uint8_t* point, int32_t pointLength, const uint8_t* privateKey,
                             int32_t privateLength, char* output, int32_t size, int32_t asPem, int32_t curve);
int32_t CryptWriteEcPublicKey(const uint8_t* point, int32_t pointLength, char* output, int32_t size, int32_t asPem);
int32_t CryptWriteEcPrivateKey(const uint8_t* point, int32_t pointLength, const uint8_t* privateKey,
                               int32_t privateLength, char* output, int32_t size, int32_t asPem);
// One PBKDF2 block (RFC 8018) over HMAC with the given hash; copies at most size bytes.
int32_t CryptPbkdf2Block(uint8_t* output, int32_t size, const void* password, int32_t passwordLength,
                         const uint8_t* salt, int32_t saltLength, int32_t iterations, int32_t blockIndex,
                         int32_t hashType, int32_t digestSize);
