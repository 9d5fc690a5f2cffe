// The allocator interface of the runtime libraries and the process-wide
// default allocator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::Allocator {

// Allocation flags; every caller passes MEM_TEMP (0).
enum : unsigned int {
    MEM_TEMP = 0,
    MEM_PERM = 1,
};

// Extra arguments of AllocWithParams; the first field is the memory tag.
struct AllocationParameters {
    const char* name = nullptr;
};

class ICoreAllocator {
public:
    virtual ~ICoreAllocator() = default;

    // name is a memory tag such as "QuarnThread/Mutex", or null.
    virtual void* Alloc(size_t size, const char* name, unsigned int flags) = 0;
    // The block is placed so that (block + alignOffset) is a multiple of align.
    virtual void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                        unsigned int alignOffset = 0) = 0;
    // size is the size given to Alloc, or 0 when the caller does not know it.
    virtual void Free(void* block, size_t size = 0) = 0;

    // Forward to Alloc with the name taken from params (null params: no name).
    virtual void* AllocWithParams(size_t size, const AllocationParameters* params, unsigned int flags);
    virtual void* AllocWithParams(size_t size, const AllocationParameters* params, unsigned int flags,
                                  unsigned int align, unsigned int alignOffset = 0);
};

// The process-wide default allocator. Without one installed, raises the
// assertion "no default allocator set" (Quarn::Thread::AssertionFailure) and
// returns null.
ICoreAllocator* GetDefaultAllocator();

// Installs the default allocator; null removes it. Installing one while one is
// installed (the same one too) raises "default allocator already set"; the new
// one is installed in every case. The allocator is not owned. Written while no
// other thread uses the libraries (the application core's start and end).
void SetDefaultAllocator(ICoreAllocator* allocator);

}  // namespace Quarn::Allocator
