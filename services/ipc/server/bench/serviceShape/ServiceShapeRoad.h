#pragma once

// What the service-shaped gRPC bench and its subscriber process share: the messages, the
// client name and the lines the two processes speak over the helper's stdin and stdout.
//   helper -> bench: "ready" once every subscriber holds its stream, or "error <text>".
//   bench -> helper: "fan": the helper answers with the steady clock's nanoseconds at which the
//   next event had reached every subscriber; "rt <n>": n round trips from the first subscriber,
//   answered with their times in microseconds on one line.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/foundation/utils/TypeName.h>

#include <memory>
#include <string>

namespace vel::services::ipc::bench {

namespace app = vel::domain::messages::application;
namespace messaging = vel::foundation::messaging;

inline constexpr const char* kClientName = "client-name";
inline constexpr int kFanOutSubscribers = 100;

template <class M>
messaging::MessagePtr make(M payload) {
    return std::make_shared<const messaging::detail::ConcreteMessage<M>>(std::move(payload));
}

// The round trip's answer: 202 bytes packed.
inline messaging::MessagePtr versionInfo() {
    return make(app::BgsVersionInfo{"10.6.1-5617-g3a41f0c2", "production", "/home/player/game/build/release/bin"});
}

// The event fanned out: what the service tells every client when one comes.
inline messaging::MessagePtr fanOutEvent() { return make(app::IpcClientConnectionChanged{"desktop-client", true}); }

template <class M>
std::string typeName() {
    return std::string(vel::foundation::utils::qualifiedTypeName<M>());
}

inline const messaging::MessageRegistryBinary& registry() {
    static const messaging::MessageRegistryBinary r = [] {
        messaging::MessageRegistryBinary made;
        messaging::registerBinaryMessage<app::CheckVersion>(made);
        messaging::registerBinaryMessage<app::BgsVersionInfo>(made);
        messaging::registerBinaryMessage<app::IpcClientConnectionChanged>(made);
        return made;
    }();
    return r;
}

}  // namespace vel::services::ipc::bench
