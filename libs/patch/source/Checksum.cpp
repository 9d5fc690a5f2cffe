/*
 * Computes the two hashes used to recognise blocks, a cheap rolling checksum and a 64-bit fold of
 * MD5, and moves a window over a buffer with them. RollingCursor keeps its window at the blockSize
 * bytes before mnPos, while mnOffset is the file offset of the window's first byte. Begin has to
 * come first; then NextBlock, Roll and SkipZeros advance the window until the cursor reports its
 * end. FindZeroBlocks uses the same hashes to pick out target blocks made of zeros.
 */
#include <quarn/patch/Checksum.h>

#include <quarn/stdc/Memory.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>

namespace Quarn::Patch {

// Smallest shift whose power of two reaches blockSize, at most 31: 1024 gives 10, 1000 gives 10 as
// well, and 0 or 1 gives 0.
uint32_t BlockShift(uint32_t blockSize) {
    uint32_t shift = 0;
    while ((uint32_t(1) << shift) < blockSize && shift < 31) ++shift;
    return shift;
}

// Bytes {1, 2, 3} give s1 = 6 and s2 = 1 + 3 + 6 = 10, so the result is 0x000A0006. A block of
// zeros gives 0, but other blocks can give 0 too.
uint32_t WeakChecksum(const uint8_t* data, uint32_t blockSize) {
    // s2 picks up s1 after every byte: byte i is counted (L - i) times. Wrapping in 32 bits
    // keeps the low 16 bits right.
    uint32_t s1 = 0, s2 = 0;
    for (uint32_t i = 0; i < blockSize; ++i) {
        s1 += data[i];
        s2 += s1;
    }
    return ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF);
}

uint64_t FoldDigest(const uint8_t digest[16]) {
    uint64_t value = 0;
    // XORs the two halves of the digest. Byte 0 ends up lowest whatever the byte order of the
    // machine, so results can be compared with stored hashes.
    for (int i = 7; i >= 0; --i) value = (value << 8) | uint8_t(digest[i] ^ digest[i + 8]);
    return value;
}

namespace {
const EVP_MD* Md5Method() {
    // Fetched once and kept for the life of the process, since a fetch per hash is costly.
    // Initialisation of a local static is thread-safe. The result is null when no provider offers
    // MD5.
    static EVP_MD* method = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return method;
}

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One context per thread: the builder's workers hash at once.
EVP_MD_CTX* ThreadContext() {
    thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    return context.get();
}
}  // namespace

// Throws on any failure, because each 64-bit value is a possible hash and none is free to signal
// an error. The init call resets the thread's context, so it can be reused from hash to hash.
uint64_t StrongHash(const uint8_t* data, size_t size) {
    EVP_MD_CTX* context = ThreadContext();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context, Md5Method(), nullptr) != 1 ||
        EVP_DigestUpdate(context, data, size) != 1 || EVP_DigestFinal_ex(context, digest, &length) != 1 ||
        length != 16) {
        throw std::bad_alloc();
    }
    return FoldDigest(digest);
}

Md5::Md5() : mpContext(EVP_MD_CTX_new()) { Init(); }

Md5::~Md5() { EVP_MD_CTX_free(mpContext); }

bool Md5::Init() { return mpContext && EVP_DigestInit_ex(mpContext, Md5Method(), nullptr) == 1; }

bool Md5::Update(const void* data, size_t size) { return mpContext && EVP_DigestUpdate(mpContext, data, size) == 1; }

// Leaves digest untouched on failure. After a successful call, Init must run again before more
// data is added.
bool Md5::Final(uint8_t digest[16]) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!mpContext || EVP_DigestFinal_ex(mpContext, out, &length) != 1 || length != 16) return false;
    std::memcpy(digest, out, 16);
    return true;
}

// Hashes the two pieces as if they were one run of bytes.
bool Md5::Digest(const void* first, size_t firstSize, const void* second, size_t secondSize, uint8_t digest[16]) {
    Md5 md5;
    return md5.Init() && md5.Update(first, firstSize) && md5.Update(second, secondSize) && md5.Final(digest);
}

