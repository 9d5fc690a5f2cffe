#pragma once

// A message record packed in both wire forms by its ConcreteMessage, with the check that both
// factories rebuild the record from given payloads (and, when exact, pack it to them again), and
// the check that damaged payloads give an error or a message, never a report.

#include <vel/domain/messagecore/ConcreteMessage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace vel::domain::messagecore::test {

using Factory = vel::Result<vel::foundation::messaging::MessagePtr, std::string> (*)(const std::string&);

struct PackedMessage {
    std::string typeName;
    std::string binary;
    std::string json;
    std::function<void(const std::string& binary, const std::string& json, bool exact)> rebuild;
    // False where a repacking may differ from the payload it was made from (a hash map's order).
    bool exactRepack = true;
    Factory fromBinary = nullptr;
    Factory fromJson = nullptr;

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
    return {std::string(Concrete::kTypeName),
            binary.peekUnchecked().payload,
            json.peekUnchecked().payload,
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
            exactRepack,
            &messaging::makeMessageFromBinary<M>,
            &messaging::makeMessageFromJson<M>};
}

// A decoding to run later, for tables of payloads and what they give.
using Decode = std::function<vel::Result<vel::foundation::messaging::MessagePtr, std::string>()>;

template <class M>
Decode fromJson(std::string payload) {
    return [payload] { return vel::foundation::messaging::makeMessageFromJson<M>(payload); };
}
template <class M>
Decode fromBinary(std::string payload) {
    return [payload] { return vel::foundation::messaging::makeMessageFromBinary<M>(payload); };
}

// A load error as the factories frame it: the reason, then the type being processed.
inline std::string frame(const std::string& what, const std::string& type) {
    return "[][" + what + "]\nWhile processing <" + type + ">";
}

// Every prefix of either payload is refused (in the binary form naming the type last); every
// payload with one byte changed gives an error or a message that packs again.
inline void checkDamagedPayloads(const PackedMessage& m, const std::string& label) {
    for (const bool binary : {true, false}) {
        const Factory factory = binary ? m.fromBinary : m.fromJson;
        const std::string& payload = binary ? m.binary : m.json;
        const std::string form = binary ? " binary " : " json ";
        for (size_t length = 0; length < payload.size(); ++length) {
            auto made = factory(payload.substr(0, length));
            ASSERT_TRUE(made.isError()) << label << form << length;
            if (binary) {
                EXPECT_TRUE(made.peekErrorUnchecked().ends_with(">")) << made.peekErrorUnchecked();
            }
        }
        for (size_t i = 0; i < payload.size(); ++i) {
            for (const unsigned mask : {0x01u, 0x80u, 0xffu}) {
                std::string changed = payload;
                changed[i] = static_cast<char>(changed[i] ^ mask);
                auto made = factory(changed);
                if (made.isOk()) {
                    EXPECT_TRUE(made.peekUnchecked()->serialize(0).isOk()) << label << form << i;
                    EXPECT_TRUE(made.peekUnchecked()->serialize(1).isOk()) << label << form << i;
                }
            }
        }
    }
}

}  // namespace vel::domain::messagecore::test
