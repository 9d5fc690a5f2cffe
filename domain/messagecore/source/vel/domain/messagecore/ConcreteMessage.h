#pragma once

// ConcreteMessage<M>: the Message that holds one domain record M, made as a
// constant object by std::make_shared. Its id is the 64-bit FNV-1a hash of M's
// readable qualified name; serialize(0) and serialize(1) pack M in the binary
// and the JSON form.

#include <vel/domain/messagecore/Pack.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/foundation/utils/Fnv1a.h>
#include <vel/foundation/utils/TypeName.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace vel::foundation::messaging {

namespace detail {

template <class M>
class ConcreteMessage final : public Message {
public:
    static constexpr std::string_view kTypeName = utils::qualifiedTypeName<M>();
    static constexpr MessageId kPayloadTypeHash = utils::fnv1a64(kTypeName);

    explicit ConcreteMessage(M payload) : mPayload(std::move(payload)) {}

    MessageId getMessageId() const override { return kPayloadTypeHash; }
    const char* getTypeName() const override { return typeid(M).name(); }
    std::string_view getTypeNameView() const override { return typeid(M).name(); }

    vel::Result<AnyMessage, std::string> serialize(int method) const override {
        vel::Result<std::string, std::string> packed = vel::makeError(std::string("Unknown serialization method"));
        if (method == 0 || method == 1) {
            if constexpr (serialization::HasWireFields<M>) {
                packed = method == 0 ? packBinary<M>(mPayload) : packJson<M>(mPayload);
            } else {
                // Messages that stay inside one process need no field list.
                packed = vel::makeError(::vel::expandFormatToStr("Failed to pack {}: [{}]", kTypeName, "no wire form"));
            }
        }
        if (packed.isError()) {
            return vel::makeError(packed.unwrapErrorUnchecked());
        }
        return vel::makeOk(AnyMessage{std::string(kTypeName), packed.unwrapUnchecked()});
    }

    const M& payload() const { return mPayload; }

private:
    M mPayload;
};

}  // namespace detail

template <class M>
const M* Message::get() const {
    if (getMessageId() != detail::ConcreteMessage<M>::kPayloadTypeHash) {
        ::vel::foundation::detail::assertFailed(AssertLevel::Fatal, "getTypeId() == kPayloadTypeHash", "", __LINE__,
                                                "get", 0, "The TypeId is not the type hash");
        return nullptr;
    }
    return &static_cast<const detail::ConcreteMessage<M>*>(this)->payload();
}

// The base of a registered message type whose catalogue is not built yet: it has its home and its
// name, and both its factories refuse every payload.
struct NotBuiltYet {};

template <class M>
inline constexpr bool kNotBuiltYet = std::is_base_of_v<NotBuiltYet, M>;

namespace detail {
template <class M>
vel::Result<MessagePtr, std::string> refuseNotBuiltYet() {
    return vel::makeError(::vel::expandFormatToStr("message type {} not built yet", ConcreteMessage<M>::kTypeName));
}
}  // namespace detail

// The factories the registries hold: unpack, then wrap the record moved in.
template <class M>
vel::Result<MessagePtr, std::string> makeMessageFromBinary(const std::string& payload) {
    if constexpr (kNotBuiltYet<M>) {
        (void)payload;
        return detail::refuseNotBuiltYet<M>();
    } else {
        auto unpacked = unpackBinary<M>(payload);
        if (unpacked.isError()) return vel::makeError(unpacked.unwrapErrorUnchecked());
        return vel::makeOk(MessagePtr(std::make_shared<const detail::ConcreteMessage<M>>(unpacked.unwrapUnchecked())));
    }
}

template <class M>
vel::Result<MessagePtr, std::string> makeMessageFromJson(const std::string& payload) {
    if constexpr (kNotBuiltYet<M>) {
        (void)payload;
        return detail::refuseNotBuiltYet<M>();
    } else {
        auto unpacked = unpackJson<M>(payload);
        if (unpacked.isError()) return vel::makeError(unpacked.unwrapErrorUnchecked());
        return vel::makeOk(MessagePtr(std::make_shared<const detail::ConcreteMessage<M>>(unpacked.unwrapUnchecked())));
    }
}

}  // namespace vel::foundation::messaging
