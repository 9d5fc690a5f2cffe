#pragma once

// A message record packed in both wire forms by its ConcreteMessage, with the check that both
// factories rebuild the record from given payloads (and, when exact, pack it to them again).

#include <vel/domain/messagecore/ConcreteMessage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace vel::domain::messagecore::test {

struct PackedMessage {
    std::string typeName;
    std::string binary;
    std::string json;
    std::function<void(const std::string& binary, const std::string& json, bool exact)> rebuild;
    // False where a repacking may differ from the payload it was made from (a hash map's order).
    bool exactRepack = true;

    void checkFactories(const std::string& binaryPayload, const std::string& jsonPayload) const {
        rebuild(binaryPayload, jsonPayload, exactRepack);
    }
};

template <class M>
PackedMessage packMessage(const M& value, bool exactRepack = true) {
    namespace messaging = vel::foundation::messaging;
    using Concrete = messaging::detail::ConcreteMessage<M>;
    const messaging::MessagePtr message = std::make_shared<const Concrete>(value);
    auto binary = message->serialize(0);
    auto json = message->serialize(1);
    EXPECT_TRUE(binary.isOk()) << Concrete::kTypeName << ": " << binary.peekErrorUnchecked();
    EXPECT_TRUE(json.isOk()) << Concrete::kTypeName << ": " << json.peekErrorUnchecked();
    EXPECT_EQ(binary.peekUnchecked().typeName, Concrete::kTypeName);
    return {std::string(Concrete::kTypeName), binary.peekUnchecked().payload, json.peekUnchecked().payload,
            [value](const std::string& binaryPayload, const std::string& jsonPayload, bool exact) {
                for (const bool fromBinary : {true, false}) {
                    auto made = fromBinary ? messaging::makeMessageFromBinary<M>(binaryPayload)
                                           : messaging::makeMessageFromJson<M>(jsonPayload);
                    ASSERT_TRUE(made.isOk()) << Concrete::kTypeName << ": " << made.peekErrorUnchecked();
                    const messaging::MessagePtr rebuilt = made.peekUnchecked();
                    EXPECT_EQ(rebuilt->getMessageId(), Concrete::kPayloadTypeHash);
                    const M* payload = rebuilt->template get<M>();
                    ASSERT_NE(payload, nullptr);
                    EXPECT_TRUE(*payload == value) << Concrete::kTypeName << (fromBinary ? " binary" : " json");
                    if (!exact) continue;
                    const auto repacked = rebuilt->serialize(fromBinary ? 0 : 1);
                    ASSERT_TRUE(repacked.isOk());
                    EXPECT_EQ(Quarn::Test::ToHex(repacked.peekUnchecked().payload),
                              Quarn::Test::ToHex(fromBinary ? binaryPayload : jsonPayload))
                            << Concrete::kTypeName;
                }
            },
            exactRepack};
}

}  // namespace vel::domain::messagecore::test
