/*
 * Reads public and private keys from PEM or bare Base64 text and writes elliptic-curve keys as DER
 * or PEM. A private key passes through marker detection, Base64 decoding into the key's own
 * buffer, optional password decryption with padding removal, and then one of three parsers chosen
 * by key type. Those parsers store pointers into that buffer instead of copying, so the key struct
 * must stay where it is while its parts are in use. A public key is decoded on the stack, so its
 * fields are copied out. On the writing side the DER is built first and then either copied or
 * wrapped as PEM.
 */
#include <netsdk/cert/Asn.h>
#include <netsdk/cert/CryptKey.h>

#include <netsdk/core/TolmFormat.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/crypt/CryptAes.h>
#include <netsdk/crypt/CryptDes.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/crypt/CryptMd5.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Lengths are in bytes. The largest key is 32 and the largest IV 16, and the fixed key and IV
// arrays in the functions below are sized to those maxima, so a cipher with longer values needs
// those arrays enlarged too.
struct Cipher {
    int32_t id;  // 21, 22 or 23
    int32_t keyLength;
    int32_t ivLength;
};

// Leaves *c untouched for an id that is not one of the three ciphers. Callers rely on the false
// result to reject id 0, which stands for an unrecognised name.
bool CipherOfId(int32_t id, Cipher* c) {
    switch (id) {
    case ASN_OBJ_DES_EDE3_CBC: *c = {id, 24, 8}; return true;
    case ASN_OBJ_AES_128_CBC: *c = {id, 16, 16}; return true;
    case ASN_OBJ_AES_256_CBC: *c = {id, 32, 16}; return true;
    default: return false;
    }
}

// Decrypts in place; false for a length that is no whole number of blocks.
bool Decrypt(const Cipher& c, const uint8_t* key, const uint8_t* iv, uint8_t* data, int32_t length) {
    // CBC works on whole blocks, 8 bytes for triple DES and 16 for AES. A 24-byte input therefore
    // passes for triple DES and fails for AES, and empty input fails for both.
    if (length <= 0 || length % (c.id == ASN_OBJ_DES_EDE3_CBC ? 8 : 16) != 0) return false;
    if (c.id == ASN_OBJ_DES_EDE3_CBC) {
        CryptDes3CtxT ctx;
        return CryptDes3Init(&ctx, key, 24, iv) == 0 && CryptDes3DecryptCbc(&ctx, data, length) == 0;
    }
    // CryptAesInit takes the key size from the cipher, so this one path serves both the 16-byte
    // and the 32-byte AES keys.
    alignas(16) CryptAesCtxT ctx;
    return CryptAesInit(&ctx, key, c.keyLength, CRYPT_AES_DECRYPT, iv) == 0 && CryptAesDecrypt(&ctx, data, length) == 0;
}

// Removes the block padding; false when it is not one.
bool Unpad(const uint8_t* data, int32_t* length) {
    if (*length <= 0) return false;
    // The last byte gives the number of padding bytes, and each of those bytes must hold that same
    // number. Data ending in 03 03 03 loses three bytes, while 01 03 03 fails. A wrong password
    // usually shows up here, because the decrypted tail is then effectively random.
    const int32_t pad = data[*length - 1];
    if (pad == 0 || pad > *length) return false;
    for (int32_t i = *length - pad; i < *length; ++i)
        if (data[i] != pad) return false;
    *length -= pad;
    return true;
}

// The next element's tag, or -1.
int32_t PeekTag(const uint8_t* p, const uint8_t* end) {
    int32_t tag = 0;
    return AsnParseHeader(p, end, &tag, nullptr) != nullptr ? tag : -1;
}

