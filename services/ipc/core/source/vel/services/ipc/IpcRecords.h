#pragma once

// The records that cross a process boundary in the IPC layer, each inside a
// typed envelope (BasicAny), and the packing of a domain message for sending.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/ipc/BasicAny.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::foundation::messaging {

// A domain message in transit: its qualified type name, then its payload.
constexpr auto wireFields(std::type_identity<AnyMessage>) {
    return serialization::fieldList("vel::foundation::messaging::AnyMessage",
                                    serialization::field("typeName", &AnyMessage::typeName),
                                    serialization::field("data", &AnyMessage::payload));
}

}  // namespace vel::foundation::messaging

namespace vel::services::ipc {

using Envelope = serialization::BasicAny<cereal::BinaryInputArchive>;

// One chunk of an envelope too large to send whole.
struct PartialMessage {
    std::uint64_t nonce = 0;  // unique per sender among its chunked messages
    std::uint32_t part = 0;   // zero-based index of this chunk
    std::uint32_t parts = 0;  // number of chunks
    std::string data;

    bool operator==(const PartialMessage&) const = default;

    friend constexpr auto wireFields(std::type_identity<PartialMessage>) {
        return serialization::fieldList(serialization::field("nonce", &PartialMessage::nonce),
                                        serialization::field("part", &PartialMessage::part),
                                        serialization::field("parts", &PartialMessage::parts),
                                        serialization::field("data", &PartialMessage::data));
    }
};

// The message types a client subscribes to.
struct SubscriptionRequest {
    std::vector<std::string> messageTypes;

    bool operator==(const SubscriptionRequest&) const = default;

    friend constexpr auto wireFields(std::type_identity<SubscriptionRequest>) {
        return serialization::fieldList(serialization::field("messageTypes", &SubscriptionRequest::messageTypes));
    }
};

// The message types the server holds for a client.
struct SubscriptionsResponse {
    std::vector<std::string> messageTypes;

    bool operator==(const SubscriptionsResponse&) const = default;

    friend constexpr auto wireFields(std::type_identity<SubscriptionsResponse>) {
        return serialization::fieldList(serialization::field("messageTypes", &SubscriptionsResponse::messageTypes));
    }
};

// A domain message packed for sending; never travels itself.
struct PackedAnyMessage {
    std::string typeName;    // the message's qualified type name, for log texts
    std::string packedData;  // the complete AnyMessage envelope
};

// The message's binary form inside an AnyMessage envelope; errors come back
// unchanged from the message's serialisation or the envelope's packing.
vel::Result<PackedAnyMessage, std::string> packAnyMessage(const foundation::messaging::MessagePtr& message);

}  // namespace vel::services::ipc
