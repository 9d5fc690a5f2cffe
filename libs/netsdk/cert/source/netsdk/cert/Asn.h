#pragma once
// DER reading and writing, the object table, byte cursors, PEM blocks and Base64.
//
// Everything works over caller memory: nothing allocates, nothing keeps state, and
// every function may be called from any thread.

#include <cstdarg>
#include <cstdint>

struct CryptBnT;

// ---- DER element tags used by the certificate and key code.
enum : int32_t {
    ASN_TYPE_BOOLEAN = 0x01,
    ASN_TYPE_INTEGER = 0x02,
    ASN_TYPE_BITSTRING = 0x03,
    ASN_TYPE_OCTETSTRING = 0x04,
    ASN_TYPE_NULL = 0x05,
    ASN_TYPE_OBJECT = 0x06,
    ASN_TYPE_UTF8STRING = 0x0c,
    ASN_TYPE_PRINTSTRING = 0x13,
    ASN_TYPE_T61STRING = 0x14,
    ASN_TYPE_IA5STRING = 0x16,
    ASN_TYPE_UTCTIME = 0x17,
    ASN_TYPE_GENERALIZEDTIME = 0x18,
    ASN_TYPE_BMPSTRING = 0x1e,
    ASN_TYPE_SEQUENCE = 0x30,
    ASN_TYPE_SET = 0x31,
};

// ---- Object ids of the built-in table.
enum : int32_t {
    ASN_OBJ_NONE = 0,
    ASN_OBJ_COUNTRY = 1,
    ASN_OBJ_STATE = 2,
    ASN_OBJ_CITY = 3,
    ASN_OBJ_ORGANIZATION = 4,
    ASN_OBJ_UNIT = 5,
    ASN_OBJ_COMMON = 6,
    ASN_OBJ_SUBJECT_ALT = 7,
    ASN_OBJ_BASIC_CONSTRAINTS = 8,
    ASN_OBJ_MD5 = 9,
    ASN_OBJ_SHA1 = 10,
    ASN_OBJ_SHA224 = 11,
    ASN_OBJ_SHA256 = 12,
    ASN_OBJ_SHA384 = 13,
    ASN_OBJ_SHA512 = 14,
    ASN_OBJ_HMAC_MD5 = 15,
    ASN_OBJ_HMAC_SHA1 = 16,
    ASN_OBJ_HMAC_SHA224 = 17,
    ASN_OBJ_HMAC_SHA256 = 18,
    ASN_OBJ_HMAC_SHA384 = 19,
    ASN_OBJ_HMAC_SHA512 = 20,
    ASN_OBJ_DES_EDE3_CBC = 21,
    ASN_OBJ_AES_128_CBC = 22,
    ASN_OBJ_AES_256_CBC = 23,
    ASN_OBJ_RSA_PKCS_KEY = 24,
    ASN_OBJ_ECDSA_KEY = 25,
    ASN_OBJ_MGF1 = 26,
    ASN_OBJ_PBKDF2 = 27,
    ASN_OBJ_PBES2 = 28,
    ASN_OBJ_PKCS7_DATA = 29,
    ASN_OBJ_PKCS7_SIGNED = 30,
    ASN_OBJ_RSA_PKCS_MD5 = 31,
    ASN_OBJ_RSA_PKCS_SHA1 = 32,
    ASN_OBJ_RSA_PKCS_SHA256 = 33,
    ASN_OBJ_RSA_PKCS_SHA384 = 34,
    ASN_OBJ_RSA_PKCS_SHA512 = 35,
    ASN_OBJ_RSASSA_PSS = 36,
    ASN_OBJ_ECDSA_SHA256 = 37,
    ASN_OBJ_ECDSA_SHA384 = 38,
    ASN_OBJ_ECDSA_SHA512 = 39,
    ASN_OBJ_SECP256R1 = 40,
    ASN_OBJ_SECP384R1 = 41,
    ASN_OBJ_SECP521R1 = 42,
    ASN_OBJ_ED25519 = 43,
    ASN_OBJ_COUNT = 44,
};

// One entry of an object table: the id and the OID content bytes (no tag, no length).
// A caller-given table ends with an entry of id 0.
struct AsnObjectT {
    uint32_t id;
    uint32_t length;
    uint8_t bytes[16];
};

// ---- DER reading. Each reader takes the element and the end of the enclosing data
// and returns null on any failure.

// Reads any element's header; returns the start of its content.
const uint8_t* AsnParseHeader(const uint8_t* element, const uint8_t* end, int32_t* tag, int32_t* length);
// The same, failing unless the tag byte is the expected one.
const uint8_t* AsnParseTag(const uint8_t* element, const uint8_t* end, int32_t tag, int32_t* length);
// Content of an element of the given tag by pointer and length; returns the end of the
// content. INTEGER and BIT STRING drop a leading zero byte (a non-minimal INTEGER fails).
const uint8_t* AsnParseElement(const uint8_t* element, const uint8_t* end, int32_t tag, const uint8_t** content,
                               int32_t* length);