// PBES2 EncryptedPrivateKeyInfo decrypted in place to the start of der; the plain
// length, or -1 when the parameters do not read, -2 when the data does not decrypt.
int32_t DecryptPkcs8(uint8_t* der, int32_t length, const char* password) {
    // Nesting drives the parse: each sequence gives a content start and an end, and an inner
    // element is read against the end of the sequence around it. AsnParseAlgorithm is given the
    // start of the whole AlgorithmIdentifier and returns the place just after its OID, where the
    // parameters begin.
    const uint8_t* end = der + length;
    int32_t size = 0, id = 0;
    const uint8_t* info = AsnParseTag(der, end, ASN_TYPE_SEQUENCE, &size);
    if (info == nullptr) return -1;
    const uint8_t* infoEnd = info + size;
    const uint8_t* alg = AsnParseTag(info, infoEnd, ASN_TYPE_SEQUENCE, &size);
    if (alg == nullptr) return -1;
    const uint8_t* algEnd = alg + size;
    const uint8_t* p = AsnParseAlgorithm(info, infoEnd, &id);
    if (p == nullptr || id != ASN_OBJ_PBES2) return -1;
    const uint8_t* params = AsnParseTag(p, algEnd, ASN_TYPE_SEQUENCE, &size);
    if (params == nullptr) return -1;
    const uint8_t* paramsEnd = params + size;

    // Key derivation: PBKDF2 with salt, iterations, optional keyLength and prf.
    const uint8_t* kdf = AsnParseTag(params, paramsEnd, ASN_TYPE_SEQUENCE, &size);
    if (kdf == nullptr) return -1;
    const uint8_t* kdfEnd = kdf + size;
    p = AsnParseAlgorithm(params, paramsEnd, &id);
    if (p == nullptr || id != ASN_OBJ_PBKDF2) return -1;
    const uint8_t* kp = AsnParseTag(p, kdfEnd, ASN_TYPE_SEQUENCE, &size);
    if (kp == nullptr) return -1;
    const uint8_t* kpEnd = kp + size;
    const uint8_t* salt = nullptr;
    int32_t saltLength = 0;
    p = AsnParseElement(kp, kpEnd, ASN_TYPE_OCTETSTRING, &salt, &saltLength);
    if (p == nullptr || saltLength > 128) return -1;
    const uint8_t* iter = nullptr;
    int32_t iterLength = 0;
    p = AsnParseElement(p, kpEnd, ASN_TYPE_INTEGER, &iter, &iterLength);
    // At most three content bytes are accepted, and the value must lie in 1 to 65536. For example
    // 08 00 is 2048 iterations and 01 00 00 is 65536, the largest count allowed. The cap also
    // bounds the time one key file can take.
    if (p == nullptr || iterLength < 1 || iterLength > 3) return -1;
    const uint64_t iterations = AsnParseValue(iter, iterLength);
    if (iterations < 1 || iterations >= 65537) return -1;
    // -1 means the optional key length was absent. When it is present it must equal the key length
    // of the cipher read further down, so it serves as a check and never selects a size.
    int64_t keyLength = -1;
    if (PeekTag(p, kpEnd) == ASN_TYPE_INTEGER) {
        const uint8_t* kl = nullptr;
        int32_t klLength = 0;
        p = AsnParseElement(p, kpEnd, ASN_TYPE_INTEGER, &kl, &klLength);
        if (p == nullptr || klLength < 1 || klLength > 2) return -1;
        keyLength = int64_t(AsnParseValue(kl, klLength));
    }
    // PBKDF2 uses HMAC-SHA1 when the parameters name no prf, so this default stands if nothing
    // follows the integers.
    int32_t hashType = CRYPT_HASH_SHA1;
    if (p < kpEnd) {
        int32_t prf = 0;
        if (AsnParseAlgorithm(p, kpEnd, &prf) == nullptr) return -1;
        // The HMAC ids are consecutive in the object table, 15 to 20, so a range test is enough.
        // Reordering those ids would break it.
        if (prf < ASN_OBJ_HMAC_MD5 || prf > ASN_OBJ_HMAC_SHA512) return -1;
        hashType = AsnObjectHashType(prf);
        if (hashType == 0) return -1;
    }

    // Encryption scheme and its IV.
    const uint8_t* enc = kdfEnd;
    // The encryption scheme is the second element of the PBES2 parameters and starts exactly where
    // the key derivation sequence ends.
    const uint8_t* encBody = AsnParseTag(enc, paramsEnd, ASN_TYPE_SEQUENCE, &size);
    if (encBody == nullptr) return -1;
    const uint8_t* encEnd = encBody + size;
    Cipher cipher;
    p = AsnParseAlgorithm(enc, paramsEnd, &id);
    if (p == nullptr || !CipherOfId(id, &cipher)) return -1;
    if (keyLength != -1 && keyLength != cipher.keyLength) return -1;
    const uint8_t* iv = nullptr;
    int32_t ivLength = 0;
    if (AsnParseElement(p, encEnd, ASN_TYPE_OCTETSTRING, &iv, &ivLength) == nullptr || ivLength != cipher.ivLength)
        return -1;
    // iv points into der, and the memmove below may overwrite that place before the IV is used.
    // The length check above makes the copy fit in 16 bytes.
    uint8_t ivCopy[16];
    memcpy(ivCopy, iv, size_t(ivLength));

    const uint8_t* data = nullptr;
    int32_t dataLength = 0;
    // The ciphertext follows the whole AlgorithmIdentifier, hence the read from algEnd.
    if (AsnParseElement(algEnd, infoEnd, ASN_TYPE_OCTETSTRING, &data, &dataLength) == nullptr) return -1;

    const int32_t digestSize = CryptHashGetSize(hashType);
    uint8_t key[32];
    // Each pass yields one digest of key material, and block numbers start at 1. An AES-256 key
    // with SHA-1 takes two passes: block 1 fills bytes 0 to 19, and block 2 supplies the remaining
    // 12, its surplus being cut off by the size argument.
    for (int32_t done = 0, block = 1; done < cipher.keyLength; done += digestSize, ++block) {
        CryptPbkdf2Block(key + done, cipher.keyLength - done, password, int32_t(strlen(password)), salt, saltLength,
                         int32_t(iterations), block, hashType, digestSize);
    }
    // The order matters: salt also points into der, so the key has to be derived before the data
    // is moved to the front. The ranges can overlap, which is why this is memmove and not memcpy.
    memmove(der, data, size_t(dataLength));
    const bool ok = Decrypt(cipher, key, ivCopy, der, dataLength);
    memset(key, 0, sizeof(key));
    return ok ? dataLength : -2;
}

