/*
 * Keeps the plan for building a target file as a list of segments, copied from a local file or
 * literal. BuildFromMatches turns per-block search results into that list, MergeLiteralGaps and
 * AddCopy reshape it, and Save and Load carry it across runs with its progress. Segments are
 * ordered by target offset and lie end to end from 0; the editing methods rely on this and Load
 * checks it. The byte totals per kind are stored apart from the list, so an edit of the list has
 * to bring them along.
 */
#include <quarn/patch/BuiltFileInfo.h>

#include <quarn/io/FileOperations.h>
#include <quarn/patch/BufferedFileStream.h>
#include <quarn/patch/RecordIO.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace Quarn::Patch {

namespace {
// Bytes that Save writes per segment: 4 for the kind, four 8-byte numbers and 4 for mReserved, so
// 4 + 32 + 4 = 40. Load bounds the segment count with it, so it must change along with the record.
constexpr uint64_t kStoredSegmentSize = 40;

void ReleaseString(String& s) { s = String(MakeContainerAllocator()); }

// Drops the first n bytes of a segment; target and source move on together.
void ShortenFront(BuiltFileInfo::Segment& s, int64_t n) {
    s.mTargetOffset += n;
    s.mSourceOffset += n;
    s.mLength -= n;
}
}  // namespace

BuiltFileInfo::BuiltFileInfo()
    : mReserved1(MakeContainerAllocator()),
      mStagedPath(MakeContainerAllocator()),
      mLocalPath(MakeContainerAllocator()),
      mReserved2(MakeContainerAllocator()) {}

void BuiltFileInfo::Clear() {
    ReleaseString(mReserved1);
    ReleaseString(mStagedPath);
    ReleaseString(mLocalPath);
    ReleaseString(mReserved2);
    mLocalFileSize = 0;
    mCopyBytes = mCopyDone = mLiteralBytes = mLiteralDone = 0;
    mSegments.clear();
}

// Replaces the plan with one segment over the whole length, or with an empty list when length is
// zero or negative. The total of the other kind becomes 0.
void BuiltFileInfo::Reset(uint32_t kind, int64_t length) {
    if (length > 0) {
        if (mSegments.empty()) mSegments.emplace_back();
        while (mSegments.size() > 1) mSegments.pop_back();
        mSegments.front() = Segment(kind, 0, 0, length);
    } else {
        mSegments.clear();
    }
    const uint64_t bytes = length > 0 ? uint64_t(length) : 0;
    mCopyBytes = kind == kKindCopy ? bytes : 0;
    mLiteralBytes = kind == kKindLiteral ? bytes : 0;
}

// matches[i] is the source offset where target block i was found, or -1. Neighbouring blocks
// become one segment while they are all unmatched or follow each other in the source. With blocks
// of 1024, a file of 3500 and matches {0, 1024, -1, 5000}, the result is a copy of 2048 bytes, a
// literal of 1024 and a copy of 428 from offset 5000.
void BuiltFileInfo::BuildFromMatches(const int64_t* matches, uint64_t count, uint64_t blockSize, uint64_t fileSize) {
    mLiteralBytes = 0;
    mCopyBytes = 0;
    if (count == 0) {
        mSegments.clear();
        UpdateDoneTotals();
        return;
    }
    if (mSegments.empty()) mSegments.emplace_back();
    while (mSegments.size() > 1) mSegments.pop_back();

    const int64_t a = static_cast<int64_t>(blockSize);
    auto close = [this](Segment& s, int64_t length) {
        s.mLength = length;
        (s.mKind == kKindCopy ? mCopyBytes : mLiteralBytes) += uint64_t(length);
    };
    Segment* current = &mSegments.front();
    *current = matches[0] == -1 ? Segment(kKindLiteral, 0, 0, 0) : Segment(kKindCopy, matches[0], 0, 0);
    int64_t running = 0;
    for (uint64_t i = 1; i < count; ++i) {
        // Length of the current segment up to block i. A copy goes on only if block i was found at
        // exactly this distance from the segment's source offset.
        running += a;
        const bool matched = matches[i] != -1;
        const int64_t target = a * static_cast<int64_t>(i);
        if (current->mKind == kKindLiteral) {
            if (!matched) continue;
        } else if (matched && matches[i] == current->mSourceOffset + running) {
            continue;
        }
        close(*current, running);
        // A literal takes its target offset as source offset too, so the continuity test in
        // JoinNeighbours works for both kinds.
        current = &mSegments.emplace_back(matched ? Segment(kKindCopy, matches[i], target, 0)
                                                  : Segment(kKindLiteral, target, target, 0));
        running = 0;
    }
    // The last block may be short, so its length comes from the file size: 3500 - 1024 * 3 = 428
    // in the example above.
    close(*current, running + (static_cast<int64_t>(fileSize) - a * static_cast<int64_t>(count - 1)));
    UpdateDoneTotals();
}

