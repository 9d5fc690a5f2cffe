#include <ZelIPCImageBin.h>

#include <ZelIPC.h>
#include <ZelIPCConnection.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

uint64_t AlignData(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

namespace {

constexpr int64_t kHeaderSize = 64;
constexpr int64_t kEntryHeaderSize = 64;
constexpr int64_t kAlignment = 64;
constexpr int64_t kLockTimeoutMs = 2000;

// Header fields.
constexpr int64_t kPrevWritePosField = 0;
constexpr int64_t kReadPosField = 8;
constexpr int64_t kWritePosField = 16;
constexpr int64_t kDataStartField = 24;
// Entry fields.
constexpr int64_t kSizeField = 0;
constexpr int64_t kNextField = 8;
constexpr int64_t kImageIdField = 16;

// The bytes an entry of this image takes: its header and the image rounded up to 64.
int64_t entrySize(int64_t size) { return (size + kEntryHeaderSize + kAlignment - 1) & ~(kAlignment - 1); }

// The other process writes these words whenever it likes: whole-word relaxed accesses, so a
// read is never torn.
int64_t loadWord(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const int64_t*>(p), __ATOMIC_RELAXED); }
void storeWord(uint8_t* p, int64_t value) { __atomic_store_n(reinterpret_cast<int64_t*>(p), value, __ATOMIC_RELAXED); }
int32_t loadId(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const int32_t*>(p), __ATOMIC_RELAXED); }
void storeId(uint8_t* p, int32_t value) { __atomic_store_n(reinterpret_cast<int32_t*>(p), value, __ATOMIC_RELAXED); }

class BinLock {
public:
    explicit BinLock(ZelIPCBuffer& buffer) : mBuffer(buffer), mHeld(buffer.TryLock(kLockTimeoutMs)) {}
    ~BinLock() {
        if (mHeld) mBuffer.Unlock();
    }
    BinLock(const BinLock&) = delete;
    BinLock& operator=(const BinLock&) = delete;
    bool held() const { return mHeld; }

private:
    ZelIPCBuffer& mBuffer;
    bool mHeld;
};

}  // namespace

class ZelIPCImageBinImpl {
public:
    explicit ZelIPCImageBinImpl(std::unique_ptr<ZelIPCBuffer> buffer)
        : mBuffer(std::move(buffer)), mBase(static_cast<uint8_t*>(mBuffer->GetBaseAddr())), mSize(mBuffer->GetSize()) {
        if (mBuffer->WasCreated()) {
            std::memset(mBase, 0, kHeaderSize);
            publish();
        }
    }

    // Whether an entry of this image size at the offset lies inside the mapping.
    bool entryFits(int64_t offset, int64_t size) const {
        return offset >= mDataStart && offset % kAlignment == 0 && size >= 0 && offset <= mSize - kEntryHeaderSize &&
               size <= mSize - kEntryHeaderSize - offset;
    }
    bool holds(int64_t offset, int32_t imageId, int64_t size) const {
        return entryFits(offset, size) && loadId(mBase + offset + kImageIdField) == imageId &&
               loadWord(mBase + offset + kSizeField) == size;
    }
    const void* image(int32_t imageId, int64_t offset, int64_t size) const {
        return size > 0 && holds(offset, imageId, size) ? mBase + offset + kEntryHeaderSize : nullptr;
    }