// The part after "DEK-Info: " of a traditional encrypted PEM body.
struct DekInfo {
    // present without valid means that the header exists but cannot be used. The caller must then
    // report an encryption error and not treat the body as plain Base64.
    bool present = false;
    bool valid = false;
    Cipher cipher{};
    uint8_t iv[16] = {};
    // First character after the header line, inside the caller's text. It is set only together
    // with valid.
    const char* base64 = nullptr;
};

DekInfo ReadDekInfo(const char* body, const char* end) {
    DekInfo info;
    static const char kTag[] = "DEK-Info: ";
    // The search is bounded by the body and does not need a terminated string. Finding nothing
    // returns both flags false, which marks a body without this kind of encryption.
    const void* found = memmem(body, size_t(end - body), kTag, sizeof(kTag) - 1);
    if (found == nullptr) return info;
    info.present = true;
    const char* name = static_cast<const char*>(found) + sizeof(kTag) - 1;
    const char* comma = static_cast<const char*>(memchr(name, ',', size_t(end - name)));
    if (comma == nullptr || comma - name > 63) return info;
    const std::string_view cipherName(name, size_t(comma - name));
    int32_t id = 0;
    if (cipherName == "AES-128-CBC") id = ASN_OBJ_AES_128_CBC;
    else if (cipherName == "AES-256-CBC") id = ASN_OBJ_AES_256_CBC;
    else if (cipherName == "DES-EDE3-CBC") id = ASN_OBJ_DES_EDE3_CBC;
    if (!CipherOfId(id, &info.cipher)) return info;
    const char* hex = comma + 1;
    const char* nl = static_cast<const char*>(memchr(hex, '\n', size_t(end - hex)));
    if (nl == nullptr) return info;
    // Counts whole hex pairs, so a carriage return before the newline does no harm: 32 digits plus
    // the return are 33 characters, and 33 / 2 is still 16. The cap of 16 keeps the decode inside
    // iv.
    const int32_t half = std::min<int32_t>(int32_t(nl - hex) / 2, 16);
    // The IV must match the cipher's block: 16 digits for triple DES, 32 for AES.
    if (half != info.cipher.ivLength) return info;
    if (TolmHexDecode(info.iv, 16, hex, 2 * half) == nullptr) return info;
    info.base64 = nl + 1;
    info.valid = true;
    return info;
}

// Derives the key of a traditional encrypted PEM from MD5 digests. The first 16 bytes are
// MD5(password, salt) and the next 16 are MD5(first digest, password, salt). A 16-byte key needs
// only the first digest, a 24-byte key takes 8 bytes of the second, and a 32-byte key takes both
// whole. The caller passes the IV as salt, of which the first 8 bytes count, even for AES with its
// 16-byte IV.
void TraditionalKey(const char* password, const uint8_t* salt, int32_t keyLength, uint8_t* key) {
    const int32_t pwLength = int32_t(strlen(password));
    uint8_t d[32];
    CryptMd5T md5;
    CryptMd5Init(&md5);
    CryptMd5Update(&md5, password, pwLength);
    CryptMd5Update(&md5, salt, 8);
    CryptMd5Final(&md5, d, 16);
    if (keyLength > 16) {
        CryptMd5Init(&md5);
        CryptMd5Update(&md5, d, 16);
        CryptMd5Update(&md5, password, pwLength);
        CryptMd5Update(&md5, salt, 8);
        CryptMd5Final(&md5, d + 16, 16);
    }
    memcpy(key, d, size_t(keyLength));
    memset(d, 0, sizeof(d));
}

// Reads the PKCS#8 form: version, algorithm, then an OCTET STRING that itself wraps a second OCTET
// STRING with the 32-byte key. Each failing step has its own code from -4 to -11. The stored part
// points into the decoded buffer.
int32_t ParseEd25519(CryptPrivateKeyT* key, const uint8_t* der, const uint8_t* end) {
    int32_t size = 0, id = 0;
    const uint8_t* seq = AsnParseTag(der, end, ASN_TYPE_SEQUENCE, &size);
    if (seq == nullptr) return -4;
    const uint8_t* seqEnd = seq + size;
    const uint8_t* p = AsnParseElement(seq, seqEnd, ASN_TYPE_INTEGER, nullptr, nullptr);
    if (p == nullptr) return -5;
    const uint8_t* alg = AsnParseTag(p, seqEnd, ASN_TYPE_SEQUENCE, &size);
    if (alg == nullptr) return -6;
    const uint8_t* algEnd = alg + size;
    if (AsnParseAlgorithm(p, seqEnd, &id) == nullptr) return -7;
    if (id != ASN_OBJ_ED25519) return -8;
    const uint8_t* outer = nullptr;
    int32_t outerLength = 0;
    if (AsnParseElement(algEnd, seqEnd, ASN_TYPE_OCTETSTRING, &outer, &outerLength) == nullptr) return -9;
    const uint8_t* inner = nullptr;
    int32_t innerLength = 0;
    const uint8_t* innerEnd = AsnParseElement(outer, outer + outerLength, ASN_TYPE_OCTETSTRING, &inner, &innerLength);
    if (innerEnd == nullptr) return -10;
    // The inner string must fill the outer one exactly, so trailing bytes inside the wrapper are
    // refused as well as a wrong key length.
    if (innerLength != 32 || innerEnd != outer + outerLength) return -11;
    key->parts[0] = {inner, innerLength};
    key->algorithm = ASN_OBJ_ED25519;
    return 0;
}

