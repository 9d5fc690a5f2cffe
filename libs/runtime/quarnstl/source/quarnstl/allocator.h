// The container library's default allocator and its process-wide default instance.
#pragma once

#include <cstddef>

namespace quarnstl {

// Allocators of this library take (size, flags) and (size, alignment, offset, flags) and release
// with (pointer, size). None reports failure by result: a failed allocation throws std::bad_alloc.
class allocator {
public:
    explicit allocator(const char* name = "quarnstl") : mName(name) {}

    void* allocate(size_t n, int flags = 0);
    void* allocate(size_t n, size_t alignment, size_t offset, int flags = 0);
    void deallocate(void* p, size_t n);

    const char* get_name() const { return mName; }
    void set_name(const char* name) { mName = name; }

    friend bool operator==(const allocator&, const allocator&) { return true; }

private:
    const char* mName;
};

allocator* GetDefaultAllocator();
allocator* SetDefaultAllocator(allocator* a);

}  // namespace quarnstl
