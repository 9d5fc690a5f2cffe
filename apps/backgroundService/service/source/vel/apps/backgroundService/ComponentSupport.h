#pragma once

// Small helpers of the component's handler files.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utils/Singleton.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vel::apps::componentSupport {

template <class M>
vel::foundation::messaging::MessagePtr makeMessage(M&& message) {
    return std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<std::decay_t<M>>>(
            std::forward<M>(message));
}

// Through the PostOffice, to every subscriber (the relay to the IPC clients among them).
template <class M>
void broadcast(M&& message) {
    vel::foundation::messaging::Mailbox::broadcast(makeMessage(std::forward<M>(message)));
}

// The object the cache holds under the id, while it lives; empty otherwise.
template <class T>
std::shared_ptr<T> lockCached(uint64_t cacheId) {
    return vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutable().getObject<T>(cacheId).lock();
}

// Copies of the store's install records; empty, with an ERROR line, without a store.
std::vector<vel::domain::model::content::ContentInstallInfo> installInfosFromStore(
        const vel::domain::model::content::InstallStoreConstRef& store);

}  // namespace vel::apps::componentSupport