// Accepts both the bare ECPrivateKey and its PKCS#8 wrapping. Both start with a version INTEGER,
// and the next tag tells them apart: a SEQUENCE is the PKCS#8 algorithm, an OCTET STRING is the
// private value itself. In the wrapped case seq, seqEnd and p are moved to the inner structure, so
// the code after the branch serves both forms.
int32_t ParseEc(CryptPrivateKeyT* key, const uint8_t* der, const uint8_t* end) {
    int32_t size = 0;
    const uint8_t* seq = AsnParseTag(der, end, ASN_TYPE_SEQUENCE, &size);
    if (seq == nullptr) return -4;
    const uint8_t* seqEnd = seq + size;
    const uint8_t* p = AsnParseElement(seq, seqEnd, ASN_TYPE_INTEGER, nullptr, nullptr);
    if (p == nullptr) return -5;
    int32_t outerCurve = 0;
    if (PeekTag(p, seqEnd) == ASN_TYPE_SEQUENCE) {
        // PKCS#8: the curve sits in the algorithm parameters; the ECPrivateKey in an OCTET STRING.
        const uint8_t* alg = AsnParseTag(p, seqEnd, ASN_TYPE_SEQUENCE, &size);
        const uint8_t* algEnd = alg + size;
        int32_t id = 0;
        const uint8_t* afterOid = AsnParseAlgorithm(p, seqEnd, &id);
        const uint8_t* curve = nullptr;
        int32_t curveLength = 0;
        // Failure to find a curve here is not an error, because the inner structure may still name
        // one.
        if (afterOid != nullptr && AsnParseElement(afterOid, algEnd, ASN_TYPE_OBJECT, &curve, &curveLength) != nullptr)
            outerCurve = AsnParseObject(curve, curveLength);
        const uint8_t* inner = nullptr;
        int32_t innerLength = 0;
        if (AsnParseElement(algEnd, seqEnd, ASN_TYPE_OCTETSTRING, &inner, &innerLength) == nullptr) return -4;
        seq = AsnParseTag(inner, inner + innerLength, ASN_TYPE_SEQUENCE, &size);
        if (seq == nullptr) return -4;
        seqEnd = seq + size;
        p = AsnParseElement(seq, seqEnd, ASN_TYPE_INTEGER, nullptr, nullptr);
        if (p == nullptr) return -5;
    }
    const uint8_t* priv = nullptr;
    int32_t privLength = 0;
    p = AsnParseElement(p, seqEnd, ASN_TYPE_OCTETSTRING, &priv, &privLength);
    if (p == nullptr) return -6;
    key->parts[0] = {priv, privLength};
    // The outer curve is only a starting value: a curve named inside the ECPrivateKey replaces it
    // below. If neither place names one, algorithm stays 0 and the parse still succeeds, so users
    // of the key must be ready for 0.
    key->algorithm = outerCurve;
    // 0xa0 is the context tag [0] around the optional curve OID. An element with another tag, such
    // as the public key under [1], is left unread.
    if (PeekTag(p, seqEnd) == 0xa0) {
        const uint8_t* params = AsnParseTag(p, seqEnd, 0xa0, &size);
        const uint8_t* oid = nullptr;
        int32_t oidLength = 0;
        if (AsnParseElement(params, params + size, ASN_TYPE_OBJECT, &oid, &oidLength) == nullptr) return -7;
        const int32_t curve = AsnParseObject(oid, oidLength);
        if (curve < ASN_OBJ_SECP256R1 || curve > ASN_OBJ_SECP521R1) return -8;
        key->algorithm = curve;
    }
    return 0;
}

