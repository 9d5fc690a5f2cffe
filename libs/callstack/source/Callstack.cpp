#include <quarn/callstack/Callstack.h>

#include <quarn/thread/ThreadBase.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace Quarn::Callstack {

namespace {

struct FrameRecord {
    const FrameRecord* next;  // the caller's saved frame pointer
    void* returnAddress;      // into the caller
};

// Follows the chain from frame while every saved frame pointer lies above
// lower and not above upper.
size_t Walk(void* addresses[], size_t count, size_t capacity, const FrameRecord* frame, uintptr_t lower,
            uintptr_t upper) {
    while (count + 1 < capacity && frame != nullptr) {
        const FrameRecord* next = frame->next;
        void* returnAddress = frame->returnAddress;
        const auto nextAddress = reinterpret_cast<uintptr_t>(next);
        if (nextAddress <= lower || nextAddress > upper || returnAddress == nullptr || next == nullptr) break;
        addresses[count++] = returnAddress;
        frame = next;
    }
    return count;
}

}  // namespace

__attribute__((noinline)) size_t GetCallstack(void* addresses[], size_t capacity, const CallstackContext* context) {
    if (addresses == nullptr || capacity == 0) return 0;
    size_t count = 0;
    uintptr_t lower = 0;
    uintptr_t upper = UINTPTR_MAX;
    const FrameRecord* frame = nullptr;
    if (context != nullptr) {
        if (context->mIP == 0) return 0;
        if (context->mThreadFlags & 1) {
            lower = context->mStackLimit;
            upper = context->mStackBase;
        }
        if (capacity > 1) addresses[count++] = reinterpret_cast<void*>(context->mIP);
        frame = reinterpret_cast<const FrameRecord*>(context->mFP);
    } else {
        // The calling thread's own stack bounds the walk, so a broken chain
        // (code built without frame pointers) ends it instead of faulting.
        void* base = nullptr;
        void* limit = nullptr;
        if (Quarn::Thread::GetPthreadStackInfo(&base, &limit)) {
            lower = reinterpret_cast<uintptr_t>(limit);
            upper = reinterpret_cast<uintptr_t>(base);
        }
        // This call's own record: its return address leads into the caller.
        frame = static_cast<const FrameRecord*>(__builtin_frame_address(0));
    }
    count = Walk(addresses, count, capacity, frame, lower, upper);
    addresses[count] = nullptr;
    return count;
}

void* GetModuleBaseAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

size_t GetModuleFileName(const void* address, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return 0;
    const size_t length = std::min(std::strlen(info.dli_fname), size - 1);
    std::memcpy(buffer, info.dli_fname, length);
    buffer[length] = '\0';
    return length;
}

}  // namespace Quarn::Callstack
