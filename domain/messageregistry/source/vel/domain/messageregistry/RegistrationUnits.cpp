#include <vel/domain/messageregistry/MessageFactories.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messageregistry/RegisteredMessages.h>

// Each unit's JSON and binary function register the same names in the same order and steps.

namespace vel::foundation::messaging {

namespace {

using namespace registration;

// As registerJsonMessage and registerBinaryMessage, with the factories built elsewhere.
template <class M>
void registerJson(MessageFactoryMap& registry) {
    registry[std::string(utils::qualifiedTypeName<M>())] = Factories<M>::json();
}

template <class M>
void registerBinary(MessageFactoryMap& registry) {
    registry[std::string(utils::qualifiedTypeName<M>())] = Factories<M>::binary();
}

template <class... M>
void jsonGroup(MessageFactoryMap& registry, MessageList<M...>) {
    (registerJson<M>(registry), ...);
}

template <class... M>
void binaryGroup(MessageFactoryMap& registry, MessageList<M...>) {
    (registerBinary<M>(registry), ...);
}

// Unit 1's twelve steps in one form.
template <bool kJson>
void unit1(MessageFactoryMap& registry) {
    const auto group = [&registry](auto list) {
        if constexpr (kJson) {
            jsonGroup(registry, list);
        } else {
            binaryGroup(registry, list);
        }
    };
    group(Unit1Group1{});
    group(Unit1Group2{});
    group(Unit1Group3{});
    group(Unit1Group4{});
    group(Unit1Group5{});
    if constexpr (kJson) {
        registerEpicRequestsJson(registry);
    } else {
        registerEpicRequestsBinary(registry);
    }
    group(Unit1Group7{});
    group(Unit1Group8{});
    group(MessageList<Unit1InPlace>{});
    group(Unit1Group10{});
    group(Unit1Group11{});
    group(Unit1Group12{});
}

// Unit 3's eight steps in one form.
template <bool kJson>
void unit3(MessageFactoryMap& registry) {
    const auto group = [&registry](auto list) {
        if constexpr (kJson) {
            jsonGroup(registry, list);
        } else {
            binaryGroup(registry, list);
        }
    };
    group(Unit3Group1{});
    group(Unit3Group2{});
    group(Unit3InPlace3{});
    group(Unit3Group4{});
    if constexpr (kJson) {
        registerEpicGrantsAndResponsesJson(registry);
    } else {
        registerEpicGrantsAndResponsesBinary(registry);
    }
    group(Unit3InPlace6{});
    group(Unit3Group7{});
    group(MessageList<Unit3InPlace8>{});
}

}  // namespace

void registerEpicRequestsJson(MessageFactoryMap& registry) { jsonGroup(registry, Unit1Group6{}); }
void registerEpicRequestsBinary(MessageFactoryMap& registry) { binaryGroup(registry, Unit1Group6{}); }
void registerEpicGrantsAndResponsesJson(MessageFactoryMap& registry) { jsonGroup(registry, Unit3Group5{}); }
void registerEpicGrantsAndResponsesBinary(MessageFactoryMap& registry) { binaryGroup(registry, Unit3Group5{}); }

void registerMessageGroupJson(MessageFactoryMap& registry) { jsonGroup(registry, Unit4Group{}); }
void registerMessageGroupBinary(MessageFactoryMap& registry) { binaryGroup(registry, Unit4Group{}); }

void registerUnit4Json(MessageFactoryMap& registry) {
    registerMessageGroupJson(registry);
    registerJson<Unit4InPlace>(registry);
}
void registerUnit4Binary(MessageFactoryMap& registry) {
    registerMessageGroupBinary(registry);
    registerBinary<Unit4InPlace>(registry);
}
void registerUnit2Json(MessageFactoryMap& registry) { jsonGroup(registry, Unit2Group{}); }
void registerUnit2Binary(MessageFactoryMap& registry) { binaryGroup(registry, Unit2Group{}); }
void registerUnit3Json(MessageFactoryMap& registry) { unit3<true>(registry); }
void registerUnit3Binary(MessageFactoryMap& registry) { unit3<false>(registry); }
void registerUnit1Json(MessageFactoryMap& registry) { unit1<true>(registry); }
void registerUnit1Binary(MessageFactoryMap& registry) { unit1<false>(registry); }
void registerExtraJsonMessages(MessageFactoryMap& registry) { jsonGroup(registry, ExtraGroup{}); }
void registerExtraBinaryMessages(MessageFactoryMap& registry) { binaryGroup(registry, ExtraGroup{}); }

}  // namespace vel::foundation::messaging
