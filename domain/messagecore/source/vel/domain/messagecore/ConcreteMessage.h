#pragma once

// ConcreteMessage<M>: the Message that holds one domain record M. Its id is
// the 64-bit FNV-1a hash of M's readable qualified name.
//
// Packing: serialize(0) and serialize(1) call packBinary(const M&) and
// packJson(const M&), found by argument-dependent lookup, each returning
// vel::Result<std::string, std::string>; a type without one fails to pack.

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/foundation/utils/Fnv1a.h>
#include <vel/foundation/utils/TypeName.h>

#include <string>
#include <string_view>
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
        if (method == 0) {
            if constexpr (requires(const M& m) { packBinary(m); }) {
                packed = packBinary(mPayload);
            } else {
                packed = noWireForm();
            }
        } else if (method == 1) {
            if constexpr (requires(const M& m) { packJson(m); }) {
                packed = packJson(mPayload);
            } else {
                packed = noWireForm();
            }
        }
        if (packed.isError()) {
            return vel::makeError(packed.unwrapErrorUnchecked());
        }
        return vel::makeOk(AnyMessage{std::string(kTypeName), packed.unwrapUnchecked()});
    }

    const M& payload() const { return mPayload; }

private:
    static vel::Result<std::string, std::string> noWireForm() {
        return vel::makeError(::vel::expandFormatToStr("Failed to pack {}: [{}]", kTypeName, "no wire form"));
    }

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

}  // namespace vel::foundation::messaging