// Folds everything from first through last into first as one literal and returns it, or returns
// end() when the arguments don't allow that. first should be a literal or the head of the list,
// since only a copy at the head is turned into a literal here. Passing end() as last folds the
// whole rest of the list.
BuiltFileInfo::Iterator BuiltFileInfo::MergeSegments(Iterator first, Iterator last) {
    if (first == mSegments.end() || (last != mSegments.end() && last->mKind != kKindLiteral)) {
        return mSegments.end();
    }
    // Keeps the stored totals in step without a new pass over the list; call it before the
    // segment's kind or length changes.
    auto moveToLiteral = [this](Segment& s) {
        mCopyBytes -= uint64_t(s.mLength);
        mLiteralBytes += uint64_t(s.mLength);
        mCopyDone -= uint64_t(s.mDone);
        mLiteralDone += uint64_t(s.mDone);
    };
    if (first == mSegments.begin() && first->mKind == kKindCopy) {
        moveToLiteral(*first);
        first->mKind = kKindLiteral;
        first->mSourceOffset = first->mTargetOffset;
    }
    const Iterator stop = last == mSegments.end() ? last : std::next(last);
    for (Iterator it = std::next(first); it != stop;) {
        if (it->mKind == kKindCopy) moveToLiteral(*it);
        first->mLength += it->mLength;
        first->mDone += it->mDone;
        it = mSegments.erase(it);
    }
    return first;
}

// Turns copy runs shorter than maxGap between two literals into literal bytes. With maxGap 100,
// literal 0..1000, copy 1000..1050 and literal 1050..2000 become one literal 0..2000, as the gap
// is 50. A copy run at the end of the list has no literal after it and stays.
void BuiltFileInfo::MergeLiteralGaps(int64_t maxGap) {
    Iterator it = mSegments.begin();
    while (it != mSegments.end()) {
        const bool leadingCopy = it == mSegments.begin() && it->mKind == kKindCopy;
        if (it->mKind != kKindLiteral && !leadingCopy) {
            ++it;
            continue;
        }
        // A leading copy run counts as an empty literal at 0.
        const int64_t end = leadingCopy ? 0 : it->End();
        Iterator next = std::next(it);
        while (next != mSegments.end() && next->mKind != kKindLiteral) ++next;
        if (next == mSegments.end()) break;
        if (next->mTargetOffset - end < maxGap) {
            // The iterator stays on the merged literal, so it is measured against the next literal
            // as well and can keep growing.
            it = MergeSegments(it, next);
        } else {
            ++it;
        }
    }
}