// Accepts the bare RSAPrivateKey and its PKCS#8 wrapping, told apart by the tag after the version
// as in ParseEc. An algorithm other than the two RSA ids is refused with -7, which is also where a
// key of an unsupported type ends up.
int32_t ParseRsa(CryptPrivateKeyT* key, const uint8_t* der, const uint8_t* end) {
    int32_t size = 0;
    const uint8_t* seq = AsnParseTag(der, end, ASN_TYPE_SEQUENCE, &size);
    if (seq == nullptr) return -4;
    const uint8_t* seqEnd = seq + size;
    const uint8_t* p = AsnParseElement(seq, seqEnd, ASN_TYPE_INTEGER, nullptr, nullptr);
    if (p == nullptr) return -5;
    if (PeekTag(p, seqEnd) == ASN_TYPE_SEQUENCE) {
        const uint8_t* alg = AsnParseTag(p, seqEnd, ASN_TYPE_SEQUENCE, &size);
        const uint8_t* algEnd = alg + size;
        int32_t id = 0;
        if (AsnParseAlgorithm(p, seqEnd, &id) == nullptr) return -6;
        if (id != ASN_OBJ_RSA_PKCS_KEY && id != ASN_OBJ_RSASSA_PSS) return -7;
        const uint8_t* inner = nullptr;
        int32_t innerLength = 0;
        if (AsnParseElement(algEnd, seqEnd, ASN_TYPE_OCTETSTRING, &inner, &innerLength) == nullptr) return -8;
        seq = AsnParseTag(inner, inner + innerLength, ASN_TYPE_SEQUENCE, &size);
        if (seq == nullptr) return -9;
        seqEnd = seq + size;
        p = AsnParseElement(seq, seqEnd, ASN_TYPE_INTEGER, nullptr, nullptr);
        if (p == nullptr) return -10;
    }
    // The eight integers are stored in file order, which in PKCS#1 is modulus, public exponent,
    // private exponent, the two primes, their two exponents and the coefficient. AsnParseElement
    // drops a leading zero byte, so a part can be one byte shorter than its encoding. The failure
    // code names the integer: -11 for the first, -18 for the last.
    for (int i = 0; i < 8; ++i) {
        p = AsnParseElement(p, seqEnd, ASN_TYPE_INTEGER, &key->parts[i].data, &key->parts[i].length);
        if (p == nullptr) return -11 - i;
    }
    return 0;
}

// Writes the shortest DER length and returns the bytes used: 100 becomes 64, 200 becomes 81 c8,
// and 300 becomes 82 01 2c. The longest form holds two length bytes, so length must not exceed
// 65535.
int32_t WriteLength(uint8_t* out, int32_t length) {
    if (length < 0x80) {
        out[0] = uint8_t(length);
        return 1;
    }
    if (length < 0x100) {
        out[0] = 0x81;
        out[1] = uint8_t(length);
        return 2;
    }
    out[0] = 0x82;
    out[1] = uint8_t(length >> 8);
    out[2] = uint8_t(length);
    return 3;
}

// Must agree with WriteLength for each value, because the writers compute the total size from it
// before they write anything.
int32_t LengthSize(int32_t length) { return length < 0x80 ? 1 : length < 0x100 ? 2 : 3; }

// Depends on the three curve ids being consecutive.
bool IsCurve(int32_t curve) { return curve >= ASN_OBJ_SECP256R1 && curve <= ASN_OBJ_SECP521R1; }

// Returns the text length without the terminating zero, or 0 when the Base64 does not fit b64 or
// the result does not fit output.
int32_t WritePem(const uint8_t* der, int32_t length, const char* label, char* output, int32_t size) {
    char b64[400];
    const int32_t n = Base64Encode(der, length, b64, sizeof(b64));
    if (n < 0) return 0;
    // Each line holds 64 characters and the last may be shorter, so this rounds up: 124 characters
    // make 2 lines. The count is also the number of newlines added to the total.
    const int32_t lines = (n + 63) / 64;
    char begin[48], end[48];
    const int32_t beginLength = TolmSnprintf(begin, sizeof(begin), "-----BEGIN %s-----\n", label);
    const int32_t endLength = TolmSnprintf(end, sizeof(end), "-----END %s-----\n", label);
    const int32_t total = beginLength + n + lines + endLength;
    // The extra byte is for the terminating zero, so a buffer of exactly total bytes is too small.
    if (output == nullptr || size < total + 1) return 0;
    char* p = output;
    memcpy(p, begin, size_t(beginLength));
    p += beginLength;
    for (int32_t i = 0; i < n; i += 64) {
        const int32_t chunk = std::min<int32_t>(64, n - i);
        memcpy(p, b64 + i, size_t(chunk));
        p += chunk;
        *p++ = '\n';
    }
    memcpy(p, end, size_t(endLength));
    p += endLength;
    *p = 0;
    return int32_t(p - output);
}

// A length of 0 from a DER writer passes through as 0, so the callers need no check of their own.
// The plain DER copy has no terminator and may fill the buffer exactly, unlike the PEM form.
int32_t CopyOrPem(const uint8_t* der, int32_t length, const char* label, char* output, int32_t size, int32_t asPem) {
    if (length <= 0) return 0;
    if (asPem) return WritePem(der, length, label, output, size);
    if (output == nullptr || size < length) return 0;
    memcpy(output, der, size_t(length));
    return length;
}

}  // namespace

