#pragma once

// Incremental message digests behind one selector: MD5 and SHA-1/SHA-2 through the networking
// SDK's hashes, SHA-3 through Sha3.h. Hashers are single-owner objects.

#include <vel/foundation/crypto/Sha3.h>

#include <netsdk/crypt/CryptHash.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vel::foundation {

enum class HashType : int32_t {
    MD5 = 0,
    SHA1 = 1,
    SHA224 = 2,
    SHA256 = 3,
    SHA384 = 4,
    SHA512 = 5,
    SHA3_128 = 6,  // capacity 32 bytes (rate 168), SHA-3 padding, 16 bytes out
    SHA3_256 = 7,
    SHA3_512 = 8,
};

class PiecewiseHasher {
public:
    virtual ~PiecewiseHasher() = default;
    virtual void update(const void* data, size_t length) = 0;
    virtual std::vector<uint8_t> finalize() = 0;
};

// Types 0-5. Finalised once: the context is spent afterwards.
class TolmPiecewiseHasher : public PiecewiseHasher {
public:
    // The SDK takes int lengths, and a negative one makes MD5 hash up to a NUL: longer inputs go
    // in pieces of at most this (a whole number of blocks).
    static constexpr size_t kLargestSdkPiece = 0x7FFFFF80;

    explicit TolmPiecewiseHasher(HashType type);

    void update(const void* data, size_t length) override;
    std::vector<uint8_t> finalize() override;

private:
    CryptHashCtxT mContext{};
};

// Types 6-8. finalize leaves the state as it was: more bytes may follow, and a later finalize
// covers all of them.
class Sha3Hasher : public PiecewiseHasher {
public:
    explicit Sha3Hasher(HashType type);

    void update(const void* data, size_t length) override;
    std::vector<uint8_t> finalize() override;

private:
    Sha3Context mContext{};
    uint64_t mDigestLength = 0;
};

// Types 6-8 give a Sha3Hasher, every other a TolmPiecewiseHasher.
std::unique_ptr<PiecewiseHasher> createPiecewiseHasher(HashType type);

}  // namespace vel::foundation
