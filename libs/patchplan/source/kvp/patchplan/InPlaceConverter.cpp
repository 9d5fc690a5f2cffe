/*
 * Turns each copy from an installed file into a read into one of two buffers and a later write
 * from it, ordered so that no write destroys bytes still to be read. run() groups the operations
 * by source file, emits copies into new files first, sorts the rest and removes overlaps between
 * reads. It then drains each source list by filling one buffer, saving the reads its writes would
 * destroy in the other, and swapping roles. The lists hold indices into mOperations, and
 * mSameSource leads from a target to the list of reads it endangers.
 */
#include "kvp/patchplan/InPlaceConverter.h"

#include "kvp/patchplan/PatchPlanFile.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace kvp::patchplan {
namespace {

constexpr FileIndex memoryBuffer(uint32_t buffer) { return FileIndex(FileKind::MemoryBuffer, buffer); }

// One past the last byte read, so ranges are half open and two reads that touch do not overlap.
uint64_t endOf(const CopyOperation& op) { return op.sourceOffset + op.size; }

// The part of op that reads [from, to) of its source.
CopyOperation piece(const CopyOperation& op, uint64_t from, uint64_t to) {
    // Needs op.sourceOffset <= from <= to, since the offsets are unsigned. If op reads 100 to 150
    // into target offset 300, the piece from 120 to 150 goes to 320 with size 30.
    CopyOperation part = op;
    part.sourceOffset = from;
    part.targetOffset = op.targetOffset + (from - op.sourceOffset);
    part.size = to - from;
    return part;
}

// The conversion pairs each target with the one source of its path; a second file of
// that path would leave a buffered write without the reads it must protect.
void refuseDuplicatePaths(const std::vector<FileEntry>& files, const char* version) {
    // Keyed by path and not by text, so "a//b" and "a/b" count as the same file.
    std::map<std::filesystem::path, size_t> seen;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!seen.emplace(files[i].path, i).second) {
            throw std::runtime_error("Patch plan lists the path " + files[i].path + " twice among its " + version +
                                     " files");
        }
    }
}

}  // namespace

bool convertPlanToInPlace(PatchPlan& plan, uint64_t bufferSize) {
    // These checks must come before the converter is built, because its constructor takes the
    // operations out of the plan.
    if (!plan.localCopyOperations.empty() && !(plan.flags & kInPlaceFlag)) {
        checkCopyOperations(plan);
        refuseDuplicatePaths(plan.sourceFiles, "source");
        refuseDuplicatePaths(plan.targetFiles, "target");
    }
    std::condition_variable appended;
    std::mutex mutex;
    InPlaceConverter converter(plan, bufferSize, appended, mutex);
    return converter.run();
}

InPlaceConverter::InPlaceConverter(PatchPlan& plan, uint64_t bufferSize, std::condition_variable& appended,
                                   std::mutex& mutex)
    : mPlan(plan),
      mOperations(std::move(plan.localCopyOperations)),
      mBufferSize(bufferSize),
      mAppended(appended),
      mMutex(mutex) {
    // run() appends its result to this same list, so it has to start empty.
    plan.localCopyOperations.clear();
    // With no room, placeInBuffer would cut off pieces of size 0 and processSourceList would never
    // finish. The check applies even to a plan that has nothing to convert.
    if (bufferSize == 0) throw std::runtime_error("Memory buffer size should be greater than 0.");
}

