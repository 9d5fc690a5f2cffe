// The block signature of a new file (the ".quarnPatchDiff" file).
#pragma once

#include <quarn/patch/PatchAllocator.h>
#include <quarn/patch/RecordIO.h>

#include <cstdint>

namespace Quarn::Patch {

class DiffData {
public:
    static constexpr uint64_t kDefaultVersion = 0x1000000000000001ull;
    static constexpr uint64_t kMinBlockSize = 256;
    static constexpr uint64_t kMaxBlockSize = 16777216;

#pragma pack(push, 1)
    struct Block {
        uint32_t mWeak;
        uint64_t mStrong;
    };
#pragma pack(pop)
    static_assert(sizeof(Block) == 12, "a stored block entry is 12 bytes");

    DiffData();

    void Clear();
    // Reads the file; false on any failure, also for a block table that does not fit the file.
    bool Load(const char* path);

    uint64_t mVersion;
    uint64_t mFileSize;
    Digest16 mDigest;
    uint64_t mBlockCount;
    uint64_t mBlockSize;
    Vector<Block> mBlocks;
};

// Compares two block entries and the 64-bit values stored after each, field by field.
bool EqualBlocks(const DiffData::Block& a, uint64_t afterA, const DiffData::Block& b, uint64_t afterB);

}  // namespace Quarn::Patch
