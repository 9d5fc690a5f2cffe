#include <quarn/io/LibraryAllocator.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/IOSetup.h>

#include <new>

namespace Quarn::IO {

Allocator::ICoreAllocator& LibraryAllocator::Target() const {
    Allocator::ICoreAllocator* a = mpAllocator ? mpAllocator : GetAllocator();
    if (!a) throw std::bad_alloc();
    return *a;
}

void* LibraryAllocator::allocate(size_t n, int flags) {
    void* p = Target().Alloc(n, mpName, static_cast<unsigned>(flags));
    if (!p) throw std::bad_alloc();
    return p;
}

void* LibraryAllocator::allocate(size_t n, size_t alignment, size_t offset, int flags) {
    void* p = Target().Alloc(n, mpName, static_cast<unsigned>(flags), static_cast<unsigned>(alignment),
                             static_cast<unsigned>(offset));
    if (!p) throw std::bad_alloc();
    return p;
}

void LibraryAllocator::deallocate(void* p, size_t n) {
    if (p) Target().Free(p, n);
}

}  // namespace Quarn::IO
