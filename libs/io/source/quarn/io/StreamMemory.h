// Streams over memory: a fixed caller block, and a growable block that copies can share.
#pragma once

#include <cstdint>

#include <quarn/io/Stream.h>
#include <quarn/io/ZoneObject.h>

namespace Quarn::IO {

// Works on the caller's memory and never grows; the memory stays the caller's.
class FixedMemoryStream : public StreamTmpl<0x02F2F470> {
public:
    FixedMemoryStream(void* data = nullptr, size_type size = 0);
    FixedMemoryStream(const FixedMemoryStream& other);
    FixedMemoryStream& operator=(const FixedMemoryStream&) = delete;
    ~FixedMemoryStream() override = default;

    bool SetData(void* data, size_type size);
    void* GetData() const { return mpData; }
    size_type GetCapacity() const { return mnCapacity; }

    uint32_t GetAccessFlags() const override { return kAccessReadWrite; }
    int32_t GetState() const override { return 0; }
    bool Close() override { return true; }
    size_type GetSize() const override { return mnSize; }
    bool SetSize(size_type size) override;
    int64_t GetPosition(PositionBase base = kPositionBegin) const override;
    bool SetPosition(int64_t offset, PositionBase base = kPositionBegin) override;
    size_type GetAvailable() const override { return mnSize - mnPosition; }
    size_type Read(void* buffer, size_type size) override;
    bool Flush() override { return true; }
    bool Write(const void* data, size_type size) override;

private:
    unsigned char* mpData = nullptr;
    size_type mnSize = 0;
    size_type mnCapacity = 0;
    size_type mnPosition = 0;
};

// A reference-counted block of bytes. The count is not atomic: holders share one thread.
class SharedPointer : public Allocator::QuarnIOZoneObject {
public:
    // allocator null: the I/O library's allocator.
    SharedPointer(void* data, bool freeData, Allocator::ICoreAllocator* allocator);
    // Allocates size bytes, freed with the block; name null: "QUARNIO/QuarnStreamMemory/data".
    SharedPointer(size_type size, const char* name);
    SharedPointer(size_type size, Allocator::ICoreAllocator* allocator, const char* name);
    SharedPointer(const SharedPointer&) = delete;
    SharedPointer& operator=(const SharedPointer&) = delete;

    int32_t AddRef() { return ++mnRefCount; }
    // The last release frees the data (with the free-data flag) and the record.
    int32_t Release();

    void* GetPointer() const { return mpData; }
    Allocator::ICoreAllocator* GetAllocator() const { return mpAllocator; }
    int32_t GetRefCount() const { return mnRefCount; }
    bool GetFreeData() const { return mbFreeData; }

private:
    ~SharedPointer() = default;

    Allocator::ICoreAllocator* mpAllocator = nullptr;
    void* mpData = nullptr;
    int32_t mnRefCount = 0;
    bool mbFreeData = false;
};

// Works on a shared block; with resizing on it moves to a larger private block when it must grow.
class MemoryStream : public StreamTmpl<0x347223D2> {
public:
    enum Option : uint32_t {
        kOptionResizeEnabled = 1,
        kOptionResizeFactor = 4,
        kOptionResizeIncrement = 8,
        kOptionStoredValue = 16,
    };

    MemoryStream(SharedPointer* block, size_type size, const char* name = nullptr);
    MemoryStream(void* data = nullptr, size_type size = 0, bool usePointer = false, bool freeData = true,
                 Allocator::ICoreAllocator* allocator = nullptr, const char* name = nullptr);
    // Shares the source's block; its capacity is the source's size.
    MemoryStream(const MemoryStream& other);
    MemoryStream& operator=(const MemoryStream&) = delete;
    ~MemoryStream() override;

    // With neither data nor size the stream becomes empty. usePointer takes data as the block's
    // bytes; otherwise size bytes are allocated and data, when given, copied in.
    bool SetData(void* data, size_type size, bool usePointer = false, bool freeData = true,
                 Allocator::ICoreAllocator* allocator = nullptr);
    bool SetSharedPointer(SharedPointer* block, size_type size);
    SharedPointer* GetSharedPointer() const { return mpBlock; }
    void* GetData() const;
    size_type GetCapacity() const { return mnCapacity; }
    // Grows to exactly capacity when below it; false otherwise.
    bool Reserve(size_type capacity);
    void SetOption(uint32_t option, float value);
    float GetOption(uint32_t option) const;

    uint32_t GetAccessFlags() const override { return kAccessReadWrite; }
    int32_t GetState() const override { return 0; }
    bool Close() override;
    size_type GetSize() const override { return mnSize; }
    bool SetSize(size_type size) override;
    int64_t GetPosition(PositionBase base = kPositionBegin) const override;
    bool SetPosition(int64_t offset, PositionBase base = kPositionBegin) override;
    size_type GetAvailable() const override { return mnPosition < mnSize ? mnSize - mnPosition : 0; }
    size_type Read(void* buffer, size_type size) override;
    bool Flush() override { return true; }
    bool Write(const void* data, size_type size) override;

private:
    bool Reallocate(size_type capacity);
    void DropBlock();
    unsigned char* Bytes() const;

    SharedPointer* mpBlock = nullptr;
    Allocator::ICoreAllocator* mpAllocator = nullptr;
    const char* mpName = nullptr;
    size_type mnSize = 0;
    size_type mnCapacity = 0;
    size_type mnPosition = 0;
    bool mbResizable = false;
    float mfGrowthFactor = 1.5f;
    int32_t mnGrowthIncrement = 0;
    int32_t mnStoredValue = 0;
};

}  // namespace Quarn::IO