// Computes one PBKDF2 block and copies the first size bytes of it, or the whole digest if size is
// larger. Longer keys take further calls with blockIndex 2, 3 and so on. Returns 0, or -1 when an
// argument is out of range or the first HMAC fails.
int32_t CryptPbkdf2Block(uint8_t* output, int32_t size, const void* password, int32_t passwordLength,
                         const uint8_t* salt, int32_t saltLength, int32_t iterations, int32_t blockIndex,
                         int32_t hashType, int32_t digestSize) {
    if (output == nullptr || digestSize <= 0 || digestSize > 64 || iterations < 1) return -1;
    // The block number is appended to the salt as four big-endian bytes, so block 1 is hashed as
    // salt followed by 00 00 00 01.
    const uint8_t index[4] = {uint8_t(blockIndex >> 24), uint8_t(blockIndex >> 16), uint8_t(blockIndex >> 8),
                              uint8_t(blockIndex)};
    const CryptHmacBufT first[2] = {{salt, saltLength}, {index, 4}};
    uint8_t u[64], t[64];
    if (CryptHmacCalcMulti(u, digestSize, first, 2, password, passwordLength, hashType) != 0) return -1;
    memcpy(t, u, size_t(digestSize));
    // The first HMAC above counts as iteration one, so the loop runs iterations - 1 times. Each
    // round hashes the previous u in place, and t gathers the XOR of them all.
    for (int32_t i = 1; i < iterations; ++i) {
        CryptHmacCalc(u, digestSize, u, digestSize, password, passwordLength, hashType);
        for (int32_t j = 0; j < digestSize; ++j) t[j] ^= u[j];
    }
    memcpy(output, t, size_t(std::min(size, digestSize)));
    return 0;
}

// Returns 0 on success and a negative code per failing step. The struct is zeroed first, but
// keyType and curve are filled in along the way and may be set even when the call fails.
int32_t CryptParsePublicKey(const char* text, int32_t length, CryptPublicKeyT* key) {
    if (key == nullptr) return -1;
    memset(key, 0, sizeof(*key));
    if (text == nullptr || length <= 0) return -1;
    const char *start = nullptr, *stop = nullptr;
    const int32_t body = PemFindBlock(text, length, &start, &stop, nullptr, nullptr);
    uint8_t der[1024];
    const int32_t derLength = Base64Decode(start, body, der, sizeof(der));
    if (derLength <= 0) return -1;
    const uint8_t* end = der + derLength;
    int32_t size = 0;
    const uint8_t* spki = AsnParseTag(der, end, ASN_TYPE_SEQUENCE, &size);
    if (spki == nullptr) return -2;
    const uint8_t* spkiEnd = spki + size;
    const uint8_t* alg = AsnParseTag(spki, spkiEnd, ASN_TYPE_SEQUENCE, &size);
    const uint8_t* afterOid = AsnParseAlgorithm(spki, spkiEnd, &key->keyType);
    if (alg == nullptr || afterOid == nullptr) return -3;
    const uint8_t* algEnd = alg + size;
    if (key->keyType == ASN_OBJ_ECDSA_KEY) {
        const uint8_t* oid = nullptr;
        int32_t oidLength = 0;
        if (AsnParseElement(afterOid, algEnd, ASN_TYPE_OBJECT, &oid, &oidLength) == nullptr) return -4;
        key->curve = AsnParseObject(oid, oidLength);
    }
    // Another algorithm counts as success with only keyType filled in. keyLength is then 0, so a
    // caller has to look at keyType before using the key bytes.
    if (key->keyType != ASN_OBJ_RSA_PKCS_KEY && key->keyType != ASN_OBJ_ECDSA_KEY && key->keyType != ASN_OBJ_ED25519)
        return 0;
    const uint8_t* bits = nullptr;
    int32_t bitsLength = 0;
    // The key follows the whole AlgorithmIdentifier, whatever parameters it holds.
    const bool haveBits = AsnParseTag(algEnd, spkiEnd, ASN_TYPE_BITSTRING, &bitsLength) != nullptr && bitsLength > 1;
    // A BIT STRING starts with a count of unused bits, which is skipped here. AsnParseTag is used
    // because it keeps that byte in place, whereas AsnParseElement drops a leading zero and would
    // make the offset depend on its value.
    if (haveBits) bits = AsnParseTag(algEnd, spkiEnd, ASN_TYPE_BITSTRING, &bitsLength) + 1;
    // Meaningful only when haveBits is true, which both branches below test before using it.
    const int32_t keyLength = bitsLength - 1;
    if (key->keyType == ASN_OBJ_RSA_PKCS_KEY) {
        if (!haveBits) return -7;
        const uint8_t* rsa = AsnParseTag(bits, bits + keyLength, ASN_TYPE_SEQUENCE, &size);
        if (rsa == nullptr) return -8;
        // The INTEGER read drops a leading zero, so a 2048-bit modulus encoded in 257 bytes is
        // stored as 256.
        const uint8_t* p =
                AsnParseElementCopy(rsa, rsa + size, ASN_TYPE_INTEGER, key->key, sizeof(key->key), &key->keyLength);
        if (p == nullptr || AsnParseElementCopy(p, rsa + size, ASN_TYPE_INTEGER, key->exponent, sizeof(key->exponent),
                                                &key->exponentLength) == nullptr)
            return -8;
        return 0;
    }
    const int32_t code = key->keyType == ASN_OBJ_ECDSA_KEY ? -5 : -6;
    if (!haveBits || keyLength > int32_t(sizeof(key->key))) return code;
    memcpy(key->key, bits, size_t(keyLength));
    key->keyLength = keyLength;
    return 0;
}

