#pragma once

// One message of the library to every subscriber, through the post office. Any thread.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/messaging/Mailbox.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace vel::components::contentLibrary {

template <class M>
void broadcastMessage(M&& message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<std::decay_t<M>>>(
                    std::forward<M>(message)));
}

}  // namespace vel::components::contentLibrary
