// The record layer: suite table, record protection (CBC MAC-then-encrypt,
// TLS 1.2 AEAD, TLS 1.3 AEAD with the inner content type), reading and
// checking incoming records, and the running transcript hashes.
#include <netsdk/core/Socket.h>
#include <netsdk/crypt/CryptRand.h>
#include <netsdk/tls/NetSslInternal.h>

#include <cstring>

namespace {

constexpr std::uint8_t kSha256 = CRYPT_HASH_SHA256;
constexpr std::uint8_t kSha384 = CRYPT_HASH_SHA384;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void store16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void store64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

bool tls13(const NetSslSecureT* secure) { return secure->version >= 0x0304; }

// The version records go out with: never above 0x0303.
std::uint16_t recordVersion(const NetSslSecureT* secure) {
    // TLS 1.3 keeps 0x0303 in its record headers, and 0, no version chosen yet, goes out the same
    // way. 0x0301 stays 0x0301.
    return secure->version == 0 || secure->version > 0x0303 ? 0x0303 : secure->version;
}

// iv XOR (4 zero bytes, big-endian sequence number).
void xorNonce(std::uint8_t nonce[12], const std::uint8_t* iv, std::uint64_t seq) {
    std::memcpy(nonce, iv, 12);
    // Works from the last byte back, so sequence number 1 changes just byte 11 of the IV. A number
    // used once per key gives a nonce used once per key.
    for (int i = 11; i >= 4; --i, seq >>= 8) nonce[i] ^= static_cast<std::uint8_t>(seq);
}

// Sequence number, type, version, length: the TLS 1.2 MAC header and
// additional data.
void pseudoHeader(std::uint8_t out[13], std::uint64_t seq, std::uint8_t type, std::uint16_t version,
                  std::int32_t length) {
    store64(out, seq);
    out[8] = type;
    store16(out + 9, version);
    store16(out + 11, static_cast<std::uint32_t>(length));
}

// ---- Constant-time helpers over 32-bit values: all ones or zero.
std::uint32_t ctIsZero(std::uint32_t x) { return static_cast<std::uint32_t>(0) - ((~x & (x - 1)) >> 31); }
std::uint32_t ctEq(std::uint32_t a, std::uint32_t b) { return ctIsZero(a ^ b); }
// a < b for values below 2^31.
std::uint32_t ctLt(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint32_t>(0) - ((a - b) >> 31); }
std::uint32_t ctSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b) { return (mask & a) | (~mask & b); }

// Compression blocks the inner hash of an HMAC takes over a message.
std::int32_t hmacBlocks(std::int32_t hashType, std::int32_t messageLength) {
    const std::int32_t block = hashType >= CRYPT_HASH_SHA384 ? 128 : 64;
    const std::int32_t lengthField = hashType >= CRYPT_HASH_SHA384 ? 16 : 8;
    // The first block is the padded key; the 1 is the 0x80 byte after the message. With SHA-256 a
    // 55-byte message takes 2 blocks and a 56-byte one 3, as 0x80 and the length field no longer
    // fit.
    return (block + messageLength + 1 + lengthField + block - 1) / block;
}

