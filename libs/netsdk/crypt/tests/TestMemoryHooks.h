#pragma once
// The crypto test binary supplies the SDK's memory hooks itself, as a program
// does: they count live blocks per tag and fail on request.

#include <cstdint>

namespace cryptest {

// Allocations under tag fail while set.
void FailAllocations(std::int32_t tag, bool fail);
// Blocks allocated under tag and not yet freed.
int LiveBlocks(std::int32_t tag);
// Allocations made under tag so far, failed ones included.
int AllocationCount(std::int32_t tag);

// Fails allocations of one tag for its lifetime.
class FailingAllocations {
public:
    explicit FailingAllocations(std::int32_t tag) : mTag(tag) { FailAllocations(tag, true); }
    ~FailingAllocations() { FailAllocations(mTag, false); }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

private:
    std::int32_t mTag;
};

}  // namespace cryptest
