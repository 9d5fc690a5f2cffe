/*
 * Reads and writes DER, moves big-endian fields through bounded byte cursors, finds PEM blocks and
 * converts base64; the data shared between calls is constant tables. The DER readers are layered,
 * from header to tag to element to algorithm, and give null for malformed input, so a caller can
 * feed each returned pointer into the next call. The cursor functions advance by the full field
 * size even when the field does not fit, which lets a caller handle a whole record and check for
 * overrun once at the end. A PEM body can go to the base64 decoder as it stands, since blanks are
 * skipped there.
 */
#include <netsdk/cert/Asn.h>

#include <netsdk/core/TolmFormat.h>
#include <netsdk/crypt/CryptBn.h>

#include <cstring>

namespace {

// Leading bytes shared by several entries, written as bare lists so that they splice into an
// initialiser. They count in the entry's length: the 6 bytes of RSA_OID and 2 more make the 8 of
// ASN_OBJ_MD5.
#define RSA_OID  0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d
#define NIST_OID 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04
#define X962_OID 0x2a, 0x86, 0x48, 0xce, 0x3d

// Entry order matters: the first entry that is a prefix of the given OID wins.
constexpr AsnObjectT kObjects[] = {
        {ASN_OBJ_COUNTRY, 3, {0x55, 0x04, 0x06}},
        {ASN_OBJ_CITY, 3, {0x55, 0x04, 0x07}},
        {ASN_OBJ_STATE, 3, {0x55, 0x04, 0x08}},
        {ASN_OBJ_ORGANIZATION, 3, {0x55, 0x04, 0x0a}},
        {ASN_OBJ_UNIT, 3, {0x55, 0x04, 0x0b}},
        {ASN_OBJ_COMMON, 3, {0x55, 0x04, 0x03}},
        {ASN_OBJ_SUBJECT_ALT, 3, {0x55, 0x1d, 0x11}},
        {ASN_OBJ_BASIC_CONSTRAINTS, 3, {0x55, 0x1d, 0x13}},
        {ASN_OBJ_MD5, 8, {RSA_OID, 0x02, 0x05}},
        {ASN_OBJ_SHA1, 5, {0x2b, 0x0e, 0x03, 0x02, 0x1a}},
        {ASN_OBJ_SHA224, 9, {NIST_OID, 0x02, 0x04}},
        {ASN_OBJ_SHA256, 9, {NIST_OID, 0x02, 0x01}},
        {ASN_OBJ_SHA384, 9, {NIST_OID, 0x02, 0x02}},
        {ASN_OBJ_SHA512, 9, {NIST_OID, 0x02, 0x03}},
        {ASN_OBJ_HMAC_MD5, 8, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x08, 0x01, 0x01}},
        {ASN_OBJ_HMAC_SHA1, 8, {RSA_OID, 0x02, 0x07}},
        {ASN_OBJ_HMAC_SHA224, 8, {RSA_OID, 0x02, 0x08}},
        {ASN_OBJ_HMAC_SHA256, 8, {RSA_OID, 0x02, 0x09}},
        {ASN_OBJ_HMAC_SHA384, 8, {RSA_OID, 0x02, 0x0a}},
        {ASN_OBJ_HMAC_SHA512, 8, {RSA_OID, 0x02, 0x0b}},
        {ASN_OBJ_DES_EDE3_CBC, 8, {RSA_OID, 0x03, 0x07}},
        {ASN_OBJ_AES_128_CBC, 9, {NIST_OID, 0x01, 0x02}},
        {ASN_OBJ_AES_256_CBC, 9, {NIST_OID, 0x01, 0x2a}},
        {ASN_OBJ_RSA_PKCS_KEY, 9, {RSA_OID, 0x01, 0x01, 0x01}},
        {ASN_OBJ_RSA_PKCS_MD5, 9, {RSA_OID, 0x01, 0x01, 0x04}},
        {ASN_OBJ_RSA_PKCS_SHA1, 9, {RSA_OID, 0x01, 0x01, 0x05}},
        {ASN_OBJ_RSA_PKCS_SHA1, 5, {0x2b, 0x0e, 0x03, 0x02, 0x1d}},
        {ASN_OBJ_RSA_PKCS_SHA1, 5, {0x2b, 0x24, 0x03, 0x03, 0x01}},
        {ASN_OBJ_MGF1, 9, {RSA_OID, 0x01, 0x01, 0x08}},
        {ASN_OBJ_RSASSA_PSS, 9, {RSA_OID, 0x01, 0x01, 0x0a}},
        {ASN_OBJ_PBKDF2, 9, {RSA_OID, 0x01, 0x05, 0x0c}},
        {ASN_OBJ_PBES2, 9, {RSA_OID, 0x01, 0x05, 0x0d}},
        {ASN_OBJ_PKCS7_DATA, 9, {RSA_OID, 0x01, 0x07, 0x01}},
        {ASN_OBJ_PKCS7_SIGNED, 9, {RSA_OID, 0x01, 0x07, 0x02}},
        {ASN_OBJ_RSA_PKCS_SHA256, 9, {RSA_OID, 0x01, 0x01, 0x0b}},
        {ASN_OBJ_RSA_PKCS_SHA384, 9, {RSA_OID, 0x01, 0x01, 0x0c}},
        {ASN_OBJ_RSA_PKCS_SHA512, 9, {RSA_OID, 0x01, 0x01, 0x0d}},
        {ASN_OBJ_ECDSA_KEY, 7, {X962_OID, 0x02, 0x01}},
        {ASN_OBJ_SECP256R1, 8, {X962_OID, 0x03, 0x01, 0x07}},
        {ASN_OBJ_ECDSA_SHA256, 8, {X962_OID, 0x04, 0x03, 0x02}},
        {ASN_OBJ_ECDSA_SHA384, 8, {X962_OID, 0x04, 0x03, 0x03}},
        {ASN_OBJ_ECDSA_SHA512, 8, {X962_OID, 0x04, 0x03, 0x04}},
        {ASN_OBJ_SECP384R1, 5, {0x2b, 0x81, 0x04, 0x00, 0x22}},
        {ASN_OBJ_SECP521R1, 5, {0x2b, 0x81, 0x04, 0x00, 0x23}},
        {ASN_OBJ_ED25519, 3, {0x2b, 0x65, 0x70}},
        {ASN_OBJ_NONE, 0, {}},
};

