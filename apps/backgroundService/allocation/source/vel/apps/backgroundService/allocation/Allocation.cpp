#include <vel/apps/backgroundService/allocation/Allocation.h>

#include <vel/ExpandFormatToStr.h>
#include <vel/foundation/assert/Assert.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

namespace {

constexpr std::size_t kNewMemoryWarningSize = std::size_t{1} << 30;
constexpr std::size_t kMaxMallocAlignment = alignof(std::max_align_t);

using vel::foundation::AssertLevel;
using vel::foundation::detail::assertFailed;

// Kept out of line so that the common path stays one comparison and one malloc call.
[[gnu::cold, gnu::noinline]] void reportLargeAllocation(std::size_t size) {
    const std::string message = vel::expandFormatToStr("Allocating a large section of memory, {}", size);
    assertFailed(AssertLevel::Fatal, "size < kNewMemoryWarningSize", "", __LINE__, "malloc_throw", 0, message);
}

// The new-handler loop after a failed malloc: the handler runs as often as it returns.
[[gnu::cold, gnu::noinline]] void* retryMalloc(std::size_t size) {
    for (;;) {
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
        if (void* p = std::malloc(size)) return p;
    }
}

// Over-aligned memory from posix_memalign, released with free like the rest. An alignment that is
// not a power of two cannot be served: malloc's alignment is all that is left.
void* allocateAligned(std::size_t size, std::size_t align) {
    if (size >= kNewMemoryWarningSize) [[unlikely]]
        reportLargeAllocation(size);
    for (;;) {
        void* p = nullptr;
        const int error = ::posix_memalign(&p, align, size);
        if (error == 0) return p;
        if (error == EINVAL) {
            if (void* q = std::malloc(size)) return q;
            return retryMalloc(size);
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

struct AlignedFormTexts {
    const char* function;
    const char* alignmentExceeded;
    const char* offsetNotSupported;
};

constexpr AlignedFormTexts kSingleTexts{"operator new", "new(): maximum alignment of malloc exceeded",
                                        "new(): alignment offset not supported"};
constexpr AlignedFormTexts kArrayTexts{"operator new[]", "new[](): maximum alignment of malloc exceeded",
                                       "new[](): alignment offset not supported"};

void* alignedNamedNew(std::size_t size, std::size_t align, std::size_t alignOffset, const AlignedFormTexts& texts) {
    if (align > kMaxMallocAlignment) {
        assertFailed(AssertLevel::Fatal, "align <= alignof(max_align_t)", "", __LINE__, texts.function, 0,
                     texts.alignmentExceeded);
    }
    if (alignOffset != 0) {
        assertFailed(AssertLevel::Fatal, "alignOffset == 0", "", __LINE__, texts.function, 0, texts.offsetNotSupported);
    }
    // malloc's 16 bytes would leave an over-aligned object misaligned (aligned vector loads fault).
    if (align > kMaxMallocAlignment) return allocateAligned(size, align);
    return malloc_throw(size);
}

}  // namespace

void* malloc_throw(std::size_t size) {
    if (size >= kNewMemoryWarningSize) [[unlikely]]
        reportLargeAllocation(size);
    if (void* p = std::malloc(size)) [[likely]]
        return p;
    return retryMalloc(size);
}

void* operator new(std::size_t size) { return malloc_throw(size); }

void operator delete(void* p) noexcept { std::free(p); }
// What the runtime's sized form does too; defined beside the unsized one so that the pair agrees.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

void* operator new(std::size_t size, const char*, int, unsigned, const char*, int) { return malloc_throw(size); }

void* operator new[](std::size_t size, const char*, int, unsigned, const char*, int) { return malloc_throw(size); }

void* operator new(std::size_t size, std::size_t align, std::size_t alignOffset, const char*, int, unsigned,
                   const char*, int) {
    return alignedNamedNew(size, align, alignOffset, kSingleTexts);
}

void* operator new[](std::size_t size, std::size_t align, std::size_t alignOffset, const char*, int, unsigned,
                     const char*, int) {
    return alignedNamedNew(size, align, alignOffset, kArrayTexts);
}

#if defined(__SANITIZE_ADDRESS__)
// The other forms come from the runtime library, which in a plain build takes its memory from
// operator new above (and so from malloc). AddressSanitizer's runtime brings forms of its own that
// record which family a block came from and stop the process when delete[] or a sized delete meets
// a block from malloc, so under it every form is served here, on malloc and free.
void* operator new[](std::size_t size) { return malloc_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return malloc_throw(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return malloc_throw(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) {
    return allocateAligned(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocateAligned(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, static_cast<std::size_t>(align));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, static_cast<std::size_t>(align));
    } catch (...) {
        return nullptr;
    }
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif
