#pragma once

// The definitions behind MessageFactories.h, for the factories/ units' explicit instantiations;
// each unit includes only the headers of the messages it builds.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageFactories.h>

#include <memory>

namespace vel::foundation::messaging::registration {

template <class M>
MessageFactory Factories<M>::json() {
    return &makeMessageFromJson<M>;
}

template <class M>
MessageFactory Factories<M>::binary() {
    return &makeMessageFromBinary<M>;
}

template <class M>
MessagePtr Factories<M>::blank() {
    return std::make_shared<const detail::ConcreteMessage<M>>(M{});
}

}  // namespace vel::foundation::messaging::registration
