// The block hashes of the signature, the cursor that rolls the weak checksum over a buffer, and
// the search for all-zero blocks.
#pragma once

#include <quarn/patch/DiffData.h>
#include <quarn/patch/PatchAllocator.h>

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

namespace Quarn::Patch {

// s2 * 65536 + s1 of the rsync rolling checksum, without character offset.
uint32_t WeakChecksum(const uint8_t* data, uint32_t blockSize);
// One step on: out leaves the window, in enters it; shift is log2 of the block size.
inline uint32_t RollWeakChecksum(uint32_t value, uint8_t out, uint8_t in, uint32_t shift) {
    const uint32_t s1 = ((value & 0xFFFF) - out + in) & 0xFFFF;
    const uint32_t s2 = ((value >> 16) + s1 - (uint32_t(out) << shift)) & 0xFFFF;
    return (s2 << 16) | s1;
}
// MD5 of the bytes with its halves folded together, as a little-endian u64.
uint64_t StrongHash(const uint8_t* data, size_t size);
uint64_t FoldDigest(const uint8_t digest[16]);

// MD5 through OpenSSL's EVP interface.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    bool Init();
    bool Update(const void* data, size_t size);
    bool Final(uint8_t digest[16]);

    // One digest over two consecutive pieces.
    static bool Digest(const void* first, size_t firstSize, const void* second, size_t secondSize, uint8_t digest[16]);

private:
    ::evp_md_ctx_st* mpContext;
};

// Rolls a window of one block over one buffer. offset is the file offset of the window's first
// byte.
class RollingCursor {
public:
    RollingCursor(const uint8_t* data, uint32_t size, uint64_t offset, uint32_t blockSize);

    uint32_t Begin();
    // After a match: the window moves on by a whole block.
    uint32_t NextBlock();
    uint32_t Roll();
    // Past the zero run that starts in the window.
    uint32_t SkipZeros();

    uint64_t WindowStrongHash() const { return StrongHash(mpData + mnPos - mnBlockSize, mnBlockSize); }
    bool IsZeroWindow() const;

    uint32_t Value() const { return mnValue; }
    uint64_t Offset() const { return mnOffset; }
    bool AtEnd() const { return mbAtEnd; }
    const uint8_t* Window() const { return mpData + mnPos - mnBlockSize; }

private:
    const uint8_t* mpData;
    uint32_t mnSize;
    uint32_t mnPos = 0;  // end of the window
    uint32_t mnBlockSize;
    uint32_t mnShift;
    uint64_t mnOffset;
    uint32_t mnValue = 0;
    bool mbAtEnd = false;
};

// Indices (ascending) of the blocks whose hashes are those of a block of zero bytes.
Vector<uint32_t> FindZeroBlocks(const DiffData& diffData);

// log2 of a power of two.
uint32_t BlockShift(uint32_t blockSize);

}  // namespace Quarn::Patch
