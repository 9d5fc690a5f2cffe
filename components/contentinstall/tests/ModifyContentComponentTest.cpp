/*
 * Checks which components createContentComponents puts on a kernel for each value of the split
 * setting, and that ModifyContentComponent stays passive once it is there. Both tests drop the
 * environment's own component first and then create a kernel on kComponentQueue, so what they look
 * at belongs to that kernel. The second test walks the kernel from preInit to term and, before the
 * end, hands messages straight to the component's mailbox.
 */
#include "ComponentTestSupport.h"

#include <vel/components/contentInstall/ContentComponents.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/content/InstallRequests.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/foundation/component/KernelController.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace vel::components::contentInstall::test {
namespace {

using vel::foundation::messaging::detail::ConcreteMessage;

// Opens the inherited mailbox to the test, so a message can be handed over directly and the return
// value read on the spot, without the queue in between.
class WatchedModifyContent : public ModifyContentComponent {
public:
    using ModifyContentComponent::ModifyContentComponent;
    vel::foundation::messaging::Mailbox& mailbox() { return mMailbox; }
};

template <class M>
vel::foundation::messaging::MessagePtr made(M message = {}) {
    return std::make_shared<const ConcreteMessage<M>>(std::move(message));
}

TEST(ModifyContentComponent, ExistsOnlyInTheSplitLayout) {
    ComponentEnvironment env;
    env.component.reset();
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        // Has to be set before createContentComponents runs, as the names are read right after it.
        // Each pass makes a new controller and kernel, so nothing carries over from the unsplit
        // pass.
        env.config.config.set<bool>("indev.install_component_split", split, vel::config::ConfigScope::App);
        vel::foundation::core::KernelController controller;
        const auto kernel = controller.createKernel(kComponentQueue, 30.0).lock();
        ASSERT_NE(kernel, nullptr);
        createContentComponents(kernel);
        const auto names = kernel->getComponentNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), "ModifyContentComponent"), split ? 1 : 0);
        if (split) {
            // The comparison covers order as well as content: ModifyContentComponent comes first,
            // and a third component would fail it.
            EXPECT_EQ(names, (std::vector<std::string>{"ModifyContentComponent", "InstallManagerComponent"}));
        }
    }
}

TEST(ModifyContentComponent, ItsHooksDoNothingAndItAnswersNoMessage) {
    ComponentEnvironment env;
    env.component.reset();  // the kernel serves its own queue
    vel::foundation::core::KernelController controller;
    const auto kernel = controller.createKernel(kComponentQueue, 30.0).lock();
    ASSERT_NE(kernel, nullptr);
    const auto component = kernel->createComponent<WatchedModifyContent>();
    EXPECT_EQ(component->getName(), "ModifyContentComponent");
    // The kernel's whole life runs through its hooks and ends.
    controller.preInit();
    controller.start();
    controller.suspend();
    controller.resume();
    namespace content = vel::domain::messages::content;
    namespace app = vel::domain::messages::application;
    const vel::foundation::messaging::MessagePtr messages[] = {
            made<content::ContentUninstallRequest>(), made<content::ContentUninstallStatus>(),
            made<content::InstallContentRequestMsg>(), made<content::CatalogStoreAdded>(),
            made<app::ClientProcessId>()};
    // Sent after resume and before term, while the kernel is up; a handler added for one of these
    // types would turn its false into true.
    for (const auto& message : messages) EXPECT_FALSE(component->mailbox().processMessage(message));
    controller.term();
}

}  // namespace
}  // namespace vel::components::contentInstall::test
