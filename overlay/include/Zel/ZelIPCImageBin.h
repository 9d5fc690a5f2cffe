#pragma once

// A ring of window images in a connection's shared memory. The overlay host adds each image as
// an entry and sends the game its offset and size; the game reads the pixels in place and hands
// the entry back (ReleaseBuffer), which the host applies here. Only the host changes the ring.
//
// Layout (64-bit little-endian fields, offsets from the start of the mapping):
//
//     header, 64 bytes at 0: prevWritePos, readPos, writePos, dataStart (64); the rest zero
//     entry, at a multiple of 64: u64 image size, u64 next entry's offset, u32 image id,
//            padding to 64 bytes, then the image bytes
//
// An entry takes 64 bytes plus its image rounded up to a multiple of 64; equal readPos and
// writePos mean the ring is empty.
//
// The other process can write anything into the mapping, so nothing read from it is trusted: the
// ring's positions and the entries still out live in this process and are only copied to the
// header, and an offset a handle reads at is used only when it is a multiple of 64, at least 64,
// and its entry lies inside the mapping.

#include <ZelIPCBuffer.h>

#include <cstdint>
#include <memory>

class ZelIPCConnection;
class ZelIPCImageBinImpl;

// value rounded up to a multiple of alignment (a power of two).
uint64_t AlignData(uint64_t value, uint64_t alignment);

class ZelIPCImageBin {
public:
    // One entry, released when the handle goes: with a connection a ReleaseBuffer goes to the
    // peer, without one the entry is released in this process's bin. Move-only: exactly one
    // handle releases an entry. A handle keeps the mapping it reads alive, also past the bin.
    class AutoReleaseContent {
    public:
        AutoReleaseContent() = default;
        AutoReleaseContent(int32_t imageId, int64_t size, int64_t offset, ZelIPCConnection* connection,
                           std::shared_ptr<ZelIPCImageBinImpl> bin);
        AutoReleaseContent(AutoReleaseContent&& other) noexcept;
        AutoReleaseContent& operator=(AutoReleaseContent&& other) noexcept;
        AutoReleaseContent(const AutoReleaseContent&) = delete;
        AutoReleaseContent& operator=(const AutoReleaseContent&) = delete;
        ~AutoReleaseContent();

        // The image bytes, while the entry at the offset lies inside the mapping and still holds
        // this image id and size; else null.
        const void* Get() const;
        // No bin, offset 0 or size 0.
        bool IsEmpty() const;

        int32_t GetImageId() const { return mImageId; }
        int64_t GetSize() const { return mSize; }
        int64_t GetOffset() const { return mOffset; }

    private:
        void release();

        int32_t mImageId = 0;
        int64_t mSize = 0;
        int64_t mOffset = 0;
        ZelIPCConnection* mConnection = nullptr;
        std::shared_ptr<ZelIPCImageBinImpl> mBin;
    };

    // Opens the buffer; a buffer this call created gets a fresh header (all positions 64).
    ZelIPCImageBin(const char* name, int64_t size, ZelIPCBuffer::OpenOptions openOptions, int bufferOptions);
    ~ZelIPCImageBin();
    ZelIPCImageBin(const ZelIPCImageBin&) = delete;
    ZelIPCImageBin& operator=(const ZelIPCImageBin&) = delete;

    bool IsValid() const { return mImpl != nullptr; }

    // Stores a new entry. False, with offset 0, when the ring is full or the lock is not had
    // within 2000 ms.
    bool Add(int32_t imageId, const void* data, int64_t size, int64_t* offset);
    // New bytes for the entry of this id at *offset: in place when the size is the same, else in a
    // new entry (its offset goes to *offset) while the old one is skipped.
    bool Replace(int32_t imageId, const void* data, int64_t size, int64_t* offset);
    // Returns an entry this bin added and that is still out, with every older one (releases come
    // in order); entries skipped right after it go too. Anything else changes nothing.
    void Release(int32_t imageId, int64_t offset, int64_t size);
    // An entry whose message the game will never get: it is passed over as soon as every older
    // entry is back, so the ring never waits for it.
    void Skip(int32_t imageId, int64_t offset, int64_t size);
    // Entries added here and neither released nor passed over yet.
    int64_t OutstandingEntries() const;
    // Removes the shared memory's name while it still names this bin's object (both ends keep
    // their mappings).
    bool RemoveName();

    AutoReleaseContent Get(int32_t imageId, int64_t offset, int64_t size);
    AutoReleaseContent Get(ZelIPCConnection* connection, int32_t imageId, int64_t offset, int64_t size);

private:
    std::shared_ptr<ZelIPCImageBinImpl> mImpl;
};