// Returns the positive DER length on success and a negative code otherwise. keyType is set last,
// so it remains 0 after a failure, although parts may already hold some pointers.
int32_t CryptParsePrivateKey(const char* text, int32_t length, const char* password, CryptPrivateKeyT* key) {
    if (key == nullptr) return -1;
    memset(key, 0, sizeof(*key));
    if (text == nullptr || length <= 0) return -1;
    const char *start = nullptr, *stop = nullptr;
    int32_t markerType = 0, encrypted = 0;
    int32_t body = PemFindBlock(text, length, &start, &stop, &markerType, &encrypted);
    // Only the key markers name a type; the fallback for text without markers names none.
    if (markerType != ASN_OBJ_ECDSA_KEY &&
        (markerType != ASN_OBJ_RSA_PKCS_KEY || memmem(text, size_t(length), "RSA PRIVATE KEY", 15) == nullptr))
        markerType = 0;

    const DekInfo dek = ReadDekInfo(start, start + body);
    if (dek.present && !dek.valid) return CRYPT_KEY_ERR_ENCRYPTION;
    if (dek.valid) {
        // Steps past the header lines, so that only Base64 text is decoded, and shortens the body
        // by the same amount.
        body -= int32_t(dek.base64 - start);
        start = dek.base64;
    }
    // Decoding goes straight into the key's own buffer. Decryption then happens in place, and the
    // stored parts point there.
    int32_t derLength = Base64DecodeMulti(start, body, key->der, sizeof(key->der));
    if (derLength <= 0) return -2;

    // There are two encrypted forms: a DEK-Info header, or a marker for an encrypted PKCS#8 block.
    // The header wins if both are found. An empty password is allowed and is hashed as zero bytes;
    // only a null one is refused.
    if (dek.valid || encrypted) {
        if (password == nullptr) return CRYPT_KEY_ERR_ENCRYPTION;
        if (dek.valid) {
            uint8_t k[32];
            TraditionalKey(password, dek.iv, dek.cipher.keyLength, k);
            const bool ok = Decrypt(dek.cipher, k, dek.iv, key->der, derLength);
            memset(k, 0, sizeof(k));
            if (!ok) return -3;
        } else {
            derLength = DecryptPkcs8(key->der, derLength, password);
            // Separates encryption parameters that cannot be read or are not supported (-1) from
            // data that fails to decrypt, which joins bad padding under -3.
            if (derLength == -1) return CRYPT_KEY_ERR_ENCRYPTION;
            if (derLength < 0) return -3;
        }
        if (!Unpad(key->der, &derLength)) return -3;
    }

    const uint8_t* der = key->der;
    const uint8_t* end = der + derLength;
    int32_t keyType = markerType;
    // Without a naming marker, the type comes from the PKCS#8 algorithm field. A bare RSA or EC
    // structure has no such SEQUENCE after its version, so without its marker it stops here with
    // -6.
    if (keyType == 0) {
        int32_t size = 0;
        const uint8_t* seq = AsnParseTag(der, end, ASN_TYPE_SEQUENCE, &size);
        if (seq == nullptr) return -4;
        const uint8_t* p = AsnParseElement(seq, seq + size, ASN_TYPE_INTEGER, nullptr, nullptr);
        if (p == nullptr) return -5;
        if (AsnParseTag(p, seq + size, ASN_TYPE_SEQUENCE, nullptr) == nullptr) return -6;
        if (AsnParseAlgorithm(p, seq + size, &keyType) == nullptr) return -7;
    }
    int32_t result = 0;
    if (keyType == ASN_OBJ_ED25519) result = ParseEd25519(key, der, end);
    else if (keyType == ASN_OBJ_ECDSA_KEY) result = ParseEc(key, der, end);
    else result = ParseRsa(key, der, end);
    if (result != 0) return result;
    key->keyType = keyType;
    return derLength;
}

// Writes a SubjectPublicKeyInfo and returns its length, or 0 for bad arguments or too little room.
// Sizes are worked out from the inside out first, so nothing is written unless all of it fits. For
// a 65-byte P-256 point the algorithm takes 2 + 7 + 2 + 8 = 19 bytes, the bit string content 66,
// the outer content 89 and the whole 91.
int32_t AsnWriteEcPublicKey(uint8_t* output, int32_t size, const uint8_t* point, int32_t pointLength, int32_t curve) {
    const AsnObjectT* ec = AsnObjectGet(ASN_OBJ_ECDSA_KEY);
    const AsnObjectT* named = IsCurve(curve) ? AsnObjectGet(curve) : nullptr;
    if (output == nullptr || point == nullptr || named == nullptr || pointLength <= 0 || pointLength > 1024) return 0;
    const int32_t algLength = 2 + int32_t(ec->length) + 2 + int32_t(named->length);
    // One more than the point, for the unused-bits byte, which is written as 0.
    const int32_t bitsLength = pointLength + 1;
    const int32_t inner = 1 + LengthSize(algLength) + algLength + 1 + LengthSize(bitsLength) + bitsLength;
    const int32_t total = 1 + LengthSize(inner) + inner;
    if (total > size) return 0;
    uint8_t* p = output;
    *p++ = 0x30;
    p += WriteLength(p, inner);
    *p++ = 0x30;
    p += WriteLength(p, algLength);
    *p++ = 0x06;
    *p++ = uint8_t(ec->length);
    memcpy(p, ec->bytes, ec->length);
    p += ec->length;
    *p++ = 0x06;
    *p++ = uint8_t(named->length);
    memcpy(p, named->bytes, named->length);
    p += named->length;
    *p++ = 0x03;
    p += WriteLength(p, bitsLength);
    *p++ = 0x00;
    memcpy(p, point, size_t(pointLength));
    p += pointLength;
    return int32_t(p - output);
}

