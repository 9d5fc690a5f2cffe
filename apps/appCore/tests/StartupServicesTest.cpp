// The connectivity adapter over the real connectivity service, driven by scripted changes, and
// the HTTP service set-up.

#include <vel/apps/startup/ConnectivityMessageAdapter.h>
#include <vel/apps/startup/HttpServiceCommon.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using vel::domain::messages::application::NetworkStateChanged;
using vel::domain::model::Connectivity;
using vel::foundation::messaging::Mailbox;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::utils::Singleton;
namespace impl = vel::services::platform::connectivity::impl;
using System = Connectivity::System;
using User = Connectivity::User;
using NetworkMessage = vel::foundation::messaging::detail::ConcreteMessage<NetworkStateChanged>;

// Every NetworkStateChanged broadcast in the process, recorded on the broadcasting thread.
class BroadcastRecorder {
public:
    BroadcastRecorder() {
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        mBox.inbox().addListener({[this](const MessagePtr& message) { mBox.processMessage(message); },
                                  vel::foundation::Event<const MessagePtr&>::nextId(),
                                  {}});
        mBox.subscribe(NetworkMessage::kPayloadTypeHash,
                       vel::foundation::messaging::MessageHandler(
                               [this](const MessagePtr& message) {
                                   std::lock_guard lock(mMutex);
                                   mStates.push_back(message->get<NetworkStateChanged>()->mUnderlyingState);
                               },
                               VEL_SOURCE_LOCATION),
                       vel::foundation::messaging::SubscriptionType::Shared);
        mBox.registerMailbox();
        vel::foundation::messaging::PostOffice::start();
    }
    ~BroadcastRecorder() { vel::foundation::messaging::PostOffice::detail::resetForTests(); }

    std::vector<Connectivity> take() {
        std::lock_guard lock(mMutex);
        return std::exchange(mStates, {});
    }

private:
    vel::foundation::messaging::Mailbox mBox{"connectivity test"};
    std::mutex mMutex;
    std::vector<Connectivity> mStates;
};

class Adapter : public ::testing::Test {
protected:
    Adapter() : mConfig(Singleton<vel::config::ConfigSystem>::create()) {
        impl::updateState(System::Connected, impl::UserMode::Release);
    }
    ~Adapter() override { Singleton<vel::config::ConfigSystem>::destroy(); }

    // The telemetry sent since the last call, as (name, attributes).
    std::vector<std::pair<std::string, nlohmann::json>> takeEvents() {
        std::vector<std::pair<std::string, nlohmann::json>> out;
        const auto all = mServices.telemetry.events();
        for (size_t i = mSeen; i < all.size(); ++i) out.emplace_back(all[i].getTaxonomy(), all[i].getParams());
        mSeen = all.size();
        return out;
    }

    vel::foundation::testing::AssertRecorder mAsserts;
    vel::foundation::testing::RecordingServices mServices;
    vel::config::ConfigSystem& mConfig;
    size_t mSeen = 0;
};

using Events = std::vector<std::pair<std::string, nlohmann::json>>;

TEST_F(Adapter, StartingInManualOfflineCountsTheFirstOutage) {
    mConfig.set("app.manualOffline", true, vel::config::ConfigScope::App);
    impl::updateState(std::nullopt, impl::UserMode::Release);
    ASSERT_EQ(vel::services::platform::connectivity::getState().user, User::ManualOffline);
    BroadcastRecorder broadcasts;
    takeEvents();

    vel::apps::ConnectivityMessageAdapter adapter;
    adapter.init();
    EXPECT_NE(adapter.callbackId(), 0);
    EXPECT_EQ(takeEvents(), (Events{{"boot.sess.ofln", {{"trigger", "manual_offline"}, {"count", 1}}}}));
    EXPECT_EQ(broadcasts.take(), (std::vector<Connectivity>{{System::Connected, User::ManualOffline}}));
}

TEST_F(Adapter, OutagesAndRecoveriesAreReportedAndEveryChangeBroadcast) {
    BroadcastRecorder broadcasts;
    takeEvents();
    {
        vel::apps::ConnectivityMessageAdapter adapter;
        adapter.init();
        EXPECT_TRUE(takeEvents().empty());
        EXPECT_EQ(broadcasts.take(), (std::vector<Connectivity>{{System::Connected, User::Default}}));
        EXPECT_EQ(adapter.offlineCount(), 0);

        struct Step {
            std::optional<System> system;
            impl::UserMode mode;
            Connectivity state;
            Events events;
        };
        const Step steps[] = {
                {std::nullopt,
                 impl::UserMode::Force,
                 {System::Connected, User::ForcedOffline},
                 {{"boot.sess.ofln", {{"trigger", "forced_offline"}, {"count", 1}}}}},
                {System::Disconnected, impl::UserMode::Keep, {System::Disconnected, User::ForcedOffline}, {}},
                {System::Connected,
                 impl::UserMode::Release,
                 {System::Connected, User::Default},
                 {{"boot.sess.rcvr", {{"prev", "disconnected"}, {"count", 1}}}}},
                {System::Unstable, impl::UserMode::Keep, {System::Unstable, User::Default}, {}},
                {System::Disconnected,
                 impl::UserMode::Keep,
                 {System::Disconnected, User::Default},
                 {{"boot.sess.ofln", {{"trigger", "disconnected"}, {"count", 2}}}}},
                {System::Unstable,
                 impl::UserMode::Keep,
                 {System::Unstable, User::Default},
                 {{"boot.sess.rcvr", {{"prev", "disconnected"}, {"count", 2}}}}},
        };
        for (const Step& step : steps) {
            impl::updateState(step.system, step.mode);
            EXPECT_EQ(takeEvents(), step.events) << static_cast<int>(step.state.system);
            EXPECT_EQ(broadcasts.take(), std::vector<Connectivity>{step.state});
        }
        EXPECT_EQ(adapter.offlineCount(), 2);
    }
    // Gone with the adapter: changes reach no one.
    impl::updateState(System::Disconnected, impl::UserMode::Keep);
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_TRUE(broadcasts.take().empty());
    EXPECT_TRUE(mAsserts.reports().empty());
}

