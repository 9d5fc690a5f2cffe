#pragma once
// A generated report owned by one holder at a time: its bytes follow the header in one
// block from the allocator that frees it.
#include <quarn/allocator/ICoreAllocator.h>

#include <cstdint>

namespace Quarn::Mirelock {

class RawBuffer {
public:
    static constexpr const char* kAllocationName = "Quarn::Mirelock::RawBuffer";

    // A buffer of size bytes (zero-filled), or null when the allocator has none or size
    // is negative.
    static RawBuffer* Create(Quarn::Allocator::ICoreAllocator* allocator, int32_t size);
    // Frees the buffer through its allocator; null does nothing.
    static void Destroy(RawBuffer* buffer);

    Quarn::Allocator::ICoreAllocator* GetAllocator() const { return mpAllocator; }
    int32_t GetSize() const { return mSize; }
    // Shrinks the size to the bytes actually used.
    void SetSize(int32_t size);
    uint8_t* GetBytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* GetBytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }

private:
    RawBuffer(Quarn::Allocator::ICoreAllocator* allocator, int32_t size) : mpAllocator(allocator), mSize(size) {}
    ~RawBuffer() = default;

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    int32_t mSize;
    int32_t mCapacity = 0;
};

}  // namespace Quarn::Mirelock