// The count includes the closing ASN_OBJ_NONE entry, whose id ends the search in AsnFindObject.
// Adding an entry means changing this number too.
static_assert(sizeof(kObjects) / sizeof(kObjects[0]) == 46);

// The entry each id is written with (the first one of the id in the table).
const AsnObjectT* ObjectOfId(int32_t id) {
    // An id may have several encodings, as ASN_OBJ_RSA_PKCS_SHA1 has three, so the preferred one
    // must come first. Id 0 is excluded because it would match the closing entry.
    for (const AsnObjectT& entry : kObjects)
        if (entry.id == uint32_t(id) && id != 0) return &entry;
    return nullptr;
}

// Ties the label of a PEM marker to what PemFindBlock reports for it.
struct PemMarkerT {
    const char* label;
    // 0 where the label leaves the algorithm open, as with PRIVATE KEY. The certificate labels
    // give the RSA id without a look at the key inside.
    int32_t keyType;
    int32_t encrypted;
};

// Searched in this order, not in the order of the text: a certificate is found before a private
// key that stands ahead of it. Labels are compared together with their dashes, so PRIVATE KEY does
// not match inside RSA PRIVATE KEY.
constexpr PemMarkerT kPemMarkers[] = {
        {"CERTIFICATE", ASN_OBJ_RSA_PKCS_KEY, 0},
        {"X509 CERTIFICATE", ASN_OBJ_RSA_PKCS_KEY, 0},
        {"RSA PRIVATE KEY", ASN_OBJ_RSA_PKCS_KEY, 0},
        {"PRIVATE KEY", 0, 0},
        {"PUBLIC KEY", 0, 0},
        {"EC PRIVATE KEY", ASN_OBJ_ECDSA_KEY, 0},
        {"ENCRYPTED PRIVATE KEY", 0, 1},
};

// The search is bounded by end, so the text needs no terminating zero.
const char* FindText(const char* text, const char* end, const char* needle, size_t needleLength) {
    if (text >= end || size_t(end - text) < needleLength) return nullptr;
    const void* found = memmem(text, size_t(end - text), needle, needleLength);
    return static_cast<const char*>(found);
}

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Bytes left between cursor and end (0 once the cursor has passed the end).
intptr_t Remaining(const uint8_t* cursor, const uint8_t* end) {
    // Compared as integers because a cursor may legitimately lie past its buffer, where pointer
    // subtraction is undefined.
    const uintptr_t c = reinterpret_cast<uintptr_t>(cursor), e = reinterpret_cast<uintptr_t>(end);
    return c < e ? intptr_t(e - c) : 0;
}

// Room in an output between cursor and limit.
intptr_t Room(const uint8_t* cursor, const uint8_t* limit) { return Remaining(cursor, limit); }

