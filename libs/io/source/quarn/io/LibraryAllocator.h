// A container allocator over the I/O library allocator (Quarn::IO::GetAllocator), for the
// library's working strings and lists. Like every container allocator, a failed allocation throws
// std::bad_alloc.
#pragma once

#include <cstddef>

namespace Quarn::IO {

class LibraryAllocator {
public:
    explicit LibraryAllocator(const char* name = "QuarnIO") : mpName(name) {}

    void* allocate(size_t n, int flags = 0);
    void* allocate(size_t n, size_t alignment, size_t offset, int flags = 0);
    void deallocate(void* p, size_t n);

    const char* get_name() const { return mpName; }
    void set_name(const char* name) { mpName = name; }

    friend bool operator==(const LibraryAllocator&, const LibraryAllocator&) { return true; }

private:
    const char* mpName;
};

}  // namespace Quarn::IO