bool InPlaceConverter::run() {
    if (mOperations.empty() || (mPlan.flags & kInPlaceFlag)) {
        mPlan.localCopyOperations = std::move(mOperations);
        return true;
    }
    const auto& sources = mPlan.sourceFiles;
    const auto& targets = mPlan.targetFiles;

    // Inclusion and same paths, looked up under the comparison of file-system paths.
    mSourceIncluded.resize(sources.size());
    mTargetIncluded.resize(targets.size());
    for (size_t s = 0; s < sources.size(); ++s) {
        mSourceIncluded[s] = isFileIncluded(mPlan, sources[s], mPlan.sourceLocaleIndex);
    }
    for (size_t t = 0; t < targets.size(); ++t) {
        mTargetIncluded[t] = isFileIncluded(mPlan, targets[t], mPlan.targetLocaleIndex);
    }
    // For each target, the index of the source it will overwrite, or -1. Both files must be
    // included, as otherwise the target is not written over that source.
    mSameSource.assign(targets.size(), -1);
    std::map<std::filesystem::path, uint32_t> firstTarget;
    for (size_t t = 0; t < targets.size(); ++t) firstTarget.emplace(targets[t].path, uint32_t(t));
    for (size_t s = 0; s < sources.size(); ++s) {
        const auto found = firstTarget.find(sources[s].path);
        if (found != firstTarget.end() && mSourceIncluded[s] && mTargetIncluded[found->second]) {
            mSameSource[found->second] = int32_t(s);
        }
    }

    // Copies already in place; the kinds are not compared.
    for (auto& op : mOperations) {
        const int32_t same = mSameSource[op.target.index];
        // Size 0 marks the operation as done; the grouping below leaves it out.
        if (same >= 0 && uint32_t(same) == op.source.index && op.sourceOffset == op.targetOffset) op.size = 0;
    }

    mSourceLists.assign(sources.size(), {});
    for (size_t i = 0; i < mOperations.size(); ++i) {
        const auto& op = mOperations[i];
        // Operations that touch a file left out of the installation disappear from the plan here.
        if (op.size != 0 && mSourceIncluded[op.source.index] && mTargetIncluded[op.target.index]) {
            mSourceLists[op.source.index].push_back(uint32_t(i));
        }
    }

    // Copies into new files overwrite no source: first, unchanged, never buffered.
    const auto added = getAddedFiles(mPlan);
    if (!added.empty()) {
        const std::unordered_set<FileIndex> newFiles(added.begin(), added.end());
        for (auto& list : mSourceLists) {
            const auto moved = std::stable_partition(
                    list.begin(), list.end(), [&](uint32_t p) { return !newFiles.count(mOperations[p].target); });
            // Emitted before any write to an installed file, so they still read the old bytes.
            // They also skip the sorting and splitting below.
            for (auto it = moved; it != list.end(); ++it) mPlan.localCopyOperations.push_back(mOperations[*it]);
            list.erase(moved, list.end());
        }
        mAppended.notify_all();
    }

    // Ties of both keys keep the order they had.
    for (auto& list : mSourceLists) {
        // At equal offsets the larger read comes first, so splitOverlappingReads meets the
        // covering read before the ones it covers.
        std::stable_sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
            const auto& x = mOperations[a];
            const auto& y = mOperations[b];
            return x.sourceOffset != y.sourceOffset ? x.sourceOffset < y.sourceOffset : x.size > y.size;
        });
    }

    std::vector<CopyOperation> targetCopies;
    for (auto& list : mSourceLists) splitOverlappingReads(list, targetCopies);
    // Placed in front because target copies already in the plan may read bytes that these now
    // supply.
    mPlan.targetCopyOperations.insert(mPlan.targetCopyOperations.begin(), targetCopies.begin(), targetCopies.end());

    for (size_t s = 0; s < mSourceLists.size(); ++s) {
        // Flushing for an earlier source can take reads out of any list, so a list that had
        // entries at first may be empty by now.
        if (mSourceLists[s].empty()) continue;
        processSourceList(uint32_t(s));
        mAppended.notify_all();
    }

    // Makes a second conversion of the same plan return it unchanged.
    mPlan.flags |= kInPlaceFlag;
    mAppended.notify_all();
    return true;
}

// Reads that overlap an earlier read of the same source are taken, in the target stage,
// from the target file that the earlier read fills.
void InPlaceConverter::splitOverlappingReads(SourceList& list, std::vector<CopyOperation>& targetCopies) {
    // Afterwards the reads in the list are in order and share no byte, which flushBuffer relies
    // on. Example: cur reads 0 to 100 into A at 0 and next reads 60 to 150 into B at 10. The 40
    // shared bytes become a copy from A at 60 to B at 10, and next shrinks to 100 to 150 into B at
    // 50.
    for (size_t c = 0; c < list.size(); ++c) {
        const CopyOperation cur = mOperations[list[c]];
        const uint64_t f = endOf(cur);
        size_t j = c + 1;
        while (j < list.size() && mOperations[list[j]].sourceOffset < f) {
            CopyOperation& next = mOperations[list[j]];
            CopyOperation copy{cur.target, cur.targetOffset + (next.sourceOffset - cur.sourceOffset), 0, next.target,
                               next.targetOffset};
            if (endOf(next) > f) {
                copy.size = f - next.sourceOffset;
                targetCopies.push_back(copy);
                next = piece(next, f, endOf(next));
                // Back into order among the reads that start where it now starts.
                size_t k = j;
                // Larger or equal reads at the same start move ahead, which keeps the larger-first
                // order among them.
                while (k + 1 < list.size() && mOperations[list[k + 1]].sourceOffset == f &&
                       mOperations[list[k + 1]].size >= next.size) {
                    std::swap(list[k], list[k + 1]);
                    ++k;
                }
                // When it moved, the read now at j starts at f and ends the walk.
                if (k == j) ++j;
            } else {
                // A read that starts no earlier than cur and ends by f can't be larger than cur,
                // so this fires only if the list is out of order.
                if (next.size > cur.size) throw std::runtime_error("Unexpexted next operation sourceSize");
                copy.size = next.size;
                targetCopies.push_back(copy);
                // The whole read is now served from cur's target. Erasing brings the following
                // read to j, so j stays.
                list.erase(list.begin() + std::ptrdiff_t(j));
            }
        }
    }
}