// Integer arithmetic lets the cursor run beyond the buffer without undefined pointer arithmetic;
// the distance it overran is what BufLength later detects.
uint8_t* Advance(uint8_t* cursor, intptr_t count) {
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(cursor) + uintptr_t(count));
}

void AdvanceRead(const uint8_t** cursor, intptr_t count) {
    *cursor = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(*cursor) + uintptr_t(count));
}

// Gives 0 rather than a partial value when fewer bytes are left than asked for. The cursor moves
// all the same, so the reads after it fail too and the caller can see the overrun by comparing
// cursor and end.
uint32_t GetBig(const uint8_t** cursor, const uint8_t* end, int bytes) {
    uint32_t value = 0;
    if (Remaining(*cursor, end) >= bytes)
        for (int i = 0; i < bytes; ++i) value = (value << 8) | (*cursor)[i];
    AdvanceRead(cursor, bytes);
    return value;
}

// Unlike the reader, this stores the leading bytes that fit: 0x1234 in two bytes with room for one
// writes 0x12 and still advances by two.
uint8_t* PutBig(uint8_t* cursor, const uint8_t* limit, uint64_t value, int bytes) {
    const intptr_t room = Room(cursor, limit);
    for (int i = 0; i < bytes && i < room; ++i) cursor[i] = uint8_t(value >> (8 * (bytes - 1 - i)));
    return Advance(cursor, bytes);
}

// Marks characters outside the alphabet. Real values end at 63, so the decoder's test for less
// than 128 tells them apart.
constexpr uint8_t kBad = 0xff;

// Indexes by distance from '+': '+' is 43 and 'z' is 122, which makes 80 entries. 'A' is 65, so
// its value 0 sits at index 22. An alphabet with characters outside that range would not fit.
constexpr auto MakeDecodeTable(const char* alphabet) {
    struct Table {
        uint8_t v[80];
    } table{};
    for (uint8_t& v : table.v) v = kBad;
    for (int i = 0; i < 64; ++i) table.v[alphabet[i] - '+'] = uint8_t(i);
    return table;
}

// The decoding tables are built from these two strings while encoding uses the exported ones
// below, so each pair must stay identical.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr auto kStdTable = MakeDecodeTable(kStd);
constexpr auto kUrlTable = MakeDecodeTable(kUrl);

}  // namespace

