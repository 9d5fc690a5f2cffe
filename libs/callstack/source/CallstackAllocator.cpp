#include <quarn/callstack/CallstackAllocator.h>

#include <quarn/callstack/Callstack.h>

#include <new>

namespace Quarn::Callstack {

Quarn::Allocator::ICoreAllocator& CallstackAllocator::Target() {
    if (mpAllocator == nullptr) mpAllocator = GetAllocator();
    if (mpAllocator == nullptr) throw std::bad_alloc();
    return *mpAllocator;
}

void* CallstackAllocator::allocate(size_t n, int flags) {
    void* p = Target().Alloc(n, mpName, static_cast<unsigned>(flags));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* CallstackAllocator::allocate(size_t n, size_t alignment, size_t offset, int flags) {
    void* p = Target().Alloc(n, mpName, static_cast<unsigned>(flags), static_cast<unsigned>(alignment),
                             static_cast<unsigned>(offset));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void CallstackAllocator::deallocate(void* p, size_t n) {
    if (p != nullptr) Target().Free(p, n);
}

}  // namespace Quarn::Callstack