TEST_F(Adapter, TrackingReportsTheStateOnceAndEveryChangeUntilTheHandleIsTakenBack) {
    BroadcastRecorder broadcasts;
    takeEvents();
    int handle = 0;
    vel::apps::trackNetworkState(handle);
    EXPECT_NE(handle, 0);
    EXPECT_EQ(broadcasts.take(), (std::vector<Connectivity>{{System::Connected, User::Default}}));
    impl::updateState(System::Disconnected, impl::UserMode::Keep);
    impl::updateState(System::Connected, impl::UserMode::Keep);
    EXPECT_EQ(takeEvents(), (Events{{"boot.sess.ofln", {{"trigger", "disconnected"}, {"count", 1}}},
                                    {"boot.sess.rcvr", {{"prev", "disconnected"}, {"count", 1}}}}));
    EXPECT_EQ(broadcasts.take().size(), 2u);

    vel::apps::untrackNetworkState(handle);
    impl::updateState(System::Disconnected, impl::UserMode::Keep);
    impl::updateState(System::Connected, impl::UserMode::Keep);
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_TRUE(broadcasts.take().empty());
    // 0 is no handle.
    vel::apps::untrackNetworkState(0);
    EXPECT_TRUE(mAsserts.reports().empty());
}

TEST_F(Adapter, WithoutTelemetryTheCountStillRisesAndOddValuesCountAsOffline) {
    Singleton<vel::foundation::ITelemetry>::destroy();
    BroadcastRecorder broadcasts;
    vel::apps::ConnectivityMessageAdapter adapter;  // never registered
    const Connectivity online{};
    adapter.onConnectivityChanged({System::Disconnected, User::Default}, online);
    adapter.onConnectivityChanged(online, {System::Disconnected, User::Default});
    adapter.onConnectivityChanged({System::Connected, static_cast<User>(9)}, online);
    EXPECT_EQ(adapter.offlineCount(), 2);
    EXPECT_EQ(broadcasts.take().size(), 3u);
    EXPECT_STREQ(vel::apps::describeOffline({System::Connected, static_cast<User>(9)}), "unknown");
    EXPECT_STREQ(vel::apps::describeOffline({static_cast<System>(-1), User::Default}), "disconnected");
    EXPECT_FALSE(vel::apps::isOnline({static_cast<System>(-1), User::Default}));
    Singleton<vel::foundation::ITelemetry>::createDerived<vel::foundation::testing::RecordingTelemetry>();
}

bool cpuHasAes() {
    const std::string info = Quarn::Test::ReadFile("/proc/cpuinfo");
    const size_t flags = info.find("\nflags");
    if (flags == std::string::npos) return false;
    const std::string line = info.substr(flags, info.find('\n', flags + 1) - flags) + " ";
    return line.find(" aes ") != std::string::npos;
}

TEST(HttpServiceCommon, MakesTheProcessClientOnce) {
    vel::foundation::testing::AssertRecorder asserts;
    vel::foundation::testing::RecordingServices services;
    vel::apps::initHttpServiceCommon();
    EXPECT_NE(dynamic_cast<vel::services::tolmHttp::TolmHttpClient*>(&vel::services::getHttpClient()), nullptr);
    const auto lines = services.logger.lines();
    const auto warned = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.severity == vel::LogSeverity::WARN && line.message == "Error enabling aes vectorization";
    });
    EXPECT_EQ(warned, cpuHasAes() ? 0 : 1);
    EXPECT_TRUE(asserts.reports().empty());

    vel::apps::initHttpServiceCommon();
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "mInstance == nullptr");
    EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Fatal);

    Singleton<vel::services::IHttpClient>::destroy();
    EXPECT_EQ(Singleton<vel::services::IHttpClient>::getMutableUnchecked(), nullptr);
    Singleton<vel::services::IHttpClient>::destroy();
    ASSERT_EQ(asserts.reports().size(), 2u);
    EXPECT_EQ(asserts.reports()[1].condition, "mInstance");
}

}  // namespace
