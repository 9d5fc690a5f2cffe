// Presence by the number of desktop clients: the component's messages inside the service, and the
// splash change that only the IPC clients get.

#include "ComponentHarness.h"
#include "HandlerProbe.h"

#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/ipc/IpcClient.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace componenttest;
namespace msg = vel::domain::messages;
using vel::foundation::messaging::detail::ConcreteMessage;

// Notes, by name, what the service's components would see.
class PresenceProbe : public HandlerProbe {
public:
    PresenceProbe() {
        note<msg::application::ClientConnected>("ClientConnected");
        note<msg::application::ClientDisconnected>("ClientDisconnected");
        note<msg::application::TrustedClockUpdated>("TrustedClockUpdated");
        start();
    }
    std::vector<std::string> take() { return takeNames(); }
};

class FakeClock : public vel::IClock {
public:
    int64_t nowSeconds() const override { return 0; }
    int64_t secondsSince(int64_t) const override { return 0; }
    vel::SystemTimePoint now() const override { return {}; }
    std::optional<vel::SystemTimePoint> trustedNow() const override { return trusted; }
    void setTrustedTime(vel::SystemTimePoint s, vel::SteadyTimePoint) override { trusted = s; }
    std::optional<vel::SystemTimePoint> trusted;
};

TEST(DesktopPresence, FirstAndLastDesktopClientOnlyAndTheSplashToTheClients) {
    QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
    ComponentHarness h;
    h.makeComponent();
    h.makeFront();
    PresenceProbe probe;

    // An observer of the splash changes, as the launch helper is.
    std::mutex mutex;
    std::vector<msg::ui::ChangeSplashVisibility> splashes;
    vel::services::ipc::IpcClient observer(vel::apps::getPipeIpcEndpoint("bgs"), "QuarnLaunchHelper",
                                           {typeName<msg::ui::ChangeSplashVisibility>()},
                                           vel::foundation::messaging::getMessageRegistryBinary());
    observer.messageReceived.addListener({[&](const MessagePtr& m) {
                                              if (const auto* s = m->get<msg::ui::ChangeSplashVisibility>()) {
                                                  std::lock_guard lock(mutex);
                                                  splashes.push_back(*s);
                                              }
                                          },
                                          vel::foundation::Event<const MessagePtr&>::nextId(),
                                          {}});
    ASSERT_TRUE(observer.connect(kDeadline).isOk());
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (observer.querySubscriptions().empty() && std::chrono::steady_clock::now() < end) {
        h.queues.runAll();
        std::this_thread::sleep_for(10ms);
    }

    auto& impl = h.impl();
    // No trusted time yet: the first connection gives ClientConnected alone.
    auto& clock = Singleton<vel::IClock>::createDerived<FakeClock>();
    impl.onDesktopClientConnectivityChanged(true);
    impl.onDesktopClientConnectivityChanged(true);
    impl.onDesktopClientConnectivityChanged(false);
    EXPECT_EQ(impl.mClientAlive.load(), 1);
    EXPECT_EQ(probe.take(), std::vector<std::string>{"ClientConnected"});
    impl.mClientStartAttempted = true;
    impl.onDesktopClientConnectivityChanged(false);
    EXPECT_EQ(probe.take(), std::vector<std::string>{"ClientDisconnected"});
    EXPECT_FALSE(impl.mClientStartAttempted.load());
    EXPECT_TRUE(h.queues.runUntil([&] {
        std::lock_guard lock(mutex);
        return !splashes.empty();
    }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(splashes.size(), 1u);
        EXPECT_EQ(static_cast<uint32_t>(splashes[0].reason), 10u);
        EXPECT_EQ(static_cast<uint32_t>(splashes[0].type), 2u);
        EXPECT_EQ(splashes[0].antiCheatProcessId, 0u);
    }

    // With a trusted time the first connection brings it along.
    clock.trusted = vel::SystemTimePoint(std::chrono::microseconds(1767000000000000));
    impl.onDesktopClientConnectivityChanged(true);
    EXPECT_EQ(probe.take(), (std::vector<std::string>{"ClientConnected", "TrustedClockUpdated"}));
    impl.onDesktopClientConnectivityChanged(false);
    EXPECT_EQ(probe.take(), std::vector<std::string>{"ClientDisconnected"});
    observer.disconnect();
    h.queues.runAll();
    Singleton<vel::IClock>::destroy();
}

}  // namespace
