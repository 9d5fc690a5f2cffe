#pragma once

// The two factories of each registered message type. Only declared here: each is built once, in
// the factories/ unit of its message namespace, so no unit instantiates every message's
// serialization at once (that took several GB to compile). A type that a list names but no
// factories unit builds fails the link with an undefined Factories<type>.

#include <vel/domain/messageregistry/MessageRegistry.h>

namespace vel::foundation::messaging::registration {

template <class M>
struct Factories {
    static MessageFactory json();
    static MessageFactory binary();
    // A message of the type with every field at its default.
    static MessagePtr blank();
};

}  // namespace vel::foundation::messaging::registration
