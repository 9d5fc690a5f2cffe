#include <quarn/callstack/Callstack.h>
#include <quarn/mirelock/MirelockCallstack.h>

namespace Quarn::Mirelock {

namespace {
// More than any report keeps (50 addresses).
constexpr int32_t kMaxWalk = 256;
}  // namespace

bool GetCallstack(void** addresses, int32_t maxCount, int32_t* count) {
    int32_t stored = 0;
    if (addresses != nullptr && maxCount > 0) {
        // The library keeps its last entry for a null terminator: one more slot is walked
        // into a local array so that maxCount addresses can come back.
        void* walked[kMaxWalk + 1];
        const size_t capacity = static_cast<size_t>(maxCount < kMaxWalk ? maxCount : kMaxWalk) + 1;
        stored = static_cast<int32_t>(Quarn::Callstack::GetCallstack(walked, capacity, nullptr));
        for (int32_t i = 0; i < stored; ++i) addresses[i] = walked[i];
    }
    if (count != nullptr) *count = stored;
    return stored > 0;
}

void InitCallstack() {}

void ShutdownCallstack() {}

}  // namespace Quarn::Mirelock