RollingCursor::RollingCursor(const uint8_t* data, uint32_t size, uint64_t offset, uint32_t blockSize)
    : mpData(data), mnSize(size), mnBlockSize(blockSize), mnShift(BlockShift(blockSize)), mnOffset(offset) {}

uint32_t RollingCursor::Begin() {
    // Rewinds the offset to the start of the buffer: with blocks of 1024 and mnPos at 1029 the
    // window had moved by 5 bytes.
    if (mnPos >= mnBlockSize) mnOffset -= mnPos - mnBlockSize;
    mnPos = 0;
    if (mnSize < mnBlockSize) {
        mbAtEnd = true;
        return mnValue;
    }
    mbAtEnd = false;
    mnValue = WeakChecksum(mpData, mnBlockSize);
    mnPos = mnBlockSize;
    return mnValue;
}

uint32_t RollingCursor::NextBlock() {
    mnOffset += mnBlockSize;
    // Added in 64 bits so the sum can't wrap. A tail shorter than a block is not hashed here.
    if (uint64_t(mnPos) + mnBlockSize > mnSize) {
        mbAtEnd = true;
        return mnValue;
    }
    mnValue = WeakChecksum(mpData + mnPos, mnBlockSize);
    mnPos += mnBlockSize;
    return mnValue;
}

uint32_t RollingCursor::Roll() {
    mnOffset += 1;
    if (mnPos < mnSize) {
        // The byte leaving is the window's first, the one entering lies just behind it. The shift
        // stands in for the block size, which is exact only for powers of two.
        mnValue = RollWeakChecksum(mnValue, mpData[mnPos - mnBlockSize], mpData[mnPos], mnShift);
        ++mnPos;
    } else {
        mbAtEnd = true;
    }
    return mnValue;
}

bool RollingCursor::IsZeroWindow() const { return StdC::Memcheck8(Window(), 0, mnBlockSize) == nullptr; }

// Jumps to the first window that reaches the next non-zero byte. With blocks of 4, the window at 0
// and that byte at 10, the new window starts at 7 and covers 7..10.
uint32_t RollingCursor::SkipZeros() {
    const uint32_t start = mnPos - mnBlockSize;
    const auto* found = static_cast<const uint8_t*>(StdC::Memcheck8(mpData + start, 0, mnSize - start));
    if (!found) {
        mbAtEnd = true;
        return mnValue;
    }
    const uint64_t z = uint64_t(found - mpData);
    // The first window that holds byte z, at least one byte on.
    uint64_t next = z + 1 >= mnBlockSize ? z + 1 - mnBlockSize : 0;
    // If the non-zero byte is already inside the window, the cursor still moves by one, so a
    // caller's loop makes progress.
    if (next < uint64_t(start) + 1) next = uint64_t(start) + 1;
    if (next + mnBlockSize > mnSize) {
        mbAtEnd = true;
        return mnValue;
    }
    mnOffset += next - start;
    mnPos = static_cast<uint32_t>(next + mnBlockSize);
    mnValue = WeakChecksum(mpData + next, mnBlockSize);
    return mnValue;
}

// Returns indices in ascending order, which the filter setup in the builder depends on. If hashing
// fails the list is empty and zero blocks are treated like others.
Vector<uint32_t> FindZeroBlocks(const DiffData& diffData) {
    Vector<uint32_t> zeroBlocks(MakeContainerAllocator());
    if (diffData.mBlockSize == 0) return zeroBlocks;
    static const uint8_t kZeros[4096] = {};
    Md5 md5;
    md5.Init();
    for (uint64_t left = diffData.mBlockSize; left > 0;) {
        const size_t piece = left < sizeof kZeros ? size_t(left) : sizeof kZeros;
        md5.Update(kZeros, piece);
        left -= piece;
    }
    uint8_t digest[16];
    if (!md5.Final(digest)) return zeroBlocks;
    const uint64_t zeroHash = FoldDigest(digest);
    for (size_t i = 0; i < diffData.mBlocks.size(); ++i) {
        if (diffData.mBlocks[i].mWeak == 0 && diffData.mBlocks[i].mStrong == zeroHash) {
            zeroBlocks.push_back(static_cast<uint32_t>(i));
        }
    }
    return zeroBlocks;
}

}  // namespace Quarn::Patch
