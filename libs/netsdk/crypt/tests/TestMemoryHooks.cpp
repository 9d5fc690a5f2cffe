#include "TestMemoryHooks.h"

#include <vel/foundation/memory/SdkMemoryHooks.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace {

struct TagState {
    bool fail = false;
    int live = 0;
    int count = 0;
};

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

std::map<std::int32_t, TagState>& Tags() {
    static std::map<std::int32_t, TagState> tags;
    return tags;
}

}  // namespace

namespace cryptest {

void FailAllocations(std::int32_t tag, bool fail) {
    std::lock_guard guard(Lock());
    Tags()[tag].fail = fail;
}

int LiveBlocks(std::int32_t tag) {
    std::lock_guard guard(Lock());
    return Tags()[tag].live;
}

int AllocationCount(std::int32_t tag) {
    std::lock_guard guard(Lock());
    return Tags()[tag].count;
}

}  // namespace cryptest

namespace vel::foundation {

void* sdkMemAlloc(std::int32_t size, std::int32_t memModule, std::int32_t, void*) {
    std::lock_guard guard(Lock());
    TagState& state = Tags()[memModule];
    ++state.count;
    if (state.fail || size <= 0) return nullptr;
    void* block = std::malloc(static_cast<std::size_t>(size));
    if (block) ++state.live;
    return block;
}

void sdkMemFree(void* block, std::int32_t memModule, std::int32_t, void*) {
    if (!block) return;
    std::lock_guard guard(Lock());
    --Tags()[memModule].live;
    std::free(block);
}

}  // namespace vel::foundation
