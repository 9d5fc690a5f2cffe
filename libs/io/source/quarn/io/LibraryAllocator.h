// A container allocator over the I/O library allocator (Quarn::IO::GetAllocator), for the
// library's working strings and lists, or over another ICoreAllocator the caller names (the
// asynchronous registry's). Like every container allocator, a failed allocation throws
// std::bad_alloc.
#pragma once

#include <cstddef>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::IO {

class LibraryAllocator {
public:
    explicit LibraryAllocator(const char* name = "QuarnIO") : mpName(name) {}
    // A null allocator means the library allocator.
    LibraryAllocator(Allocator::ICoreAllocator* allocator, const char* name) : mpAllocator(allocator), mpName(name) {}

    void* allocate(size_t n, int flags = 0);
    void* allocate(size_t n, size_t alignment, size_t offset, int flags = 0);
    void deallocate(void* p, size_t n);

    const char* get_name() const { return mpName; }
    void set_name(const char* name) { mpName = name; }

    friend bool operator==(const LibraryAllocator& a, const LibraryAllocator& b) {
        return a.mpAllocator == b.mpAllocator;
    }

private:
    Allocator::ICoreAllocator& Target() const;

    Allocator::ICoreAllocator* mpAllocator = nullptr;
    const char* mpName;
};

}  // namespace Quarn::IO
