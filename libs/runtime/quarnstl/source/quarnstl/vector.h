// A growable array that allocates from the allocator it stores.
#pragma once

#include <quarnstl/allocator.h>

#include <cstddef>
#include <new>
#include <utility>

namespace quarnstl {

// [mpBegin, mpEnd) holds live elements and [mpEnd, mpCapacity) raw memory; all three pointers are
// null until the first allocation. A growth moves every element, so pointers, references and
// iterators into the vector end there.
template <typename T, typename Allocator = allocator>
class vector {
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    explicit vector(const Allocator& a = Allocator()) : mAllocator(a) {}
    vector(const vector& o) : mAllocator(o.mAllocator) {
        reserve(o.size());
        for (const T& v : o) push_back(v);
    }
    // The source is left with null pointers, so its destructor destroys and frees nothing.
    vector(vector&& o) noexcept
        : mpBegin(o.mpBegin), mpEnd(o.mpEnd), mpCapacity(o.mpCapacity), mAllocator(o.mAllocator) {
        o.mpBegin = o.mpEnd = o.mpCapacity = nullptr;
    }
    vector& operator=(const vector& o) {
        if (this != &o) {
            // Old elements are destroyed before the reserve, so a growth has none to move; the
            // vector keeps its own allocator.
            clear();
            reserve(o.size());
            for (const T& v : o) push_back(v);
        }
        return *this;
    }
    ~vector() {
        clear();
        release();
    }

    size_t size() const { return static_cast<size_t>(mpEnd - mpBegin); }
    size_t capacity() const { return static_cast<size_t>(mpCapacity - mpBegin); }
    bool empty() const { return mpBegin == mpEnd; }
    T* data() { return mpBegin; }
    const T* data() const { return mpBegin; }
    T* begin() { return mpBegin; }
    T* end() { return mpEnd; }
    const T* begin() const { return mpBegin; }
    const T* end() const { return mpEnd; }
    T& operator[](size_t i) { return mpBegin[i]; }
    const T& operator[](size_t i) const { return mpBegin[i]; }
    T& back() { return mpEnd[-1]; }

    void reserve(size_t n) {
        if (n > capacity()) grow_to(n);
    }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (mpEnd == mpCapacity) {
            // Build first: args may refer to an element that the growth moves.
            T tmp(std::forward<Args>(args)...);
            // Capacities run 1, 2, 4, 8 from an empty vector.
            grow_to(capacity() ? capacity() * 2 : 1);
            ::new (mpEnd) T(std::move(tmp));
        } else {
            ::new (mpEnd) T(std::forward<Args>(args)...);
        }
        // mpEnd moves only once the element is built, so the live range never covers raw memory.
        return *mpEnd++;
    }
    void push_back(const T& v) { emplace_back(v); }
    void push_back(T&& v) { emplace_back(std::move(v)); }
    void pop_back() { (--mpEnd)->~T(); }

    // Destroys from the back and keeps the storage for reuse.
    void clear() {
        while (mpEnd != mpBegin) (--mpEnd)->~T();
    }

private:
    // n must be at least size(), as nothing here checks that the elements fit.
    void grow_to(size_t n) {
        T* fresh = static_cast<T*>(mAllocator.allocate(n * sizeof(T), alignof(T), 0, 0));
        T* out = fresh;
        for (T* p = mpBegin; p != mpEnd; ++p, ++out) {
            ::new (out) T(std::move(*p));
            p->~T();
        }
        // Runs before the members change, as the old block's size is computed from them.
        release();
        mpBegin = fresh;
        mpEnd = out;
        mpCapacity = fresh + n;
    }

    // Frees memory alone; the elements must have been destroyed or moved out already.
    void release() {
        if (mpBegin) mAllocator.deallocate(mpBegin, capacity() * sizeof(T));
        mpBegin = mpEnd = mpCapacity = nullptr;
    }

    T* mpBegin = nullptr;
    T* mpEnd = nullptr;
    T* mpCapacity = nullptr;
    Allocator mAllocator;
};

}  // namespace quarnstl
