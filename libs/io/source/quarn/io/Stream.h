// The byte-stream interface of the I/O library and its two common bases.
#pragma once

#include <atomic>
#include <cstdint>

#include <quarn/io/StreamAsyncTypes.h>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::IO {
using size_type = uint64_t;

// All 64 bits set, 2^64 - 1. size_type is unsigned, so a "less than zero" test never catches it:
// compare for equality before adding to or looping over a returned size.
constexpr size_type kSizeError = ~size_type(0);
constexpr size_type kSizeEnd = ~size_type(1);

enum PositionBase : int32_t { kPositionBegin = 0, kPositionCurrent = 1, kPositionEnd = 2 };

// Bits, not a plain sequence: kAccessReadWrite is 1 | 2 = 3, so test one direction with &, not ==.
enum AccessFlags : uint32_t { kAccessNone = 0, kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3 };

enum StreamState : int32_t { kStateSuccess = 0, kStateError = -1, kStateClosed = -2 };

class IStream {
public:
    virtual ~IStream() = default;

    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual uint32_t GetType() const = 0;
    virtual uint32_t GetAccessFlags() const = 0;
    virtual int32_t GetState() const = 0;
    virtual bool Close() = 0;
    virtual size_type GetSize() const = 0;
    virtual bool SetSize(size_type size) = 0;
    // A default argument comes from the static type of the call, so an override must repeat
    // kPositionBegin, as StreamBuffer does, or the same call would mean different things through
    // different pointers.
    virtual int64_t GetPosition(PositionBase base = kPositionBegin) const = 0;
    virtual bool SetPosition(int64_t offset, PositionBase base = kPositionBegin) = 0;
    virtual size_type GetAvailable() const = 0;
    virtual size_type Read(void* buffer, size_type size) = 0;
    virtual bool Flush() = 0;
    virtual bool Write(const void* data, size_type size) = 0;

    // Asynchronous access. The forms without an executor forward to the ones
    // with the stream's executor; without an executor they return 0.
    virtual AsyncExecutor* GetAsyncExecutor();
    // Not pure, unlike the slots above, so a stream without asynchronous access need not override
    // any of this group.
    virtual bool SupportsAsyncRead();
    virtual bool SupportsAsyncWrite();
    // A derived class that overrides one ReadAsync hides the other three by name unless it adds a
    // using-declaration; calls through IStream still find all four.
    virtual AsyncRequestHandle ReadAsync(AsyncExecutor* executor, void* buffer, size_type size,
                                         const AsyncCompletion& completion);
    virtual AsyncRequestHandle ReadAsync(AsyncExecutor* executor, size_type position, void* buffer, size_type size,
                                         const AsyncCompletion& completion);
    virtual AsyncRequestHandle ReadAsync(void* buffer, size_type size, const AsyncCompletion& completion);
    virtual AsyncRequestHandle ReadAsync(size_type position, void* buffer, size_type size,
                                         const AsyncCompletion& completion);
    virtual AsyncRequestHandle WriteAsync(AsyncExecutor* executor, const void* data, size_type size,
                                          const AsyncCompletion& completion);
    virtual AsyncRequestHandle WriteAsync(AsyncExecutor* executor, size_type position, const void* data, size_type size,
                                          const AsyncCompletion& completion);
    virtual AsyncRequestHandle WriteAsync(const void* data, size_type size, const AsyncCompletion& completion);
    virtual AsyncRequestHandle WriteAsync(size_type position, const void* data, size_type size,
                                          const AsyncCompletion& completion);
};

// Reference counting shared by every stream class. A stream that records an
// allocator is destroyed and freed through it by its last Release; one without
// is deleted.
class StreamImpl : public IStream {
public:
    StreamImpl() = default;
    // Written by hand because std::atomic cannot be copied. The copy's count starts at 0, as
    // nobody holds it yet, but it takes over the allocator, so its memory must come from there
    // too.
    StreamImpl(const StreamImpl& other) : IStream(other), mpCoreAllocator(other.mpCoreAllocator) {}
    // Keeps the target's own count and allocator: its holders and the origin of its memory don't
    // change with its contents.
    StreamImpl& operator=(const StreamImpl&) { return *this; }
    ~StreamImpl() override = default;

    int32_t AddRef() override;
    int32_t Release() override;

    Allocator::ICoreAllocator* GetAllocator() const { return mpCoreAllocator; }
    // Not virtual: StreamBuffer's function of the same name hides it, so the static type decides
    // which one runs.
    void SetAllocator(Allocator::ICoreAllocator* allocator) { mpCoreAllocator = allocator; }
    // A relaxed snapshot that other threads may outdate at once; don't base lifetime decisions on
    // it.
    int32_t GetRefCount() const { return mnRefCount.load(std::memory_order_relaxed); }

protected:
    Allocator::ICoreAllocator* mpCoreAllocator = nullptr;
    // Starts at 0, not 1, so the creator must call AddRef to hold a reference.
    std::atomic<int32_t> mnRefCount{0};
};

// GetType returns the same id as the static kTypeStream, so a caller with an IStream* can compare
// the two before a static_cast. Ids must therefore differ between classes.
template <uint32_t kTypeId>
class StreamTmpl : public StreamImpl {
public:
    static constexpr uint32_t kTypeStream = kTypeId;

    uint32_t GetType() const override { return kTypeId; }
};
}  // namespace Quarn::IO