    // Under the lock: where an entry of E bytes goes, -1 when the ring cannot take it. The entry
    // is recorded as out.
    int64_t allocate(int32_t imageId, int64_t size) {
        const int64_t entryBytes = entrySize(size);
        int64_t at = -1;
        if (mReadPos > mWritePos) {
            if (mReadPos - mWritePos > entryBytes) at = mWritePos;
        } else if (mSize - mWritePos >= entryBytes) {
            at = mWritePos;
        } else if (mReadPos - mDataStart > entryBytes) {
            at = mDataStart;
        }
        if (at < 0) return -1;
        mPrevWritePos = mWritePos;
        mWritePos = at + entryBytes;
        mOut.push_back(Entry{at, mWritePos, size, imageId, false});
        publish();
        return at;
    }
    void writeEntry(int64_t at, int32_t imageId, const void* data, int64_t size) {
        uint8_t* entry = mBase + at;
        storeWord(entry + kSizeField, size);
        storeWord(entry + kNextField, at + entrySize(size));
        storeId(entry + kImageIdField, imageId);
        if (size > 0) std::memcpy(entry + kEntryHeaderSize, data, static_cast<size_t>(size));
    }
    bool add(int32_t imageId, const void* data, int64_t size, int64_t* offset) {
        if (offset != nullptr) *offset = 0;
        if (!acceptable(data, size)) return false;
        int64_t at = -1;
        {
            BinLock lock(*mBuffer);
            if (!lock.held()) return false;
            at = allocate(imageId, size);
        }
        if (at < 0) return false;
        writeEntry(at, imageId, data, size);
        if (offset != nullptr) *offset = at;
        return true;
    }
    bool replace(int32_t imageId, const void* data, int64_t size, int64_t* offset) {
        if (offset == nullptr || !acceptable(data, size)) return false;
        const int64_t old = *offset;
        int64_t oldSize = 0;
        {
            BinLock lock(*mBuffer);
            if (!lock.held()) return false;
            const auto entry = find(old);
            if (entry == mOut.end() || entry->imageId != imageId || entry->skipped) return false;
            oldSize = entry->size;
        }
        // The game never got this entry's message (its sender just took it back), so its bytes
        // are ours to overwrite.
        if (oldSize == size) {
            if (size > 0) std::memcpy(mBase + old + kEntryHeaderSize, data, static_cast<size_t>(size));
            return true;
        }
        int64_t at = -1;
        {
            BinLock lock(*mBuffer);
            if (!lock.held()) return false;
            at = allocate(imageId, size);
            if (at >= 0) skipLocked(old, imageId, oldSize);
        }
        if (at < 0) return false;
        writeEntry(at, imageId, data, size);
        *offset = at;
        return true;
    }
    void release(int32_t imageId, int64_t offset, int64_t size) {
        BinLock lock(*mBuffer);
        if (!lock.held()) return;
        const auto entry = find(offset);
        if (entry == mOut.end() || entry->imageId != imageId || entry->size != size) return;
        // Everything older is back too: the read position only moves forward.
        mReadPos = entry->next;
        mOut.erase(mOut.begin(), entry + 1);
        passSkipped();
        publish();
    }
    void skip(int32_t imageId, int64_t offset, int64_t size) {
        BinLock lock(*mBuffer);
        if (!lock.held()) return;
        skipLocked(offset, imageId, size);
    }
    int64_t outstanding() const {
        BinLock lock(*mBuffer);
        return lock.held() ? static_cast<int64_t>(mOut.size()) : -1;
    }
    bool removeName() { return mBuffer->RemoveName(); }

private:
    // An entry this process added and that is not back yet, in the order of allocation.
    struct Entry {
        int64_t offset;
        int64_t next;  // the write position after it
        int64_t size;
        int32_t imageId;
        bool skipped;
    };

    bool acceptable(const void* data, int64_t size) const {
        return size >= 0 && size <= mSize && (size == 0 || data != nullptr);
    }
    std::deque<Entry>::iterator find(int64_t offset) {
        return std::find_if(mOut.begin(), mOut.end(), [offset](const Entry& entry) { return entry.offset == offset; });
    }
    void skipLocked(int64_t offset, int32_t imageId, int64_t size) {
        const auto entry = find(offset);
        if (entry == mOut.end() || entry->imageId != imageId || entry->size != size) return;
        entry->skipped = true;
        passSkipped();
        publish();
    }
    // Skipped entries at the front of the ring are never released: the read position passes them.
    void passSkipped() {
        while (!mOut.empty() && mOut.front().skipped) {
            mReadPos = mOut.front().next;
            mOut.pop_front();
        }
    }
    // Copies this process's positions into the header.
    void publish() {
        storeWord(mBase + kPrevWritePosField, mPrevWritePos);
        storeWord(mBase + kReadPosField, mReadPos);
        storeWord(mBase + kWritePosField, mWritePos);
        storeWord(mBase + kDataStartField, mDataStart);
    }

    std::unique_ptr<ZelIPCBuffer> mBuffer;
    uint8_t* mBase;
    int64_t mSize;
    // The ring's positions, guarded by the buffer's lock.
    int64_t mPrevWritePos = kHeaderSize;
    int64_t mReadPos = kHeaderSize;
    int64_t mWritePos = kHeaderSize;
    const int64_t mDataStart = kHeaderSize;
    // The entries out, oldest first (at most the ring's size over 128); guarded by the buffer's lock.
    std::deque<Entry> mOut;
};

