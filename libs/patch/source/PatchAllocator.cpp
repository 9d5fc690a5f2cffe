/*
 * Holds the process-wide allocator in one atomic pointer; release on store and acquire on load
 * make a newly set allocator's contents visible to other threads. Setting null brings back the
 * default.
 */
#include <quarn/patch/PatchAllocator.h>

#include <quarn/allocator/ICoreAllocator.h>

#include <atomic>

namespace Quarn::Patch {

namespace {
std::atomic<Allocator::ICoreAllocator*> gpAllocator{nullptr};
}

Allocator::ICoreAllocator* GetAllocator() {
    Allocator::ICoreAllocator* a = gpAllocator.load(std::memory_order_acquire);
    return a ? a : Allocator::GetDefaultAllocator();
}

void SetAllocator(Allocator::ICoreAllocator* allocator) { gpAllocator.store(allocator, std::memory_order_release); }

void* AllocateFrom(Allocator::ICoreAllocator* allocator, size_t size, size_t align) {
    if (!allocator) throw std::bad_alloc();
    void* p = allocator->Alloc(size, kMemoryTag, Allocator::MEM_TEMP, static_cast<unsigned>(align), 0);
    if (!p) throw std::bad_alloc();
    return p;
}

// Pass the allocator and size used for the allocation, not whatever GetAllocator returns by now.
void FreeTo(Allocator::ICoreAllocator* allocator, void* block, size_t size) {
    if (block && allocator) allocator->Free(block, size);
}

}  // namespace Quarn::Patch
