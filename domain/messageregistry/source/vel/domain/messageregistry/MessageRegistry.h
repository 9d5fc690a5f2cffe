#pragma once

// The process-wide message registries: maps from a message's readable
// qualified type name to the factory that rebuilds it from a payload.
//  - MessageRegistryBinary: binary factories; the one the IPC layer decodes with;
//  - MessageRegistryJson: the same names with JSON factories;
//  - MessageRegistryJsonExtended: the JSON registry and the extension group.
// Each is built once, on the first call of its getter (a function-local
// static, so concurrent first callers wait for one build), and only read
// afterwards, without a lock. Matching is exact and case-sensitive.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utils/TypeName.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vel::foundation::messaging {

using MessageFactory = vel::Result<MessagePtr, std::string> (*)(const std::string& payload);

// What every registry is: a hash map of names to factories, and nothing else.
using MessageFactoryMap = std::unordered_map<std::string, MessageFactory>;

class MessageRegistryBinary : public MessageFactoryMap {
public:
    // Units 4, 2, 3 and 1, binary factories.
    MessageRegistryBinary();
};

class MessageRegistryJson : public MessageFactoryMap {
public:
    // Units 4, 2, 3 and 1, JSON factories.
    MessageRegistryJson();
};

class MessageRegistryJsonExtended : public MessageFactoryMap {
public:
    // As MessageRegistryJson, then the extension group.
    MessageRegistryJsonExtended();
};

const MessageRegistryBinary& getMessageRegistryBinary();
const MessageRegistryJson& getMessageRegistryJson();
const MessageRegistryJsonExtended& getMessageRegistryJsonExtended();

inline constexpr std::string_view kNoRegisteredUnpacker =
        "No registered unpacker for requested type, did you add it in gIpcMessageRegistry*?";

// Looks the AnyMessage's type name up and calls its factory with the payload:
// the rebuilt message, the factory's error, or the miss text.
vel::Result<MessagePtr, std::string> decodeAnyMessage(const MessageRegistryBinary& registry, const AnyMessage& message);

// Registration of one name: a second registration replaces the factory.
template <class M>
void registerJsonMessage(MessageFactoryMap& registry) {
    registry[std::string(utils::qualifiedTypeName<M>())] = &makeMessageFromJson<M>;
}

template <class M>
void registerBinaryMessage(MessageFactoryMap& registry) {
    registry[std::string(utils::qualifiedTypeName<M>())] = &makeMessageFromBinary<M>;
}

// The registration units, in the order the registries run them, and the
// extension group, which only the extended JSON registry runs. The message
// catalogues fill them.
// Unit 4's group of 64 names, the first step of the unit.
void registerMessageGroupJson(MessageFactoryMap& registry);
void registerMessageGroupBinary(MessageFactoryMap& registry);
void registerUnit4Json(MessageFactoryMap& registry);
void registerUnit4Binary(MessageFactoryMap& registry);
void registerUnit2Json(MessageFactoryMap& registry);
void registerUnit2Binary(MessageFactoryMap& registry);
void registerUnit3Json(MessageFactoryMap& registry);
void registerUnit3Binary(MessageFactoryMap& registry);
void registerUnit1Json(MessageFactoryMap& registry);
void registerUnit1Binary(MessageFactoryMap& registry);
void registerExtraJsonMessages(MessageFactoryMap& registry);
void registerExtraBinaryMessages(MessageFactoryMap& registry);
// The Epic store's requests (unit 1) and its grants and responses (unit 3).
void registerEpicRequestsJson(MessageFactoryMap& registry);
void registerEpicRequestsBinary(MessageFactoryMap& registry);
void registerEpicGrantsAndResponsesJson(MessageFactoryMap& registry);
void registerEpicGrantsAndResponsesBinary(MessageFactoryMap& registry);

namespace detail {
// How many times each registry type has been built in this process.
size_t registryBuilds(const MessageRegistryBinary*);
size_t registryBuilds(const MessageRegistryJson*);
size_t registryBuilds(const MessageRegistryJsonExtended*);
// For tests: called at the end of each build of the extended JSON registry, where a throw
// abandons that build. Null (the default) calls nothing.
void setExtendedRegistryBuildProbe(void (*probe)());
}  // namespace detail

}  // namespace vel::foundation::messaging
