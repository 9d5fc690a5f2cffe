/*
 * Keeps one process-wide allocator pointer, read and written without a lock, and turns calls that
 * carry AllocationParameters into calls of the matching plain Alloc overload. The release store in
 * SetDefaultAllocator pairs with the acquire load in GetDefaultAllocator, so a thread that sees
 * the pointer also sees what was written to the allocator before it was installed.
 */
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
    // Installing over another one is reported, yet the new one is stored all the same.
    if (allocator && gpDefaultAllocator.load(std::memory_order_acquire))
        Quarn::Thread::AssertionFailure("default allocator already set");
    // Check and store are two separate steps, so two overlapping installs could both pass the
    // check.
    gpDefaultAllocator.store(allocator, std::memory_order_release);
}

}  // namespace Quarn::Allocator
