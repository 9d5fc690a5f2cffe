// Base of I/O-library objects made with new that must be freed through the allocator that made
// them, whichever that was: each block starts with a 16-byte header naming its allocator.
#pragma once

#include <cstddef>

namespace Quarn::Allocator {

class ICoreAllocator;

// The block scheme shared by the libraries' zone objects: the allocator sits in the first 8 bytes
// of a 16-byte header and the object starts right after it. ZoneAllocate returns the object's
// address, or null when the allocator is null or does not deliver; ZoneFree (null allowed) gives
// the block back to the allocator recorded in its header.
void* ZoneAllocate(size_t size, ICoreAllocator* allocator, const char* name, unsigned int flags) noexcept;
void ZoneFree(void* object) noexcept;

class QuarnIOZoneObject {
public:
    static constexpr size_t kHeaderSize = 16;

    // Each returns null when the allocator does not deliver (the object is not constructed then).
    // A null allocator means the I/O library's allocator.
    static void* operator new(size_t size) noexcept;
    static void* operator new(size_t size, ICoreAllocator* allocator) noexcept;
    static void* operator new(size_t size, const char* name, unsigned int flags) noexcept;
    static void* operator new(size_t size, ICoreAllocator* allocator, const char* name, unsigned int flags) noexcept;

    static void operator delete(void* object) noexcept;
    // Matching forms, used when a constructor throws.
    static void operator delete(void* object, ICoreAllocator*) noexcept { operator delete(object); }
    static void operator delete(void* object, const char*, unsigned int) noexcept { operator delete(object); }
    static void operator delete(void* object, ICoreAllocator*, const char*, unsigned int) noexcept {
        operator delete(object);
    }
};

}  // namespace Quarn::Allocator
