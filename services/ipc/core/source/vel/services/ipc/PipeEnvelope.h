#pragma once

// The records of the pipe road: every datagram is one packed PipeEnvelope,
// whose payload is a packed registration, a packed AnyMessage or
// PartialMessage chunk, or a response. Packed and unpacked with Envelope.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/net/PipeConnection.h>
#include <vel/services/ipc/IpcRecords.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::services::ipc {

enum class PipeEnvelopeType : std::uint8_t {
    RegisterClient = 1,  // client to server: a packed PipeRegisterClient
    Request = 2,         // client to server: a packed AnyMessage or chunk
    Response = 3,        // server to client: answers the request id
    Notification = 4,    // server to client, request id 0: a packed AnyMessage or chunk
};

struct PipeEnvelope {
    std::uint8_t type = 0;  // a PipeEnvelopeType; judged by the dispatch, not here
    std::uint64_t requestId = 0;
    std::string payload;

    bool operator==(const PipeEnvelope&) const = default;

    friend constexpr auto wireFields(std::type_identity<PipeEnvelope>) {
        return serialization::fieldList(serialization::field("type", &PipeEnvelope::type),
                                        serialization::field("requestId", &PipeEnvelope::requestId),
                                        serialization::field("payload", &PipeEnvelope::payload));
    }
};

struct PipeRegisterClient {
    std::string clientName;
    std::vector<std::string> subscriptions;

    bool operator==(const PipeRegisterClient&) const = default;

    friend constexpr auto wireFields(std::type_identity<PipeRegisterClient>) {
        return serialization::fieldList(serialization::field("clientName", &PipeRegisterClient::clientName),
                                        serialization::field("subscriptions", &PipeRegisterClient::subscriptions));
    }
};

struct PipeRegisterClientResponse {
    std::vector<std::string> subscriptions;  // the client's list without repeats, first ones kept

    bool operator==(const PipeRegisterClientResponse&) const = default;

    friend constexpr auto wireFields(std::type_identity<PipeRegisterClientResponse>) {
        return serialization::fieldList(
                serialization::field("subscriptions", &PipeRegisterClientResponse::subscriptions));
    }
};

// The payload of a Response that refuses its request: a status code as gRPC
// numbers them (3: invalid argument) and a text. An accepted request's
// Response has an empty payload.
inline constexpr std::uint32_t kPipeInvalidArgument = 3;

struct PipeErrorAnswer {
    std::uint32_t code = kPipeInvalidArgument;
    std::string message;

    bool operator==(const PipeErrorAnswer&) const = default;

    friend constexpr auto wireFields(std::type_identity<PipeErrorAnswer>) {
        return serialization::fieldList(serialization::field("code", &PipeErrorAnswer::code),
                                        serialization::field("message", &PipeErrorAnswer::message));
    }
};

// The type and request id of an envelope whose payload cannot be read (a
// length past the datagram, say); nothing when not even they can.
struct PipeEnvelopeHead {
    std::uint8_t type = 0;
    std::uint64_t requestId = 0;
};
std::optional<PipeEnvelopeHead> readEnvelopeHead(std::span<const std::uint8_t> bytes);

// An envelope of received bytes; an unreadable head gives an invalid one,
// which unpack then refuses.
Envelope envelopeOfBytes(std::span<const std::uint8_t> bytes);

// The envelope one datagram carries, or nothing after an ERROR line.
std::optional<PipeEnvelope> parseEnvelopeOrLog(std::span<std::uint8_t> bytes);

// Packs the envelope and sends it as one datagram; failures are logged with the endpoint's URL.
net::PipeResult<void> sendPipeEnvelope(const net::PipeRef& pipe, const PipeEnvelope& envelope,
                                       const std::string& endpointUrl);

// Whether a registration answer holds the client's subscriptions, as sets.
bool sameSubscriptions(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace vel::services::ipc
