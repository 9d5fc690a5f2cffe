#include <quarn/allocator/ICoreAllocator.h>

#include <quarn/thread/ThreadBase.h>

#include <atomic>

namespace Quarn::Allocator {

void* ICoreAllocator::AllocWithParams(size_t size, const AllocationParameters* params, unsigned int flags) {
    return Alloc(size, params ? params->name : nullptr, flags);
}

void* ICoreAllocator::AllocWithParams(size_t size, const AllocationParameters* params, unsigned int flags,
                                      unsigned int align, unsigned int alignOffset) {
    return Alloc(size, params ? params->name : nullptr, flags, align, alignOffset);
}

namespace {
std::atomic<ICoreAllocator*> gpDefaultAllocator{nullptr};
}

ICoreAllocator* GetDefaultAllocator() {
    ICoreAllocator* allocator = gpDefaultAllocator.load(std::memory_order_acquire);
    if (!allocator) Quarn::Thread::AssertionFailure("no default allocator set");
    return allocator;
}

void SetDefaultAllocator(ICoreAllocator* allocator) {
    if (!allocator) {
        gpDefaultAllocator.store(nullptr, std::memory_order_release);
        return;
    }
    ICoreAllocator* expected = nullptr;
    if (!gpDefaultAllocator.compare_exchange_strong(expected, allocator, std::memory_order_acq_rel) &&
        expected != allocator)
        Quarn::Thread::AssertionFailure("default allocator already set");
}

}  // namespace Quarn::Allocator