// Opens a CBC record in place: random block, data, MAC, padding. The
// plaintext length, or -1. Whatever the padding byte says, the same bytes
// are hashed and the MAC is read and compared without branching on secret
// values, so that a bad padding and a bad MAC cannot be told apart.
std::int32_t openCbc(NetSslSecureT* secure, std::uint8_t type, std::uint8_t* body, std::int32_t length) {
    const NetSslSuiteT* suite = secure->suite;
    const std::int32_t macLength = suite->macLength;
    // The least a record can hold is the random block plus MAC and one padding byte, rounded up to
    // 16: 16 + 48 = 64 for a 32-byte MAC. This also keeps the indexes below from going negative.
    if (length % 16 != 0 || length < 16 + ((macLength + 1 + 15) / 16) * 16) return -1;
    CryptAesDecrypt(&secure->aesRead, body, length);
    // A CBC block depends on the ciphertext block before it and on no earlier one. Whatever the
    // random block decrypts to, the data behind it comes out right.
    std::uint8_t* data = body + 16;
    const std::int32_t dataLength = length - 16;
    const std::uint32_t pad = data[dataLength - 1];
    // The padding must leave room for the MAC; otherwise go on as if it were 0.
    const std::uint32_t roomy =
            ~ctLt(static_cast<std::uint32_t>(dataLength), pad + 1 + static_cast<std::uint32_t>(macLength));
    // With dataLength 48 and a 32-byte MAC, a padding byte up to 15 fits. A value of 200 clears
    // roomy, counts as 0 and gives plainLength 15, so the steps below stay in range although the
    // record is already lost.
    const std::uint32_t padCount = ctSelect(roomy, pad, 0);
    std::uint32_t good = roomy;
    // Every padding byte must equal the count: look at the last 256 bytes.
    const std::int32_t scan = dataLength - 1 < 256 ? dataLength - 1 : 256;
    for (std::int32_t i = 1; i <= scan; ++i) {
        // i counts back from the last byte. With padCount 3 the mask is set for i = 1 to 3; bytes
        // further in front are read but do not count.
        const std::uint32_t inPad = ctLt(static_cast<std::uint32_t>(i), padCount + 1);
        good &= ~inPad | ctEq(data[dataLength - 1 - i], padCount);
    }
    const std::int32_t plainLength = dataLength - static_cast<std::int32_t>(padCount) - 1 - macLength;

    std::uint8_t header[13];
    pseudoHeader(header, secure->readSeq, type, secure->version, plainLength);
    const CryptHmacBufT parts[2] = {{header, 13}, {data, plainLength}};
    std::uint8_t expected[48];
    CryptHmacCalcMulti(expected, macLength, parts, 2, secure->readMacKey, macLength, suite->macHash);
    // As many compression blocks as the longest MAC this record allows.
    const std::int32_t extra =
            hmacBlocks(suite->macHash, 13 + dataLength - 1 - macLength) - hmacBlocks(suite->macHash, 13 + plainLength);
    static const std::uint8_t kZero[128] = {};
    CryptHashCtxT dummy;
    CryptHashInit(&dummy, suite->macHash);
    // Evens out the hashing work. With SHA-256, dataLength 320 and padCount 255, the 32 plaintext
    // bytes take 2 blocks where the longest case takes 6, so 4 blocks of zeros are hashed. The
    // digest is not used.
    for (std::int32_t i = 0; i < extra; ++i)
        CryptHashUpdate(&dummy, kZero, suite->macHash >= CRYPT_HASH_SHA384 ? 128 : 64);
    CryptHashFinal(&dummy);

    // Gather the received MAC from its secret position.
    std::uint8_t received[48] = {};
    // With the largest padding, 255 bytes, the MAC starts here; with none it ends just before the
    // last byte. The window follows from public lengths alone.
    const std::int32_t from = dataLength - 1 - 255 - macLength > 0 ? dataLength - 1 - 255 - macLength : 0;
    const std::uint32_t macStart = static_cast<std::uint32_t>(plainLength);
    for (std::int32_t j = from; j < dataLength - 1; ++j) {
        // Unsigned, so a position in front of the MAC wraps to a huge offset that matches no k.
        // The inner loop visits the whole of received for each byte, so the accesses do not show
        // where the MAC begins.
        const std::uint32_t offset = static_cast<std::uint32_t>(j) - macStart;
        for (std::int32_t k = 0; k < macLength; ++k)
            received[k] |= static_cast<std::uint8_t>(data[j] & ctEq(offset, static_cast<std::uint32_t>(k)));
    }
    std::uint32_t diff = 0;
    for (std::int32_t k = 0; k < macLength; ++k) diff |= static_cast<std::uint32_t>(received[k] ^ expected[k]);
    good &= ctIsZero(diff);
    // The one exit for bad padding and bad MAC, taken after the work for both is done.
    if (good != 0xffffffffu) return -1;
    std::memmove(body, data, static_cast<std::size_t>(plainLength));
    return plainLength;
}

