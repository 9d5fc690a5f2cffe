/*
 * Builds the kernel's content part: a factory picks either one combined component or a split pair
 * from a config flag, and the split pair's install manager is implemented here. Catalog messages
 * from the mailbox drive its store controller. The controller's change callback posts a task to
 * the queue given at construction, and that task copies the current store into the member that
 * getInstallStore returns.
 */
#include <vel/components/contentInstall/ContentComponents.h>

#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utils/Singleton.h>

namespace vel::components::contentInstall {

namespace {

using vel::foundation::SourceLocation;
using vel::foundation::WrappedTask;
using vel::foundation::messaging::MessageHandler;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::messaging::SubscriptionType;
using vel::foundation::messaging::detail::ConcreteMessage;

}  // namespace

InstallManagerComponent::InstallManagerComponent(vel::foundation::WorkQueueHandle queue)
    : AppComponentBase("InstallManagerComponent", queue),
      mInstallStoreController([this, queue, weak = mLifetime.weak()] {
          // Reading the controller is left to the task, so the callback itself touches no member,
          // whichever thread calls it.
          queue.push(WrappedTask<void()>(
                  [this, weak] {
                      // The locked pointer is held through the assignment; once the lifetime has
                      // ended it is null and the component is not touched. Each task fetches the
                      // store that is current when it runs, so two queued reports both end with
                      // the latest one.
                      if (const auto alive = weak.lock()) mInstallStore = mInstallStoreController.getInstallStore();
                  },
                  SourceLocation{"", "onInstallStoreChange", __LINE__}));
      }) {
    using vel::domain::messages::content::CatalogStoreAdded;
    using vel::domain::messages::content::CatalogUpdated;
    // The mailbox dies with the component, so its tasks need no guard.
    mMailbox.subscribe(ConcreteMessage<CatalogStoreAdded>::kPayloadTypeHash,
                       MessageHandler(
                               [this](const MessagePtr& message) {
                                   if (const auto* added = message->get<CatalogStoreAdded>()) {
                                       mInstallStoreController.onCatAdded(added->catalogStoreCacheId);
                                   }
                               },
                               SourceLocation{"", "InstallManagerComponent", __LINE__}),
                       SubscriptionType::Shared);
    mMailbox.subscribe(ConcreteMessage<CatalogUpdated>::kPayloadTypeHash,
                       MessageHandler(
                               [this](const MessagePtr& message) {
                                   message->get<CatalogUpdated>();
                                   mInstallStoreController.onCatChange();
                               },
                               SourceLocation{"", "InstallManagerComponent", __LINE__}),
                       SubscriptionType::Shared);
}

// Lets go of the store while the controller is still whole, before the members are destroyed.
InstallManagerComponent::~InstallManagerComponent() { mInstallStore.reset(); }

void createContentComponents(const std::shared_ptr<vel::foundation::core::Kernel>& kernel) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    // Without a config singleton or a stored value the flag is false, so the combined component is
    // the default.
    const bool split = config != nullptr && config->get<bool>("indev.install_component_split", false);
    if (split) {
        kernel->createComponent<ModifyContentComponent>();
        kernel->createComponent<InstallManagerComponent>();
    } else {
        kernel->createComponent<ContentInstallComponent>();
    }
}

}  // namespace vel::components::contentInstall
