#include <vel/services/ipc/PipeEnvelope.h>
#include <vel/services/logging/Log.h>

#include <set>
#include <utility>

namespace vel::services::ipc {

Envelope envelopeOfBytes(std::span<const std::uint8_t> bytes) {
    Envelope envelope;
    envelope.parse(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return envelope;
}

std::optional<PipeEnvelope> parseEnvelopeOrLog(std::span<std::uint8_t> bytes) {
    auto envelope = envelopeOfBytes(bytes).unpack<PipeEnvelope>();
    if (envelope.isError()) {
        VEL_LOG(ERROR, "Failed to parse pipe IPC envelope, size:[{}], error:[{}]", bytes.size(),
                envelope.peekErrorUnchecked());
        return std::nullopt;
    }
    return std::move(envelope.unwrapUnchecked());
}

bool sameSubscriptions(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

}  // namespace vel::services::ipc
