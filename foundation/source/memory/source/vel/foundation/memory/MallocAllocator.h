#pragma once

// The program's allocator for the maker's libraries: blocks from the C heap
// with an 8-byte header (offset to the buffer start and a sentinel) in front
// of the payload, for any power-of-two alignment of the payload or of an
// offset inside it.

#include <quarn/allocator/ICoreAllocator.h>

#include <cstddef>
#include <cstdint>

namespace vel::foundation {

inline constexpr uint32_t kAllocSentinel = 0xA110CA11;

class MallocAllocator : public Quarn::Allocator::ICoreAllocator {
public:
    // name is kept (not copied) for the out-of-memory report.
    explicit MallocAllocator(const char* name);

    // Align 16, offset 0.
    void* Alloc(size_t size, const char* name, unsigned int flags) override;
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                unsigned int alignOffset = 0) override;
    // A block whose header sentinel is damaged is reported and not freed.
    void Free(void* block, size_t size = 0) override;

    const char* getName() const { return mName; }

private:
    void* AllocImpl(size_t size, unsigned int flags, unsigned int align, unsigned int alignOffset);

    const char* mName;
};

}  // namespace vel::foundation