// 64 characters and the terminating zero.
const char kBase64Standard[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kBase64Url[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The computed table is a struct member and cannot initialise an array directly, so its entries
// are listed one by one; V8(72) ends at index 79.
const uint8_t kBase64DecodeStandard[80] = {
#define V(i)  kStdTable.v[i]
#define V8(i) V(i), V(i + 1), V(i + 2), V(i + 3), V(i + 4), V(i + 5), V(i + 6), V(i + 7)
        V8(0), V8(8), V8(16), V8(24), V8(32), V8(40), V8(48), V8(56), V8(64), V8(72),
#undef V
};
// V8 looks up V at the point of use, so redefining V is enough to make the same V8 list the URL
// table.
const uint8_t kBase64DecodeUrl[80] = {
#define V(i) kUrlTable.v[i]
        V8(0), V8(8), V8(16), V8(24), V8(32), V8(40), V8(48), V8(56), V8(64), V8(72),
#undef V
#undef V8
};

// ---- DER reading.

const uint8_t* AsnParseHeader(const uint8_t* element, const uint8_t* end, int32_t* tag, int32_t* length) {
    // The smallest element is a tag byte and a length byte. The tag is taken from the first byte
    // alone, and the outputs are written only on success.
    if (element == nullptr || end == nullptr || Remaining(element, end) < 2) return nullptr;
    const uint8_t* p = element + 2;
    uint32_t size = element[1];
    // Long form: the low seven bits tell how many length bytes follow. 82 01 05 gives count 2 and
    // size 261, with the content four bytes after the start of the element.
    if (size >= 0x80) {
        const int count = int(size & 0x7f);
        // More than four length bytes would overflow the 32-bit size.
        if (count > 4 || Remaining(p, end) < count) return nullptr;
        size = 0;
        for (int i = 0; i < count; ++i) size = (size << 8) | p[i];
        p += count;
        // The indefinite form (0x80) gives an empty element.
    }
    // The size must fit the signed output, and the content must end within the buffer, so callers
    // may add the length to the returned pointer.
    if (size > 0x7fffffffu || Remaining(p, end) < intptr_t(size)) return nullptr;
    if (tag != nullptr) *tag = element[0];
    if (length != nullptr) *length = int32_t(size);
    return p;
}

const uint8_t* AsnParseTag(const uint8_t* element, const uint8_t* end, int32_t tag, int32_t* length) {
    int32_t found = 0, size = 0;
    const uint8_t* content = AsnParseHeader(element, end, &found, &size);
    if (content == nullptr || found != tag) return nullptr;
    if (length != nullptr) *length = size;
    return content;
}

// Hands out the content through the parameter and returns the position behind the element, where
// the next one starts.
const uint8_t* AsnParseElement(const uint8_t* element, const uint8_t* end, int32_t tag, const uint8_t** content,
                               int32_t* length) {
    int32_t size = 0;
    const uint8_t* start = AsnParseTag(element, end, tag, &size);
    if (start == nullptr) return nullptr;
    // Taken before the leading byte is trimmed, since the trimming must not shift the end.
    const uint8_t* contentEnd = start + size;
    // Removes the sign byte of a positive INTEGER or a zero count of unused bits in a BIT STRING.
    // 02 02 00 80 yields the single byte 80, while 02 02 00 7f is refused because its zero is
    // superfluous. A lone zero byte stays, so INTEGER 0 has length 1.
    if ((tag == ASN_TYPE_INTEGER || tag == ASN_TYPE_BITSTRING) && size > 1 && start[0] == 0) {
        if (tag == ASN_TYPE_INTEGER && (start[1] & 0x80) == 0) return nullptr;
        ++start;
        --size;
    }
    if (content != nullptr) *content = start;
    if (length != nullptr) *length = size;
    return contentEnd;
}

// Copies the content as AsnParseElement trims it, so an integer arrives without its sign byte.
// Content larger than the buffer fails as a whole; a null buffer only measures.
const uint8_t* AsnParseElementCopy(const uint8_t* element, const uint8_t* end, int32_t tag, uint8_t* buffer,
                                   int32_t size, int32_t* length) {
    const uint8_t* content = nullptr;
    int32_t contentLength = 0;
    const uint8_t* next = AsnParseElement(element, end, tag, &content, &contentLength);
    if (next == nullptr) return nullptr;
    if (buffer != nullptr) {
        if (contentLength > size) return nullptr;
        if (contentLength > 0) memcpy(buffer, content, size_t(contentLength));
    }
    if (length != nullptr) *length = contentLength;
    return next;
}

// Returns the position behind the OID, still inside the SEQUENCE, where the parameters begin; it
// is not the end of the SEQUENCE. An unknown OID succeeds with id 0.
const uint8_t* AsnParseAlgorithm(const uint8_t* element, const uint8_t* end, int32_t* id) {
    int32_t size = 0;
    const uint8_t* body = AsnParseTag(element, end, ASN_TYPE_SEQUENCE, &size);
    if (body == nullptr) return nullptr;
    const uint8_t* oid = nullptr;
    int32_t oidLength = 0;
    const uint8_t* next = AsnParseElement(body, body + size, ASN_TYPE_OBJECT, &oid, &oidLength);
    if (next == nullptr) return nullptr;
    if (id != nullptr) *id = AsnParseObject(oid, oidLength);
    return next;
}

// Big-endian; with more than eight bytes the leading ones are shifted out and the last eight
// remain.
uint64_t AsnParseValue(const uint8_t* content, int32_t length) {
    uint64_t value = 0;
    for (int32_t i = 0; content != nullptr && i < length; ++i) value = (value << 8) | content[i];
    return value;
}

// A caller's own table must end with an entry of id 0, or the loop runs on past it.
int32_t AsnFindObject(const uint8_t* content, int32_t length, const AsnObjectT* table) {
    if (table == nullptr) table = kObjects;
    if (content == nullptr || length <= 0) return 0;
    for (const AsnObjectT* entry = table; entry->id != 0; ++entry) {
        // The given OID may be longer than the entry but not shorter, which makes this a prefix
        // match. Entries with an unusable length are passed over.
        if (entry->length == 0 || entry->length > sizeof(entry->bytes) || uint32_t(length) < entry->length) continue;
        if (memcmp(content, entry->bytes, entry->length) == 0) return int32_t(entry->id);
    }
    return 0;
}

int32_t AsnParseObject(const uint8_t* content, int32_t length) { return AsnFindObject(content, length, nullptr); }

const AsnObjectT* AsnObjectGet(int32_t id) {
    if (id < 1 || id > ASN_OBJ_COUNT - 1) return nullptr;
    return ObjectOfId(id);
}

// Reduces the id to its digest first, so ASN_OBJ_HMAC_SHA256 and ASN_OBJ_RSA_PKCS_SHA256 both give
// 5.
int32_t AsnObjectHashType(int32_t id) {
    switch (AsnObjectDigest(id)) {
    case ASN_OBJ_MD5: return 2;
    case ASN_OBJ_SHA1: return 3;
    case ASN_OBJ_SHA224: return 4;
    case ASN_OBJ_SHA256: return 5;
    case ASN_OBJ_SHA384: return 6;
    case ASN_OBJ_SHA512: return 7;
    default: return 0;
    }
}

// Maps a digest, its HMAC and its RSA signature id to the plain digest. Ids not listed, such as
// those of ciphers and curves, give 0.
int32_t AsnObjectDigest(int32_t id) {
    switch (id) {
    case ASN_OBJ_MD5:
    case ASN_OBJ_HMAC_MD5:
    case ASN_OBJ_RSA_PKCS_MD5: return ASN_OBJ_MD5;
    case ASN_OBJ_SHA1:
    case ASN_OBJ_HMAC_SHA1:
    case ASN_OBJ_RSA_PKCS_SHA1: return ASN_OBJ_SHA1;
    case ASN_OBJ_HMAC_SHA224: return ASN_OBJ_SHA224;
    case ASN_OBJ_SHA256:
    case ASN_OBJ_HMAC_SHA256:
    case ASN_OBJ_RSA_PKCS_SHA256: return ASN_OBJ_SHA256;
    case ASN_OBJ_SHA384:
    case ASN_OBJ_HMAC_SHA384:
    case ASN_OBJ_RSA_PKCS_SHA384: return ASN_OBJ_SHA384;
    case ASN_OBJ_SHA512:
    case ASN_OBJ_HMAC_SHA512:
    case ASN_OBJ_RSA_PKCS_SHA512: return ASN_OBJ_SHA512;
    default: return 0;
    }
}

// ---- DER writing.

int32_t AsnWriteBignum(uint8_t* output, int32_t size, const CryptBnT* number, int32_t tag) {
    if (output == nullptr || number == nullptr || size <= 0) return 0;
    const uint8_t* limit = output + size;
    const int bytes = CryptBnSignificantBytes(number);
    // A set top bit would make an INTEGER negative, so a zero goes in front: 0x80 becomes 02 02 00
    // 80. Tags whose low two bits are clear, such as OCTET STRING (4), take the bare magnitude.
    const bool zeroPad = (tag & 3) != 0 && bytes > 0 && CryptBnBitTest(number, bytes * 8 - 1) != 0;
    // Zero is written as one zero byte: DER has no empty INTEGER.
    const int body = (bytes == 0 ? 1 : bytes) + (zeroPad ? 1 : 0);
    uint8_t* p = BufPut8(output, limit, uint32_t(tag));
    // DER wants the shortest length form. A 2048-bit number with its top bit set has 256 + 1 bytes
    // and gets 82 01 01. The longest form here holds 16 bits, so the body must not exceed 65535
    // bytes.
    if (body < 0x80) {
        p = BufPut8(p, limit, uint32_t(body));
    } else if (body < 0x100) {
        p = BufPut8(p, limit, 0x81);
        p = BufPut8(p, limit, uint32_t(body));
    } else {
        p = BufPut8(p, limit, 0x82);
        p = BufPut16(p, limit, uint32_t(body));
    }
    if (zeroPad || bytes == 0) p = BufPut8(p, limit, 0);
    if (bytes > 0) {
        // The digits are exported whole or not at all; advancing regardless makes the final
        // BufLength return 0 when they did not fit.
        if (Room(p, limit) >= bytes) CryptBnExportMinBytes(number, p, bytes);
        p = Advance(p, bytes);
    }
    return BufLength(output, limit, p);
}

// ---- Byte cursors.

uint8_t BufGet8(const uint8_t** cursor, const uint8_t* end) { return uint8_t(GetBig(cursor, end, 1)); }
uint16_t BufGet16(const uint8_t** cursor, const uint8_t* end) { return uint16_t(GetBig(cursor, end, 2)); }
uint32_t BufGet24(const uint8_t** cursor, const uint8_t* end) { return GetBig(cursor, end, 3); }
uint32_t BufGet32(const uint8_t** cursor, const uint8_t* end) { return GetBig(cursor, end, 4); }

// count is the field's size in the input and size the room in the destination. A longer field is
// cut but consumed in full, a shorter one leaves the rest of the destination untouched, and
// missing input clears the whole destination.
void BufGetBytes(void* destination, int32_t size, const uint8_t** cursor, int32_t count, const uint8_t* end) {
    if (count < 0) count = 0;
    if (destination != nullptr && size > 0) {
        if (Remaining(*cursor, end) < count) memset(destination, 0, size_t(size));
        else memcpy(destination, *cursor, size_t(count < size ? count : size));
    }
    AdvanceRead(cursor, count);
}

// The destination is cleared first and its last byte is never filled, so the result is terminated.
// A zero byte ends the text early, yet the cursor still passes the whole field.
void BufGetString(char* destination, int32_t size, const uint8_t** cursor, int32_t count, const uint8_t* end) {
    if (count < 0) count = 0;
    if (destination != nullptr && size > 0) {
        memset(destination, 0, size_t(size));
        if (Remaining(*cursor, end) >= count) {
            for (int32_t i = 0; i < count && i < size - 1 && (*cursor)[i] != 0; ++i)
                destination[i] = char((*cursor)[i]);
        }
    }
    AdvanceRead(cursor, count);
}

// These return the new cursor, to be passed to the next call. Only the low bytes of the value are
// kept: BufPut8 with 0x1234 stores 0x34.
uint8_t* BufPut8(uint8_t* cursor, const uint8_t* limit, uint32_t value) { return PutBig(cursor, limit, value, 1); }
uint8_t* BufPut16(uint8_t* cursor, const uint8_t* limit, uint32_t value) { return PutBig(cursor, limit, value, 2); }
uint8_t* BufPut24(uint8_t* cursor, const uint8_t* limit, uint32_t value) { return PutBig(cursor, limit, value, 3); }
uint8_t* BufPut32(uint8_t* cursor, const uint8_t* limit, uint32_t value) { return PutBig(cursor, limit, value, 4); }
uint8_t* BufPut64(uint8_t* cursor, const uint8_t* limit, uint64_t value) { return PutBig(cursor, limit, value, 8); }

// Written whole or not at all. A null source leaves the bytes as they are but still reserves their
// space.
uint8_t* BufPutBytes(uint8_t* cursor, const uint8_t* limit, const void* source, int32_t count) {
    if (count < 0) count = 0;
    if (count > 0 && source != nullptr && Room(cursor, limit) >= count) memcpy(cursor, source, size_t(count));
    return Advance(cursor, count);
}

// A count of -1 means the text with its terminator, so "abc" takes 4 bytes. With count 2 it gives
// "ab" and no terminator, with 5 it gives "abc" and two zero bytes.
uint8_t* BufPutString(uint8_t* cursor, const uint8_t* limit, const char* string, int32_t count) {
    if (string == nullptr) string = "";
    const size_t textLength = strlen(string);
    if (count == -1) count = int32_t(textLength + 1);
    if (count < 0) count = 0;
    if (Room(cursor, limit) >= count) {
        // The text up to count bytes, zero-filled behind it.
        const size_t copy = textLength < size_t(count) ? textLength : size_t(count);
        memcpy(cursor, string, copy);
        memset(cursor + copy, 0, size_t(count) - copy);
    }
    return Advance(cursor, count);
}

uint8_t* BufPutFormat(uint8_t* cursor, const uint8_t* limit, const char* format, ...) {
    intptr_t room = Room(cursor, limit);
    // The formatter takes a 32-bit size, so a larger room is clamped. Without room it gets a null
    // buffer and size 0, and the cursor moves by whatever length it returns.
    if (room > 0x7fffffff) room = 0x7fffffff;
    va_list args;
    va_start(args, format);
    const int length = TolmVsnprintf(room > 0 ? reinterpret_cast<char*>(cursor) : nullptr, int32_t(room), format, args);
    va_end(args);
    return Advance(cursor, length > 0 ? length : 0);
}

uint8_t* BufPutFill(uint8_t* cursor, const uint8_t* limit, uint8_t value, int32_t count) {
    if (count < 0) count = 0;
    if (Room(cursor, limit) >= count) memset(cursor, value, size_t(count));
    return Advance(cursor, count);
}

// The single overrun check for a sequence of puts. A cursor exactly at the limit is a full buffer
// and valid; beyond it the result is 0, the same as for nothing written.
int32_t BufLength(const uint8_t* start, const uint8_t* limit, const uint8_t* cursor) {
    const uintptr_t s = reinterpret_cast<uintptr_t>(start), l = reinterpret_cast<uintptr_t>(limit),
                    c = reinterpret_cast<uintptr_t>(cursor);
    if (c > l || c < s) return 0;
    return int32_t(c - s);
}

// ---- PEM.

int32_t PemFindBlock(const char* text, int32_t length, const char** bodyStart, const char** bodyEnd, int32_t* keyType,
                     int32_t* encrypted) {
    // Null text or a negative length is treated as empty input and ends in the fallback with 0.
    if (text == nullptr || length < 0) length = 0;
    const char* end = text + length;
    for (const PemMarkerT& marker : kPemMarkers) {
        // The longest label has 21 characters, so its begin marker takes 11 + 21 + 5 = 37 and fits
        // with the terminator.
        char begin[48], finish[48];
        const int beginLength = TolmSnprintf(begin, sizeof(begin), "-----BEGIN %s-----", marker.label);
        const int finishLength = TolmSnprintf(finish, sizeof(finish), "-----END %s-----", marker.label);
        const char* found = FindText(text, end, begin, size_t(beginLength));
        if (found == nullptr) continue;
        const char* last = FindText(found, end, finish, size_t(finishLength));
        // A begin marker without its end does not fail the call; the next label is tried.
        if (last == nullptr) continue;
        const char* body = found + beginLength;
        while (body < last && IsBlank(*body)) ++body;
        // In "-----BEGIN CERTIFICATE-----END CERTIFICATE-----" the body would start at 27 but the
        // end marker at 22, so the length would be negative without this.
        if (body > last) body = last;  // end marker overlapping the begin marker
        if (bodyStart != nullptr) *bodyStart = body;
        if (bodyEnd != nullptr) *bodyEnd = last;
        if (keyType != nullptr) *keyType = marker.keyType;
        if (encrypted != nullptr) *encrypted = marker.encrypted;
        return int32_t(last - body);
    }
    // Without a block the whole input is the body, so data that carries no markers passes through;
    // the return value does not tell the two cases apart.
    if (bodyStart != nullptr) *bodyStart = text;
    if (bodyEnd != nullptr) *bodyEnd = end;
    if (keyType != nullptr) *keyType = ASN_OBJ_RSA_PKCS_KEY;
    if (encrypted != nullptr) *encrypted = 0;
    return length;
}

// ---- Base64.

int32_t Base64EncodeAlphabet(const uint8_t* input, int32_t length, char* output, int32_t size, const char* alphabet,
                             int32_t pad) {
    if (length < 0 || output == nullptr || alphabet == nullptr || (input == nullptr && length > 0)) return -1;
    // Four characters for each started group of three, and the terminator: 4 bytes need 9. Padding
    // is counted even when it is switched off. The sum is 64-bit because it exceeds 32 bits for
    // long inputs.
    const int64_t needed = (int64_t(length) + 2) / 3 * 4 + 1;
    if (int64_t(size) < needed) return -1;
    char* out = output;
    int32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t(input[i]) << 16) | (uint32_t(input[i + 1]) << 8) | input[i + 2];
        *out++ = alphabet[(v >> 18) & 63];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = alphabet[v & 63];
    }
    // One byte left gives two characters, two give three, and padding fills the group to four. The
    // byte 0x4d splits into 19 and 16 and becomes "TQ==".
    const int32_t left = length - i;
    if (left > 0) {
        uint32_t v = uint32_t(input[i]) << 16;
        if (left == 2) v |= uint32_t(input[i + 1]) << 8;
        *out++ = alphabet[(v >> 18) & 63];
        *out++ = alphabet[(v >> 12) & 63];
        if (left == 2) *out++ = alphabet[(v >> 6) & 63];
        else if (pad) *out++ = '=';
        if (pad) *out++ = '=';
    }
    *out = 0;
    // The terminator is not counted.
    return int32_t(out - output);
}