ZelIPCImageBin::ZelIPCImageBin(const char* name, int64_t size, ZelIPCBuffer::OpenOptions openOptions,
                               int bufferOptions) {
    auto buffer = std::make_unique<ZelIPCBuffer>(name, size, openOptions, bufferOptions);
    // A mapping without room for the header and one entry holds no ring.
    if (!buffer->IsValid() || buffer->GetSize() < kHeaderSize + kEntryHeaderSize) return;
    mImpl = std::make_shared<ZelIPCImageBinImpl>(std::move(buffer));
}

ZelIPCImageBin::~ZelIPCImageBin() = default;

bool ZelIPCImageBin::Add(int32_t imageId, const void* data, int64_t size, int64_t* offset) {
    if (mImpl == nullptr) {
        if (offset != nullptr) *offset = 0;
        return false;
    }
    return mImpl->add(imageId, data, size, offset);
}

bool ZelIPCImageBin::Replace(int32_t imageId, const void* data, int64_t size, int64_t* offset) {
    return mImpl != nullptr && mImpl->replace(imageId, data, size, offset);
}

void ZelIPCImageBin::Release(int32_t imageId, int64_t offset, int64_t size) {
    if (mImpl != nullptr) mImpl->release(imageId, offset, size);
}

void ZelIPCImageBin::Skip(int32_t imageId, int64_t offset, int64_t size) {
    if (mImpl != nullptr) mImpl->skip(imageId, offset, size);
}

int64_t ZelIPCImageBin::OutstandingEntries() const { return mImpl != nullptr ? mImpl->outstanding() : 0; }

bool ZelIPCImageBin::RemoveName() { return mImpl != nullptr && mImpl->removeName(); }

ZelIPCImageBin::AutoReleaseContent ZelIPCImageBin::Get(int32_t imageId, int64_t offset, int64_t size) {
    return AutoReleaseContent(imageId, size, offset, nullptr, mImpl);
}

ZelIPCImageBin::AutoReleaseContent ZelIPCImageBin::Get(ZelIPCConnection* connection, int32_t imageId, int64_t offset,
                                                       int64_t size) {
    return AutoReleaseContent(imageId, size, offset, connection, mImpl);
}

ZelIPCImageBin::AutoReleaseContent::AutoReleaseContent(int32_t imageId, int64_t size, int64_t offset,
                                                       ZelIPCConnection* connection,
                                                       std::shared_ptr<ZelIPCImageBinImpl> bin)
    : mImageId(imageId), mSize(size), mOffset(offset), mConnection(connection), mBin(std::move(bin)) {}

ZelIPCImageBin::AutoReleaseContent::AutoReleaseContent(AutoReleaseContent&& other) noexcept
    : mImageId(other.mImageId),
      mSize(other.mSize),
      mOffset(other.mOffset),
      mConnection(other.mConnection),
      mBin(std::move(other.mBin)) {
    other.mBin = nullptr;
}

ZelIPCImageBin::AutoReleaseContent& ZelIPCImageBin::AutoReleaseContent::operator=(AutoReleaseContent&& other) noexcept {
    if (this != &other) {
        release();
        mImageId = other.mImageId;
        mSize = other.mSize;
        mOffset = other.mOffset;
        mConnection = other.mConnection;
        mBin = std::move(other.mBin);
        other.mBin = nullptr;
    }
    return *this;
}

ZelIPCImageBin::AutoReleaseContent::~AutoReleaseContent() { release(); }

const void* ZelIPCImageBin::AutoReleaseContent::Get() const {
    if (IsEmpty()) return nullptr;
    return mBin->image(mImageId, mOffset, mSize);
}

bool ZelIPCImageBin::AutoReleaseContent::IsEmpty() const { return mBin == nullptr || mOffset == 0 || mSize == 0; }

void ZelIPCImageBin::AutoReleaseContent::release() {
    if (IsEmpty()) return;
    if (mConnection != nullptr) {
        mConnection->send(
                std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgReleaseBuffer(mImageId, mOffset, mSize)));
    } else {
        mBin->release(mImageId, mOffset, mSize);
    }
    mBin = nullptr;
}