// The same, copying the content into buffer (null: only the length is written); fails
// when the content does not fit.
const uint8_t* AsnParseElementCopy(const uint8_t* element, const uint8_t* end, int32_t tag, uint8_t* buffer,
                                   int32_t size, int32_t* length);
// Reads the OID of an AlgorithmIdentifier; returns the position right after the OID.
const uint8_t* AsnParseAlgorithm(const uint8_t* element, const uint8_t* end, int32_t* id);
// Unsigned big-endian value of the content bytes (the last eight count).
uint64_t AsnParseValue(const uint8_t* content, int32_t length);
// Object id of OID content bytes: the first table entry that is a prefix of them wins.
int32_t AsnParseObject(const uint8_t* content, int32_t length);
int32_t AsnFindObject(const uint8_t* content, int32_t length, const AsnObjectT* table);
const AsnObjectT* AsnObjectGet(int32_t id);
// CryptHashInit type of a digest, HMAC or signature id (0 for none).
int32_t AsnObjectHashType(int32_t id);
// Digest id of a digest, HMAC or signature id (0 for none).
int32_t AsnObjectDigest(int32_t id);

// ---- DER writing.
// Writes number as an element of the given tag (DER length, short or long form). For
// tags with either low bit set a zero byte goes before a number whose top bit is set.
// Returns the length written, 0 when it does not fit.
int32_t AsnWriteBignum(uint8_t* output, int32_t size, const CryptBnT* number, int32_t tag);

// ---- Byte cursors, big-endian. Readers advance the cursor whatever they read; writers
// never write past the limit and return the advanced cursor (BufLength says whether
// everything fit).
uint8_t BufGet8(const uint8_t** cursor, const uint8_t* end);
uint16_t BufGet16(const uint8_t** cursor, const uint8_t* end);
uint32_t BufGet24(const uint8_t** cursor, const uint8_t* end);
uint32_t BufGet32(const uint8_t** cursor, const uint8_t* end);
void BufGetBytes(void* destination, int32_t size, const uint8_t** cursor, int32_t count, const uint8_t* end);
void BufGetString(char* destination, int32_t size, const uint8_t** cursor, int32_t count, const uint8_t* end);
uint8_t* BufPut8(uint8_t* cursor, const uint8_t* limit, uint32_t value);
uint8_t* BufPut16(uint8_t* cursor, const uint8_t* limit, uint32_t value);
uint8_t* BufPut24(uint8_t* cursor, const uint8_t* limit, uint32_t value);
uint8_t* BufPut32(uint8_t* cursor, const uint8_t* limit, uint32_t value);
uint8_t* BufPut64(uint8_t* cursor, const uint8_t* limit, uint64_t value);
uint8_t* BufPutBytes(uint8_t* cursor, const uint8_t* limit, const void* source, int32_t count);
// count -1 writes the string and its NUL.
uint8_t* BufPutString(uint8_t* cursor, const uint8_t* limit, const char* string, int32_t count);
uint8_t* BufPutFormat(uint8_t* cursor, const uint8_t* limit, const char* format, ...);
uint8_t* BufPutFill(uint8_t* cursor, const uint8_t* limit, uint8_t value, int32_t count);
int32_t BufLength(const uint8_t* start, const uint8_t* limit, const uint8_t* cursor);

// ---- PEM.
// Finds a PEM block (marker types tried in a fixed order); returns the body length.
// Without any known block the whole text is the body and the key type is RSA.
int32_t PemFindBlock(const char* text, int32_t length, const char** bodyStart, const char** bodyEnd, int32_t* keyType,
                     int32_t* encrypted);

// ---- Base64. Encoders return the text length (without the terminator) or -1 when the
// output is too small; decoders return the decoded length or 0 on failure.
extern const char kBase64Standard[65];
extern const char kBase64Url[65];
// Decoding tables indexed by character minus '+'; 128 and above mark foreign characters.
extern const uint8_t kBase64DecodeStandard[80];
extern const uint8_t kBase64DecodeUrl[80];

int32_t Base64EncodeAlphabet(const uint8_t* input, int32_t length, char* output, int32_t size, const char* alphabet,
                             int32_t pad);
int32_t Base64EncodeUnbounded(int32_t length, const uint8_t* input, char* output);
int32_t Base64Encode(const uint8_t* input, int32_t length, char* output, int32_t size);
int32_t Base64EncodeUrlPadded(const uint8_t* input, int32_t length, char* output, int32_t size);
int32_t Base64EncodeUrl(const uint8_t* input, int32_t length, char* output, int32_t size, int32_t pad);
int32_t Base64DecodeTable(const char* text, int32_t length, uint8_t* output, int32_t size, int32_t keepGoing,
                          const uint8_t* table);
// With output: 1 on success, 0 on failure; without: the decoded size.
int32_t Base64DecodeCheck(int32_t length, const char* text, uint8_t* output);
int32_t Base64DecodeSize(int32_t length, const char* text, uint8_t* output);
int32_t Base64Decode(const char* text, int32_t length, uint8_t* output, int32_t size);
int32_t Base64DecodeMulti(const char* text, int32_t length, uint8_t* output, int32_t size);
int32_t Base64DecodeUrl(const char* text, int32_t length, uint8_t* output, int32_t size);
