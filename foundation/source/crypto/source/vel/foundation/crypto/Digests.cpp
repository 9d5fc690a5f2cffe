#include <vel/foundation/crypto/Digests.h>

#include <vel/foundation/utilities/TextConversions.h>

#include <netsdk/crypt/CryptHash.h>
#include <zlib.h>

#include <algorithm>

namespace vel::foundation {

namespace {

constexpr size_t kHmacSha256Size = 32;
constexpr size_t kSha256BlockSize = 64;
constexpr size_t kLargestSdkPiece = TolmPiecewiseHasher::kLargestSdkPiece;

std::vector<uint8_t> digestOnce(PiecewiseHasher& hasher, const void* data, size_t length) {
    hasher.update(data, length);
    return hasher.finalize();
}

}  // namespace

std::vector<uint8_t> hashBytes(HashType type, const void* data, size_t length) {
    return digestOnce(*createPiecewiseHasher(type), data, length);
}

std::vector<uint8_t> md5(const void* data, size_t length) {
    TolmPiecewiseHasher hasher(HashType::MD5);
    return digestOnce(hasher, data, length);
}
std::vector<uint8_t> md5(std::string_view bytes) { return md5(bytes.data(), bytes.size()); }

std::string md5Hex(const void* data, size_t length) { return toHexString(md5(data, length)); }
std::string md5Hex(std::string_view bytes) { return md5Hex(bytes.data(), bytes.size()); }

std::vector<uint8_t> sha256(const void* data, size_t length) { return hashBytes(HashType::SHA256, data, length); }
std::vector<uint8_t> sha256(std::string_view bytes) { return sha256(bytes.data(), bytes.size()); }

std::string computeHash(const void* data, size_t length) { return toHexString(sha256(data, length)); }
std::string computeHash(std::string_view bytes) { return computeHash(bytes.data(), bytes.size()); }

std::vector<uint8_t> hmacSha256(const void* message, size_t messageLength, const void* key, size_t keyLength) {
    std::vector<uint8_t> mac(kHmacSha256Size, 0);
    // A key longer than the block is hashed first anyway; doing it here keeps its length in an int.
    std::vector<uint8_t> hashedKey;
    if (keyLength > kSha256BlockSize) {
        hashedKey = sha256(key, keyLength);
        key = hashedKey.data();
        keyLength = hashedKey.size();
    }
    if (messageLength <= kLargestSdkPiece) {
        CryptHmacCalc(mac.data(), static_cast<int>(mac.size()), message, static_cast<int>(messageLength), key,
                      static_cast<int>(keyLength), CRYPT_HASH_SHA256);
        return mac;
    }
    // The SDK's lengths are ints: a longer message goes in pieces.
    std::vector<CryptHmacBufT> pieces;
    const auto* bytes = static_cast<const uint8_t*>(message);
    while (messageLength > 0) {
        const size_t piece = std::min(messageLength, kLargestSdkPiece);
        pieces.push_back({bytes, static_cast<int32_t>(piece)});
        bytes += piece;
        messageLength -= piece;
    }
    CryptHmacCalcMulti(mac.data(), static_cast<int>(mac.size()), pieces.data(), static_cast<int>(pieces.size()), key,
                       static_cast<int>(keyLength), CRYPT_HASH_SHA256);
    return mac;
}

uint32_t crc32(uint32_t crc, const void* data, size_t length) {
    // zlib answers a null buffer with the initial value, which would drop crc for an empty piece.
    if (length == 0) return crc;
    return static_cast<uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), length));
}

}  // namespace vel::foundation
