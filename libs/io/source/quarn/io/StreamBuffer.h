// A read buffer and a write buffer in front of another stream.
#pragma once

#include <cstdint>

#include <quarn/io/Stream.h>

namespace Quarn::IO {

class StreamBuffer : public StreamTmpl<0x12EA45BC> {
public:
    static constexpr int64_t kBufferSizeDefault = -1;  // 2048 bytes
    static constexpr int64_t kBufferSizeKeep = -2;
    static constexpr int64_t kBufferSizeDefaultValue = 2048;
    static constexpr int64_t kBufferSizeMax = 4000000;
    static constexpr int64_t kBufferSizeMin = 16;

    enum Option : uint32_t { kOptionCacheSize = 1 };

    // allocator null: the I/O library's allocator.
    explicit StreamBuffer(int64_t readSize = kBufferSizeDefault, int64_t writeSize = kBufferSizeDefault,
                          IStream* stream = nullptr, Allocator::ICoreAllocator* allocator = nullptr);
    StreamBuffer(void* readBuffer, int64_t readSize, void* writeBuffer, int64_t writeSize, IStream* stream);
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    ~StreamBuffer() override;

    // -1: 2048; -2: keep; otherwise made even, 1..15 raised to 16, capped at 4,000,000.
    static int64_t NormalizeBufferSize(int64_t size);

    bool SetBufferSizes(int64_t readSize, int64_t writeSize);
    // Caller memory, never freed here; a side needs at least 16 bytes to be buffered.
    void SetBuffers(void* readBuffer, int64_t readSize, void* writeBuffer, int64_t writeSize);
    bool SetStream(IStream* stream);
    IStream* GetStream() const { return mpStream; }
    void SetAllocator(Allocator::ICoreAllocator* allocator);
    void SetOption(uint32_t option, int32_t value);

    size_type GetReadCapacity() const { return mnReadCapacity; }
    size_type GetWriteCapacity() const { return mnWriteCapacity; }
    const void* GetReadBuffer() const { return mpReadBuffer; }
    const void* GetWriteBuffer() const { return mpWriteBuffer; }

    uint32_t GetAccessFlags() const override;
    int32_t GetState() const override;
    // False also when waiting bytes could not be written out.
    bool Close() override;
    size_type GetSize() const override;
    bool SetSize(size_type size) override;
    int64_t GetPosition(PositionBase base = kPositionBegin) const override;
    // False also when waiting bytes could not be written out.
    bool SetPosition(int64_t offset, PositionBase base = kPositionBegin) override;
    size_type GetAvailable() const override;
    size_type Read(void* buffer, size_type size) override;
    bool Flush() override;
    bool Write(const void* data, size_type size) override;

private:
    bool FlushWriteBuffer();
    bool FillReadBuffer();
    void EmptyReadBuffer() { mnReadLength = 0; }
    bool Reset();
    void FreeOwnedBuffers();
    void ResizeSide(unsigned char*& buffer, size_type& capacity, int64_t size);

    IStream* mpStream = nullptr;
    bool mbCacheSize = false;
    mutable size_type mnCachedSize = kSizeError;
    size_type mnPosition = 0;
    size_type mnStreamPosition = 0;
    Allocator::ICoreAllocator* mpAllocator = nullptr;
    bool mbCallerBuffers = false;

    unsigned char* mpReadBuffer = nullptr;
    size_type mnReadCapacity = 0;
    size_type mnReadStart = 0;
    size_type mnReadLength = 0;

    unsigned char* mpWriteBuffer = nullptr;
    size_type mnWriteCapacity = 0;
    size_type mnWriteStart = 0;
    size_type mnWriteUsed = 0;
};

}  // namespace Quarn::IO
