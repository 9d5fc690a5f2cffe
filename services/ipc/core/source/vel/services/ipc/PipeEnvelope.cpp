/*
 * Converts between pipe datagrams and PipeEnvelope records. Received bytes are copied into an
 * Envelope and unpacked from there; where the payload makes that unpack fail, the type and request
 * id can still be recovered from the same bytes by reading them as a shorter record. Sending packs
 * first and then hands the bytes to the pipe, so a record that cannot be packed never reaches it.
 */
#include <vel/services/ipc/PipeEnvelope.h>
#include <vel/services/logging/Log.h>

#include <vel/foundation/utils/TypeName.h>

#include <set>
#include <utility>

namespace vel::services::ipc {

Envelope envelopeOfBytes(std::span<const std::uint8_t> bytes) {
    Envelope envelope;
    envelope.parse(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return envelope;
}

namespace {

// The head's fields only: unpacking stops before the payload.
struct EnvelopeHeadFields {
    // These must match the leading fields of PipeEnvelope in order and width, because both records
    // are read from the same bytes.
    std::uint8_t type = 0;
    std::uint64_t requestId = 0;
    friend constexpr auto wireFields(std::type_identity<EnvelopeHeadFields>) {
        return serialization::fieldList(serialization::field("type", &EnvelopeHeadFields::type),
                                        serialization::field("requestId", &EnvelopeHeadFields::requestId));
    }
};

}  // namespace

std::optional<PipeEnvelopeHead> readEnvelopeHead(std::span<const std::uint8_t> bytes) {
    Envelope envelope = envelopeOfBytes(bytes);
    // The name has to be checked before it is overwritten below: afterwards a datagram of another
    // type would be read as a head too.
    if (!envelope.valid || envelope.typeName != foundation::utils::qualifiedTypeName<PipeEnvelope>()) {
        return std::nullopt;
    }
    // The same bytes read as the head's record: unpack reads the name, then the fields it knows.
    envelope.typeName = std::string(foundation::utils::qualifiedTypeName<EnvelopeHeadFields>());
    auto head = envelope.unpack<EnvelopeHeadFields>();
    if (head.isError()) return std::nullopt;
    return PipeEnvelopeHead{head.peekUnchecked().type, head.peekUnchecked().requestId};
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

net::PipeResult<void> sendPipeEnvelope(const net::PipeRef& pipe, const PipeEnvelope& envelope,
                                       const std::string& endpointUrl) {
    // A null pipe is reported as Closed without a log line, unlike the failures below.
    if (!pipe) return net::pipeError(net::ErrorType::Closed, "Pipe IPC connection is unavailable");
    auto packed = Envelope::pack(envelope);
    if (packed.isError()) {
        VEL_LOG(ERROR, "Failed to serialize pipe IPC envelope url:[{}], error:[{}]", endpointUrl,
                packed.peekErrorUnchecked());
        return net::pipeError(net::ErrorType::Invalid, "Failed to serialize pipe IPC envelope");
    }
    // A reference into packed, which therefore has to live until send returns.
    const std::string& bytes = packed.peekUnchecked().data;
    auto sent = pipe->send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (sent.isError()) {
        VEL_LOG(ERROR, "Failed to send pipe IPC envelope url:[{}], error:[{}]", endpointUrl,
                net::toString(sent.peekErrorUnchecked()));
        return sent;
    }
    return net::PipeResult<void>(vel::makeOk());
}

bool sameSubscriptions(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Order and repeats do not count: {a, b, a} equals {b, a}, so an answer with the repeats
    // removed still matches the client's list.
    return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

}  // namespace vel::services::ipc