// Marks a target range as available from the source, cutting or replacing the segments it
// overlaps. A range whose start lies in no segment is ignored. The list must keep iterators valid
// across insert and erase elsewhere, since s and inserted are used after such changes.
void BuiltFileInfo::AddCopy(int64_t sourceOffset, int64_t targetOffset, int64_t length) {
    if (length <= 0) return;
    Iterator s = std::find_if(mSegments.begin(), mSegments.end(), [&](const Segment& seg) {
        return seg.mTargetOffset <= targetOffset && targetOffset < seg.End();
    });
    if (s == mSegments.end()) return;

    const int64_t a = targetOffset;
    const int64_t rangeEnd = a + length;
    const Segment copy(kKindCopy, sourceOffset, a, length);
    if (rangeEnd <= s->End()) {
        const bool atStart = a == s->mTargetOffset;
        const bool atEnd = rangeEnd == s->End();
        if (!atStart && !atEnd) {
            // Strictly inside a copy nothing changes. Inside a literal the segment splits in
            // three: literal 0..100 with a copy at 40 of length 20 gives 0..40, 40..60 and
            // 60..100.
            if (s->mKind == kKindCopy) return;
            Segment after = *s;
            after.mDone = 0;
            ShortenFront(after, rangeEnd - s->mTargetOffset);
            s->mLength = a - s->mTargetOffset;
            const Iterator next = std::next(s);
            mSegments.insert(next, copy);
            mSegments.insert(next, after);
        } else if (!atStart) {
            s->mLength -= length;
            mSegments.insert(std::next(s), copy);
        } else if (atEnd) {
            // An existing copy of the same range keeps its source when that lies at or before the
            // new one.
            if (!(s->mKind == kKindCopy && s->mSourceOffset <= sourceOffset)) s->mSourceOffset = sourceOffset;
            s->mKind = kKindCopy;
        } else {
            mSegments.insert(s, copy);
            ShortenFront(*s, length);
        }
    } else {
        const Iterator inserted = mSegments.insert(std::next(s), copy);
        s->mLength = a - s->mTargetOffset;
        // A range that begins exactly at the segment's start leaves nothing of it; an empty
        // segment must not stay in the list.
        if (s->mLength == 0) mSegments.erase(s);
        Iterator it = std::next(inserted);
        while (it != mSegments.end() && it->End() <= rangeEnd) it = mSegments.erase(it);
        // The last segment reached is covered in part and loses its front: with rangeEnd 150,
        // segment 120..200 becomes 150..200 and its source moves on by 30.
        if (it != mSegments.end() && it->mTargetOffset < rangeEnd) ShortenFront(*it, rangeEnd - it->mTargetOffset);
    }
    // Segments may have been cut below their progress, and Load refuses a plan where mDone exceeds
    // mLength.
    for (Segment& seg : mSegments) seg.mDone = std::clamp<int64_t>(seg.mDone, 0, seg.mLength);
    JoinNeighbours();
    UpdateTotals();
    UpdateDoneTotals();
}

// Only kind and source offset are compared, because the targets are contiguous anyway. After a
// join the iterator stays put, so a run of several pieces collapses into one.
void BuiltFileInfo::JoinNeighbours() {
    for (Iterator it = mSegments.begin(); it != mSegments.end();) {
        const Iterator next = std::next(it);
        if (next == mSegments.end()) break;
        if (next->mKind == it->mKind && it->mSourceOffset + it->mLength == next->mSourceOffset) {
            it->mLength += next->mLength;
            it->mDone += next->mDone;
            mSegments.erase(next);
        } else {
            it = next;
        }
    }
}

void BuiltFileInfo::UpdateTotals() { GetTotals(mCopyBytes, mLiteralBytes); }

void BuiltFileInfo::UpdateDoneTotals() {
    mCopyDone = mLiteralDone = 0;
    for (const Segment& s : mSegments) (s.mKind == kKindCopy ? mCopyDone : mLiteralDone) += uint64_t(s.mDone);
}

void BuiltFileInfo::GetTotals(uint64_t& copyBytes, uint64_t& literalBytes) const {
    copyBytes = literalBytes = 0;
    for (const Segment& s : mSegments) (s.mKind == kKindCopy ? copyBytes : literalBytes) += uint64_t(s.mLength);
}

