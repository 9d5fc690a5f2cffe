// Allocation functions of test binaries: plain malloc/free with the same
// contract as the executables' own (never null; new-handler, then bad_alloc).
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
constexpr std::size_t kNewMemoryWarningSize = 0x40000000;

void* allocate(std::size_t size) {
    if (size >= kNewMemoryWarningSize)
        std::fprintf(stderr, "ASSERT FAILED: size < kNewMemoryWarningSize: Allocating a large section of memory, %zu\n",
                     size);
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The named array allocation of the maker's libraries: everything but the size is ignored.
void* operator new[](std::size_t size, const char*, int, unsigned, const char*, int) { return allocate(size); }
