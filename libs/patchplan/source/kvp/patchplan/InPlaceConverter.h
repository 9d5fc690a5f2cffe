// Rewrites a plan's local copy operations so that the new files can be written over the
// installed files of the same path: copies route through two memory buffers, and every
// pending read of bytes a write overwrites is buffered first.
#pragma once

#include "kvp/patchplan/PatchPlan.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kvp::patchplan {

// Converts the plan, or leaves it as it is when it has no local copy operations or is
// already in place. Throws std::runtime_error; a plan that threw must not be used.
bool convertPlanToInPlace(PatchPlan& plan, uint64_t bufferSize);

// One conversion. The condition variable is notified (never waited on, the mutex never
// locked) whenever more operations have been appended to the plan.
class InPlaceConverter {
public:
    InPlaceConverter(PatchPlan& plan, uint64_t bufferSize, std::condition_variable& appended, std::mutex& mutex);
    bool run();

private:
    using SourceList = std::vector<uint32_t>;

    void processSourceList(uint32_t source);
    void placeInBuffer(SourceList& list, uint32_t buffer);
    void addToBuffer(uint32_t buffer, const CopyOperation& op);
    void flushBuffer(uint32_t buffer);
    void splitOverlappingReads(SourceList& list, std::vector<CopyOperation>& targetCopies);

    PatchPlan& mPlan;
    std::vector<CopyOperation> mOperations;
    std::vector<SourceList> mSourceLists;
    uint64_t mBufferSize;
    std::array<uint64_t, 2> mBufferUsed{};
    std::array<std::vector<CopyOperation>, 2> mBufferWrites;
    std::condition_variable& mAppended;
    std::mutex& mMutex;  // handed on for a consumer; never locked here
    std::vector<bool> mSourceIncluded;
    std::vector<bool> mTargetIncluded;
    std::vector<int32_t> mSameSource;
};

}  // namespace kvp::patchplan