// Returns true without writing when nothing was modified, progress since the last save is at most
// kSaveProgressStep and neither kind is complete. Completing the copies or the literals therefore
// forces a write.
bool BuiltFileInfo::Save(const char* path) {
    if (!mModified && mSavedCopyDone + mSavedLiteralDone + kSaveProgressStep >= mCopyDone + mLiteralDone &&
        mCopyDone != mCopyBytes && mLiteralDone != mLiteralBytes) {
        return true;
    }
    // Written beside the file and renamed over it, so a failed save leaves the last one whole.
    String temporary(path, MakeContainerAllocator());
    temporary.append(".tmp");
    BufferedFileStream stream;
    if (!stream.OpenWrite(temporary.c_str())) return false;

    RecordWriter writer(stream.GetStream());
    // Order and widths here are the file format, and Load reads the same sequence; change both
    // together. mStagedPath is not stored.
    writer.U64(mVersion)
            .Str(mReserved1)
            .Str(mLocalPath)
            .U64(mLocalFileSize)
            .U64(mCopyBytes)
            .U64(mCopyDone)
            .Str(mReserved2)
            .U64(mLiteralBytes)
            .U64(mLiteralDone)
            .U64(mSegments.size());
    for (const Segment& s : mSegments) {
        writer.U32(s.mKind).I64(s.mSourceOffset).I64(s.mTargetOffset).I64(s.mLength).I64(s.mDone).U32(s.mReserved);
    }
    // Closing comes before the success test because buffered bytes may fail to reach the file only
    // at this point.
    const bool closed = stream.Close();
    mModified = false;
    mSavedCopyDone = mCopyDone;
    mSavedLiteralDone = mLiteralDone;
    if (writer.Good() && closed && IO::File::Rename(temporary.c_str(), path, true)) return true;
    IO::File::Remove(temporary.c_str());
    return false;
}

// On failure the plan and paths are cleared, so a caller doesn't go on with half-read segments.
bool BuiltFileInfo::Load(const char* path) {
    BufferedFileStream stream;
    RecordReader reader(stream.GetStream());
    reader.Require(stream.OpenRead(path));

    uint64_t count = 0;
    reader.U64(mVersion)
            .Str(mReserved1)
            .Str(mLocalPath)
            .U64(mLocalFileSize)
            .U64(mCopyBytes)
            .U64(mCopyDone)
            .Str(mReserved2)
            .U64(mLiteralBytes)
            .U64(mLiteralDone)
            .U64(count);
    mSegments.clear();
    // Checked before the loop so that a damaged count can't drive it: with 100 bytes left, at most
    // 100 / 40 = 2 segments are accepted.
    reader.Require(count <= reader.Remaining() / kStoredSegmentSize);
    for (uint64_t i = 0; i < count && reader.Good(); ++i) {
        Segment s;
        reader.U32(s.mKind).I64(s.mSourceOffset).I64(s.mTargetOffset).I64(s.mLength).I64(s.mDone).U32(s.mReserved);
        if (reader.Good()) mSegments.push_back(s);
    }
    const bool closed = stream.Close();

    bool ok = reader.Good() && closed;
    // The segments must be a plan the rebuild can follow: known kinds, contiguous from 0, sane
    // lengths and progress.
    int64_t expected = 0;
    // Copy length, copy progress, literal length, literal progress, in this order. They must equal
    // the stored totals, which ties the header to the list.
    uint64_t sums[4] = {};
    for (const Segment& s : mSegments) {
        if (!ok) break;
        ok = (s.mKind == kKindCopy || s.mKind == kKindLiteral) && s.mLength >= 0 && s.mDone >= 0 &&
             s.mDone <= s.mLength && s.mTargetOffset == expected &&
             s.mLength <= std::numeric_limits<int64_t>::max() - expected;
        expected = s.End();
        const int k = s.mKind == kKindCopy ? 0 : 2;
        sums[k] += uint64_t(s.mLength);
        sums[k + 1] += uint64_t(s.mDone);
    }
    ok = ok && sums[0] == mCopyBytes && sums[1] == mCopyDone && sums[2] == mLiteralBytes && sums[3] == mLiteralDone;
    if (!ok) {
        Clear();
        return false;
    }
    return true;
}

}  // namespace Quarn::Patch
