/*
 * Serves aligned blocks from malloc and finds the way back when they are freed. AllocImpl asks for
 * extra room, places the payload inside the buffer and writes a header just below it; Free works
 * out the header's address from the payload alone, checks the sentinel and steps back to the
 * buffer start. Both sides must therefore agree on headerOf and on the 8-byte header.
 */
#include <vel/foundation/memory/MallocAllocator.h>

#include <vel/foundation/assert/Assert.h>

#include <cstdlib>
#include <cstring>

namespace vel::foundation {

namespace {

struct AllocHeader {
    uint32_t offset;  // header address minus buffer start
    uint32_t mSentinel;
};

void report(const char* condition, const char* function, const std::string& message) {
    detail::assertFailed(AssertLevel::Fatal, condition, "", __LINE__, function, 0, message);
}

bool isPowerOf2(uint32_t value) { return (value & (value - 1)) == 0; }

// Copies the highest set bit of value - 1 into all lower bits and adds one: 24 becomes 23, then
// 31, then 32. A power of two stays as it is.
uint32_t nextPowerOf2(uint32_t value) {
    --value;
    value |= value >> 1;
    value |= value >> 2;
    value |= value >> 4;
    value |= value >> 8;
    value |= value >> 16;
    return value + 1;
}

uintptr_t roundUp(uintptr_t value, uintptr_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Eight bytes below the payload, rounded down to a multiple of 4 for the header's fields. A
// payload at an odd address thus has its header up to 11 bytes in front.
AllocHeader* headerOf(void* payload) {
    return reinterpret_cast<AllocHeader*>((reinterpret_cast<uintptr_t>(payload) - 8) & ~uintptr_t(3));
}

}  // namespace

MallocAllocator::MallocAllocator(const char* name) : mName(name != nullptr ? name : "") {}

void* MallocAllocator::Alloc(size_t size, const char*, unsigned int flags) { return AllocImpl(size, flags, 16, 0); }

void* MallocAllocator::Alloc(size_t size, const char*, unsigned int flags, unsigned int align,
                             unsigned int alignOffset) {
    return AllocImpl(size, flags, align, alignOffset);
}

// Bad arguments are reported and then served as far as possible. Only a failed allocation returns
// null.
void* MallocAllocator::AllocImpl(size_t size, unsigned int flags, unsigned int align, unsigned int alignOffset) {
    if (size == 0) {
        report("0 < size", "AllocImpl",
               detail::assertMessage("size must be non-zero, size: %d", static_cast<int>(size)));
    }
    if (alignOffset >= size) {
        report("alignOffset < size", "AllocImpl",
               detail::assertMessage("offset to align must be within the allocation, alignOffset: %d, size:%d",
                                     static_cast<int>(alignOffset), static_cast<int>(size)));
    }
    if (flags > 1) {
        report("flags == Quarn::Allocator::MEM_TEMP || flags == Quarn::Allocator::MEM_PERM", "AllocImpl",
               detail::assertMessage("invalid flags value, value:%d", static_cast<int>(flags)));
    }
    if (!isPowerOf2(align)) {
        report("Quarn::StdC::IsPowerOf2(align)", "AllocImpl",
               detail::assertMessage("requested alignment must be a power of 2, align:%d", static_cast<int>(align)));
        align = nextPowerOf2(align);
    }
    // 0 passes the test above (and is what a too large round-up gives): it
    // places the payload like 1.
    if (align == 0) {
        align = 1;
    }

    const uintptr_t offsetRounded = roundUp(alignOffset, 4);
    // Header and padding; the offset's own bytes are part of the payload.
    const size_t overhead =
            alignOffset == 0 ? (align + 7) / align * align : 8 + offsetRounded + (align >= 5 ? align : 4) - alignOffset;
    size_t bufferSize = 0;
    // A size that leaves no room for the overhead cannot be served.
    const bool sizeFits = !__builtin_add_overflow(size, overhead, &bufferSize);

    auto* buffer = sizeFits ? static_cast<uint8_t*>(std::malloc(bufferSize)) : nullptr;
    if (buffer == nullptr) {
        detail::assertFailed(AssertLevel::Fatal, "kUnconditionalAssert", "", __LINE__, "AllocImpl", 0,
                             detail::assertMessage("Allocator '%s': out of memory", mName));
        return nullptr;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(buffer);
    // Aligns the address alignOffset bytes into the payload, then steps back to the payload's
    // start. The 8 and the rounded offset added before keep room for the header below it.
    auto* payload = reinterpret_cast<uint8_t*>(roundUp(base + 8 + offsetRounded, align) - alignOffset);

    if (reinterpret_cast<uintptr_t>(payload) + size > base + bufferSize) {
        report("&payload[size] <= &buffer[bufferSize]", "AllocImpl", "The payload doesn't fit on the allocated buffer");
    }
    if ((reinterpret_cast<uintptr_t>(payload) + alignOffset) % align != 0) {
        report("Quarn::StdC::IsAligned(&payload[alignOffset], align)", "AllocImpl",
               "The payload is not aligned correctly");
    }

    // The distance depends on the address malloc returned, so it has to be stored: Free is told
    // neither the alignment nor the offset.
    const AllocHeader header{static_cast<uint32_t>(reinterpret_cast<uint8_t*>(headerOf(payload)) - buffer),
                             kAllocSentinel};
    std::memcpy(headerOf(payload), &header, sizeof(header));
    return payload;
}

void MallocAllocator::Free(void* block, size_t) {
    if (block == nullptr) {
        return;
    }
    AllocHeader header;
    std::memcpy(&header, headerOf(block), sizeof(header));
    if (header.mSentinel != kAllocSentinel) {
        // Neither the offset nor the block can be trusted: it stays allocated.
        report("mSentinel == kAllocSentinel", "GetBase", "sentinel value corrupted");
        return;
    }
    // The header's address minus the stored offset is the pointer malloc returned, the only one
    // std::free accepts for this block.
    std::free(reinterpret_cast<uint8_t*>(headerOf(block)) - header.offset);
}

}  // namespace vel::foundation
