#pragma once

// The codec of connections that share a pre-shared key: each end sends a 44-byte handshake
// record with an ephemeral X25519 key, both derive one key per direction with HKDF-SHA-256, and
// from then on every byte travels in ChaCha20-Poly1305 frames that fit one pipe buffer.
//
// Frame: L (u32 LE, at most kMaxFramePayload), the 16-byte tag, L bytes of ciphertext. The nonce
// is the direction's frame counter (u64 LE) and four zero bytes; the additional data is the
// frame type, the counter (u64 LE) and L (u32 LE).

#include <vel/foundation/resources/ByteReader.h>
#include <vel/net/PipeCodec.h>
#include <vel/net/PipeError.h>

#include <netsdk/crypt/CryptChaCha.h>
#include <netsdk/crypt/CryptMont.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vel::net {

inline constexpr uint32_t kSecurePipeVersion = 2;
inline constexpr size_t kHandshakeRecordSize = 44;
inline constexpr size_t kFrameHeaderSize = 4;
inline constexpr size_t kFrameTagSize = 16;
inline constexpr size_t kFrameOverhead = kFrameHeaderSize + kFrameTagSize;
inline constexpr size_t kMaxFramePayload = 131052;  // a whole frame fills one pipe buffer
inline constexpr uint8_t kDataFrameType = 0;
inline constexpr size_t kConnectionKeySize = 32;

// The HKDF-Expand infos of the two directions' keys: any two different 16-byte values that both
// ends share. They guard nothing.
inline constexpr std::array<std::array<uint8_t, 16>, 2> kConnectionKeyLabels = {{
        {'q', 'u', 'a', 'r', 'n', '-', 'p', 'i', 'p', 'e', '-', 'k', 'e', 'y', '-', '1'},
        {'q', 'u', 'a', 'r', 'n', '-', 'p', 'i', 'p', 'e', '-', 'k', 'e', 'y', '-', '2'},
}};

using ConnectionKey = std::array<uint8_t, kConnectionKeySize>;

struct ConnectionKeys {
    ConnectionKey k1;  // the connecting side's sending key
    ConnectionKey k2;  // the accepting side's sending key
};

// One direction: its cipher and the count of frames sealed or opened with it.
struct FrameCipher {
    CryptChaChaCtxT cipher{};
    uint64_t counter = 0;
};

// Seals n bytes into out, which must be exactly n + kFrameOverhead bytes.
PipeResult<void> sealFrame(FrameCipher& cipher, const uint8_t* plaintext, size_t n, uint8_t frameType,
                           vel::BytesRefMut out);
// Opens L bytes of ciphertext in place; on failure the span is left zeroed.
PipeResult<vel::BytesRefMut> openFrame(FrameCipher& cipher, vel::BytesRef tag, uint8_t* ciphertext, size_t length,
                                       uint8_t frameType);
// HMAC-SHA-256 keyed with the PRK over the label and the byte 0x01: one HKDF-Expand block.
PipeResult<ConnectionKey> hkdfExpandLabel(vel::BytesRef prk, vel::BytesRef label);
// X25519 of the exchange's private key and the peer's 32-byte public key, extracted with the
// pre-shared key as salt (32 zero bytes when it is empty) and expanded under both labels.
PipeResult<ConnectionKeys> deriveConnectionKeys(CryptMontT& exchange, vel::BytesRef preSharedKey,
                                                vel::BytesRef peerPublicKey);

std::unique_ptr<IPipeCodec> makeSecurePipeCodec(std::vector<uint8_t> preSharedKey);

}  // namespace vel::net
