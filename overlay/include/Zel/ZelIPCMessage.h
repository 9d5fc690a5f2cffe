#pragma once

// One overlay IPC message: a 32-bit type and a payload with a read cursor. On a connection it
// travels as one serialized block, little-endian:
//
//     offset 0  u32 type
//     offset 4  u32 payload length N (at most 1016)
//     offset 8  N payload bytes
//
// Messages are not locked: one thread fills a message before handing it on, and after that it
// is only read (the parsers move the cursor, so two threads must not parse one message at once).

#include <ZelIPC.h>

#include <cstdint>
#include <vector>

class ZelIPCMessage {
public:
    static constexpr uint32_t kBlockHeaderSize = 8;
    static constexpr uint32_t kMaxPayloadSize = 1016;
    static constexpr uint32_t kMaxBlockSize = kBlockHeaderSize + kMaxPayloadSize;

    // Copies length bytes when data is not null and length is not 0; cursor 0.
    ZelIPCMessage(ZelIPC::MessageType type, const void* data, uint64_t length);
    // From a serialized block: the type and the length its header gives, the payload copied from
    // offset 8. The caller checks the block with IsWholeBlock first.
    explicit ZelIPCMessage(const void* block);
    virtual ~ZelIPCMessage();

    // Whether length received bytes are exactly one block: a header, a payload length of at most
    // kMaxPayloadSize and that many bytes after it.
    static bool IsWholeBlock(const void* block, uint64_t length);

    ZelIPC::MessageType type() const { return mType; }
    const uint8_t* data() const { return mPayload.empty() ? nullptr : mPayload.data(); }
    uint64_t size() const { return mPayload.size(); }

    uint32_t cursor() const { return mCursor; }
    void setCursor(uint32_t cursor) { mCursor = cursor; }
    // Bytes from the cursor to the end of the payload.
    uint64_t remaining() const { return mCursor < mPayload.size() ? mPayload.size() - mCursor : 0; }

    // Appends length bytes; nothing for a null data or length 0.
    void add(const void* data, uint64_t length);
    // Copies min(length, remaining()) bytes from the cursor and moves it past them; the rest of
    // dst is left as it was. Returns the bytes copied.
    uint32_t read(void* dst, uint32_t length);

    // The block's size: the header and the payload.
    uint64_t blockSize() const { return kBlockHeaderSize + mPayload.size(); }
    // Writes the block into out; false (nothing written) when the payload is longer than
    // kMaxPayloadSize or capacity is smaller than blockSize().
    bool toBlock(void* out, uint64_t capacity) const;

private:
    ZelIPC::MessageType mType;
    std::vector<uint8_t> mPayload;
    uint32_t mCursor = 0;
};
