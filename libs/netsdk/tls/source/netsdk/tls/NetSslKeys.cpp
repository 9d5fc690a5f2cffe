// Key exchange and key derivation: ECDHE through the group tables, RSA key
// transport, the TLS 1.2 PRF with master secret, key block and Finished, the
// TLS 1.3 HKDF schedule, and the contents handshake signatures cover.
#include <netsdk/cert/CryptKey.h>
#include <netsdk/crypt/CryptRand.h>
#include <netsdk/tls/NetSslInternal.h>

#include <cstdio>
#include <cstring>

namespace {

// The writes go through a volatile pointer, so the compiler must carry them out even when the
// buffer is about to die. A plain memset there may be dropped and leave key material behind.
void wipe(void* data, std::size_t length) {
    volatile std::uint8_t* bytes = static_cast<volatile std::uint8_t*>(data);
    while (length-- > 0) *bytes++ = 0;
}

std::int32_t hashSize(std::int32_t hashType) { return CryptHashGetSize(hashType); }

// Digest of a zero-length message: init and final with no update between. The TLS 1.3 schedule
// uses it as the context of its "derived" steps.
void emptyHash(std::int32_t hashType, std::uint8_t* out) {
    CryptHashCtxT hash;
    CryptHashInit(&hash, hashType);
    CryptHashFinal(&hash);
    std::memcpy(out, hash.digest, static_cast<std::size_t>(hash.digest_size));
}

// Key and IV of one direction from its traffic secret.
void trafficKeys(const NetSslSecureT* secure, const std::uint8_t* secret, std::uint8_t* key, std::uint8_t* iv) {
    const std::int32_t hash = secure->suite->hash;
    const std::int32_t length = hashSize(hash);
    // The key length comes from the suite, while the IV is a fixed 12 bytes, the size xorNonce
    // reads. Different labels over one secret give unrelated outputs.
    netssl::hkdfExpandLabel(hash, secret, length, "key", nullptr, 0, key, secure->suite->keyLength);
    netssl::hkdfExpandLabel(hash, secret, length, "iv", nullptr, 0, iv, 12);
}

// Both directions' keys of TLS 1.3: a server writes with the server keys.
void install13(NetSslSecureT* secure) {
    trafficKeys(secure, secure->serverTraffic, secure->serverKey13, secure->serverIv13);
    trafficKeys(secure, secure->clientTraffic, secure->clientKey13, secure->clientIv13);
    const bool server = secure->isServer != 0;
    // The install functions keep the IV pointer, not a copy, so keys and IVs are first expanded
    // into fields of secure that outlive this call. The MAC key is null because the TLS 1.3 suites
    // are AEAD.
    netssl::installWriteKey(secure, server ? secure->serverKey13 : secure->clientKey13,
                            server ? secure->serverIv13 : secure->clientIv13, nullptr);
    netssl::installReadKey(secure, server ? secure->clientKey13 : secure->serverKey13,
                           server ? secure->clientIv13 : secure->serverIv13, nullptr);
    secure->writeProtect = 1;
    secure->readProtect = 1;
}

// All ones when a == b, else zero.
std::uint8_t ctByteEq(std::uint8_t a, std::uint8_t b) {
    // Has no branch on the bytes. Equal bytes give x = 0, x - 1 wraps to 0xffffffff, its top bit
    // is 1, and 0 - 1 cut to a byte is 0xff. For 5 and 4, x is 1, x - 1 is 0 and the result is 0.
    const std::uint32_t x = static_cast<std::uint32_t>(a ^ b);
    return static_cast<std::uint8_t>(0u - ((x - 1) >> 31));
}

}  // namespace