void InPlaceConverter::processSourceList(uint32_t source) {
    SourceList& list = mSourceLists[source];
    // Each round starts with both buffers empty and one piece from the front of the list, then
    // follows the chain of reads that its writes endanger. The chain ends when a flush puts
    // nothing into the other buffer.
    while (!list.empty()) {
        mBufferUsed = {0, 0};
        mBufferWrites[0].clear();
        mBufferWrites[1].clear();
        placeInBuffer(list, 0);
        for (uint32_t i = 0; !mBufferWrites[i].empty(); i = 1 - i) {
            // Must come before the insert below: it appends the endangered reads to the plan, and
            // only then may the writes that destroy them follow.
            flushBuffer(i);
            auto& ops = mPlan.localCopyOperations;
            ops.insert(ops.end(), mBufferWrites[i].begin(), mBufferWrites[i].end());
            mBufferWrites[i].clear();
            mBufferUsed[i] = 0;
        }
    }
}

void InPlaceConverter::placeInBuffer(SourceList& list, uint32_t buffer) {
    CopyOperation& op = mOperations[list.front()];
    const uint64_t room = mBufferSize - mBufferUsed[buffer];
    if (op.size <= room) {
        const CopyOperation whole = op;
        list.erase(list.begin());
        addToBuffer(buffer, whole);
    } else if (op.targetOffset > op.sourceOffset) {
        // Moving up: the end goes first, so what is written never lies on what is still read.
        const CopyOperation last = piece(op, endOf(op) - room, endOf(op));
        // Only the size shrinks; both offsets stay right for the front part that remains. With 100
        // bytes of room and a read of 0 to 250, 150 to 250 is buffered and 0 to 150 stays.
        op.size -= room;
        addToBuffer(buffer, last);
    } else {
        // Moving down or to the same offset, the front goes first, so the write lands on bytes
        // before those still to be read.
        const CopyOperation first = piece(op, op.sourceOffset, op.sourceOffset + room);
        op = piece(op, op.sourceOffset + room, endOf(op));
        addToBuffer(buffer, first);
    }
}

void InPlaceConverter::addToBuffer(uint32_t buffer, const CopyOperation& op) {
    const uint64_t at = mBufferUsed[buffer];
    // The subtraction can't wrap, because this check keeps the used size within mBufferSize.
    if (op.size > mBufferSize - at) throw std::runtime_error("Unexpected memory buffer overrun");
    mBufferUsed[buffer] = at + op.size;
    // The read enters the plan at once, while the write waits until its buffer is flushed. This
    // grows the plan's list and not mOperations, so callers may keep references into mOperations
    // across the call.
    mPlan.localCopyOperations.push_back({op.source, op.sourceOffset, op.size, memoryBuffer(buffer), at});
    mBufferWrites[buffer].push_back({memoryBuffer(buffer), at, op.size, op.target, op.targetOffset});
}

