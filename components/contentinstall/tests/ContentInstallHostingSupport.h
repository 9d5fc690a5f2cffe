#pragma once

// A content install component with its mailbox registered as the kernel registers it, a clock
// the test moves, probes of everything it announces and the stored documents it writes.

#include "ComponentTestSupport.h"

#include <vel/components/contentInstall/ContentInstallComponentImpl.h>
#include <vel/domain/messages/application/GeneralErrorMessage.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/services/localStorage/LocalStorage.h>
#include <vel/services/platform/WorkspaceServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace vel::components::contentInstall::test {

namespace hosting {

namespace localStorage = vel::services::localStorage;
namespace content = vel::domain::messages::content;

class StepClock : public vel::IClockSource {
public:
    vel::SystemTimePoint systemNow() const override {
        return vel::SystemTimePoint(std::chrono::seconds(systemSeconds.load()));
    }
    vel::SteadyTimePoint steadyNow() const override { return vel::SteadyTimePoint(std::chrono::nanoseconds(nanos)); }
    void advance(std::chrono::nanoseconds by) { nanos += by.count(); }

    std::atomic<int64_t> nanos{1'000'000'000'000};
    std::atomic<int64_t> systemSeconds{1'798'632'000};  // 2026-12-30 12:00:00 UTC
};

class TestComponent : public ContentInstallComponent {
public:
    using ContentInstallComponent::ContentInstallComponent;
    vel::foundation::messaging::Mailbox& mailbox() { return mMailbox; }
};

inline localStorage::SerializationConfigBase storedDocument(const char* category) {
    localStorage::SerializationConfigBase config;
    config.category = category;
    config.userId = localStorage::UserId(localStorage::kAllUsersGenericId);
    // The install store is written without the machine binding, the queue with it.
    config.bindToMachine = std::string(category) != "IS";
    return config;
}

inline std::string storedPath(const char* category) {
    auto config = storedDocument(category);
    EXPECT_TRUE(localStorage::resolveStorageFilePath(config, false));
    return config.filePath;
}

inline vel::Result<nlohmann::json, localStorage::UserDataStorageResult> loadStored(const char* category) {
    auto config = storedDocument(category);
    return localStorage::resolveAndLoadUserDataStorage(config);
}

template <class M>
void broadcastMessage(M message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

class Hosting : public ::testing::Test {
protected:
    ComponentEnvironment env;
    MessageProbe<content::InstallStoreAdded> added;
    MessageProbe<content::InstallQueueUpdated> queueUpdates;
    MessageProbe<content::ContentInstallStateChanged> stateChanges;
    MessageProbe<content::BaseGameInstallStateChanged> baseGames;
    MessageProbe<vel::domain::messages::application::GeneralErrorMessage> generalErrors;
    StepClock clock;
    std::unique_ptr<TestComponent> component;
    bool started = false;

    ~Hosting() override { destroy(); }

    ContentInstallComponent::Impl& impl() { return component->getImpl(); }

    // The component made and pre-initialised. The machine's mounts are not the test's: each would
    // run the full reconciliation at a moment of its own, also while the component goes, so the
    // component hears none.
    void preInit(ModifyContentFlow::Pipeline pipeline = {}) {
        component = std::make_unique<TestComponent>(env.queue, std::move(pipeline), clock);
        component->mailbox().registerMailbox();
        component->onPreInit();
        vel::services::platform::removeDeviceMountCb(impl().mDeviceMountCbId);
        vel::services::platform::removeDeviceUnmountCb(impl().mDeviceUnmountCbId);
        started = true;
    }
    // Returns once the install store's load has ended.
    void start() {
        const size_t before = added.count();
        preInit();
        ASSERT_TRUE(waitUntil([&] { return added.count() == before + 1; }));
    }
    void stop() {
        if (!started) return;
        env.component->run([&] { component->onPreTerm(); });
        component->onPostTerm();
        started = false;
    }
    void destroy() {
        stop();
        component.reset();
    }
    void tick() {
        env.component->run([&] { component->onUpdate(); });
    }
    void onQueue(std::function<void()> f) { env.component->run(std::move(f)); }
    // The install-store save in flight has run and its completion has closed the gate.
    void settle() {
        ASSERT_TRUE(waitUntil([&] {
            bool closed = false;
            env.component->run([&] { closed = !impl().mInstallStoreSaveGate.mInUse; });
            return closed;
        }));
    }
    // Delivered and handled by the component before this returns.
    template <class M>
    void deliver(M message) {
        broadcastMessage(std::move(message));
        env.component->run([] {});
    }
    size_t errorLines() const {
        size_t count = 0;
        for (const auto& line : env.services.logger.lines()) count += line.severity == vel::LogSeverity::ERROR;
        return count;
    }
    // The ERROR lines, for failure messages.
    std::string errorText() const {
        std::string text;
        for (const auto& line : env.services.logger.lines()) {
            if (line.severity == vel::LogSeverity::ERROR) text += line.message + "\n";
        }
        return text;
    }
    size_t linesStartingWith(const std::string& prefix) const {
        size_t count = 0;
        for (const auto& line : env.services.logger.lines()) count += line.message.rfind(prefix, 0) == 0;
        return count;
    }
};

// An entitlement of one offer and software; entitlement ids must differ within a store.
inline vel::domain::model::content::EntitlementRef entitlement(uint64_t id, const std::string& offer,
                                                               const std::string& softwareId, bool baseGame,
                                                               bool active) {
    auto made = std::make_shared<vel::domain::model::content::Entitlement>();
    made->ostrelEntitlement.entId = id;
    made->ostrelEntitlement.offerId = vel::domain::model::OfferId(offer);
    made->ostrelEntitlement.status = active ? vel::domain::model::content::OstrelEntitlement::kStatusActive : 2;
    made->catalogIds.offerId = vel::domain::model::OfferId(offer);
    made->catalogIds.softwareId = vel::domain::model::SoftwareId(softwareId);
    made->catalogDef.isBaseGame = baseGame;
    return made;
}

}  // namespace hosting

}  // namespace vel::components::contentInstall::test
