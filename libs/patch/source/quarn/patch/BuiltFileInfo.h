// The plan to rebuild a new file from the local (old) file: segments to copy from it and
// segments to download. Stored beside the local file as ".quarnPatchBFI".
#pragma once

#include <quarn/patch/PatchAllocator.h>

#include <cstdint>
#include <list>

namespace Quarn::Patch {

class BuiltFileInfo {
public:
    static constexpr uint64_t kSaveProgressStep = 104857600;  // 100 MiB

    enum Kind : uint32_t { kKindCopy = 0, kKindLiteral = 1 };

    struct Segment {
        Segment() = default;
        Segment(uint32_t kind, int64_t sourceOffset, int64_t targetOffset, int64_t length)
            : mKind(kind), mSourceOffset(sourceOffset), mTargetOffset(targetOffset), mLength(length) {}

        int64_t End() const { return mTargetOffset + mLength; }

        uint32_t mKind = kKindLiteral;
        int64_t mSourceOffset = 0;
        int64_t mTargetOffset = 0;
        int64_t mLength = 0;
        int64_t mDone = 0;
        uint32_t mReserved = 0;
    };
    using SegmentList = std::list<Segment, StdAllocator<Segment>>;
    using Iterator = SegmentList::iterator;

    BuiltFileInfo();

    void Clear();
    void Reset(uint32_t kind, int64_t length);
    // matches: per block of the signature, the local offset found or -1.
    void BuildFromMatches(const int64_t* matches, uint64_t count, uint64_t blockSize, uint64_t fileSize);
    // Folds first..last (last included; the list's end: to the end) into one literal segment.
    // Returns the merged segment, or the list's end when it refuses.
    Iterator MergeSegments(Iterator first, Iterator last);
    void MergeLiteralGaps(int64_t maxGap);
    void AddCopy(int64_t sourceOffset, int64_t targetOffset, int64_t length);
    void UpdateTotals();
    void GetTotals(uint64_t& copyBytes, uint64_t& literalBytes) const;

    bool Save(const char* path);
    // Any failure, a sum that disagrees or a segment list that breaks the record's rules leaves
    // the record cleared.
    bool Load(const char* path);

    uint64_t mVersion = 1;
    String mReserved1;
    String mStagedPath;
    String mLocalPath;
    uint64_t mLocalFileSize = 0;
    uint64_t mCopyBytes = 0;
    uint64_t mCopyDone = 0;
    String mReserved2;
    uint64_t mLiteralBytes = 0;
    uint64_t mLiteralDone = 0;
    SegmentList mSegments;
    bool mModified = true;
    uint64_t mSavedCopyDone = 0;
    uint64_t mSavedLiteralDone = 0;

private:
    void UpdateDoneTotals();
    void JoinNeighbours();
};

}  // namespace Quarn::Patch
