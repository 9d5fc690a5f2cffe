/*
 * Puts the digests behind one table of function pointers, so that callers choose a hash by number
 * at run time. Small adapters give each algorithm the same untyped signature, and the table pairs
 * them with a type and digest size. CryptHashInit looks up the row and stores it in the context;
 * update and final then go through that stored row without a check, so a successful init has to
 * come first.
 */
#include <netsdk/crypt/CryptHash.h>

namespace {

// The size argument is ignored here and for MD5 and SHA-1, whose digest length is fixed; Sha2Init
// uses it to tell its four variants apart.
void Murmur3Init(void* s, int) { CryptMurmur3Init(static_cast<CryptMurmur3T*>(s)); }
void Murmur3Update(void* s, const void* d, int n) { CryptMurmur3Update(static_cast<CryptMurmur3T*>(s), d, n); }
void Murmur3Final(void* s, void* o, int n) { CryptMurmur3Final(static_cast<CryptMurmur3T*>(s), o, n); }

void Md5Init(void* s, int) { CryptMd5Init(static_cast<CryptMd5T*>(s)); }
void Md5Update(void* s, const void* d, int n) { CryptMd5Update(static_cast<CryptMd5T*>(s), d, n); }
void Md5Final(void* s, void* o, int n) { CryptMd5Final(static_cast<CryptMd5T*>(s), o, n); }

void Sha1Init(void* s, int) { CryptSha1Init(static_cast<CryptSha1T*>(s)); }
void Sha1Update(void* s, const void* d, int n) {
    // The length becomes unsigned, so without this test -1 would turn into 4294967295 bytes.
    if (n > 0) CryptSha1Update(static_cast<CryptSha1T*>(s), d, uint32_t(n));
}
void Sha1Final(void* s, void* o, int n) { CryptSha1Final(static_cast<CryptSha1T*>(s), o, n); }

void Sha2Init(void* s, int size) { CryptSha2Init(static_cast<CryptSha2T*>(s), size); }
void Sha2Update(void* s, const void* d, int n) {
    if (n > 0) CryptSha2Update(static_cast<CryptSha2T*>(s), d, uint32_t(n));
}
void Sha2Final(void* s, void* o, int n) { CryptSha2Final(static_cast<CryptSha2T*>(s), o, n); }

// Rows must stay in the order of the type numbers, because CryptHashGet indexes by type - 1:
// SHA-256 is type 5 and sits in row 4.
constexpr CryptHashEntryT kRegistry[7] = {
        {Murmur3Init, Murmur3Update, Murmur3Final, CRYPT_HASH_MURMUR3, 16},
        {Md5Init, Md5Update, Md5Final, CRYPT_HASH_MD5, 16},
        {Sha1Init, Sha1Update, Sha1Final, CRYPT_HASH_SHA1, 20},
        {Sha2Init, Sha2Update, Sha2Final, CRYPT_HASH_SHA224, 28},
        {Sha2Init, Sha2Update, Sha2Final, CRYPT_HASH_SHA256, 32},
        {Sha2Init, Sha2Update, Sha2Final, CRYPT_HASH_SHA384, 48},
        {Sha2Init, Sha2Update, Sha2Final, CRYPT_HASH_SHA512, 64},
};

}  // namespace

const CryptHashEntryT* CryptHashGet(CryptHashType type) {
    if (type < 1 || type > 7) return nullptr;
    return &kRegistry[type - 1];
}

int CryptHashGetSize(CryptHashType type) {
    const CryptHashEntryT* e = CryptHashGet(type);
    return e ? e->digest_size : -1;
}

CryptHashType CryptHashGetBySize(int size) {
    switch (size) {
    // MurmurHash3 also has 16 bytes and cannot be found by size.
    case 16: return CRYPT_HASH_MD5;
    case 20: return CRYPT_HASH_SHA1;
    case 28: return CRYPT_HASH_SHA224;
    case 32: return CRYPT_HASH_SHA256;
    case 48: return CRYPT_HASH_SHA384;
    case 64: return CRYPT_HASH_SHA512;
    default: return CRYPT_HASH_NONE;
    }
}

int CryptHashInit(CryptHashCtxT* ctx, CryptHashType type) {
    const CryptHashEntryT* e = CryptHashGet(type);
    if (!e) return -1;
    // The context is first touched here, after the type has proved valid.
    e->init(&ctx->state, e->digest_size);
    ctx->entry = e;
    ctx->type = type;
    ctx->digest_size = e->digest_size;
    return 0;
}

void CryptHashUpdate(CryptHashCtxT* ctx, const void* data, int length) {
    ctx->entry->update(&ctx->state, data, length);
}

void CryptHashFinal(CryptHashCtxT* ctx) { ctx->entry->final(&ctx->state, ctx->digest, ctx->digest_size); }

int CryptHmacCalc(void* output, int output_length, const void* data, int data_length, const void* key, int key_length,
                  CryptHashType type) {
    // Wraps the buffer as a list of one piece; CryptHmacCalcMulti checks the lengths.
    const CryptHmacBufT one = {data, data_length};
    return CryptHmacCalcMulti(output, output_length, &one, 1, key, key_length, type);
}
