/*
 * Puts a read buffer and a write buffer in front of another stream, so that small transfers cost
 * fewer calls to it. mnPosition is where the caller stands, while mnStreamPosition is where the
 * wrapped stream stands; they drift apart while data is buffered and are brought together before
 * the stream is used directly. Read flushes pending writes first and Write drops read-ahead first,
 * so the two sides do not hold data together. Buffers come from an allocator or from the caller,
 * and mbCallerBuffers records which. The wrapped stream is held by reference count.
 */
#include <quarn/io/StreamBuffer.h>

#include <algorithm>
#include <cstring>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/IOSetup.h>

namespace Quarn::IO {
namespace {
constexpr const char* kAllocationName = "QUARNIO/StreamBuffer";
}

StreamBuffer::StreamBuffer(int64_t readSize, int64_t writeSize, IStream* stream, Allocator::ICoreAllocator* allocator)
    : mpAllocator(allocator != nullptr ? allocator : IO::GetAllocator()) {
    SetBufferSizes(readSize, writeSize);
    SetStream(stream);
}

StreamBuffer::StreamBuffer(void* readBuffer, int64_t readSize, void* writeBuffer, int64_t writeSize, IStream* stream)
    : mpAllocator(IO::GetAllocator()) {
    SetBuffers(readBuffer, readSize, writeBuffer, writeSize);
    SetStream(stream);
}

StreamBuffer::~StreamBuffer() {
    if (mpStream != nullptr) {
        // Pending bytes have to go out while the stream is still referenced and the write buffer
        // still exists, so Reset comes before Release and before the buffers are freed.
        Reset();
        mpStream->Release();
        mpStream = nullptr;
    }
    FreeOwnedBuffers();
}

// The two special values are tested first, because the masking below could change them. Other
// sizes are rounded down to an even number, then brought into range: 1 becomes 0, which asks for
// no buffer, a negative size also becomes 0, and a small even size such as 2 is raised to
// kBufferSizeMin if it is below it.
int64_t StreamBuffer::NormalizeBufferSize(int64_t size) {
    if (size == kBufferSizeDefault) return kBufferSizeDefaultValue;
    if (size == kBufferSizeKeep) return kBufferSizeKeep;
    size &= ~int64_t(1);
    if (size < 0) return 0;
    if (size >= 1 && size < kBufferSizeMin) size = kBufferSizeMin;
    return std::min(size, kBufferSizeMax);
}

// Memory supplied by the caller is forgotten but not freed. Capacities and fill counts are cleared
// with the pointers, since a capacity of 0 is what sends Read and Write straight to the stream.
void StreamBuffer::FreeOwnedBuffers() {
    if (!mbCallerBuffers && mpAllocator != nullptr) {
        if (mpReadBuffer != nullptr) mpAllocator->Free(mpReadBuffer, 0);
        if (mpWriteBuffer != nullptr) mpAllocator->Free(mpWriteBuffer, 0);
    }
    mpReadBuffer = mpWriteBuffer = nullptr;
    mnReadCapacity = mnWriteCapacity = 0;
    mnReadLength = mnWriteUsed = 0;
}

// Swaps one side's block for a new one. A size of 0, a missing allocator or a failed allocation
// leaves the old block and capacity as they were. The old content is copied, so bytes waiting in a
// growing write buffer survive.
void StreamBuffer::ResizeSide(unsigned char*& buffer, size_type& capacity, int64_t size) {
    if (mpAllocator == nullptr || size == 0) return;
    auto* block = static_cast<unsigned char*>(mpAllocator->Alloc(size_type(size), kAllocationName, 0));
    if (block == nullptr) return;
    if (buffer != nullptr) {
        std::memcpy(block, buffer, std::min(size_type(size), capacity));
        mpAllocator->Free(buffer, 0);
    }
    buffer = block;
    capacity = size_type(size);
}

bool StreamBuffer::SetBufferSizes(int64_t readSize, int64_t writeSize) {
    // Caller memory has a fixed size, so the request is ignored and still reported as success.
    if (mbCallerBuffers) return true;
    if (readSize != kBufferSizeKeep) {
        const int64_t size = NormalizeBufferSize(readSize);
        if (size_type(size) < mnReadCapacity) EmptyReadBuffer();
        ResizeSide(mpReadBuffer, mnReadCapacity, size);
    }
    if (writeSize != kBufferSizeKeep) {
        const int64_t size = NormalizeBufferSize(writeSize);
        // Pending bytes may not fit the smaller block, and Write computes its room as capacity
        // minus used, which would wrap around if used were larger.
        if (size_type(size) < mnWriteCapacity && mnWriteUsed > 0) FlushWriteBuffer();
        ResizeSide(mpWriteBuffer, mnWriteCapacity, size);
    }
    return true;
}

// Reset and FreeOwnedBuffers run first because they need the old write buffer and the old
// allocator. A null buffer, or one smaller than kBufferSizeMin, is not taken and leaves that side
// unbuffered. With the allocator cleared, ResizeSide can't allocate until SetAllocator supplies
// one.
void StreamBuffer::SetBuffers(void* readBuffer, int64_t readSize, void* writeBuffer, int64_t writeSize) {
    Reset();
    FreeOwnedBuffers();
    mbCallerBuffers = false;
    mpAllocator = nullptr;
    if (readBuffer != nullptr && readSize >= kBufferSizeMin) {
        mpReadBuffer = static_cast<unsigned char*>(readBuffer);
        mnReadCapacity = size_type(readSize);
        mbCallerBuffers = true;
    }
    if (writeBuffer != nullptr && writeSize >= kBufferSizeMin) {
        mpWriteBuffer = static_cast<unsigned char*>(writeBuffer);
        mnWriteCapacity = size_type(writeSize);
        mbCallerBuffers = true;
    }
}

bool StreamBuffer::SetStream(IStream* stream) {
    if (stream == mpStream) return true;
    mnCachedSize = kSizeError;
    // This flushes to the old stream, so it must run before mpStream changes. It also sets the
    // positions to 0, so it must run before the new stream's position is loaded.
    if (mpStream != nullptr) Reset();
    bool result = true;
    if (stream != nullptr) {
        // The new stream is referenced before the old one is released, in case the old one holds
        // the last reference to it. A stream with no access flags is still attached, but the
        // result is then false.
        stream->AddRef();
        if (stream->GetAccessFlags() != 0) {
            mnPosition = mnStreamPosition = size_type(stream->GetPosition(kPositionBegin));
        } else {
            result = false;
        }
    }
    if (mpStream != nullptr) mpStream->Release();
    mpStream = stream;
    return result;
}

// Caller buffers are flushed and let go without being freed, since they belong to the caller.
// Clearing mbCallerBuffers lets SetBufferSizes allocate again.
void StreamBuffer::SetAllocator(Allocator::ICoreAllocator* allocator) {
    if (mbCallerBuffers) {
        Reset();
        mpReadBuffer = mpWriteBuffer = nullptr;
        mnReadCapacity = mnWriteCapacity = 0;
        mbCallerBuffers = false;
    }
    mpAllocator = allocator;
}

void StreamBuffer::SetOption(uint32_t option, int32_t value) {
    if (option == kOptionCacheSize) mbCacheSize = value != 0;
}

// Sends the waiting bytes and empties the buffer whether or not the write worked. With the stream
// at 100 and 40 bytes waiting, success moves mnStreamPosition and mnWriteStart to 140. After a
// failure an unknown part may have been written, so the position is asked from the stream.
bool StreamBuffer::FlushWriteBuffer() {
    bool result = true;
    if (mnWriteUsed > 0) {
        result = mpStream->Write(mpWriteBuffer, mnWriteUsed);
        if (result) mnStreamPosition += mnWriteUsed;
        else mnStreamPosition = size_type(mpStream->GetPosition(kPositionBegin));
    }
    mnWriteUsed = 0;
    mnWriteStart = mnStreamPosition;
    return result;
}

// Reads ahead from mnStreamPosition and records which part of the stream the buffer covers. At
// 4096 with a count of 300, the buffer covers 4096 to 4395 and the stream stands at 4396. A count
// of 0 is a success with an empty buffer, which Read takes as the end.
bool StreamBuffer::FillReadBuffer() {
    const size_type count = mpStream->Read(mpReadBuffer, mnReadCapacity);
    if (count == kSizeError) {
        mnReadLength = 0;
        return false;
    }
    mnReadStart = mnStreamPosition;
    mnReadLength = count;
    mnStreamPosition += count;
    return true;
}

bool StreamBuffer::Reset() {
    bool written = true;
    if (mpStream != nullptr) written = FlushWriteBuffer();
    mnWriteUsed = 0;
    mnReadLength = 0;
    mnPosition = mnStreamPosition = 0;
    return written;
}

uint32_t StreamBuffer::GetAccessFlags() const { return mpStream != nullptr ? mpStream->GetAccessFlags() : 0; }

int32_t StreamBuffer::GetState() const { return mpStream != nullptr ? mpStream->GetState() : 0; }

// The stream is closed even if the flush failed, and the result is true only if both worked. The
// reference is kept until SetStream or the destructor gives it up.
bool StreamBuffer::Close() {
    if (mpStream == nullptr) return false;
    const bool written = Reset();
    const bool closed = mpStream->Close();
    return written && closed;
}

size_type StreamBuffer::GetSize() const {
    if (mpStream == nullptr) return kSizeError;
    if (mnCachedSize != kSizeError) return mnCachedSize;
    size_type size = mpStream->GetSize();
    // Waiting bytes may reach past the stream's end. With a stream of 100 bytes and 30 bytes
    // written from 90, mnPosition is 120, and so is the reported size.
    if (mnWriteUsed > 0 && size != kSizeError) size = std::max(size, mnPosition);
    if (mbCacheSize) mnCachedSize = size;
    return size;
}

bool StreamBuffer::SetSize(size_type size) {
    if (mpStream == nullptr) return false;
    // Dropping read-ahead puts the underlying stream back where the caller is, so that the
    // position survives the resize.
    if (mnReadLength > 0) {
        EmptyReadBuffer();
        if (mnStreamPosition != mnPosition && mpStream->SetPosition(int64_t(mnPosition), kPositionBegin))
            mnStreamPosition = mnPosition;
    }
    FlushWriteBuffer();
    const bool result = mpStream->SetSize(size);
    mnPosition = mnStreamPosition = size_type(mpStream->GetPosition(kPositionBegin));
    return result;
}

int64_t StreamBuffer::GetPosition(PositionBase base) const {
    if (mpStream == nullptr) return int64_t(kSizeError);
    if (base == kPositionBegin) return int64_t(mnPosition);
    // The unsigned difference wraps and the cast turns it into a negative distance: position 30 in
    // 100 bytes gives -70.
    if (base == kPositionEnd) return int64_t(mnPosition - GetSize());
    return 0;
}

bool StreamBuffer::SetPosition(int64_t offset, PositionBase base) {
    if (mpStream == nullptr) return false;
    int64_t target = offset;
    if (base == kPositionEnd) target = offset + int64_t(GetSize());
    else if (base == kPositionCurrent) target = offset + int64_t(mnPosition);
    if (target < 0) return false;
    // With read-ahead present only the caller's position moves, so short jumps inside the buffer
    // cost no call to the stream. The next Read or Write moves the stream if it has to, which
    // means a target the stream would refuse is not noticed here.
    if (mnReadLength > 0) {
        mnPosition = size_type(target);
        return true;
    }
    if (size_type(target) == mnPosition) return true;
    const bool written = FlushWriteBuffer();
    const bool moved = mpStream->SetPosition(target, kPositionBegin);
    // After a refused move the real position is taken from the stream, so that both counters match
    // it again.
    if (!moved) target = mpStream->GetPosition(kPositionBegin);
    mnPosition = mnStreamPosition = size_type(target);
    mnWriteStart = mnStreamPosition;
    return moved && written;
}

size_type StreamBuffer::GetAvailable() const { return GetSize() - mnPosition; }

size_type StreamBuffer::Read(void* buffer, size_type size) {
    if (mpStream == nullptr) return kSizeError;
    if (size == 0) return 0;
    // Waiting bytes go out first, so that this read can see them and starts from the right place
    // in the stream.
    FlushWriteBuffer();
    auto* out = static_cast<unsigned char*>(buffer);

    if (mnReadCapacity == 0) {
        const size_type count = mpStream->Read(out, size);
        if (count == kSizeError) {
            mnPosition = mnStreamPosition = size_type(mpStream->GetPosition(kPositionBegin));
        } else {
            mnPosition += count;
            mnStreamPosition += count;
        }
        return count;
    }

    size_type delivered = 0;
    // Serves what the buffer already covers. If it covers 4096 to 4395 and the caller at 4300
    // wants 200 bytes, the offset is 204 and 96 bytes are copied; the loop below fetches the other
    // 104.
    if (mnPosition >= mnReadStart && mnPosition < mnReadStart + mnReadLength) {
        const size_type offset = mnPosition - mnReadStart;
        const size_type count = std::min(size, mnReadLength - offset);
        std::memcpy(out, mpReadBuffer + offset, count);
        mnPosition += count;
        delivered = count;
        if (delivered == size) return size;
    }
    while (delivered < size) {
        EmptyReadBuffer();
        // After a jump the stream is not where the caller is. When the buffer was used up in
        // sequence the two agree and the seek is saved.
        if (mnStreamPosition != mnPosition) {
            if (!mpStream->SetPosition(int64_t(mnPosition), kPositionBegin)) {
                mnStreamPosition = size_type(mpStream->GetPosition(kPositionBegin));
                return delivered;
            }
        }
        mnStreamPosition = mnPosition;
        const size_type wanted = size - delivered;
        // Large requests skip the buffer and go straight into the caller's memory. With a capacity
        // of 1024, a request for 3000 is read directly, while 2000 takes two fills, used for 1024
        // and 976 bytes.
        if (wanted > 2 * mnReadCapacity) {
            const size_type count = mpStream->Read(out + delivered, wanted);
            if (count == kSizeError) {
                mnStreamPosition = size_type(mpStream->GetPosition(kPositionBegin));
                return delivered;
            }
            mnPosition += count;
            mnStreamPosition += count;
            return delivered + count;
        }
        // An error or the end of the stream ends the loop with the bytes gathered so far, which
        // may be 0.
        if (!FillReadBuffer() || mnReadLength == 0) return delivered;
        const size_type count = std::min(mnReadLength, wanted);
        std::memcpy(out + delivered, mpReadBuffer, count);
        mnPosition += count;
        delivered += count;
    }
    return delivered;
}

bool StreamBuffer::Write(const void* data, size_type size) {
    if (mpStream == nullptr) return false;
    if (mnReadLength > 0) {
        EmptyReadBuffer();
        // Read-ahead left the stream beyond the caller. Without the move back, the data would land
        // after the bytes read ahead instead of at mnPosition.
        if (mnStreamPosition != mnPosition) {
            if (!mpStream->SetPosition(int64_t(mnPosition), kPositionBegin)) {
                mnStreamPosition = size_type(mpStream->GetPosition(kPositionBegin));
                return false;
            }
            mnStreamPosition = mnPosition;
        }
    }
    const auto* in = static_cast<const unsigned char*>(data);
    if (mnWriteCapacity == 0) {
        const bool result = mpStream->Write(in, size);
        if (result) {
            mnPosition += size;
            mnStreamPosition += size;
        } else {
            mnPosition = mnStreamPosition = size_type(mpStream->GetPosition(kPositionBegin));
        }
        return result;
    }
    if (size == 0) return true;
    if (mnWriteUsed == 0) mnWriteStart = mnStreamPosition;
    bool result = true;
    size_type rest = size;
    while (rest > 0) {
        // After an earlier exact fit the room is 0, so nothing is copied and the full buffer is
        // flushed first. With a capacity of 1024 and 1000 bytes used, a write of 100 copies 24,
        // flushes, and leaves 76 waiting.
        const size_type room = mnWriteCapacity - mnWriteUsed;
        const size_type count = std::min(room, rest);
        std::memcpy(mpWriteBuffer + mnWriteUsed, in, count);
        mnWriteUsed += count;
        in += count;
        rest -= count;
        if (mnWriteUsed < mnWriteCapacity) break;
        if (rest == 0 && mnWriteUsed == mnWriteCapacity) break;  // fits exactly: keep it waiting
        result = FlushWriteBuffer();
        if (!result) break;
    }
    mnPosition += size;
    return result;
}

bool StreamBuffer::Flush() {
    if (mpStream == nullptr) return false;
    if (mnWriteUsed > 0) {
        if (!mpStream->Write(mpWriteBuffer, mnWriteUsed)) {
            mnStreamPosition = mnWriteStart = size_type(mpStream->GetPosition(kPositionBegin));
            mnWriteUsed = 0;
            return false;
        }
        mnStreamPosition += mnWriteUsed;
        mnWriteUsed = 0;
        mnWriteStart = mnStreamPosition;
    }
    // The stream's own Flush comes last, so that it covers the bytes just handed over; a failed
    // write returns before reaching it.
    mpStream->Flush();
    return true;
}

}  // namespace Quarn::IO