namespace netssl {

// P_hash of TLS 1.2: A(1) = HMAC(secret, label + seed), A(i+1) = HMAC(secret, A(i)), and output
// block i is HMAC(secret, A(i) + label + seed). The last block is cut to fit: 48 bytes with
// SHA-256 take 32 from the first block and 16 from the second.
std::int32_t prf(std::int32_t hashType, const std::uint8_t* secret, std::int32_t secretLength, const char* label,
                 const std::uint8_t* seed, std::int32_t seedLength, std::uint8_t* out, std::int32_t outLength) {
    const std::int32_t size = hashSize(hashType);
    const std::int32_t labelLength = static_cast<std::int32_t>(std::strlen(label));
    if (size <= 0 || outLength < 0 || seedLength < 0) return -1;
    std::uint8_t a[64];
    const CryptHmacBufT first[2] = {{label, labelLength}, {seed, seedLength}};
    CryptHmacCalcMulti(a, size, first, 2, secret, secretLength, hashType);
    std::int32_t done = 0;
    while (done < outLength) {
        std::uint8_t block[64];
        const CryptHmacBufT parts[3] = {{a, size}, {label, labelLength}, {seed, seedLength}};
        CryptHmacCalcMulti(block, size, parts, 3, secret, secretLength, hashType);
        const std::int32_t take = outLength - done < size ? outLength - done : size;
        std::memcpy(out + done, block, static_cast<std::size_t>(take));
        done += take;
        // A moves on after the block that uses it. Done earlier, the first block would come from
        // A(2) and the output would not match the peer's.
        CryptHmacCalc(a, size, a, size, secret, secretLength, hashType);
        wipe(block, sizeof block);
    }
    wipe(a, sizeof a);
    return 0;
}

// Needs the suite and both randoms in place. The premaster is overwritten through a const_cast, so
// the caller's buffer must be writable and is used up. Without a suite the call fails first and
// leaves it as it was.
std::int32_t deriveMasterSecret(NetSslSecureT* secure, const std::uint8_t* premaster, std::int32_t premasterLength) {
    if (secure->suite == nullptr) return -1;
    std::uint8_t seed[64];
    std::memcpy(seed, secure->clientRandom, 32);
    std::memcpy(seed + 32, secure->serverRandom, 32);
    const std::int32_t result =
            prf(secure->suite->hash, premaster, premasterLength, "master secret", seed, 64, secure->masterSecret, 48);
    wipe(const_cast<std::uint8_t*>(premaster), static_cast<std::size_t>(premasterLength));
    return result;
}

std::int32_t deriveKeyBlock(NetSslSecureT* secure) {
    const NetSslSuiteT* suite = secure->suite;
    if (suite == nullptr) return -1;
    std::uint8_t seed[64];
    // Server random first, the reverse of the master secret's seed. TLS 1.2 defines it so; the
    // other order gives keys the peer does not have.
    std::memcpy(seed, secure->serverRandom, 32);
    std::memcpy(seed + 32, secure->clientRandom, 32);
    if (prf(suite->hash, secure->masterSecret, 48, "key expansion", seed, 64, secure->keyBlock,
            sizeof secure->keyBlock) != 0)
        return -1;
    // For suite 0xc024 (MAC 48, key 32, IV 16) the six parts start at 0, 48, 96, 128, 160 and 176
    // and end at 192. AEAD suites have MAC length 0, so both MAC pointers meet the client key. The
    // pointers aim into secure itself; a copied structure would still point at the old block.
    const std::uint8_t* at = secure->keyBlock;
    secure->clientMacKey = at;
    secure->serverMacKey = at += suite->macLength;
    secure->clientWriteKey = at += suite->macLength;
    secure->serverWriteKey = at += suite->keyLength;
    secure->clientIv = at += suite->keyLength;
    secure->serverIv = at += suite->ivLength;
    secure->keyBlockMade = 1;
    return 0;
}

// The first call makes the key block and the other direction reuses it. While keyBlockMade stays
// set, a new master secret has no effect here.
std::int32_t installKeys12(NetSslSecureT* secure, std::int32_t writeDirection) {
    if (secure->keyBlockMade == 0 && deriveKeyBlock(secure) != 0) return -1;
    // True when the client's half is wanted: a client writing or a server reading. A server
    // writing gives false == true, hence the server's half.
    const bool client = (secure->isServer == 0) == (writeDirection != 0);
    const std::uint8_t* key = client ? secure->clientWriteKey : secure->serverWriteKey;
    const std::uint8_t* iv = client ? secure->clientIv : secure->serverIv;
    const std::uint8_t* mac = client ? secure->clientMacKey : secure->serverMacKey;
    return writeDirection != 0 ? installWriteKey(secure, key, iv, mac) : installReadKey(secure, key, iv, mac);
}

std::int32_t finished12(const NetSslSecureT* secure, std::int32_t serverRole, std::uint8_t out[12]) {
    if (secure->suite == nullptr) return -1;
    std::uint8_t transcript[64];
    // Covers the transcript as it stands now, so call this before the Finished message in question
    // is added. serverRole names the sender of that message, not the local side.
    const std::int32_t length = transcriptSnapshot(secure, secure->suite->hash, transcript, sizeof transcript);
    return prf(secure->suite->hash, secure->masterSecret, 48, serverRole != 0 ? "server finished" : "client finished",
               transcript, length, out, 12);
}

std::int32_t hkdfExtract(std::int32_t hashType, const std::uint8_t* salt, std::int32_t saltLength,
                         const std::uint8_t* input, std::int32_t inputLength, std::uint8_t* out) {
    const std::int32_t size = hashSize(hashType);
    if (size <= 0) return -1;
    return CryptHmacCalc(out, size, input, inputLength, salt, saltLength, hashType);
}

std::int32_t hkdfExpand(std::int32_t hashType, const std::uint8_t* secret, std::int32_t secretLength,
                        const std::uint8_t* info, std::int32_t infoLength, std::uint8_t* out, std::int32_t outLength) {
    const std::int32_t size = hashSize(hashType);
    // The block counter is one byte, which limits the output to 255 digests, 8160 bytes with
    // SHA-256.
    if (size <= 0 || outLength < 0 || outLength > 255 * size) return -1;
    std::uint8_t block[64];
    std::int32_t done = 0;
    for (std::uint8_t counter = 1; done < outLength; ++counter) {
        // For counter 1 the previous block has length 0, so the buffer is not read before it is
        // filled. Later rounds chain on the block before.
        const CryptHmacBufT parts[3] = {{block, counter == 1 ? 0 : size}, {info, infoLength}, {&counter, 1}};
        CryptHmacCalcMulti(block, size, parts, 3, secret, secretLength, hashType);
        const std::int32_t take = outLength - done < size ? outLength - done : size;
        std::memcpy(out + done, block, static_cast<std::size_t>(take));
        done += take;
    }
    wipe(block, sizeof block);
    return 0;
}

std::int32_t hkdfExpandLabel(std::int32_t hashType, const std::uint8_t* secret, std::int32_t secretLength,
                             const char* label, const std::uint8_t* context, std::int32_t contextLength,
                             std::uint8_t* out, std::int32_t outLength) {
    static constexpr char kPrefix[] = "tls13 ";
    const std::int32_t labelLength = static_cast<std::int32_t>(std::strlen(label));
    const std::int32_t fullLabel = 6 + labelLength;
    if (fullLabel > 255 || contextLength < 0 || contextLength > 255 || outLength > 0xffff) return -1;
    std::uint8_t info[2 + 1 + 255 + 1 + 255];
    std::int32_t at = 0;
    // Output length, prefixed label and context, the last two with a length byte in front. A
    // 16-byte "key" without context gives 00 10 09, the nine characters "tls13 key" and 00, 13
    // bytes in all. As the output length is hashed in, a 16-byte key is not the start of a 32-byte
    // one.
    info[at++] = static_cast<std::uint8_t>(outLength >> 8);
    info[at++] = static_cast<std::uint8_t>(outLength);
    info[at++] = static_cast<std::uint8_t>(fullLabel);
    std::memcpy(info + at, kPrefix, 6);
    std::memcpy(info + at + 6, label, static_cast<std::size_t>(labelLength));
    at += fullLabel;
    info[at++] = static_cast<std::uint8_t>(contextLength);
    if (contextLength > 0) std::memcpy(info + at, context, static_cast<std::size_t>(contextLength));
    at += contextLength;
    return hkdfExpand(hashType, secret, secretLength, info, at, out, outLength);
}

// The transcript must end with ServerHello here, since both traffic secrets are bound to it. The
// ECDHE result left by kexMakeShared is used up, so a second call without a new exchange returns
// -1.
std::int32_t deriveHandshakeSecrets13(NetSslSecureT* secure) {
    if (secure->suite == nullptr || secure->sharedLength <= 0) return -1;
    const std::int32_t hash = secure->suite->hash;
    const std::int32_t size = hashSize(hash);
    static const std::uint8_t kZeros[64] = {};
    std::uint8_t empty[64];
    emptyHash(hash, empty);
    std::uint8_t early[64];
    std::uint8_t derived[64];
    std::uint8_t handshake[64];
    const bool withPsk = secure->resumed != 0 && secure->pskLength > 0;
    // Without a resumed session, zeros of digest length take the place of the PSK. The step cannot
    // be left out, because the later secrets build on its result.
    hkdfExtract(hash, kZeros, size, withPsk ? secure->psk : kZeros, withPsk ? secure->pskLength : size, early);
    hkdfExpandLabel(hash, early, size, "derived", empty, size, derived, size);
    hkdfExtract(hash, derived, size, secure->shared, secure->sharedLength, handshake);
    hkdfExpandLabel(hash, handshake, size, "derived", empty, size, derived, size);
    // The master secret does not depend on the transcript, so it can be finished now and kept for
    // deriveApplicationSecrets13, while the handshake secret is wiped below.
    hkdfExtract(hash, derived, size, kZeros, size, secure->master13);
    std::uint8_t transcript[64];
    transcriptSnapshot(secure, hash, transcript, size);
    hkdfExpandLabel(hash, handshake, size, "s hs traffic", transcript, size, secure->serverTraffic, size);
    hkdfExpandLabel(hash, handshake, size, "c hs traffic", transcript, size, secure->clientTraffic, size);
    install13(secure);
    wipe(early, sizeof early);
    wipe(derived, sizeof derived);
    wipe(handshake, sizeof handshake);
    wipe(secure->shared, sizeof secure->shared);
    secure->sharedLength = 0;
    return 0;
}

// The traffic secrets are bound to serverFinishedHash, not to the running transcript, so that
// field must be filled first. They replace the handshake secrets and switch both directions at
// once: finished13 and records under the handshake keys must be done with before this call.
std::int32_t deriveApplicationSecrets13(NetSslSecureT* secure) {
    if (secure->suite == nullptr) return -1;
    const std::int32_t hash = secure->suite->hash;
    const std::int32_t size = hashSize(hash);
    hkdfExpandLabel(hash, secure->master13, size, "s ap traffic", secure->serverFinishedHash, size,
                    secure->serverTraffic, size);
    hkdfExpandLabel(hash, secure->master13, size, "c ap traffic", secure->serverFinishedHash, size,
                    secure->clientTraffic, size);
    install13(secure);
    std::uint8_t transcript[64];
    // TLS 1.3 binds the resumption secret to the messages up to and including the client's
    // Finished, so that one has to be hashed before this point.
    transcriptSnapshot(secure, hash, transcript, size);
    hkdfExpandLabel(hash, secure->master13, size, "res master", transcript, size, secure->resumptionMaster, size);
    return 0;
}

// Gives 1 while the curve work is still going on and the call must be repeated, 0 once the
// handshake keys are installed, and -1 on failure.
std::int32_t handshakeSecretsStep(NetSSLRef* ref) {
    const std::int32_t result = kexMakeShared(ref->secure);
    if (result != 0) return result > 0 ? 1 : -1;
    return deriveHandshakeSecrets13(ref->secure);
}

// The key is expanded from the sender's current traffic secret, which serverRole picks. Success
// returns the digest size, not 0.
std::int32_t finished13(const NetSslSecureT* secure, std::int32_t serverRole, std::uint8_t* out) {
    if (secure->suite == nullptr) return -1;
    const std::int32_t hash = secure->suite->hash;
    const std::int32_t size = hashSize(hash);
    std::uint8_t key[64];
    hkdfExpandLabel(hash, serverRole != 0 ? secure->serverTraffic : secure->clientTraffic, size, "finished", nullptr, 0,
                    key, size);
    std::uint8_t transcript[64];
    transcriptSnapshot(secure, hash, transcript, size);
    CryptHmacCalc(out, size, transcript, size, key, size, hash);
    wipe(key, sizeof key);
    return size;
}

// ---- ECDHE.

std::int32_t kexStart(NetSslSecureT* secure, std::int32_t group) {
    kexRelease(secure);
    const CryptCurveDhT* ops = CryptCurveDhGet(group);
    if (ops == nullptr) return -1;
    // kexActive is still 0, so kexRelease would do nothing; a failed init is released directly
    // through the table.
    if (ops->init(&secure->kex, group) != 0) {
        ops->release(&secure->kex);
        return -1;
    }
    secure->kexOps = ops;
    secure->kexActive = 1;
    secure->keyShareMade = 0;
    secure->group = group;
    return 0;
}

std::int32_t kexMakeKeyPair(NetSslSecureT* secure) {
    if (secure->kexActive == 0) return -1;
    std::uint32_t us = 0;
    const std::int32_t result = secure->kexOps->make_public(&secure->kex, &secure->kexOwn, &us);
    secure->cryptMs += us / 1000;
    // Any non-zero result goes back as it is with keyShareMade still 0, and kexMakeShared refuses
    // to run until the pair exists.
    if (result != 0) return result;
    secure->ownPublicLength =
            secure->kexOps->export_public(&secure->kex, nullptr, 0, secure->ownPublic, sizeof secure->ownPublic);
    if (secure->ownPublicLength <= 0) return -1;
    secure->keyShareMade = 1;
    return 0;
}

std::int32_t kexMakeShared(NetSslSecureT* secure) {
    if (secure->kexActive == 0 || secure->keyShareMade == 0) return -1;
    // sharedLength stays 0 until the secret is complete, so a repeated call imports the peer's
    // bytes again; peerPublic must not change in between.
    if (secure->sharedLength == 0 &&
        secure->kexOps->import_public(&secure->kexPeer, secure->peerPublic, secure->peerPublicLength) != 0)
        return -1;
    std::uint32_t us = 0;
    const std::int32_t result = secure->kexOps->make_secret(&secure->kex, &secure->kexPeer, &secure->kexShared, &us);
    secure->cryptMs += us / 1000;
    if (result != 0) return result;
    const std::int32_t length =
            secure->kexOps->export_public(&secure->kex, nullptr, 1, secure->shared, sizeof secure->shared);
    // x448 gives 56 bytes; the other groups at most 48.
    if (length <= 0 || length > static_cast<std::int32_t>(sizeof secure->shared)) return -1;
    std::uint8_t any = 0;
    // Runs over the full length without stopping at the first non-zero byte. An all-zero secret
    // would not depend on the own private key.
    for (std::int32_t i = 0; i < length; ++i) any |= secure->shared[i];
    if (any == 0) return -1;  // a low-order peer point
    secure->sharedLength = length;
    return 0;
}

void kexRelease(NetSslSecureT* secure) {
    if (secure->kexActive == 0) return;
    secure->kexOps->release(&secure->kex);
    secure->kexActive = 0;
    wipe(&secure->kex, sizeof secure->kex);
}

// ---- RSA key transport.

std::int32_t rsaClientStart(NetSslSecureT* secure) {
    const X509CertificateT& cert = secure->peerCert;
    if (CryptRsaSetPublicKey(&secure->rsa, cert.key, cert.keyLength, cert.exponent, cert.exponentLength) != 0)
        return -1;
    // The version offered in ClientHello, not the negotiated one. The server compares these two
    // bytes, which exposes a forced downgrade.
    secure->premaster[0] = static_cast<std::uint8_t>(secure->offeredVersion >> 8);
    secure->premaster[1] = static_cast<std::uint8_t>(secure->offeredVersion);
    std::memset(secure->premaster + 2, 0, 46);
    CryptRandGet(secure->premaster + 2, 46);
    if (CryptRsaPadEncrypt(&secure->rsa, secure->premaster, 48) != 0) return -1;
    secure->rsaActive = 1;
    return 0;
}

// A non-zero result leaves out, outLength and rsaActive untouched. On success out receives as many
// bytes as the modulus has, 256 for a 2048-bit key, and must have room for them.
std::int32_t rsaClientStep(NetSslSecureT* secure, std::uint8_t* out, std::int32_t* outLength) {
    const std::int32_t result = CryptRsaCompute(&secure->rsa, 1);
    if (result != 0) return result;
    secure->cryptMs += secure->rsa.elapsed_ms;
    std::memcpy(out, secure->rsa.block, static_cast<std::size_t>(secure->rsa.modulus_length));
    *outLength = secure->rsa.modulus_length;
    CryptRsaRelease(&secure->rsa);
    secure->rsaActive = 0;
    return 0;
}

std::int32_t rsaServerPremaster(NetSslSecureT* secure, CryptRsaT* key, const std::uint8_t* encrypted,
                                std::int32_t length, std::uint8_t premaster[48]) {
    // Drawn first: a bad block must not be told from a good one by timing
    // or by an alert, so the handshake goes on with this and fails at
    // Finished.
    std::uint8_t random[48] = {};
    CryptRandGet(random, 48);
    std::uint8_t good = 0;
    const std::int32_t modulus = key->modulus_length;
    if (length == modulus && CryptRsaSetRawBlock(key, encrypted, length) == 0 && CryptRsaCompute(key, 0) == 0) {
        const std::uint8_t* block = key->block;
        // In a 256-byte block, bytes 2 to 206 are padding, 207 is the zero separator and the
        // premaster fills 208 to 255, its version in 208 and 209. The tests are ANDed into good,
        // which ends as 0xff or 0.
        good = static_cast<std::uint8_t>(ctByteEq(block[0], 0) & ctByteEq(block[1], 2));
        // 00 02, at least eight non-zero padding bytes, 00, 48 bytes.
        for (std::int32_t i = 2; i < modulus - 49; ++i) good &= static_cast<std::uint8_t>(~ctByteEq(block[i], 0));
        good &= ctByteEq(block[modulus - 49], 0);
        good &= ctByteEq(block[modulus - 48], static_cast<std::uint8_t>(secure->offeredVersion >> 8));
        good &= ctByteEq(block[modulus - 47], static_cast<std::uint8_t>(secure->offeredVersion));
        // With good at 0xff the block's byte passes, with 0 the random one. Both are read either
        // way, so there is no branch on the outcome.
        for (std::int32_t i = 0; i < 48; ++i)
            premaster[i] = static_cast<std::uint8_t>((block[modulus - 48 + i] & good) | (random[i] & ~good));
        wipe(key->block, sizeof key->block);
    } else {
        std::memcpy(premaster, random, 48);
    }
    wipe(random, sizeof random);
    return 0;
}

// Returns 0 or the alert to send. A malformed premaster does not show in the result, because the
// master secret is then derived from random bytes.
std::int32_t rsaServerKeyExchange(NetSSLRef* ref, const std::uint8_t* encrypted, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    if (ref->serverKey == nullptr) return kAlertDecodeError;
    auto* key = static_cast<CryptPrivateKeyT*>(
            vel::foundation::sdkMemAlloc(sizeof(CryptPrivateKeyT), kNetSslMemTag, ref->groupId, ref->groupData));
    if (key == nullptr) return kAlertInternalError;
    std::int32_t alert = 0;
    if (CryptParsePrivateKey(ref->serverKey, ref->serverKeyLength,
                             ref->serverPass[0] != '\0' ? ref->serverPass : nullptr, key) <= 0 ||
        key->parts[0].length <= 0) {
        alert = kAlertDecodeError;
    } else {
        const CryptKeyPartT* part = key->parts;
        std::int32_t modulusLength = part[0].length;
        // A DER integer with its top bit set has a zero byte in front, so a 2048-bit modulus
        // arrives as 257 bytes. Without it the length is 256, the size of the encrypted block.
        for (const std::uint8_t* at = part[0].data; modulusLength > 0 && *at == 0; ++at) --modulusLength;
        if (CryptRsaSetPrivateKey(&secure->rsa, modulusLength, part[3].data, part[3].length, part[4].data,
                                  part[4].length, part[5].data, part[5].length, part[6].data, part[6].length,
                                  part[7].data, part[7].length) != 0) {
            alert = kAlertInternalError;
        } else {
            std::uint8_t premaster[48];
            rsaServerPremaster(secure, &secure->rsa, encrypted, length, premaster);
            deriveMasterSecret(secure, premaster, 48);
            CryptRsaRelease(&secure->rsa);
        }
        wipe(&secure->rsa, sizeof secure->rsa);
    }
    wipe(key, sizeof *key);
    vel::foundation::sdkMemFree(key, kNetSslMemTag, ref->groupId, ref->groupData);
    return alert;
}

// ---- Signature contents.

std::int32_t signedContentServerKex(NetSslSecureT* secure, const std::uint8_t* params, std::int32_t length) {
    // The randoms in front tie the signed parameters to this handshake. sigIsDigest 0 means that
    // sigData still has to be hashed.
    if (length < 0 || 64 + length > static_cast<std::int32_t>(sizeof secure->sigData)) return -1;
    std::memcpy(secure->sigData, secure->clientRandom, 32);
    std::memcpy(secure->sigData + 32, secure->serverRandom, 32);
    std::memcpy(secure->sigData + 64, params, static_cast<std::size_t>(length));
    secure->sigDataLength = 64 + length;
    secure->sigIsDigest = 0;
    return secure->sigDataLength;
}

// Takes the digest of the messages so far from the running hash of that type, hence sigIsDigest 1:
// hashing sigData again would be wrong. A type without a running hash gives -1.
std::int32_t signedContentVerify12(NetSslSecureT* secure, std::int32_t hashType) {
    const std::int32_t length = transcriptSnapshot(secure, hashType, secure->sigData, sizeof secure->sigData);
    if (length < 0) return -1;
    secure->sigDataLength = length;
    secure->sigHash = hashType;
    secure->sigIsDigest = 1;
    return length;
}

std::int32_t signedContentVerify13(NetSslSecureT* secure, std::int32_t signerIsServer) {
    if (secure->suite == nullptr) return -1;
    std::uint8_t* out = secure->sigData;
    // 64 spaces, the context text, a zero byte and the transcript hash. For a server with SHA-256
    // that is 64 + 33 + 1 + 32 = 130 bytes. The role in the text keeps one side's signature from
    // passing as the other's.
    std::memset(out, 0x20, 64);
    char context[40];
    const int textLength = std::snprintf(context, sizeof context, "TLS 1.3, %s CertificateVerify",
                                         signerIsServer != 0 ? "server" : "client");
    std::memcpy(out + 64, context, static_cast<std::size_t>(textLength) + 1);  // with its zero byte
    std::int32_t at = 64 + textLength + 1;
    at += transcriptSnapshot(secure, secure->suite->hash, out + at, 64);
    secure->sigDataLength = at;
    secure->sigIsDigest = 0;
    return at;
}

std::int32_t signedContentDigest(const NetSslSecureT* secure, std::int32_t hashType, std::uint8_t* out) {
    CryptHashCtxT hash;
    if (CryptHashInit(&hash, hashType) != 0) return -1;
    CryptHashUpdate(&hash, secure->sigData, secure->sigDataLength);
    CryptHashFinal(&hash);
    std::memcpy(out, hash.digest, static_cast<std::size_t>(hash.digest_size));
    return hash.digest_size;
}

}  // namespace netssl