// Opens an AEAD record in place: the plaintext (moved to the start of the
// body) and its length, or -1.
std::int32_t openAead(NetSslSecureT* secure, std::uint8_t type, std::uint8_t* body, std::int32_t length) {
    const NetSslSuiteT* suite = secure->suite;
    std::uint8_t nonce[12];
    std::uint8_t aad[13];
    std::int32_t aadLength = 13;
    std::int32_t offset = 0;
    if (tls13(secure)) {
        // 16 bytes of tag and at least the inner type byte.
        if (length < 17) return -1;
        xorNonce(nonce, secure->readIv, secure->readSeq);
        // The header goes in as received, so a change to its type, version or length makes the tag
        // fail.
        std::memcpy(aad, secure->recvHeader, kRecordHeader);
        aadLength = kRecordHeader;
    } else if (suite->cipher == kCipherGcm) {
        if (length < 24) return -1;
        std::memcpy(nonce, secure->readIv, 4);
        // TLS 1.2 GCM sends 8 nonce bytes in front of the ciphertext; the other 4 come from the
        // key block. The sequence number enters through the additional data, so a repeated or
        // reordered record fails. The 24 are these 8 bytes and the tag.
        std::memcpy(nonce + 4, body, 8);
        offset = 8;
        pseudoHeader(aad, secure->readSeq, type, secure->version, length - 24);
    } else {
        if (length < 16) return -1;
        xorNonce(nonce, secure->readIv, secure->readSeq);
        pseudoHeader(aad, secure->readSeq, type, secure->version, length - 16);
    }
    const std::int32_t plainLength = length - offset - 16;
    std::uint8_t* cipher = body + offset;
    const std::uint8_t* tag = cipher + plainLength;
    const std::int32_t result =
            suite->cipher == kCipherGcm
                    ? CryptGcmDecrypt(&secure->gcmRead, cipher, plainLength, nonce, 12, aad, aadLength, tag, 16)
                    : CryptChaChaDecrypt(&secure->chachaRead, cipher, plainLength, nonce, 12, aad, aadLength, tag, 16);
    if (result < 0) return -1;
    if (offset != 0) std::memmove(body, cipher, static_cast<std::size_t>(plainLength));
    return plainLength;
}

// The record is used up; a partial handshake message stays in front.
void endRecord(NetSslSecureT* secure) {
    // recvKeep is left alone, unlike in clearReceive: the next record body is read in behind the
    // kept bytes.
    secure->recvFlags = 0;
    secure->recvHave = 0;
    secure->recvTotal = 0;
    secure->recvPos = 0;
    secure->recvBodyLength = 0;
}

void socketFailure(NetSSLRef* ref) {
    // An earlier failure state stays, so the first cause is the one reported. Otherwise the state
    // tells whether the handshake was still under way.
    if (ref->state < kNetSSLFailUnknown)
        ref->state = ref->state < kNetSSLSecure ? kNetSSLFailHandshake : kNetSSLFailSecure;
    ref->closed = 1;
    netssl::clearReceive(ref->secure);
}

