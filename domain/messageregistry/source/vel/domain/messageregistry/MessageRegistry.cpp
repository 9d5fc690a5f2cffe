#include <vel/domain/messageregistry/MessageRegistry.h>

#include <atomic>

namespace vel::foundation::messaging {

namespace {
std::atomic<size_t> sBinaryBuilds{0};
std::atomic<size_t> sJsonBuilds{0};
std::atomic<size_t> sJsonExtendedBuilds{0};
std::atomic<void (*)()> sExtendedBuildProbe{nullptr};

void runJsonUnits(MessageFactoryMap& registry) {
    registerUnit4Json(registry);
    registerUnit2Json(registry);
    registerUnit3Json(registry);
    registerUnit1Json(registry);
}
}  // namespace

MessageRegistryBinary::MessageRegistryBinary() {
    registerUnit4Binary(*this);
    registerUnit2Binary(*this);
    registerUnit3Binary(*this);
    registerUnit1Binary(*this);
    ++sBinaryBuilds;
}

MessageRegistryJson::MessageRegistryJson() {
    runJsonUnits(*this);
    ++sJsonBuilds;
}

MessageRegistryJsonExtended::MessageRegistryJsonExtended() {
    runJsonUnits(*this);
    registerExtraJsonMessages(*this);
    if (const auto probe = sExtendedBuildProbe.load()) probe();
    ++sJsonExtendedBuilds;
}

const MessageRegistryBinary& getMessageRegistryBinary() {
    static const MessageRegistryBinary registry;
    return registry;
}

const MessageRegistryJson& getMessageRegistryJson() {
    static const MessageRegistryJson registry;
    return registry;
}

const MessageRegistryJsonExtended& getMessageRegistryJsonExtended() {
    static const MessageRegistryJsonExtended registry;
    return registry;
}

vel::Result<MessagePtr, std::string> decodeAnyMessage(const MessageRegistryBinary& registry,
                                                      const AnyMessage& message) {
    const auto entry = registry.find(message.typeName);
    if (entry == registry.end() || entry->second == nullptr) {
        return vel::makeError(std::string(kNoRegisteredUnpacker));
    }
    return entry->second(message.payload);
}

namespace detail {
size_t registryBuilds(const MessageRegistryBinary*) { return sBinaryBuilds; }
size_t registryBuilds(const MessageRegistryJson*) { return sJsonBuilds; }
size_t registryBuilds(const MessageRegistryJsonExtended*) { return sJsonExtendedBuilds; }
void setExtendedRegistryBuildProbe(void (*probe)()) { sExtendedBuildProbe = probe; }
}  // namespace detail

}  // namespace vel::foundation::messaging
