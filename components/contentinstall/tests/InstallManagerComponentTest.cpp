#include "ComponentTestSupport.h"

#include <vel/components/contentInstall/ContentComponents.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace vel::components::contentInstall::test {
namespace {

using vel::domain::model::content::InstallStoreRef;

TEST(InstallManagerComponent, OnARealKernelTheStoreIsNullUntilTheControllersFirstReport) {
    ComponentEnvironment env;
    env.component.reset();  // the kernel serves its own queue
    vel::foundation::core::KernelController controller;
    const auto kernel = controller.createKernel(kComponentQueue, 30.0).lock();
    ASSERT_NE(kernel, nullptr);
    env.globalIo->hold();
    const auto manager = kernel->createComponent<InstallManagerComponent>();
    controller.preInit();
    controller.start();

    const auto storeOnKernel = [&] {
        std::promise<InstallStoreRef> store;
        auto answer = store.get_future();
        env.queue.push(vel::foundation::WrappedTask<void()>([&] { store.set_value(manager->getInstallStore()); },
                                                            VEL_SOURCE_LOCATION));
        EXPECT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
        return answer.get();
    };
    EXPECT_EQ(storeOnKernel(), nullptr);
    env.globalIo->release();
    EXPECT_TRUE(waitUntil([&] { return storeOnKernel() != nullptr; }));
    EXPECT_EQ(storeOnKernel(), manager->getInstallStoreController().getInstallStore());

    // The two catalog messages go to the controller, whose work runs on "global-io".
    using vel::foundation::messaging::Mailbox;
    using vel::foundation::messaging::detail::ConcreteMessage;
    namespace content = vel::domain::messages::content;
    Mailbox::broadcast(
            std::make_shared<const ConcreteMessage<content::CatalogStoreAdded>>(content::CatalogStoreAdded{7}));
    Mailbox::broadcast(std::make_shared<const ConcreteMessage<content::CatalogUpdated>>(content::CatalogUpdated{}));
    const auto workers = env.globalIo->ids();
    for (const char* text : {"onCatAdded catalogStoreCacheId=7", "onCatChange"}) {
        ASSERT_TRUE(waitUntil([&] { return env.linesOf(text).size() == 1; })) << text;
        EXPECT_NE(std::find(workers.begin(), workers.end(), env.linesOf(text).front().thread), workers.end()) << text;
    }

    controller.term();
}

// Built with ASan, a use of the freed component would be reported here.
TEST(InstallManagerComponent, AReportThatArrivesAfterTheComponentIsGoneTouchesNothing) {
    ComponentEnvironment env;
    env.component.reset();  // the test runs the component's queue itself
    vel::foundation::testing::AssertRecorder asserts;
    auto manager = std::make_unique<InstallManagerComponent>(env.queue);
    vel::foundation::WorkItem report;
    ASSERT_TRUE(env.queue.pop(report, std::chrono::seconds(30)));
    manager.reset();
    report.execute();

    // Nor does one whose strand work was still queued when the component went.
    env.globalIo->hold();
    manager = std::make_unique<InstallManagerComponent>(env.queue);
    manager.reset();
    env.globalIo->release();
    ASSERT_TRUE(env.globalIo->drain());
    vel::foundation::WorkItem none;
    EXPECT_FALSE(env.queue.tryPop(none));
    EXPECT_EQ(asserts.reports().size(), 0u);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