// No size is checked here, so the output must hold the full encoding and its terminator.
int32_t Base64EncodeUnbounded(int32_t length, const uint8_t* input, char* output) {
    return Base64EncodeAlphabet(input, length, output, 0x7fffffff, kBase64Standard, 1);
}

int32_t Base64Encode(const uint8_t* input, int32_t length, char* output, int32_t size) {
    return Base64EncodeAlphabet(input, length, output, size, kBase64Standard, 1);
}

int32_t Base64EncodeUrlPadded(const uint8_t* input, int32_t length, char* output, int32_t size) {
    return Base64EncodeAlphabet(input, length, output, size, kBase64Url, 1);
}

int32_t Base64EncodeUrl(const uint8_t* input, int32_t length, char* output, int32_t size, int32_t pad) {
    return Base64EncodeAlphabet(input, length, output, size, kBase64Url, pad);
}

int32_t Base64DecodeTable(const char* text, int32_t length, uint8_t* output, int32_t size, int32_t keepGoing,
                          const uint8_t* table) {
    if (text == nullptr || table == nullptr || length < 0) return 0;
    int64_t count = 0;
    char group[4];
    int pending = 0;
    // Counts bytes even without an output or beyond its size, so a null output measures the result
    // and an overflow shows at the end.
    auto put = [&](uint8_t byte) {
        if (output != nullptr && count < size) output[count] = byte;
        ++count;
    };
    // The range test must come first, as it keeps the index within the 80 entries.
    auto valid = [&](char c) { return c >= '+' && c <= 'z' && table[c - '+'] < 128; };
    // Decodes one group of four; returns the bytes it gave, or -1 when malformed.
    auto decode = [&]() -> int {
        if (!valid(group[0]) || !valid(group[1])) return -1;
        const uint32_t a = table[group[0] - '+'], b = table[group[1] - '+'];
        // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4d616e, the three bytes of
        // "Man".
        if (valid(group[2]) && valid(group[3])) {
            const uint32_t v = (a << 18) | (b << 12) | (uint32_t(table[group[2] - '+']) << 6) | table[group[3] - '+'];
            put(uint8_t(v >> 16));
            put(uint8_t(v >> 8));
            put(uint8_t(v));
            return 3;
        }
        // '=' lies between '+' and 'z', so it gets into the group like a letter, but the table
        // marks it as bad; padding is therefore recognised by these comparisons.
        if (valid(group[2]) && group[3] == '=') {
            const uint32_t v = (a << 18) | (b << 12) | (uint32_t(table[group[2] - '+']) << 6);
            put(uint8_t(v >> 16));
            put(uint8_t(v >> 8));
            return 2;
        }
        if (group[2] == '=' && group[3] == '=') {
            put(uint8_t(((a << 18) | (b << 12)) >> 16));
            return 1;
        }
        return -1;
    };
    // Completes a trailing group of two or three characters with padding.
    auto finish = [&]() -> bool {
        if (pending == 0) return true;
        // One character carries six bits, too few for a byte. Two are enough: "TQ" is completed to
        // "TQ==" and gives one byte.
        if (pending == 1) return false;
        while (pending < 4) group[pending++] = '=';
        return decode() > 0;
    };
    bool ok = true;
    for (int32_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (IsBlank(c)) continue;
        if (c == 0) {
            ok = pending != 0 && finish();
            pending = 0;
            break;
        }
        if (c < '+' || c > 'z') {
            ok = false;
            break;
        }
        group[pending++] = c;
        if (pending < 4) continue;
        pending = 0;
        const int got = decode();
        if (got < 0) {
            ok = false;
            break;
        }
        // A padded group normally ends the data and the text behind it is not looked at. With
        // keepGoing, joined runs are decoded on: "TQ==TQ==" gives 2 bytes instead of 1.
        if (got < 3 && !keepGoing) break;
    }
    if (ok && pending != 0) ok = finish();
    // Failure is 0, the same as for empty text, and the output may already hold bytes decoded
    // before the error.
    if (!ok || count > 0x7fffffff) return 0;
    if (output != nullptr && count > size) return 0;
    return int32_t(count);
}

