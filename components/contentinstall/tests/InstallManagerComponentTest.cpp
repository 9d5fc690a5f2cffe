#include "ComponentTestSupport.h"

#include <vel/components/contentInstall/ContentComponents.h>
#include <vel/domain/model/catalog/CatalogStore.h>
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

    // The catalog messages go to the controller, which binds the announced catalog store.
    using vel::foundation::messaging::Mailbox;
    using vel::foundation::messaging::detail::ConcreteMessage;
    namespace content = vel::domain::messages::content;
    auto& cache = vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutable();
    uint64_t catalogId = 0;
    uint64_t catalogKey = 0;
    cache.addObject(std::make_shared<vel::domain::model::catalog::CatalogStore>(), "catalog", catalogId, catalogKey);
    Mailbox::broadcast(
            std::make_shared<const ConcreteMessage<content::CatalogStoreAdded>>(content::CatalogStoreAdded{catalogId}));
    Mailbox::broadcast(std::make_shared<const ConcreteMessage<content::CatalogUpdated>>(content::CatalogUpdated{}));
    EXPECT_TRUE(waitUntil(
            [&] { return manager->getInstallStoreController().getState() == InstallStoreController::kSettled; }));
    cache.removeObject(catalogKey);

    controller.term();
}

// Built with ASan, a use of the freed component would be reported here.
TEST(InstallManagerComponent, AReportThatArrivesAfterTheComponentIsGoneTouchesNothing) {
    ComponentEnvironment env;
    env.component.reset();  // the test runs the component's queue itself
    vel::foundation::testing::AssertRecorder asserts;
    auto manager = std::make_unique<InstallManagerComponent>(env.queue);
    vel::foundation::WorkItem report;
    ASSERT_TRUE(env.queue.pop(report, kDeadline));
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
