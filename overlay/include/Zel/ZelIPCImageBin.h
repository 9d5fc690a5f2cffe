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
// ring's positions live in this process and are only copied to the header, and an offset (given
// or read from an entry) is used only when it is a multiple of 64, at least 64, and its entry lies
// inside the mapping.

#include <ZelIPCBuffer.h>

#include <cstdint>

class ZelIPCConnection;
class ZelIPCImageBinImpl;

// value rounded up to a multiple of alignment (a power of two).
uint64_t AlignData(uint64_t value, uint64_t alignment);

class ZelIPCImageBin {
public:
    // One entry, released when the handle goes: with a connection a ReleaseBuffer goes to the
    // peer, without one the entry is released in this process's bin. Move-only: exactly one
    // handle releases an entry.
    class AutoReleaseContent {
    public:
        AutoReleaseContent() = default;
        AutoReleaseContent(int32_t imageId, int64_t size, int64_t offset, ZelIPCConnection* connection,
                           ZelIPCImageBinImpl* bin);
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
        ZelIPCImageBinImpl* mBin = nullptr;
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
    // New bytes for the entry at *offset: in place when the size is the same, else in a new entry
    // (its offset goes to *offset) while the old one is skipped once the read position reaches it.
    bool Replace(int32_t imageId, const void* data, int64_t size, int64_t* offset);
    // Returns the entry to the ring when it still holds this id and size.
    void Release(int32_t imageId, int64_t offset, int64_t size);

    AutoReleaseContent Get(int32_t imageId, int64_t offset, int64_t size);
    AutoReleaseContent Get(ZelIPCConnection* connection, int32_t imageId, int64_t offset, int64_t size);

private:
    ZelIPCImageBinImpl* mImpl = nullptr;
};
