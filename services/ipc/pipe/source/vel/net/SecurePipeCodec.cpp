/*
 * Encrypts a pipe connection's traffic. startHandshake sends our record, decode collects the
 * peer's and derives both direction keys from it, and after that encode seals outgoing bytes
 * straight into the write queue while decode opens incoming frames and passes the plaintext to the
 * connection. The two directions share no cipher state, only the flag that says the handshake is
 * done. Each direction counts its frames, so both ends must seal and open them in the same order.
 * One codec serves one connection, and startHandshake has to run before the peer's record is
 * decoded.
 */
#include <vel/net/SecurePipeCodec.h>

#include <vel/net/PipeBuffer.h>
#include <vel/net/PipeConnection.h>

#include <netsdk/crypt/CryptBn.h>
#include <netsdk/crypt/CryptHash.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vel::net {
namespace {

constexpr int kPublicKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kAadSize = 13;

// Byte by byte, so the wire format does not depend on the host's byte order: 0x01020304 is stored
// as 04 03 02 01.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The volatile writes keep the compiler from dropping the clearing of memory that is not read
// again.
void wipe(void* p, size_t n) {
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

struct FrameParameters {
    uint8_t nonce[kNonceSize] = {};
    uint8_t aad[kAadSize] = {};
};

// The counter is in both the nonce and the additional data, and the length is in the latter: a
// frame that is repeated, skipped, reordered or given another length fails its check. Offsets in
// aad are 0 for the type, 1 to 8 for the counter and 9 to 12 for the length, 13 bytes in all.
FrameParameters frameParameters(uint64_t counter, uint8_t frameType, uint32_t length) {
    FrameParameters p;
    putLe64(p.nonce, counter);
    p.aad[0] = frameType;
    putLe64(p.aad + 1, counter);
    putLe32(p.aad + 9, length);
    return p;
}

Err<Error> systemError(const char* message, int status) { return pipeError(ErrorType::System, message, status); }

class SecurePipeCodec final : public IPipeCodec {
public:
    explicit SecurePipeCodec(std::vector<uint8_t> preSharedKey) : mPreSharedKey(std::move(preSharedKey)) {
        CryptMontInit(&mExchange, kCryptMontGroupX25519);
    }

    // The staging buffer is cleared as well because split frames are opened in place there and
    // leave their plaintext behind.
    ~SecurePipeCodec() override {
        CryptMontRelease(&mExchange);
        wipe(mPreSharedKey.data(), mPreSharedKey.size());
        wipe(&mSend, sizeof mSend);
        wipe(&mReceive, sizeof mReceive);
        wipe(mStaging.data(), mStaging.size());
    }

    PipeResult<void> startHandshake(PipeConnection& connection, uint32_t role) override;
    PipeResult<void> encode(PipeWriteQueue& queue, const uint8_t* bytes, size_t n) override;
    PipeResult<void> decode(PipeConnection& connection, uint8_t* bytes, size_t n) override;

private:
    PipeResult<void> acceptPeerRecord(PipeConnection& connection, const uint8_t* record);
    PipeResult<void> decodeFrames(PipeConnection& connection, uint8_t* bytes, size_t n);
    PipeResult<void> openAndDeliver(PipeConnection& connection, uint8_t* frame, uint32_t length);
    // Copies up to `want` input bytes to the staging buffer and advances the input.
    PipeResult<void> stage(uint8_t*& bytes, size_t& n, size_t want);

    std::vector<uint8_t> mPreSharedKey;
    CryptMontT mExchange{};
    FrameCipher mSend;     // used under the connection's write mutex
    FrameCipher mReceive;  // reactor thread only
    // Bytes of a record or frame split across reads; grows with use up to one pipe buffer.
    std::vector<uint8_t> mStaging;
    // Count of valid bytes at the start of mStaging; the vector's size only says how far it has
    // grown. Zero means that no record or frame is half read.
    size_t mStaged = 0;
    uint32_t mRole = kConnectingRole;
    // Set with release once both ciphers are keyed; encode reads it before touching mSend.
    std::atomic<bool> mHandshakeComplete{false};
};

// The role is kept for acceptPeerRecord, which picks the key of each direction by it. The private
// half of the key pair stays in mExchange until the peer's record arrives.
PipeResult<void> SecurePipeCodec::startHandshake(PipeConnection& connection, uint32_t role) {
    mRole = role;
    CryptBnT publicKey{};
    uint8_t record[kHandshakeRecordSize] = {};
    int status;
    do {
        // A status of 1 is neither success nor failure here: the call is repeated until it gives
        // another result, and only 0 counts as success.
        status = CryptMontMakePublic(&mExchange, &publicKey, nullptr);
    } while (status == 1);
    if (status != 0 ||
        CryptMontExportPublic(&mExchange, &publicKey, 0, record + 12, kPublicKeySize) != kPublicKeySize) {
        return pipeError(ErrorType::Invalid, "Invalid key size");
    }
    // The record holds the version at 0, the mode at 4, the largest message size at 8 and the
    // public key at 12, so 12 + 32 gives the 44 bytes. It goes out with sendRaw because encode
    // refuses data until the handshake is complete.
    putLe32(record, kSecurePipeVersion);
    putLe32(record + 4, static_cast<uint32_t>(connection.mode()));
    putLe32(record + 8, connection.maxMessageSize());
    return connection.sendRaw(record, sizeof record);
}

PipeResult<void> SecurePipeCodec::encode(PipeWriteQueue& queue, const uint8_t* bytes, size_t n) {
    if (!mHandshakeComplete.load(std::memory_order_acquire)) {
        return pipeError(ErrorType::Invalid, "secure pipe handshake is not complete");
    }
    while (n > 0) {
        // Frames fill the back buffer whenever it has room for a header and a byte.
        const size_t free = queue.freeSpace();
        // With 1020 bytes free the chunk is 1000, since header and tag take 20. With 20 or fewer
        // free no payload would fit, so the chunk is sized for a whole buffer: 131052 + 20 =
        // 131072 bytes.
        size_t chunk = free > kFrameOverhead ? free - kFrameOverhead : kMaxFramePayload;
        chunk = std::min({chunk, kMaxFramePayload, n});
        PipeResult<BytesRefMut> span = queue.reserve(chunk + kFrameOverhead);
        if (span.isError()) return makeError(span.unwrapErrorUnchecked());
        PipeResult<void> sealed = sealFrame(mSend, bytes, chunk, kDataFrameType, span.unwrapUnchecked());
        if (sealed.isError()) return sealed;
        // Committed only once sealed, so a failed seal adds nothing to the queue. Frames committed
        // by earlier rounds of the loop stay in it.
        queue.commit(chunk + kFrameOverhead);
        bytes += chunk;
        n -= chunk;
    }
    return makeOk();
}

PipeResult<void> SecurePipeCodec::decode(PipeConnection& connection, uint8_t* bytes, size_t n) {
    // Relaxed is enough here: the flag is set further down this same call path, so decode reads a
    // value its own thread wrote.
    if (!mHandshakeComplete.load(std::memory_order_relaxed)) {
        if (mStaged == 0 && n >= kHandshakeRecordSize) {
            PipeResult<void> accepted = acceptPeerRecord(connection, bytes);
            if (accepted.isError()) return accepted;
            bytes += kHandshakeRecordSize;
            n -= kHandshakeRecordSize;
        } else {
            // The record may come in pieces. After a first read of 30 bytes all 30 are staged and
            // we wait; a second read of 100 gives up 14 to complete the record, and the other 86
            // go on to decodeFrames.
            PipeResult<void> staged = stage(bytes, n, kHandshakeRecordSize - mStaged);
            if (staged.isError()) return staged;
            if (mStaged < kHandshakeRecordSize) return makeOk();
            PipeResult<void> accepted = acceptPeerRecord(connection, mStaging.data());
            if (accepted.isError()) return accepted;
        }
    }
    // Frames may follow the record in the same read.
    return decodeFrames(connection, bytes, n);
}

// The version is checked before any other field is used, because the rest of the layout depends on
// it. Pre-shared keys that differ between the ends are not noticed here: the derived keys then
// differ too, and the first frame fails its check in openFrame.
PipeResult<void> SecurePipeCodec::acceptPeerRecord(PipeConnection& connection, const uint8_t* record) {
    const uint32_t version = readLe32(record);
    if (version != kSecurePipeVersion) {
        return pipeError(ErrorType::Invalid, fmt::format("Invalid protocol version! expected[{}] received[{}]",
                                                         kSecurePipeVersion, version));
    }
    PipeResult<void> valid = connection.validatePeer(readLe32(record + 4), readLe32(record + 8));
    if (valid.isError()) return valid;
    PipeResult<ConnectionKeys> derived =
            deriveConnectionKeys(mExchange, mPreSharedKey, vel::BytesRef(record + 12, kPublicKeySize));
    if (derived.isError()) return makeError(derived.unwrapErrorUnchecked());
    ConnectionKeys keys = derived.unwrapUnchecked();
    const bool connecting = mRole == kConnectingRole;
    // The keys are crossed by role: the connecting side sends with k1 and receives with k2, the
    // accepting side the other way round. Were both to choose alike, neither could open the
    // other's frames.
    CryptChaChaInit(&mSend.cipher, connecting ? keys.k1.data() : keys.k2.data(), kConnectionKeySize);
    CryptChaChaInit(&mReceive.cipher, connecting ? keys.k2.data() : keys.k1.data(), kConnectionKeySize);
    wipe(&keys, sizeof keys);
    mSend.counter = 0;
    mReceive.counter = 0;
    // Set before completeHandshake, so that data encoded from within that call is already
    // accepted.
    mHandshakeComplete.exchange(true, std::memory_order_acq_rel);
    // Drops the staged record; otherwise decodeFrames would take its 44 bytes for the start of a
    // frame.
    mStaged = 0;
    return connection.completeHandshake();
}

// May take less than wanted, so callers compare mStaged with their goal afterwards. The resize can
// move the storage, which is why callers fetch mStaging.data() again after each call.
PipeResult<void> SecurePipeCodec::stage(uint8_t*& bytes, size_t& n, size_t want) {
    const size_t take = std::min(want, n);
    // Written as a subtraction so that the sum cannot overflow; mStaged never exceeds
    // kPipeBufferSize because of this very check.
    if (take > kPipeBufferSize - mStaged) return pipeError(ErrorType::Invalid, "secure pipe read frame is too large");
    if (mStaging.size() < mStaged + take) mStaging.resize(mStaged + take);
    if (take > 0) std::memcpy(mStaging.data() + mStaged, bytes, take);
    mStaged += take;
    bytes += take;
    n -= take;
    return makeOk();
}

PipeResult<void> SecurePipeCodec::decodeFrames(PipeConnection& connection, uint8_t* bytes, size_t n) {
    for (;;) {
        // Looked at before each frame, because delivering the previous one may have closed the
        // connection; the remaining input is then dropped.
        if (connection.isClosing()) return makeOk();
        if (mStaged > 0) {
            // A frame that began in an earlier read.
            if (mStaged < kFrameHeaderSize) {
                PipeResult<void> staged = stage(bytes, n, kFrameHeaderSize - mStaged);
                if (staged.isError()) return staged;
                if (mStaged < kFrameHeaderSize) return makeOk();
            }
            const uint32_t length = readLe32(mStaging.data());
            // The length is still unchecked input at this point, so it is bounded before it sizes
            // the staging buffer.
            if (length > kMaxFramePayload) return pipeError(ErrorType::Invalid, "Frame too large");
            const size_t frameSize = length + kFrameOverhead;
            // Staging never holds more than one frame, so the subtraction cannot go below zero.
            // With a length of 100 the frame has 120 bytes; if 50 are staged, 70 more are wanted
            // and any input beyond them stays for the next round.
            PipeResult<void> staged = stage(bytes, n, frameSize - mStaged);
            if (staged.isError()) return staged;
            if (mStaged < frameSize) return makeOk();
            // Reset before delivery, so that the codec is between frames whatever the delivery
            // returns. The bytes themselves stay in the buffer and are opened there.
            mStaged = 0;
            PipeResult<void> delivered = openAndDeliver(connection, mStaging.data(), length);
            if (delivered.isError()) return delivered;
            continue;
        }
        if (n == 0) return makeOk();
        // Fewer than 4 bytes do not even hold the length, so they wait in staging for the next
        // read.
        if (n < kFrameHeaderSize) return stage(bytes, n, n);
        const uint32_t length = readLe32(bytes);
        if (length > kMaxFramePayload) return pipeError(ErrorType::Invalid, "Frame too large");
        const size_t frameSize = length + kFrameOverhead;
        if (n < frameSize) return stage(bytes, n, n);
        // Opened where it was read: no copy for whole frames.
        PipeResult<void> delivered = openAndDeliver(connection, bytes, length);
        if (delivered.isError()) return delivered;
        bytes += frameSize;
        n -= frameSize;
    }
}

// The frame is laid out as length at 0, tag at 4 and ciphertext at 20. The plaintext passed on
// lies in the read or staging buffer, which later input overwrites.
PipeResult<void> SecurePipeCodec::openAndDeliver(PipeConnection& connection, uint8_t* frame, uint32_t length) {
    PipeResult<vel::BytesRefMut> opened = openFrame(mReceive, vel::BytesRef(frame + kFrameHeaderSize, kFrameTagSize),
                                                    frame + kFrameOverhead, length, kDataFrameType);
    if (opened.isError()) return makeError(opened.unwrapErrorUnchecked());
    vel::BytesRefMut plaintext = opened.unwrapUnchecked();
    return connection.receiveDecoded(plaintext.data(), plaintext.size());
}

}  // namespace

PipeResult<void> sealFrame(FrameCipher& cipher, const uint8_t* plaintext, size_t n, uint8_t frameType,
                           vel::BytesRefMut out) {
    if (n > kMaxFramePayload || out.size() != n + kFrameOverhead) {
        return pipeError(ErrorType::Invalid, "secure frame output span has invalid size");
    }
    const uint32_t length = static_cast<uint32_t>(n);
    uint8_t* body = out.data() + kFrameOverhead;
    putLe32(out.data(), length);
    // memmove, because the plaintext may overlap the output span. Encryption then works in place
    // on the body.
    if (n > 0) std::memmove(body, plaintext, n);
    const FrameParameters p = frameParameters(cipher.counter, frameType, length);
    const int status = CryptChaChaEncrypt(&cipher.cipher, body, static_cast<int>(length), p.nonce, kNonceSize, p.aad,
                                          kAadSize, out.data() + kFrameHeaderSize, kFrameTagSize);
    if (status < 0) {
        // The body still holds the copied plaintext when encryption fails.
        wipe(body, n);
        return systemError("Encryption error", status);
    }
    // Only sealed frames count. As openFrame likewise counts only frames that passed, the two ends
    // stay in step without sending the counter.
    ++cipher.counter;
    return makeOk();
}

PipeResult<vel::BytesRefMut> openFrame(FrameCipher& cipher, vel::BytesRef tag, uint8_t* ciphertext, size_t length,
                                       uint8_t frameType) {
    if (tag.size() != kFrameTagSize) return pipeError(ErrorType::Invalid, "Invalid tag size");
    if (length > kMaxFramePayload) return pipeError(ErrorType::Invalid, "Frame too large");
    const FrameParameters p = frameParameters(cipher.counter, frameType, static_cast<uint32_t>(length));
    const int status = CryptChaChaDecrypt(&cipher.cipher, ciphertext, static_cast<int>(length), p.nonce, kNonceSize,
                                          p.aad, kAadSize, tag.data(), kFrameTagSize);
    if (status < 0) {
        // Nothing of a frame that failed its check stays readable.
        wipe(ciphertext, length);
        return systemError("Decryption error", status);
    }
    ++cipher.counter;
    return makeOk(vel::BytesRefMut(ciphertext, length));
}

PipeResult<ConnectionKey> hkdfExpandLabel(vel::BytesRef prk, vel::BytesRef label) {
    std::vector<uint8_t> info(label.begin(), label.end());
    // One HMAC-SHA-256 block is 32 bytes, just the size of a key, so the block number 0x01 is the
    // only one needed. A 16-byte label makes a 17-byte message.
    info.push_back(0x01);
    ConnectionKey key{};
    const int status =
            CryptHmacCalc(key.data(), static_cast<int>(key.size()), info.data(), static_cast<int>(info.size()),
                          prk.data(), static_cast<int>(prk.size()), CRYPT_HASH_SHA256);
    if (status != 0) return systemError("HMAC calculation error", status);
    return makeOk(key);
}

PipeResult<ConnectionKeys> deriveConnectionKeys(CryptMontT& exchange, vel::BytesRef preSharedKey,
                                                vel::BytesRef peerPublicKey) {
    CryptBnT point{};
    // A key of the wrong size becomes status -1 without being read, and shares the error return
    // below.
    int status = peerPublicKey.size() == size_t(kPublicKeySize)
                         ? CryptMontImportPublic(&point, peerPublicKey.data(), kPublicKeySize)
                         : -1;
    if (status != 0) return systemError("Failed to create point", status);

    CryptBnT secret{};
    do {
        status = CryptMontMakeSecret(&exchange, &point, &secret, nullptr);
    } while (status == 1);
    // Also the all-zero secret of a low-order peer point.
    if (status != 0) return systemError("Failed to get secret", status);

    uint8_t shared[kPublicKeySize] = {};
    const bool sized = CryptMontExportPublic(&exchange, &secret, 0, shared, kPublicKeySize) == kPublicKeySize;
    // Each intermediate secret is cleared as soon as the next step has used it and before that
    // step's result is checked, so the error returns leave none of them on the stack.
    wipe(&secret, sizeof secret);
    if (!sized) {
        wipe(shared, sizeof shared);
        return pipeError(ErrorType::Invalid, "Invalid key size");
    }

    // HKDF-Extract: an empty salt stands for a hash length of zeros.
    static constexpr uint8_t kZeroSalt[32] = {};
    const uint8_t* salt = preSharedKey.empty() ? kZeroSalt : preSharedKey.data();
    const size_t saltSize = preSharedKey.empty() ? sizeof kZeroSalt : preSharedKey.size();
    uint8_t prk[32] = {};
    status = CryptHmacCalc(prk, sizeof prk, shared, sizeof shared, salt, static_cast<int>(saltSize), CRYPT_HASH_SHA256);
    wipe(shared, sizeof shared);
    if (status != 0) return systemError("HMAC calculation error", status);

    // Two labels give two unrelated keys from one PRK. The directions need different keys because
    // both counters start at 0 and would otherwise use the same nonces under one key.
    PipeResult<ConnectionKey> k1 = hkdfExpandLabel(vel::BytesRef(prk), kConnectionKeyLabels[0]);
    PipeResult<ConnectionKey> k2 = hkdfExpandLabel(vel::BytesRef(prk), kConnectionKeyLabels[1]);
    wipe(prk, sizeof prk);
    if (k1.isError()) return makeError(k1.unwrapErrorUnchecked());
    if (k2.isError()) return makeError(k2.unwrapErrorUnchecked());
    return makeOk(ConnectionKeys{k1.unwrapUnchecked(), k2.unwrapUnchecked()});
}

std::unique_ptr<IPipeCodec> makeSecurePipeCodec(std::vector<uint8_t> preSharedKey) {
    return std::make_unique<SecurePipeCodec>(std::move(preSharedKey));
}

}  // namespace vel::net
