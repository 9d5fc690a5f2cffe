/*
 * Prefixes each object with a header that stores its allocator, so freeing needs only the object's
 * address. The operator new forms reach ZoneAllocate through Allocate, which replaces a null
 * allocator with the library's; operator delete goes to ZoneFree, which steps back to the header.
 */
#include <quarn/io/ZoneObject.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/IOSetup.h>

namespace Quarn::Allocator {

namespace {
constexpr const char* kZoneName = "QUARNIO/QuarnIOZoneObject";

void* Allocate(size_t size, ICoreAllocator* allocator, const char* name, unsigned int flags) {
    return ZoneAllocate(size, allocator ? allocator : IO::GetAllocator(), name, flags);
}
}  // namespace

void* ZoneAllocate(size_t size, ICoreAllocator* allocator, const char* name, unsigned int flags) noexcept {
    // Comparing against the maximum minus the header keeps the sum below from wrapping to a tiny
    // block.
    if (!allocator || size > ~size_t(0) - QuarnIOZoneObject::kHeaderSize) return nullptr;
    // Aligned 8 at offset 16: the object itself, 16 bytes in, is aligned.
    void* block =
            allocator->Alloc(size + QuarnIOZoneObject::kHeaderSize, name, flags, 8, QuarnIOZoneObject::kHeaderSize);
    if (!block) return nullptr;
    *static_cast<ICoreAllocator**>(block) = allocator;
    return static_cast<char*>(block) + QuarnIOZoneObject::kHeaderSize;
}

// Being noexcept, a null return makes the new expression yield null without running the
// constructor.
void* QuarnIOZoneObject::operator new(size_t size) noexcept { return Allocate(size, nullptr, kZoneName, 0); }

void* QuarnIOZoneObject::operator new(size_t size, ICoreAllocator* allocator) noexcept {
    return Allocate(size, allocator, kZoneName, 0);
}

void* QuarnIOZoneObject::operator new(size_t size, const char* name, unsigned int flags) noexcept {
    return Allocate(size, nullptr, name, flags);
}

void* QuarnIOZoneObject::operator new(size_t size, ICoreAllocator* allocator, const char* name,
                                      unsigned int flags) noexcept {
    return Allocate(size, allocator, name, flags);
}

// Accepts only null or a pointer ZoneAllocate returned, since the word at the block's start is
// used as the allocator.
void ZoneFree(void* object) noexcept {
    if (!object) return;
    void* block = static_cast<char*>(object) - QuarnIOZoneObject::kHeaderSize;
    (*static_cast<ICoreAllocator**>(block))->Free(block, 0);
}

void QuarnIOZoneObject::operator delete(void* object) noexcept { ZoneFree(object); }

}  // namespace Quarn::Allocator