// Splits the handshake bytes in front of the buffer into messages; an
// unfinished one waits for the next record.
void handshakeRecord(NetSSLRef* ref, std::int32_t plainLength) {
    NetSslSecureT* secure = ref->secure;
    // The kept bytes and the new plaintext are adjacent, because readRecord puts the body behind
    // the kept part and the open functions move the plaintext to the start of the body.
    const std::int32_t total = secure->recvKeep + plainLength;
    std::int32_t position = 0;
    while (total - position >= 4) {
        const std::uint8_t* message = secure->recvBuffer + position;
        const std::int32_t length = message[1] << 16 | message[2] << 8 | message[3];
        // Refused as soon as the four header bytes show the size, not after collecting the data.
        if (position + 4 + length > kRecordMax) {
            netssl::fail(ref, kAlertDecodeError);
            return;
        }
        if (position + 4 + length > total) break;
        secure->msgStart = position;
        secure->msgLength = 4 + length;
        const std::int32_t handled = netssl::handshakeMessage(ref, message, 4 + length);
        // The handler may drop the connection state, so ref->secure is looked at again before the
        // local pointer is used.
        if (handled < 0 || ref->secure == nullptr || ref->state >= kNetSSLFailUnknown) return;
        // Hashed after it is handled, so a Finished message is checked against the transcript in
        // front of it. A positive result leaves the transcript unchanged here.
        if (handled == 0) netssl::transcriptUpdate(secure, message, 4 + length);
        position += 4 + length;
        // Slow work or a CA fetch started: the messages behind wait for it.
        if (ref->state == kNetSSLPending || ref->state == kNetSSLWaitCa) break;
    }
    const std::int32_t left = total - position;
    if (left > 0 && position > 0)
        std::memmove(secure->recvBuffer, secure->recvBuffer + position, static_cast<std::size_t>(left));
    secure->recvKeep = left;
    secure->msgStart = 0;
    secure->msgLength = 0;
    endRecord(secure);
}

// A complete record: check, open and hand it on.
void processRecord(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    std::uint8_t type = secure->recvHeader[0];
    std::uint8_t* body = secure->recvBuffer + secure->recvKeep;
    std::int32_t length = secure->recvTotal - kRecordHeader;
    if (type < 20 || type > 23) {
        netssl::fail(ref, kAlertUnexpectedMessage);
        return;
    }
    // TLS 1.3 peers may send this record in clear for compatibility. It is dropped before
    // decryption and without counting in readSeq; counting it would give the next record a wrong
    // nonce.
    if (tls13(secure) && type == 20) {
        if (length == 1 && body[0] == 1) endRecord(secure);
        else netssl::fail(ref, kAlertDecodeError);
        return;
    }
    // Up to TLS 1.2 the record expected in this state is the encrypted Finished, so the read keys
    // must be installed by now.
    if (!tls13(secure) && ref->state == kNetSSLWaitFinished) secure->readProtect = 1;
    if (secure->readProtect != 0) {
        length = secure->suite->cipher == kCipherCbc && !tls13(secure) ? openCbc(secure, type, body, length)
                                                                       : openAead(secure, type, body, length);
        if (length < 0) {
            netssl::fail(ref, kAlertBadRecordMac);
            return;
        }
        // The plaintext ends with the real content type and optional zeros. Five data bytes
        // followed by 23, 0, 0 have length 8: the zeros go, 23 becomes the type and length ends at
        // 5. Nothing but zeros means there is no type.
        if (tls13(secure)) {
            while (length > 0 && body[length - 1] == 0) --length;
            if (length == 0) {
                netssl::fail(ref, kAlertUnexpectedMessage);
                return;
            }
            type = body[--length];
        }
        // Counted before the record is handed on: a handler may install new read keys, which sets
        // readSeq to 0, and a later increment would start them at 1.
        ++secure->readSeq;
    }
    // Application data has to wait for the end of the handshake, and no other type may come
    // between the fragments of a handshake message.
    if ((type == 23 && ref->state < kNetSSLSecure) || (type != 22 && secure->recvKeep != 0)) {
        netssl::fail(ref, kAlertUnexpectedMessage);
        return;
    }
    secure->recvType = type;
    switch (type) {
    case 20:
        // The record state is reset before the handler runs, as that may change or drop it.
        // endRecord leaves the body bytes in place, so they can still be read.
        endRecord(secure);
        if (length != 1 || body[0] != 1) netssl::fail(ref, kAlertDecodeError);
        else netssl::handshakeChangeCipher(ref);
        break;
    case 21:
        endRecord(secure);
        if (length != 2) netssl::fail(ref, kAlertDecodeError);
        else netssl::alertReceived(ref, body[0], body[1]);
        break;
    case 22: handshakeRecord(ref, length); break;
    default:
        // Application data stays in recvBuffer. readRecord takes in nothing more until
        // kRecvComplete is cleared, so it is not overwritten.
        secure->recvBodyLength = length;
        secure->recvPos = 0;
        secure->recvFlags |= kRecvComplete;
        break;
    }
}