// Writes an ECPrivateKey with the curve under [0] and the public point under [1]. The [1] length
// is pointLength + 3, so the one-byte limit caps the point at 124 bytes and an uncompressed P-521
// point of 133 bytes returns 0. A P-256 key has 119 content bytes and 121 in all.
int32_t AsnWriteEcPrivateKey(uint8_t* output, int32_t size, const uint8_t* point, int32_t pointLength,
                             const uint8_t* privateKey, int32_t privateLength, int32_t curve) {
    const AsnObjectT* named = IsCurve(curve) ? AsnObjectGet(curve) : nullptr;
    // Inner lengths take one byte.
    if (output == nullptr || point == nullptr || privateKey == nullptr || named == nullptr || privateLength <= 0 ||
        privateLength > 127 || pointLength <= 0 || pointLength + 3 > 127)
        return 0;
    const int32_t inner = 3 + 2 + privateLength + 2 + 2 + int32_t(named->length) + 2 + 2 + 1 + pointLength;
    const int32_t total = 1 + LengthSize(inner) + inner;
    if (total > size) return 0;
    uint8_t* p = output;
    *p++ = 0x30;
    p += WriteLength(p, inner);
    *p++ = 0x02;
    *p++ = 0x01;
    *p++ = 0x01;
    *p++ = 0x04;
    *p++ = uint8_t(privateLength);
    memcpy(p, privateKey, size_t(privateLength));
    p += privateLength;
    *p++ = 0xa0;
    *p++ = uint8_t(2 + named->length);
    *p++ = 0x06;
    *p++ = uint8_t(named->length);
    memcpy(p, named->bytes, named->length);
    p += named->length;
    *p++ = 0xa1;
    *p++ = uint8_t(pointLength + 3);
    *p++ = 0x03;
    *p++ = uint8_t(pointLength + 1);
    *p++ = 0x00;
    memcpy(p, point, size_t(pointLength));
    p += pointLength;
    return int32_t(p - output);
}

int32_t PemWritePublicKey(const uint8_t* point, int32_t pointLength, char* output, int32_t size, int32_t asPem,
                          int32_t curve) {
    uint8_t der[256];
    const int32_t n = AsnWriteEcPublicKey(der, sizeof(der), point, pointLength, curve);
    return CopyOrPem(der, n, "PUBLIC KEY", output, size, asPem);
}

int32_t PemWriteEcPrivateKey(const uint8_t* point, int32_t pointLength, const uint8_t* privateKey,
                             int32_t privateLength, char* output, int32_t size, int32_t asPem, int32_t curve) {
    uint8_t der[256];
    const int32_t n = AsnWriteEcPrivateKey(der, sizeof(der), point, pointLength, privateKey, privateLength, curve);
    const int32_t r = CopyOrPem(der, n, "EC PRIVATE KEY", output, size, asPem);
    memset(der, 0, sizeof(der));
    return r;
}

// Infers the curve from the size of an uncompressed point, one prefix byte plus two coordinates: 1
// + 2 * 32 = 65 or 1 + 2 * 48 = 97. Other sizes return -1, while output that does not fit returns
// 0.
int32_t CryptWriteEcPublicKey(const uint8_t* point, int32_t pointLength, char* output, int32_t size, int32_t asPem) {
    const int32_t curve = pointLength == 65 ? ASN_OBJ_SECP256R1 : pointLength == 97 ? ASN_OBJ_SECP384R1 : 0;
    if (curve == 0) return -1;
    return PemWritePublicKey(point, pointLength, output, size, asPem, curve);
}

int32_t CryptWriteEcPrivateKey(const uint8_t* point, int32_t pointLength, const uint8_t* privateKey,
                               int32_t privateLength, char* output, int32_t size, int32_t asPem) {
    // The curve follows from the private value's length, so it must be passed at full width with
    // its leading zeros. A P-256 value cut to 31 bytes would match no curve and return -1.
    const int32_t curve = privateLength == 32 ? ASN_OBJ_SECP256R1 : privateLength == 48 ? ASN_OBJ_SECP384R1 : 0;
    if (curve == 0) return -1;
    return PemWriteEcPrivateKey(point, pointLength, privateKey, privateLength, output, size, asPem, curve);
}
