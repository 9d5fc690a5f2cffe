#include <quarn/mirelock/RawBuffer.h>

#include <cstring>
#include <new>

namespace Quarn::Mirelock {

RawBuffer* RawBuffer::Create(Quarn::Allocator::ICoreAllocator* allocator, int32_t size) {
    if (allocator == nullptr || size < 0) return nullptr;
    const size_t bytes = sizeof(RawBuffer) + static_cast<size_t>(size);
    void* block = allocator->Alloc(bytes, kAllocationName, Quarn::Allocator::MEM_TEMP);
    if (block == nullptr) return nullptr;
    RawBuffer* buffer = new (block) RawBuffer(allocator, size);
    buffer->mCapacity = size;
    std::memset(buffer->GetBytes(), 0, static_cast<size_t>(size));
    return buffer;
}

void RawBuffer::Destroy(RawBuffer* buffer) {
    if (buffer == nullptr) return;
    Quarn::Allocator::ICoreAllocator* allocator = buffer->mpAllocator;
    buffer->~RawBuffer();
    allocator->Free(buffer, 0);
}

void RawBuffer::SetSize(int32_t size) {
    if (size >= 0 && size <= mCapacity) mSize = size;
}

}  // namespace Quarn::Mirelock
