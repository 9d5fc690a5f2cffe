#pragma once
// The container allocator of the call-stack library and its text type.
#include <quarn/allocator/ICoreAllocator.h>

#include <quarnstl/string.h>
#include <quarnstl/vector.h>

#include <cstddef>

namespace Quarn::Callstack {

// A container allocator over an ICoreAllocator; a null one means the library
// allocator (GetAllocator), taken at the first allocation and kept, so that
// every block goes back where it came from. Like every container allocator, a
// failed allocation throws std::bad_alloc.
class CallstackAllocator {
public:
    explicit CallstackAllocator(const char* name = "QuarnCallstack") : mpName(name) {}
    CallstackAllocator(Quarn::Allocator::ICoreAllocator* allocator, const char* name)
        : mpAllocator(allocator), mpName(name) {}

    void* allocate(size_t n, int flags = 0);
    void* allocate(size_t n, size_t alignment, size_t offset, int flags = 0);
    void deallocate(void* p, size_t n);

    const char* get_name() const { return mpName; }
    void set_name(const char* name) { mpName = name; }
    Quarn::Allocator::ICoreAllocator* get_allocator() const { return mpAllocator; }
    void set_allocator(Quarn::Allocator::ICoreAllocator* allocator) { mpAllocator = allocator; }

    friend bool operator==(const CallstackAllocator& a, const CallstackAllocator& b) {
        return a.mpAllocator == b.mpAllocator;
    }

private:
    Quarn::Allocator::ICoreAllocator& Target();

    Quarn::Allocator::ICoreAllocator* mpAllocator = nullptr;
    const char* mpName;
};

// The library's text: inline room for 255 characters, then the heap of the
// library allocator.
using FixedString = quarnstl::basic_string<char, CallstackAllocator, 255>;
// Wide paths (32-bit code points), inline room for 256.
using FixedWString = quarnstl::basic_string<wchar_t, CallstackAllocator, 256>;

template <typename T>
using Vector = quarnstl::vector<T, CallstackAllocator>;

}  // namespace Quarn::Callstack
