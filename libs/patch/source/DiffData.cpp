/*
 * Reads the block table of a target file: its size, digest, block size and a weak and strong hash
 * per block. Load checks the header against the bytes left in the file before it allocates the
 * table.
 */
#include <quarn/patch/DiffData.h>

#include <quarn/patch/BufferedFileStream.h>

namespace Quarn::Patch {

DiffData::DiffData()
    : mVersion(kDefaultVersion),
      mFileSize(0),
      mDigest{},
      mBlockCount(0),
      mBlockSize(0),
      mBlocks(MakeContainerAllocator()) {}

void DiffData::Clear() {
    mFileSize = 0;
    ClearDigest(mDigest);
    mBlockCount = 0;
    mBlockSize = 0;
    ReleaseVector(mBlocks);
}

namespace {
bool IsValidBlockSize(uint64_t size) {
    // Clearing the lowest set bit leaves 0 only for a power of two: 4096 & 4095 is 0, but 6144 &
    // 6143 is 4096.
    return size >= DiffData::kMinBlockSize && size <= DiffData::kMaxBlockSize && (size & (size - 1)) == 0;
}
}  // namespace

// On false the fields may hold part of what was read and must not be used.
bool DiffData::Load(const char* path) {
    BufferedFileStream stream;
    if (!stream.OpenRead(path)) return false;
    RecordReader reader(stream.GetStream());

    uint64_t first = 0;
    reader.U64(first);
    if (reader.Good()) {
        // A first word with any of its top four bits set is a version; otherwise it is already the
        // file size and the default version applies.
        if (first >> 60) {
            mVersion = first;
            reader.U64(mFileSize);
        } else {
            mVersion = kDefaultVersion;
            mFileSize = first;
        }
    }
    reader.Bytes(mDigest.mBytes, sizeof mDigest.mBytes).U64(mBlockCount).U64(mBlockSize);
    reader.Require(IsValidBlockSize(mBlockSize));

    // The table is sized only once it fits: as many blocks as cover the file, and exactly the
    // rest of the file.
    if (reader.Good()) {
        // The last block may be partial: 10000 bytes in blocks of 4096 need 2 + 1 = 3. The
        // division relies on the block size check above.
        const uint64_t needed = mFileSize / mBlockSize + (mFileSize % mBlockSize != 0 ? 1 : 0);
        const uint64_t rest = reader.Remaining();
        // The count is bounded by division first, so the multiplication after it can't overflow.
        reader.Require(mBlockCount == needed && mBlockCount <= rest / sizeof(Block) &&
                       mBlockCount * sizeof(Block) == rest);
    }
    if (reader.Good()) {
        ResizeVector(mBlocks, static_cast<size_t>(mBlockCount), Block{0, 0});
        reader.Bytes(mBlocks.data(), mBlockCount * sizeof(Block));
    }
    const bool closed = stream.Close();
    return reader.Good() && closed;
}

bool EqualBlocks(const DiffData::Block& a, uint64_t afterA, const DiffData::Block& b, uint64_t afterB) {
    return a.mWeak == b.mWeak && a.mStrong == b.mStrong && afterA == afterB;
}

}  // namespace Quarn::Patch
