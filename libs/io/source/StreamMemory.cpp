/*
 * Provides streams over memory. FixedMemoryStream works inside a buffer it does not own and can't
 * grow, while MemoryStream works on a SharedPointer block that streams share by reference count.
 * Positions of both are computed by Resolve and reported by Report. When MemoryStream needs more
 * room, Reallocate moves its content to a new block and drops its reference to the old one. Size
 * is the valid data and capacity the room in the block, and the two are kept apart so that growth
 * can leave spare space.
 */
#include <quarn/io/StreamMemory.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/IOSetup.h>

namespace Quarn::IO {
namespace {
constexpr const char* kDataName = "QUARNIO/QuarnStreamMemory/data";
constexpr const char* kRecordName = "QUARNIO/QuarnStreamMemory/ptr";

// Applies a base and an offset; false when the base is unknown (the position stays).
size_type Resolve(int64_t offset, PositionBase base, size_type position, size_type size) {
    // Unsigned arithmetic handles negative offsets by wrapping: 20 with -5 gives 15, while 3 with
    // -5 gives a huge value that callers see as past the end.
    switch (base) {
    case kPositionBegin: return size_type(offset);
    case kPositionCurrent: return position + size_type(offset);
    case kPositionEnd: return size + size_type(offset);
    default: return position;
    }
}

int64_t Report(PositionBase base, size_type position, size_type size) {
    if (base == kPositionBegin) return int64_t(position);
    if (base == kPositionEnd) return int64_t(position - size);
    return 0;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

FixedMemoryStream::FixedMemoryStream(void* data, size_type size)
    : mpData(static_cast<unsigned char*>(data)), mnSize(size), mnCapacity(size) {}

// Both objects use the same memory but have separate positions. The copy's capacity is the other's
// size, so it can't write into spare room behind it.
FixedMemoryStream::FixedMemoryStream(const FixedMemoryStream& other)
    : StreamTmpl(other),
      mpData(other.mpData),
      mnSize(other.mnSize),
      mnCapacity(other.mnSize),
      mnPosition(other.mnPosition) {}

bool FixedMemoryStream::SetData(void* data, size_type size) {
    mpData = static_cast<unsigned char*>(data);
    mnSize = mnCapacity = size;
    mnPosition = 0;
    return true;
}

// The capacity stays the same, so a shrunken stream can be enlarged again up to the original
// buffer size. The position is pulled back so that it does not lie past the new end.
bool FixedMemoryStream::SetSize(size_type size) {
    if (size > mnCapacity) return false;
    mnSize = size;
    mnPosition = std::min(mnPosition, size);
    return true;
}

int64_t FixedMemoryStream::GetPosition(PositionBase base) const { return Report(base, mnPosition, mnSize); }

bool FixedMemoryStream::SetPosition(int64_t offset, PositionBase base) {
    const size_type target = Resolve(offset, base, mnPosition, mnSize);
    // A target outside the data, including a wrapped negative one, puts the position at the end
    // and reports false.
    if (target > mnSize) {
        mnPosition = mnSize;
        return false;
    }
    mnPosition = target;
    return true;
}

size_type FixedMemoryStream::Read(void* buffer, size_type size) {
    if (size == 0 || mnPosition >= mnSize) return 0;
    const size_type count = std::min(mnSize - mnPosition, size);
    // memmove is used because the caller's buffer may overlap the memory under the stream.
    std::memmove(buffer, mpData + mnPosition, count);
    mnPosition += count;
    return count;
}

bool FixedMemoryStream::Write(const void* data, size_type size) {
    if (size == 0) return true;
    // Comparing with the remaining room avoids the overflow that position plus size could have.
    // The subtraction can't wrap, as the position stays within the size and the size within the
    // capacity.
    if (size > mnCapacity - mnPosition) {
        const size_type count = mnSize - mnPosition;
        std::memmove(mpData + mnPosition, data, count);
        mnPosition += count;
        return false;
    }
    std::memmove(mpData + mnPosition, data, size);
    mnPosition += size;
    mnSize = std::max(mnSize, mnPosition);
    return true;
}

// ---------------------------------------------------------------------------------------------

SharedPointer::SharedPointer(void* data, bool freeData, Allocator::ICoreAllocator* allocator)
    : mpAllocator(allocator != nullptr ? allocator : IO::GetAllocator()), mpData(data), mbFreeData(freeData) {}

SharedPointer::SharedPointer(size_type size, const char* name) : SharedPointer(size, nullptr, name) {}

SharedPointer::SharedPointer(size_type size, Allocator::ICoreAllocator* allocator, const char* name)
    : mpAllocator(allocator != nullptr ? allocator : IO::GetAllocator()), mbFreeData(true) {
    // A failed allocation leaves no error here; it shows as a null pointer in the block.
    if (mpAllocator != nullptr) mpData = mpAllocator->Alloc(size, name != nullptr ? name : kDataName, 0);
}

// The last holder frees the data, if the block owns it, and then the block itself. The object must
// not be used after a result of 0.
int32_t SharedPointer::Release() {
    if (mnRefCount >= 2) return --mnRefCount;
    if (mbFreeData && mpData != nullptr && mpAllocator != nullptr) mpAllocator->Free(mpData, 0);
    delete this;
    return 0;
}

// ---------------------------------------------------------------------------------------------

MemoryStream::MemoryStream(SharedPointer* block, size_type size, const char* name)
    : mpAllocator(block != nullptr ? block->GetAllocator() : nullptr), mpName(name) {
    // An empty size is treated like no block: no reference is taken and the stream starts empty.
    if (block != nullptr && size != 0) {
        block->AddRef();
        mpBlock = block;
        mnSize = mnCapacity = size;
    }
}

MemoryStream::MemoryStream(void* data, size_type size, bool usePointer, bool freeData,
                           Allocator::ICoreAllocator* allocator, const char* name)
    : mpAllocator(allocator), mpName(name) {
    if (data != nullptr || size != 0) SetData(data, size, usePointer, freeData, allocator);
}

// The copy shares the block, so changes made in place are seen by both streams. Its capacity is
// cut to the size, so if resizing is on, a write past that size moves the copy to a block of its
// own.
MemoryStream::MemoryStream(const MemoryStream& other)
    : StreamTmpl(other),
      mpBlock(other.mpBlock),
      mpAllocator(other.mpAllocator),
      mpName(other.mpName),
      mnSize(other.mnSize),
      mnCapacity(other.mnSize),
      mnPosition(other.mnPosition),
      mbResizable(other.mbResizable),
      mfGrowthFactor(other.mfGrowthFactor),
      mnGrowthIncrement(other.mnGrowthIncrement),
      mnStoredValue(other.mnStoredValue) {
    if (mpBlock != nullptr) mpBlock->AddRef();
}

MemoryStream::~MemoryStream() { DropBlock(); }

// Gives up the reference but leaves size, capacity and position alone; callers have to set those
// themselves.
void MemoryStream::DropBlock() {
    if (mpBlock != nullptr) mpBlock->Release();
    mpBlock = nullptr;
}

unsigned char* MemoryStream::Bytes() const {
    return mpBlock != nullptr ? static_cast<unsigned char*>(mpBlock->GetPointer()) : nullptr;
}

void* MemoryStream::GetData() const { return Bytes(); }

// With usePointer the stream takes over the caller's memory and frees it later only if freeData is
// set. Otherwise it makes a copy that the block owns. The old block is dropped last, so a failure
// on the way leaves the stream's content unchanged.
bool MemoryStream::SetData(void* data, size_type size, bool usePointer, bool freeData,
                           Allocator::ICoreAllocator* allocator) {
    if (data == nullptr && size == 0) {
        DropBlock();
        mnSize = mnCapacity = mnPosition = 0;
        return true;
    }
    // The allocator is chosen in order: the argument, the stream's own, then the library's.
    if (allocator == nullptr) allocator = mpAllocator;
    if (allocator == nullptr) allocator = IO::GetAllocator();
    if (allocator == nullptr || (usePointer && data == nullptr)) return false;

    void* bytes = data;
    if (!usePointer) {
        bytes = allocator->Alloc(size, mpName != nullptr ? mpName : kDataName, 0);
        if (bytes == nullptr) return false;
        if (data != nullptr) std::memcpy(bytes, data, size);
    }
    SharedPointer* block = new (allocator, mpName != nullptr ? mpName : kRecordName, 0)
            SharedPointer(bytes, usePointer ? freeData : true, allocator);
    if (block == nullptr) {
        // Only memory allocated here is freed; a pointer passed in stays with the caller when the
        // call fails.
        if (!usePointer) allocator->Free(bytes, 0);
        return false;
    }
    block->AddRef();
    DropBlock();
    mpBlock = block;
    mnSize = mnCapacity = size;
    mnPosition = 0;
    return true;
}

bool MemoryStream::SetSharedPointer(SharedPointer* block, size_type size) {
    // Setting the same block again changes no reference count but still resets size and position.
    // A null block empties the stream and returns false.
    if (block != mpBlock) {
        if (block != nullptr) block->AddRef();
        DropBlock();
        mpBlock = block;
    }
    mnSize = mnCapacity = block != nullptr ? size : 0;
    mnPosition = 0;
    return block != nullptr;
}

// Makes a new block even when shrinking, because the old one may be shared with other streams that
// must keep their data. It changes the capacity but not mnSize, which is left to the caller. A
// capacity of 0 just drops the block.
bool MemoryStream::Reallocate(size_type capacity) {
    if (capacity == 0) {
        DropBlock();
        mnCapacity = 0;
        return true;
    }
    Allocator::ICoreAllocator* allocator = mpBlock != nullptr ? mpBlock->GetAllocator() : nullptr;
    if (allocator == nullptr) allocator = mpAllocator;
    if (allocator == nullptr) allocator = IO::GetAllocator();
    if (allocator == nullptr || capacity == kSizeError) return false;

    void* bytes = allocator->Alloc(capacity, mpName != nullptr ? mpName : kDataName, 0);
    if (bytes == nullptr) return false;
    SharedPointer* block =
            new (allocator, mpName != nullptr ? mpName : kRecordName, 0) SharedPointer(bytes, true, allocator);
    if (block == nullptr) {
        allocator->Free(bytes, 0);
        return false;
    }
    block->AddRef();
    // The copy has to come before DropBlock, which may free the old bytes. The smaller of the two
    // capacities limits it, so neither block is overrun.
    if (Bytes() != nullptr) std::memcpy(bytes, Bytes(), std::min(capacity, mnCapacity));
    DropBlock();
    mpBlock = block;
    mnCapacity = capacity;
    return true;
}

bool MemoryStream::Reserve(size_type capacity) {
    if (mnCapacity < capacity) return Reallocate(capacity);
    return false;
}

void MemoryStream::SetOption(uint32_t option, float value) {
    switch (option) {
    case kOptionResizeEnabled: mbResizable = value != 0.0f; break;
    // A factor below 1 would shrink the capacity during growth, so 1 is the minimum.
    case kOptionResizeFactor: mfGrowthFactor = std::max(1.0f, value); break;
    // 2147483520 is the largest float below 2 to the power of 31, so the conversion to int32_t
    // can't overflow. A NaN fails the comparison and gives 0.
    case kOptionResizeIncrement: mnGrowthIncrement = value > 0.0f ? int32_t(std::min(value, 2147483520.0f)) : 0; break;
    case kOptionStoredValue:
        mnStoredValue = std::isfinite(value) ? int32_t(std::clamp(value, -2147483648.0f, 2147483520.0f)) : 0;
        break;
    default: break;
    }
}

float MemoryStream::GetOption(uint32_t option) const {
    switch (option) {
    case kOptionResizeEnabled: return mbResizable ? 1.0f : 0.0f;
    case kOptionResizeFactor: return mfGrowthFactor;
    case kOptionResizeIncrement: return float(mnGrowthIncrement);
    case kOptionStoredValue: return float(mnStoredValue);
    default: return 0.0f;
    }
}

bool MemoryStream::Close() {
    DropBlock();
    mnSize = mnCapacity = mnPosition = 0;
    return true;
}

bool MemoryStream::SetSize(size_type size) {
    if (size == mnSize) return true;
    if (!mbResizable) return false;
    // Shrinking keeps the block and its capacity, so it needs no allocation and can't fail.
    if (size < mnSize) {
        mnSize = size;
        mnPosition = std::min(mnPosition, size);
        return true;
    }
    if (!Reallocate(size)) return false;
    // The new tail never shows what the memory held before.
    std::memset(Bytes() + mnSize, 0, size - mnSize);
    mnSize = size;
    return true;
}

int64_t MemoryStream::GetPosition(PositionBase base) const { return Report(base, mnPosition, mnSize); }

bool MemoryStream::SetPosition(int64_t offset, PositionBase base) {
    const size_type target = Resolve(offset, base, mnPosition, mnSize);
    if (target <= mnSize) {
        mnPosition = target;
        return true;
    }
    if (!mbResizable) {
        mnPosition = mnSize;
        return false;
    }
    // Going past the end secures room for the target but leaves mnSize alone. With size and
    // capacity 10, a move to 50 raises the capacity to 51, while reads there return 0 until
    // something is written.
    if (target == kSizeError || (mnCapacity < target + 1 && !Reallocate(target + 1))) return false;
    mnPosition = target;
    return true;
}

size_type MemoryStream::Read(void* buffer, size_type size) {
    // The position may lie past the end, so this test also protects the subtraction below from
    // wrapping.
    if (size == 0 || mnPosition >= mnSize) return 0;
    const size_type count = std::min(mnSize - mnPosition, size);
    std::memcpy(buffer, Bytes() + mnPosition, count);
    mnPosition += count;
    return count;
}

bool MemoryStream::Write(const void* data, size_type size) {
    if (size == 0) return true;
    // Written as a subtraction so that the check itself can't overflow.
    if (size > kSizeError - mnPosition) return false;
    const size_type end = mnPosition + size;
    if (end > mnCapacity) {
        if (!mbResizable) {
            const size_type count = mnPosition < mnSize ? mnSize - mnPosition : 0;
            if (count != 0) std::memcpy(Bytes() + mnPosition, data, count);
            mnPosition += count;
            return false;
        }
        // Growing by a factor plus an increment spares a reallocation for each small write. With a
        // capacity of 100, a factor of 1.5 and an increment of 16, the new capacity is 166; a
        // write ending at 400 gets 400.
        const float grown = float(mnCapacity) * mfGrowthFactor + float(mnGrowthIncrement);
        // Converting a float too large for size_type would be undefined, so such a result falls
        // back to end. The max below also covers float rounding that lands under end.
        size_type capacity = grown < 1.8e19f ? size_type(grown) : end;
        capacity = std::max(capacity, end);
        if (!Reallocate(capacity)) return false;
    }
    // A position set past the end leaves a gap that reads as zeros.
    if (mnPosition > mnSize) std::memset(Bytes() + mnSize, 0, mnPosition - mnSize);
    std::memcpy(Bytes() + mnPosition, data, size);
    mnPosition = end;
    // Overwriting in the middle keeps the size: 20 bytes at position 10 of 100 end at 30, and the
    // size stays 100.
    mnSize = std::max(mnSize, end);
    return true;
}

}  // namespace Quarn::IO
