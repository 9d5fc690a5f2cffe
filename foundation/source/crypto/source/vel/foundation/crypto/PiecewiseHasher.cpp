/*
 * Turns a selector value into a running digest, computed either by the networking SDK or by the
 * Keccak sponge. The factory picks the class, the constructor prepares a context, update feeds it
 * in call order and finalize returns the bytes. A constructor that cannot serve its type leaves
 * its context blank, which makes the later calls harmless and the digest empty.
 */
#include <vel/foundation/crypto/PiecewiseHasher.h>

#include <vel/foundation/assert/Assert.h>

#include <algorithm>
#include <unordered_map>

namespace vel::foundation {

namespace {

// HashType to the SDK's hash numbers; built during static initialisation, read-only after.
const std::unordered_map<HashType, CryptHashType> kSdkHashTypes = {
        {HashType::MD5, CRYPT_HASH_MD5},       {HashType::SHA1, CRYPT_HASH_SHA1},
        {HashType::SHA224, CRYPT_HASH_SHA224}, {HashType::SHA256, CRYPT_HASH_SHA256},
        {HashType::SHA384, CRYPT_HASH_SHA384}, {HashType::SHA512, CRYPT_HASH_SHA512},
};

// Indexed by type minus SHA3_128, so the order must follow the enum.
constexpr uint64_t kSha3DigestLengths[] = {16, 32, 64};

}  // namespace

TolmPiecewiseHasher::TolmPiecewiseHasher(HashType type) {
    const auto found = kSdkHashTypes.find(type);
    // Outside 0..8 is outside the contract; the context stays empty and digests nothing.
    if (found == kSdkHashTypes.end()) return;
    CryptHashInit(&mContext, found->second);
}

void TolmPiecewiseHasher::update(const void* data, size_t length) {
    // A null entry marks a context the constructor never initialised.
    if (mContext.entry == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // Keeps the cast to int from going negative: 0x80000000 bytes go as 0x7FFFFF80, then 0x80.
        const size_t piece = std::min(length, kLargestSdkPiece);
        CryptHashUpdate(&mContext, bytes, static_cast<int>(piece));
        bytes += piece;
        length -= piece;
    }
}

std::vector<uint8_t> TolmPiecewiseHasher::finalize() {
    if (mContext.entry == nullptr) return {};
    CryptHashFinal(&mContext);
    return std::vector<uint8_t>(mContext.digest, mContext.digest + mContext.digest_size);
}

Sha3Hasher::Sha3Hasher(HashType type) {
    const auto index = static_cast<int32_t>(type) - static_cast<int32_t>(HashType::SHA3_128);
    // SHA3_512 gives 8 - 6 = 2, hence 64 bytes. A refused type keeps rate 0 and length 0, so
    // finalize returns an empty vector.
    if (index < 0 || index > 2) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "SHA3 Unsupported hash function=[{}]", static_cast<int32_t>(type));
        return;
    }
    mDigestLength = kSha3DigestLengths[index];
    sha3Begin(&mContext, static_cast<int32_t>(mDigestLength));
}

void Sha3Hasher::update(const void* data, size_t length) { sha3Absorb(&mContext, data, length); }

std::vector<uint8_t> Sha3Hasher::finalize() {
    // Finishing pads and permutes the state, so it runs on a copy.
    Sha3Context copy = mContext;
    std::vector<uint8_t> digest(mDigestLength, 0);
    sha3Finish(digest.data(), &copy);
    return digest;
}

std::unique_ptr<PiecewiseHasher> createPiecewiseHasher(HashType type) {
    switch (type) {
    case HashType::SHA3_128:
    case HashType::SHA3_256:
    case HashType::SHA3_512: return std::make_unique<Sha3Hasher>(type);
    default: return std::make_unique<TolmPiecewiseHasher>(type);
    }
}

}  // namespace vel::foundation
