#include <quarn/io/Stream.h>

#include <quarn/allocator/ICoreAllocator.h>

namespace Quarn::IO {
int32_t StreamImpl::AddRef() { return mnRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t StreamImpl::Release() {
    const int32_t count = mnRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count != 0) return count;
    // References taken and dropped while the stream is torn down must not
    // start a second destruction.
    mnRefCount.store(1, std::memory_order_relaxed);
    if (Allocator::ICoreAllocator* allocator = mpCoreAllocator) {
        this->~StreamImpl();
        allocator->Free(this, 0);
    } else {
        delete this;
    }
    return 0;
}
}  // namespace Quarn::IO
