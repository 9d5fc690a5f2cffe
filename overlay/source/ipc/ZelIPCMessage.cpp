#include <ZelIPCMessage.h>

#include <algorithm>
#include <cstring>

namespace {

uint32_t loadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void storeU32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

}  // namespace

ZelIPCMessage::ZelIPCMessage(ZelIPC::MessageType type, const void* data, uint64_t length) : mType(type) {
    add(data, length);
}

ZelIPCMessage::ZelIPCMessage(const void* block) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    mType = static_cast<ZelIPC::MessageType>(loadU32(bytes));
    add(bytes + kBlockHeaderSize, loadU32(bytes + 4));
}

ZelIPCMessage::~ZelIPCMessage() = default;

bool ZelIPCMessage::IsWholeBlock(const void* block, uint64_t length) {
    if (block == nullptr || length < kBlockHeaderSize) return false;
    const uint32_t payload = loadU32(static_cast<const uint8_t*>(block) + 4);
    return payload <= kMaxPayloadSize && length == kBlockHeaderSize + uint64_t(payload);
}

void ZelIPCMessage::add(const void* data, uint64_t length) {
    if (data == nullptr || length == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    mPayload.insert(mPayload.end(), bytes, bytes + length);
}

uint32_t ZelIPCMessage::read(void* dst, uint32_t length) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(length, remaining()));
    if (count == 0) return 0;
    std::memcpy(dst, mPayload.data() + mCursor, count);
    mCursor += count;
    return count;
}

bool ZelIPCMessage::toBlock(void* out, uint64_t capacity) const {
    if (mPayload.size() > kMaxPayloadSize || capacity < blockSize()) return false;
    auto* bytes = static_cast<uint8_t*>(out);
    storeU32(bytes, static_cast<uint32_t>(mType));
    storeU32(bytes + 4, static_cast<uint32_t>(mPayload.size()));
    if (!mPayload.empty()) std::memcpy(bytes + kBlockHeaderSize, mPayload.data(), mPayload.size());
    return true;
}