// Before buffer a's writes are emitted, the pending reads of the bytes they overwrite go
// into the other buffer. Bytes inside a write's range are paid for by its size, bytes
// outside it by the budget, which starts at a's free space: so the other buffer never
// holds more than a did.
void InPlaceConverter::flushBuffer(uint32_t a) {
    const uint32_t g = 1 - a;
    // The other buffer is empty at this point. It can take at most the used size of a plus this
    // budget, which together are mBufferSize. With a buffer of 100 and 70 bytes of writes, the
    // budget is 30.
    uint64_t budget = mBufferSize - mBufferUsed[a];
    for (const CopyOperation& w : mBufferWrites[a]) {
        const uint64_t w0 = w.targetOffset;
        const uint64_t w1 = w0 + w.size;
        const int32_t same = mSameSource[w.target.index];
        // Writes into new files were emitted earlier, so a buffered write is expected to have a
        // source of the same path.
        if (same < 0) throw std::runtime_error("Buffered write into a file without a source of its path");
        SourceList& list = mSourceLists[uint32_t(same)];
        // The search works because the reads are sorted and disjoint, so their ends rise too. From
        // first up to last are the reads that share bytes with [w0, w1).
        const size_t first = size_t(std::partition_point(list.begin(), list.end(),
                                                         [&](uint32_t p) { return endOf(mOperations[p]) <= w0; }) -
                                    list.begin());
        size_t last = first;
        uint64_t sum = 0;
        for (; last < list.size() && mOperations[list[last]].sourceOffset < w1; ++last)
            sum += mOperations[list[last]].size;
        const auto drop = [&](size_t from, size_t to) {
            list.erase(list.begin() + std::ptrdiff_t(from), list.begin() + std::ptrdiff_t(to));
        };

        // Everything fits whole, also when no read is endangered. What w leaves unspent passes to
        // later writes: for w 100 to 150, budget 20 and reads 90 to 120 and 130 to 160, 60 of 70
        // bytes are used and the budget becomes 10.
        if (sum <= w.size + budget) {
            for (size_t i = first; i < last; ++i) addToBuffer(g, mOperations[list[i]]);
            drop(first, last);
            budget = budget + w.size - sum;
        } else if (last - first == 1) {
            CopyOperation& r = mOperations[list[first]];
            const uint64_t r0 = r.sourceOffset;
            const uint64_t r1 = endOf(r);
            const uint64_t head = w0 > r0 ? w0 - r0 : 0;
            const uint64_t tail = r1 > w1 ? r1 - w1 : 0;
            // The tail can't be 0 here, or the read would have fitted above, so what stays is not
            // empty. For w 100 to 150, budget 20 and a read of 90 to 300, 90 to 150 is buffered,
            // 150 to 300 stays and the budget drops to 10.
            if (head <= budget) {
                addToBuffer(g, piece(r, r0, r1 - tail));
                r = piece(r, r1 - tail, r1);
                budget -= head;
            } else if (tail <= budget) {
                addToBuffer(g, piece(r, r0 + head, r1));
                r = piece(r, r0, r0 + head);
                budget -= tail;
            } else {
                // Both sides exceed the budget, so the read splits in three and the shorter side
                // gets the whole budget. For w 100 to 150, budget 20 and a read of 0 to 400, 100
                // to 170 is buffered, leaving 0 to 100 and 170 to 400.
                const uint64_t from = tail < head ? w0 - budget : w0;
                const uint64_t to = tail < head ? w1 : w1 + budget;
                addToBuffer(g, piece(r, from, to));
                const CopyOperation after = piece(r, to, r1);
                r = piece(r, r0, from);
                // May move the storage of mOperations, so r must not be used after this. The
                // indices in the lists stay valid.
                mOperations.push_back(after);
                list.insert(list.begin() + std::ptrdiff_t(first + 1), uint32_t(mOperations.size() - 1));
                budget = 0;
            }
        } else {
            // With two or more reads, only the first and the last can reach outside the write;
            // those between lie wholly inside it. An entry stays true when its read is buffered
            // completely and can leave the list.
            std::vector<bool> whole(last - first, true);
            CopyOperation& f = mOperations[list[first]];
            if (f.sourceOffset >= w0) {
                addToBuffer(g, f);
            } else if (const uint64_t head = w0 - f.sourceOffset; head > budget) {
                // The head is too long to pay for, so only the endangered part is buffered and the
                // bytes before w0 stay pending.
                addToBuffer(g, piece(f, w0, endOf(f)));
                f = piece(f, f.sourceOffset, w0);
                whole[0] = false;
            } else {
                addToBuffer(g, f);
                budget -= head;
            }
            for (size_t i = first + 1; i + 1 < last; ++i) addToBuffer(g, mOperations[list[i]]);
            CopyOperation& z = mOperations[list[last - 1]];
            if (endOf(z) <= w1) {
                addToBuffer(g, z);
            } else if (const uint64_t tail = endOf(z) - w1; tail <= budget) {
                addToBuffer(g, z);
                budget -= tail;
            } else {
                addToBuffer(g, piece(z, z.sourceOffset, w1));
                z = piece(z, w1, endOf(z));
                whole.back() = false;
            }
            // Moves the shortened reads to the front of the range and erases the others. They were
            // only cut at the edges of the write, so the list stays sorted and disjoint.
            size_t keep = first;
            for (size_t i = first; i < last; ++i) {
                if (!whole[i - first]) list[keep++] = list[i];
            }
            list.erase(list.begin() + std::ptrdiff_t(keep), list.begin() + std::ptrdiff_t(last));
        }
    }
}

}  // namespace kvp::patchplan