// With an output the answer is only 1 or 0; a null output gives the byte count instead. The output
// must have room for that many, as no limit is passed on.
int32_t Base64DecodeCheck(int32_t length, const char* text, uint8_t* output) {
    const int32_t count = Base64DecodeTable(text, length, output, 0x7fffffff, 0, kBase64DecodeStandard);
    if (output == nullptr) return count;
    return count > 0 ? 1 : 0;
}

// Answers the byte count with or without an output, which again must be large enough.
int32_t Base64DecodeSize(int32_t length, const char* text, uint8_t* output) {
    return Base64DecodeTable(text, length, output, 0x7fffffff, 0, kBase64DecodeStandard);
}

int32_t Base64Decode(const char* text, int32_t length, uint8_t* output, int32_t size) {
    return Base64DecodeTable(text, length, output, size, 0, kBase64DecodeStandard);
}

// For text made of several padded runs, one behind the other.
int32_t Base64DecodeMulti(const char* text, int32_t length, uint8_t* output, int32_t size) {
    return Base64DecodeTable(text, length, output, size, 1, kBase64DecodeStandard);
}

// Takes '-' and '_' in place of '+' and '/', which make the decoding fail here. Padding may be
// missing.
int32_t Base64DecodeUrl(const char* text, int32_t length, uint8_t* output, int32_t size) {
    return Base64DecodeTable(text, length, output, size, 0, kBase64DecodeUrl);
}
