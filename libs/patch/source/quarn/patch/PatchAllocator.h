// The patch library's allocator and the container allocators over it.
#pragma once

#include <quarn/io/LibraryAllocator.h>

#include <quarnstl/string.h>
#include <quarnstl/vector.h>

#include <cstddef>
#include <new>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::Patch {

// The allocator set with SetAllocator, else the process default allocator.
Allocator::ICoreAllocator* GetAllocator();
// Null goes back to the process default. Containers keep the allocator they were made with.
void SetAllocator(Allocator::ICoreAllocator* allocator);

inline constexpr const char* kMemoryTag = "QuarnPatch";

// A container allocator bound to the library allocator of the moment it is made.
inline IO::LibraryAllocator MakeContainerAllocator() { return IO::LibraryAllocator(GetAllocator(), kMemoryTag); }

using String = quarnstl::basic_string<char, IO::LibraryAllocator>;
template <typename T>
using Vector = quarnstl::vector<T, IO::LibraryAllocator>;

// Empties a vector and gives its storage back.
template <typename T>
void ReleaseVector(Vector<T>& v) {
    Vector<T> gone(std::move(v));
}

// Makes v exactly n elements long; new elements are copies of fill.
template <typename T>
void ResizeVector(Vector<T>& v, size_t n, const T& fill) {
    while (v.size() > n) v.pop_back();
    v.reserve(n);
    while (v.size() < n) v.push_back(fill);
}

// A standard allocator over an ICoreAllocator, for the segment list's nodes.
void* AllocateFrom(Allocator::ICoreAllocator* allocator, size_t size, size_t align);
void FreeTo(Allocator::ICoreAllocator* allocator, void* block, size_t size);

template <typename T>
class StdAllocator {
public:
    using value_type = T;

    StdAllocator() : mpAllocator(GetAllocator()) {}
    explicit StdAllocator(Allocator::ICoreAllocator* allocator) : mpAllocator(allocator) {}
    template <typename U>
    StdAllocator(const StdAllocator<U>& other) : mpAllocator(other.Target()) {}

    T* allocate(size_t n) { return static_cast<T*>(AllocateFrom(mpAllocator, n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t n) { FreeTo(mpAllocator, p, n * sizeof(T)); }

    Allocator::ICoreAllocator* Target() const { return mpAllocator; }

    template <typename U>
    bool operator==(const StdAllocator<U>& other) const {
        return mpAllocator == other.Target();
    }

private:
    Allocator::ICoreAllocator* mpAllocator;
};

}  // namespace Quarn::Patch