void installCipher(NetSslSecureT* secure, bool write, const std::uint8_t* key, const std::uint8_t* iv) {
    const NetSslSuiteT* suite = secure->suite;
    if (suite->cipher == kCipherCbc) {
        // CBC takes its IV into the cipher context here. The AEAD ciphers get a fresh nonce with
        // each record, so their setup needs just the key.
        CryptAesInit(write ? &secure->aesWrite : &secure->aesRead, key, suite->keyLength,
                     write ? CRYPT_AES_ENCRYPT : CRYPT_AES_DECRYPT, iv);
    } else if (suite->cipher == kCipherGcm) {
        CryptGcmInit(write ? &secure->gcmWrite : &secure->gcmRead, key, suite->keyLength);
    } else {
        CryptChaChaInit(write ? &secure->chachaWrite : &secure->chachaRead, key, 32);
    }
}

}  // namespace

// AEAD rows have MAC length 0, so deriveKeyBlock gives them no MAC keys. The IV length is what the
// key block supplies: 4 for TLS 1.2 GCM, whose other 8 nonce bytes travel in the record, 12 for
// ChaCha20 and 16 for CBC. The second hash of a row drives PRF or HKDF. The last column holds a
// different single bit in each row, so a new row needs a free one.
const NetSslSuiteT kNetSslSuites[kNetSslSuiteCount] = {
        {0x1301, "TLS_AES_128_GCM_SHA256", 0x0304, kKexNone, 16, kAuthNone, kCipherGcm, 0, 0, 12, kSha256, 0x4000},
        {0x1302, "TLS_AES_256_GCM_SHA384", 0x0304, kKexNone, 32, kAuthNone, kCipherGcm, 0, 0, 12, kSha384, 0x8000},
        {0x1303, "TLS_CHACHA20_POLY1305_SHA256", 0x0304, kKexNone, 32, kAuthNone, kCipherChaCha, 0, 0, 12, kSha256,
         0x10000},
        {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0x0303, kKexEcdhe, 16, kAuthEcdsa, kCipherGcm, 0, 0, 4,
         kSha256, 0x800},
        {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0x0303, kKexEcdhe, 32, kAuthEcdsa, kCipherGcm, 0, 0, 4,
         kSha384, 0x1000},
        {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0x0303, kKexEcdhe, 32, kAuthEcdsa, kCipherChaCha, 0,
         0, 12, kSha256, 0x2000},
        {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0x0303, kKexEcdhe, 16, kAuthRsa, kCipherGcm, 0, 0, 4, kSha256,
         0x40},
        {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0x0303, kKexEcdhe, 32, kAuthRsa, kCipherGcm, 0, 0, 4, kSha384,
         0x80},
        {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0x0303, kKexEcdhe, 32, kAuthRsa, kCipherChaCha, 0, 0,
         12, kSha256, 0x100},
        {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256", 0x0303, kKexRsa, 16, kAuthRsa, kCipherGcm, 0, 0, 4, kSha256, 0x4},
        {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384", 0x0303, kKexRsa, 32, kAuthRsa, kCipherGcm, 0, 0, 4, kSha384, 0x8},
        {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0x0303, kKexEcdhe, 16, kAuthEcdsa, kCipherCbc, 32, kSha256,
         16, kSha256, 0x200},
        {0xc024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", 0x0303, kKexEcdhe, 32, kAuthEcdsa, kCipherCbc, 48, kSha384,
         16, kSha384, 0x400},
        {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0x0303, kKexEcdhe, 16, kAuthRsa, kCipherCbc, 32, kSha256, 16,
         kSha256, 0x10},
        {0xc028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", 0x0303, kKexEcdhe, 32, kAuthRsa, kCipherCbc, 48, kSha384, 16,
         kSha384, 0x20},
        {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256", 0x0303, kKexRsa, 16, kAuthRsa, kCipherCbc, 32, kSha256, 16, kSha256,
         0x1},
        {0x003d, "TLS_RSA_WITH_AES_256_CBC_SHA256", 0x0303, kKexRsa, 32, kAuthRsa, kCipherCbc, 32, kSha256, 16, kSha256,
         0x2},
};

// An id that is not in the table gives null, which the caller must check before using the suite.
const NetSslSuiteT* NetSslSuiteById(std::uint16_t id) {
    for (const NetSslSuiteT& suite : kNetSslSuites)
        if (suite.id == id) return &suite;
    return nullptr;
}

namespace netssl {

// Feeds the running hashes side by side, so the messages need not be kept until it is known which
// hash the suite or a signature wants.
void transcriptUpdate(NetSslSecureT* secure, const void* data, std::int32_t length) {
    for (CryptHashCtxT& hash : secure->transcript) CryptHashUpdate(&hash, data, length);
}

std::int32_t transcriptSnapshot(const NetSslSecureT* secure, std::int32_t hashType, std::uint8_t* out,
                                std::int32_t outLength) {
    std::int32_t index;
    switch (hashType) {
    case CRYPT_HASH_MD5: index = kTranscriptMd5; break;
    case CRYPT_HASH_SHA1: index = kTranscriptSha1; break;
    case CRYPT_HASH_SHA256: index = kTranscriptSha256; break;
    case CRYPT_HASH_SHA384: index = kTranscriptSha384; break;
    case CRYPT_HASH_SHA512: index = kTranscriptSha512; break;
    default: return -1;
    }
    // Finishing a hash ends it, so this works on a copy and the transcript can go on. The result
    // is the full digest size even when outLength cut the copied bytes: SHA-384 into 32 bytes
    // still returns 48.
    CryptHashCtxT copy = secure->transcript[index];
    CryptHashFinal(&copy);
    const std::int32_t size = copy.digest_size < outLength ? copy.digest_size : outLength;
    std::memcpy(out, copy.digest, static_cast<std::size_t>(size));
    return copy.digest_size;
}

// Takes up the messages handshakeRecord left when it stopped for slow work. They are already in
// front of the buffer, hence 0 new bytes. Fewer than 4 hold no message header, and the state range
// leaves out failed connections.
void handshakeLeftover(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    if (secure != nullptr && secure->recvKeep >= 4 && ref->state >= kNetSSLSendHello && ref->state <= kNetSSLSecure)
        handshakeRecord(ref, 0);
}

// Also throws away a partly received handshake message, which endRecord keeps.
void clearReceive(NetSslSecureT* secure) {
    endRecord(secure);
    secure->recvKeep = 0;
    secure->msgStart = 0;
    secure->msgLength = 0;
}

std::int32_t installWriteKey(NetSslSecureT* secure, const std::uint8_t* key, const std::uint8_t* iv,
                             const std::uint8_t* macKey) {
    if (secure->suite == nullptr) return -1;
    installCipher(secure, true, key, iv);
    // IV and MAC key are kept as pointers, so the memory behind them must live and stay unchanged
    // as long as the keys are in use. The sequence number starts again at 0, as it does on the
    // peer's side.
    secure->writeIv = iv;
    secure->writeMacKey = macKey;
    secure->writeSeq = 0;
    return 0;
}

std::int32_t installReadKey(NetSslSecureT* secure, const std::uint8_t* key, const std::uint8_t* iv,
                            const std::uint8_t* macKey) {
    if (secure->suite == nullptr) return -1;
    installCipher(secure, false, key, iv);
    secure->readIv = iv;
    secure->readMacKey = macKey;
    secure->readSeq = 0;
    return 0;
}

// Builds one record from the start of sendBuffer and resets sendPos, so what is left of an earlier
// record must have been flushed before. Nothing is sent here; flush does that.
std::int32_t writeRecord(NetSSLRef* ref, std::uint8_t type, const void* part1, std::int32_t part1Length,
                         const void* part2, std::int32_t part2Length) {
    NetSslSecureT* secure = ref->secure;
    if (secure == nullptr || part1Length < 0 || part2Length < 0 || part1Length + part2Length > kRecordPayloadMax)
        return -1;
    const std::int32_t length = part1Length + part2Length;
    const NetSslSuiteT* suite = secure->suite;
    const bool protect = secure->writeProtect != 0 && suite != nullptr;
    const bool v13 = tls13(secure);
    std::int32_t front = 0;
    // Leaves room in front of the payload for what goes out before it, the random block of CBC or
    // the 8 nonce bytes of GCM, so that encryption can run in place.
    if (protect && !v13) front = suite->cipher == kCipherCbc ? 16 : suite->cipher == kCipherGcm ? 8 : 0;
    std::uint8_t* header = secure->sendBuffer;
    std::uint8_t* payload = header + kRecordHeader + front;
    if (part1Length > 0) std::memcpy(payload, part1, static_cast<std::size_t>(part1Length));
    if (part2Length > 0) std::memcpy(payload + part1Length, part2, static_cast<std::size_t>(part2Length));
    // The transcript needs the plaintext, and encryption below overwrites it in this same buffer.
    if (type == 22) transcriptUpdate(secure, payload, length);
    const std::uint16_t version = recordVersion(secure);
    std::int32_t recordLength = length;
    std::uint8_t outerType = type;
    if (protect) {
        std::uint8_t aad[13];
        std::uint8_t nonce[12];
        if (v13) {
            // The real type travels encrypted behind the data while the header shows 23. The
            // length is worked out before encrypting because it is part of the additional data: 10
            // bytes become 10 + 1 + 16 = 27.
            payload[length] = type;
            outerType = 23;
            recordLength = length + 1 + 16;
            aad[0] = 23;
            store16(aad + 1, version);
            store16(aad + 3, static_cast<std::uint32_t>(recordLength));
            xorNonce(nonce, secure->writeIv, secure->writeSeq);
            if (suite->cipher == kCipherGcm)
                CryptGcmEncrypt(&secure->gcmWrite, payload, length + 1, nonce, 12, aad, kRecordHeader,
                                payload + length + 1, 16);
            else
                CryptChaChaEncrypt(&secure->chachaWrite, payload, length + 1, nonce, 12, aad, kRecordHeader,
                                   payload + length + 1, 16);
        } else if (suite->cipher == kCipherCbc) {
            pseudoHeader(aad, secure->writeSeq, type, version, length);
            const CryptHmacBufT parts[2] = {{aad, 13}, {payload, length}};
            CryptHmacCalcMulti(payload + length, suite->macLength, parts, 2, secure->writeMacKey, suite->macLength,
                               suite->macHash);
            const std::int32_t macked = length + suite->macLength;
            // 10 data bytes and a 32-byte MAC make 42, so pad is 6 and six bytes of value 5
            // follow. recordLength is 74 / 16 * 16 = 64, the random block and those 48. When
            // macked is a multiple of 16, a whole block is added, as at least one padding byte is
            // required.
            const std::int32_t pad = 16 - macked % 16;
            std::memset(payload + macked, pad - 1, static_cast<std::size_t>(pad));
            std::uint8_t* random = header + kRecordHeader;
            std::memset(random, 0, 16);
            CryptRandGet(random, 16);
            recordLength = (length + suite->macLength + 32) / 16 * 16;
            CryptAesEncrypt(&secure->aesWrite, random, recordLength);
        } else {
            pseudoHeader(aad, secure->writeSeq, type, version, length);
            if (suite->cipher == kCipherGcm) {
                std::memcpy(nonce, secure->writeIv, 4);
                // The sequence number doubles as the explicit nonce, so it does not repeat under
                // one key. The peer reads it from the record.
                store64(nonce + 4, secure->writeSeq);
                std::memcpy(header + kRecordHeader, nonce + 4, 8);
                CryptGcmEncrypt(&secure->gcmWrite, payload, length, nonce, 12, aad, 13, payload + length, 16);
                recordLength = 8 + length + 16;
            } else {
                xorNonce(nonce, secure->writeIv, secure->writeSeq);
                CryptChaChaEncrypt(&secure->chachaWrite, payload, length, nonce, 12, aad, 13, payload + length, 16);
                recordLength = length + 16;
            }
        }
    }
    header[0] = outerType;
    store16(header + 1, version);
    store16(header + 3, static_cast<std::uint32_t>(recordLength));
    secure->sendPos = 0;
    secure->sendLength = kRecordHeader + recordLength;
    // Counts unprotected records too; installWriteKey sets it back to 0 for new keys.
    ++secure->writeSeq;
    return 0;
}

std::int32_t flush(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    if (secure == nullptr || ref->socket == nullptr) return 0;
    std::int32_t written = 0;
    while (secure->sendPos < secure->sendLength) {
        const std::int32_t sent = SocketSendto(ref->socket, secure->sendBuffer + secure->sendPos,
                                               secure->sendLength - secure->sendPos, 0, nullptr, 0);
        if (sent < 0) {
            socketFailure(ref);
            return sent;
        }
        // The socket takes no more for now. sendPos keeps the place and the next call goes on from
        // there.
        if (sent == 0) break;
        secure->sendPos += sent;
        written += sent;
    }
    if (secure->sendPos >= secure->sendLength) secure->sendPos = secure->sendLength = 0;
    return written;
}

std::int32_t readRecord(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    if (secure == nullptr || ref->socket == nullptr) return 0;
    // The last record has not been used up yet, so nothing is read over it.
    if ((secure->recvFlags & kRecvComplete) != 0) return 0;
    if (flush(ref) < 0) return -1;
    std::int32_t received = 0;
    if (secure->recvHave < kRecordHeader) {
        const std::int32_t n = SocketRecvfrom(ref->socket, secure->recvHeader + secure->recvHave,
                                              kRecordHeader - secure->recvHave, 0, nullptr, nullptr);
        if (n < 0) {
            socketFailure(ref);
            return -1;
        }
        // A header may arrive in pieces. recvHave remembers how much is there, and the next call
        // asks for the rest.
        secure->recvHave += n;
        received += n;
        if (secure->recvHave < kRecordHeader) return received;
        const std::uint8_t* header = secure->recvHeader;
        if (header[1] != 3) {
            // A first byte of 0x80 with 1 in the third is how an SSL 2 hello begins; anything else
            // without major version 3 is not TLS.
            ref->state = header[0] == 0x80 && header[2] == 1 ? kNetSSLFailSsl2 : kNetSSLFailNotTls;
            ref->closed = 1;
            clearReceive(secure);
            return -1;
        }
        const std::int32_t length = load16(header + 3);
        if (length == 0) {
            fail(ref, kAlertDecodeError);
            return -1;
        }
        if (kRecordHeader + length > kRecordMax) {
            fail(ref, kAlertRecordOverflow);
            return -1;
        }
        // The body is stored behind the kept handshake bytes, so the two together must fit in the
        // buffer.
        if (secure->recvKeep + length > kRecvBufferSize) {
            fail(ref, kAlertDecodeError);
            return -1;
        }
        secure->recvTotal = kRecordHeader + length;
    }
    // recvHave counts the header, which is stored elsewhere, so it is taken off the offset. With
    // 100 bytes kept and just the header read, the body starts at offset 100.
    if (secure->recvHave < secure->recvTotal) {
        const std::int32_t n =
                SocketRecvfrom(ref->socket, secure->recvBuffer + secure->recvKeep + secure->recvHave - kRecordHeader,
                               secure->recvTotal - secure->recvHave, 0, nullptr, nullptr);
        if (n < 0) {
            socketFailure(ref);
            return -1;
        }
        secure->recvHave += n;
        received += n;
        if (secure->recvHave < secure->recvTotal) return received;
    }
    processRecord(ref);
    // processRecord hands back no result, so a record that failed its checks also returns a
    // positive number here; the caller has to look at ref->state.
    return received > 0 ? received : 1;
}

}  // namespace netssl
