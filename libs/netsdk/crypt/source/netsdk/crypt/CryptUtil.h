#pragma once
// Byte-order, rotation, block-feeding and wiping helpers of the crypto code (private).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace netsdk::crypt::detail {

inline uint32_t Rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t Rotr32(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
inline uint64_t Rotl64(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }
inline uint64_t Rotr64(uint64_t v, int n) { return (v >> n) | (v << (64 - n)); }

// Byte order by one load or store and a byte swap where the processor is little-endian:
// composed byte by byte, GCC builds some of these from shifts and single-byte stores, and a
// wider load of what they stored then waits for all of them.
inline uint32_t LoadBe32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return __builtin_bswap32(v);
    }
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t LoadBe64(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return __builtin_bswap64(v);
    }
    return (uint64_t(LoadBe32(p)) << 32) | LoadBe32(p + 4);
}
inline uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t(LoadLe32(p)) | (uint64_t(LoadLe32(p + 4)) << 32); }

inline void StoreBe32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
        return;
    }
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
        return;
    }
    StoreBe32(p, uint32_t(v >> 32));
    StoreBe32(p + 4, uint32_t(v));
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
    StoreLe32(p, uint32_t(v));
    StoreLe32(p + 4, uint32_t(v >> 32));
}

// Copies n <= 64 bytes with fixed-size moves (two overlapping ones per size class): a
// memcpy whose length is known only to be small becomes rep movs, which takes longer to
// start than a short digest takes to copy. The two buffers must not overlap.
inline void CopyUpTo64(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (n >= 32) {
        std::memcpy(d, s, 32);
        std::memcpy(d + n - 32, s + n - 32, 32);
    } else if (n >= 16) {
        std::memcpy(d, s, 16);
        std::memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}

// Copies n < blockLen bytes into a block buffer, with fixed-size moves where the block is
// large enough for them.
inline void CopyIntoBlock(uint8_t* block, const uint8_t* src, size_t n, size_t blockLen) {
    if (blockLen <= 16) {
        std::memcpy(block, src, n);
    } else if (blockLen <= 64 || n < 64) {
        CopyUpTo64(block, src, n);
    } else {
        std::memcpy(block, src, 64);
        std::memcpy(block + n - 64, src + n - 64, 64);
    }
}

// Feeds input through a block buffer that already holds `buffered` bytes: completes
// and compresses that block, compresses whole blocks straight from the input and
// keeps the rest in the buffer. Returns the new buffered count. A compress that takes
// (pointer, block count) gets each run of whole input blocks in one call. Blocks are at
// most 128 bytes; a caller that passes the length as a constant gets shifts in place of
// divisions.
template <typename Compress>
size_t FeedBlocks(uint8_t* block, size_t blockLen, size_t buffered, const uint8_t* in, size_t length,
                  Compress compress) {
    if (buffered > 0) {
        size_t take = blockLen - buffered;
        if (take > length) take = length;
        CopyIntoBlock(block + buffered, in, take, blockLen);
        buffered += take;
        in += take;
        length -= take;
        if (buffered < blockLen) return buffered;
        if constexpr (std::is_invocable_v<Compress, const uint8_t*, size_t>) compress(block, size_t(1));
        else compress(block);
    }
    if constexpr (std::is_invocable_v<Compress, const uint8_t*, size_t>) {
        const size_t blocks = length / blockLen;
        if (blocks) compress(in, blocks);
        in += blocks * blockLen;
        length -= blocks * blockLen;
    } else {
        while (length >= blockLen) {
            compress(in);
            in += blockLen;
            length -= blockLen;
        }
    }
    if (length > 0) CopyIntoBlock(block, in, length, blockLen);
    return length;
}

// Wipes memory in a way the optimiser does not remove: the empty statement after the
// fill may read all memory, so the fill cannot be dropped as a dead store.
inline void SecureZero(void* p, size_t n) {
    if (n == 0) return;
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Constant-time comparison: 0 when equal.
inline uint8_t ConstTimeDiff(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i) d |= uint8_t(a[i] ^ b[i]);
    return d;
}

}  // namespace netsdk::crypt::detail
