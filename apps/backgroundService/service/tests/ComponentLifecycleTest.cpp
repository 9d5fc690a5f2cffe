// The component through its own pre-initialisation on the pipe: client connections through the
// tracker into presence, the telemetry relay to an IPC client, the hooks reaching the
// subscriptions, the update controller and the session, and the start action on each tick.

#include "ComponentHarness.h"
#include "HandlerProbe.h"

#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/domain/messages/telemetry/TelemetryEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/graphql/Subscriptions.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/servertime/ServerTime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace componenttest;
namespace msg = vel::domain::messages;
using vel::foundation::messaging::detail::ConcreteMessage;

// What the service's components would see, by name.
class Probe : public HandlerProbe {
public:
    enum class Notes { Presence, Connectivity, Clock };
    explicit Probe(Notes notes = Notes::Presence) {
        if (notes == Notes::Presence) {
            note<msg::application::ClientConnected>("ClientConnected");
            note<msg::application::ClientDisconnected>("ClientDisconnected");
        } else if (notes == Notes::Clock) {
            note<msg::application::TrustedClockUpdated>();
        } else {
            note<msg::application::NetworkStateChanged>("NetworkStateChanged");
            note<msg::application::ApplicationStateChanged>("ApplicationStateChanged");
        }
        start();
    }
    // Names; the trusted times in microseconds for the clock.
    std::vector<std::string> seen() {
        std::vector<std::string> found = names();
        for (const auto& clock : payloads<msg::application::TrustedClockUpdated>())
            found.push_back(std::to_string(clock.trustedTime.time_since_epoch().count()));
        return found;
    }
};

// One IPC client of the component's front and what reached it.
class Client {
public:
    Client(const std::string& name, std::vector<std::string> types)
        : mClient(vel::apps::getPipeIpcEndpoint("bgs"), name, types,
                  vel::foundation::messaging::getMessageRegistryBinary()),
          mTypes(types.size()) {
        mClient.messageReceived.addListener({[this](const MessagePtr& m) {
                                                 std::lock_guard lock(mMutex);
                                                 mMessages.push_back(m);
                                             },
                                             vel::foundation::Event<const MessagePtr&>::nextId(),
                                             {}});
    }
    // Connected once the server holds its subscriptions; the connection's tasks wait on the held queue.
    bool connect(HeldQueues& queues) {
        if (mClient.connect(kDeadline).isError()) return false;
        return queues.runUntil([&] { return mClient.querySubscriptions().size() >= mTypes; });
    }
    void disconnect() { mClient.disconnect(); }

    template <class T>
    std::vector<T> all() {
        std::lock_guard lock(mMutex);
        std::vector<T> found;
        for (const auto& m : mMessages)
            if (const T* value = m->get<T>()) found.push_back(*value);
        return found;
    }

private:
    vel::services::ipc::IpcClient mClient;
    size_t mTypes;
    std::mutex mMutex;
    std::vector<MessagePtr> mMessages;
};

// The platform's network services, noting which areas' availability callbacks are held.
class RecordingConnectivity : public vel::services::platform::FeatureConnectivity {
public:
    using FeatureConnectivity::FeatureConnectivity;
    uint32_t addNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea area,
                                             const std::function<void(bool)>& callback) override {
        const uint32_t id = FeatureConnectivity::addNetworkAvailabilityChangedCb(area, callback);
        std::lock_guard lock(mMutex);
        mHeld.emplace_back(static_cast<int32_t>(area), id);
        return id;
    }
    bool removeNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea area, uint32_t id) override {
        {
            std::lock_guard lock(mMutex);
            mHeld.erase(std::remove(mHeld.begin(), mHeld.end(), std::make_pair(static_cast<int32_t>(area), id)),
                        mHeld.end());
        }
        return FeatureConnectivity::removeNetworkAvailabilityChangedCb(area, id);
    }
    size_t heldFor(int32_t area) {
        std::lock_guard lock(mMutex);
        return std::count_if(mHeld.begin(), mHeld.end(), [&](const auto& held) { return held.first == area; });
    }

private:
    std::mutex mMutex;
    std::vector<std::pair<int32_t, uint32_t>> mHeld;
};

// Stands still at the trusted time it is given.
class RecordingClock : public vel::IClock {
public:
    int64_t nowSeconds() const override { return 0; }
    int64_t secondsSince(int64_t) const override { return 0; }
    vel::SystemTimePoint now() const override { return trusted.value_or(vel::SystemTimePoint{}); }
    std::optional<vel::SystemTimePoint> trustedNow() const override { return trusted; }
    void setTrustedTime(vel::SystemTimePoint s, vel::SteadyTimePoint) override { trusted = s; }
    std::optional<vel::SystemTimePoint> trusted;
};

class ComponentLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The pipe road in every build.
        h.config().set("qa.usePipeIpcBackend", true, vel::config::ConfigScope::App);
        h.config().set("features.pipe_ipc_backend", true, vel::config::ConfigScope::App);
        Quarn::Test::WriteFile(h.dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod((h.dir / "ipc.key").c_str(), 0600);
        h.config().set(vel::apps::kPipeIpcKeyFileSetting, std::string(h.dir / "ipc.key"),
                       vel::config::ConfigScope::App);
        connectivity = &Singleton<vel::services::platform::IFeatureConnectivity>::createDerived<RecordingConnectivity>(
                h.config());
    }
    void TearDown() override {
        if (mPreInitDone) {
            h.impl().onTerm();
            h.impl().onPostTerm();
        }
        // Its server time and request handler take their callbacks off the connectivity first.
        h.component.reset();
        h.queues.clear();
        Singleton<vel::services::platform::IFeatureConnectivity>::destroy();
    }
    void preInit() {
        h.makeComponent(false);
        h.impl().onPreInit();
        h.component->registerMailbox();
        mPreInitDone = true;
        ASSERT_TRUE(h.impl().mIpcServer);
    }
    std::vector<msg::application::IpcClientConnectionChanged> changesOf(Client& client, const std::string& name) {
        auto all = client.all<msg::application::IpcClientConnectionChanged>();
        all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& c) { return c.clientName != name; }),
                  all.end());
        return all;
    }

    ComponentHarness h;
    RecordingConnectivity* connectivity = nullptr;
    bool mPreInitDone = false;
};

TEST_F(ComponentLifecycle, DesktopClientsThroughTheTrackerGivePresenceOnceAndOtherNamesNone) {
    QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
    preInit();
    Probe probe;
    Client observer("QuarnLaunchHelper", {typeName<msg::application::IpcClientConnectionChanged>(),
                                          typeName<msg::ui::ChangeSplashVisibility>()});
    ASSERT_TRUE(observer.connect(h.queues));

    Client first("QuarnDesktop", {typeName<msg::application::ClientDisconnected>()});
    Client second("QuarnDesktop", {typeName<msg::application::ClientDisconnected>()});
    ASSERT_TRUE(first.connect(h.queues));
    ASSERT_TRUE(second.connect(h.queues));
    ASSERT_TRUE(h.queues.runUntil([&] { return changesOf(observer, "QuarnDesktop").size() == 2; }));
    EXPECT_EQ(h.impl().mClientAlive.load(), 2);
    first.disconnect();
    ASSERT_TRUE(h.queues.runUntil([&] { return changesOf(observer, "QuarnDesktop").size() == 3; }));
    EXPECT_EQ(h.impl().mClientAlive.load(), 1);
    second.disconnect();
    ASSERT_TRUE(h.queues.runUntil([&] {
        return changesOf(observer, "QuarnDesktop").size() == 4 &&
               !observer.all<msg::ui::ChangeSplashVisibility>().empty();
    }));
    h.queues.runAll();

    const auto changes = changesOf(observer, "QuarnDesktop");
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ((std::vector<bool>{changes[0].isConnected, changes[1].isConnected, changes[2].isConnected,
                                 changes[3].isConnected}),
              (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"ClientConnected", "ClientDisconnected"}));
    const auto splashes = observer.all<msg::ui::ChangeSplashVisibility>();
    ASSERT_EQ(splashes.size(), 1u);
    const auto packed =
            std::make_shared<const ConcreteMessage<msg::ui::ChangeSplashVisibility>>(splashes[0])->serialize(1);
    ASSERT_TRUE(packed.isOk());
    const auto& payload = packed.peekUnchecked().payload;
    EXPECT_EQ(std::string(payload.begin(), payload.end()), R"({"reason":10,"type":2,"antiCheatProcessId":0})");
    EXPECT_EQ(h.impl().mClientAlive.load(), 0);

    // Another name: its change reaches the clients and nothing else moves.
    Client other("X", {typeName<msg::application::ClientDisconnected>()});
    ASSERT_TRUE(other.connect(h.queues));
    other.disconnect();
    ASSERT_TRUE(h.queues.runUntil([&] { return changesOf(observer, "X").size() == 2; }));
    h.queues.runAll();
    EXPECT_EQ(h.impl().mClientAlive.load(), 0);
    EXPECT_EQ(probe.seen().size(), 2u);
    EXPECT_EQ(observer.all<msg::ui::ChangeSplashVisibility>().size(), 1u);
    observer.disconnect();
    h.queues.runAll();
}

TEST_F(ComponentLifecycle, TheRelaySendsEachTelemetryEventToTheClientsAsCompactJson) {
    QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
    h.config().set("telemetry.sendBGSTelemetryToClient", true, vel::config::ConfigScope::App);
    preInit();
    Client desktop("QuarnDesktop", {typeName<msg::telemetry::TelemetryEvent>()});
    ASSERT_TRUE(desktop.connect(h.queues));

    vel::foundation::TelemetryEvent event("boot.sess.ofln");
    event.setParam("trigger", "server_timeout");
    event.setParam("error_count", static_cast<uint32_t>(3));
    h.services.telemetry.eventLogged.notify(event);
    ASSERT_TRUE(h.queues.runUntil([&] { return !desktop.all<msg::telemetry::TelemetryEvent>().empty(); }));
    const std::string data = desktop.all<msg::telemetry::TelemetryEvent>().front().data;
    EXPECT_EQ(data.find('\n'), std::string::npos) << data;
    EXPECT_EQ(data.find(": "), std::string::npos) << data;
    EXPECT_EQ(data.find(", "), std::string::npos) << data;

    const auto parsed = Quarn::Test::RunCommand(
            {"/usr/bin/python3", "-c",
             "import json, sys\nd = json.loads(sys.argv[1])\nprint(len(d), ' '.join(sorted(d)))\n"
             "print(d['taxonomy'], d['params']['trigger'], d['params']['error_count'])",
             data});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out,
              "15 appUptime authenticated criticalOffline criticality disableCulling enabled offline optional params "
              "systemUptime taxonomy throttleCount timeSinceSystemResume timestamp weight\n"
              "boot.sess.ofln server_timeout 3\n");
    desktop.disconnect();
    h.queues.runAll();
}

// Records what the subscription manager asks of its connection.
class RecordingTransport : public vel::services::graphql::ISubscriptionTransport {
public:
    explicit RecordingTransport(std::shared_ptr<std::atomic<int>> disconnects) : mDisconnects(std::move(disconnects)) {}
    void setCallbacks(StatusCallback, MessageCallback, PongCallback) override {}
    void connect(const vel::domain::model::auth::AccessToken&) override {}
    void disconnect() override { ++*mDisconnects; }
    void send(std::string&&) override {}
    void ping() override {}

private:
    std::shared_ptr<std::atomic<int>> mDisconnects;
};

TEST_F(ComponentLifecycle, SuspendAndResumeReachTheSubscriptionsTheUpdateControllerAndTheSession) {
    preInit();
    auto& impl = h.impl();
    auto disconnects = std::make_shared<std::atomic<int>>(0);
    vel::services::graphql::initSubscriptions(std::make_unique<RecordingTransport>(disconnects));
    vel::services::graphql::authenticateSubscriptions(vel::domain::model::auth::AccessToken("token"));
    h.queues.runAll();

    impl.onSuspend();
    EXPECT_EQ(disconnects->load(), 1);
    // Posted, not run on the calling thread.
    EXPECT_EQ(impl.mUpdateController.pausesRun(), 0u);
    h.queues.runAll();
    EXPECT_EQ(impl.mUpdateController.pausesRun(), 1u);

    // A suspended manager has nothing to end: only a resume gives the next suspend a connection.
    impl.onSuspend();
    EXPECT_EQ(disconnects->load(), 1);
    impl.onResume();
    impl.onSuspend();
    EXPECT_EQ(disconnects->load(), 2);
    h.queues.runAll();
    EXPECT_EQ(impl.mUpdateController.pausesRun(), 3u);
}

TEST_F(ComponentLifecycle, PreInitMakesTheServerTimeAndTheCoordinatorAndTheEndTakesTheObserverOff) {
    preInit();
    auto& impl = h.impl();
    EXPECT_TRUE(impl.mGameElevationProxyCoordinator.initialised());
    EXPECT_NE(Singleton<vel::services::servertime::ServerTime>::getMutableUnchecked(), nullptr);
    // The request handler watches area 12.
    EXPECT_EQ(connectivity->heldFor(12), 1u);

    // Each trusted time the server time obtains is broadcast.
    Probe clockProbe(Probe::Notes::Clock);
    Singleton<vel::IClock>::createDerived<RecordingClock>();
    Singleton<vel::services::servertime::ServerTime>::getMutable().processServerFnResult(1767000000);
    EXPECT_EQ(clockProbe.seen(), std::vector<std::string>{"1767000000000000"});
    Singleton<vel::IClock>::destroy();
    EXPECT_NE(impl.mMemoryUsageTimer, nullptr);

    impl.onTerm();
    impl.onPostTerm();
    mPreInitDone = false;
    EXPECT_EQ(connectivity->heldFor(12), 0u);
    // The Impl that made the server time takes it with it: a next service in this process makes its own.
    h.component.reset();
    EXPECT_EQ(Singleton<vel::services::servertime::ServerTime>::getMutableUnchecked(), nullptr);
    // The platform's monitor does not run in this process; nothing else is reported.
    for (const auto& report : h.asserts.reports()) {
        if (report.function == "addAppNetworkStateChangedCb") continue;
        ADD_FAILURE() << report.condition << " in " << report.function << ": " << report.message;
    }
}

// With the connectivity experience the adapter reports instead of the platform's callback, until
// the component ends.
TEST_F(ComponentLifecycle, TheConnectivityExperienceUsesTheAdapterAndItsRegistrationEndsWithTheComponent) {
    h.config().set("features.connectivity_experience_ux", true, vel::config::ConfigScope::App);
    Probe probe(Probe::Notes::Connectivity);
    preInit();
    h.queues.runAll();
    EXPECT_NE(h.impl().mConnectivityListenerHandle, 0);
    EXPECT_EQ(h.impl().mNetworkStateCallbackId, 0);
    vel::services::platform::connectivity::setForcedOffline(true);
    h.queues.runAll();
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"NetworkStateChanged", "NetworkStateChanged"}));
    for (const auto& event : h.services.telemetry.events()) {
        // The adapter's own parameters, never the component's count.
        if (event.getTaxonomy().rfind("boot.sess.", 0) == 0 && event.getTaxonomy() != "boot.sess.strt") {
            EXPECT_FALSE(event.getParams().contains("error_count")) << event.getParams().dump();
        }
    }

    h.impl().onTerm();
    h.impl().onPostTerm();
    mPreInitDone = false;
    h.component.reset();
    vel::services::platform::connectivity::setForcedOffline(false);
    EXPECT_EQ(probe.seen().size(), 2u);
}

// The agent is never connected here: no tick runs the start action or touches its key.
TEST_F(ComponentLifecycle, ATickWithoutTheAgentLeavesTheStartActionAlone) {
    h.config().set<int32_t>("machine.bgsStartAction", 1, vel::config::ConfigScope::Machine);
    preInit();
    for (int tick = 0; tick < 3; ++tick) h.impl().onUpdate();
    EXPECT_EQ(h.config().get<int32_t>("machine.bgsStartAction", 0), 1);
    EXPECT_FALSE(h.startActions.canHandleStartAction());
}

TEST(StartActionHandler, EachStoredValueIsConsumedOnceAndAnswered) {
    ComponentHarness h;
    const struct {
        int32_t stored;
        bool clearingEnabled;
        vel::apps::StartActionResult result;
        const char* line;  // logged, or empty
    } cases[] = {
            {0, false, vel::apps::StartActionResult::None, ""},
            {1, false, vel::apps::StartActionResult::None,
             "Ignoring request to clear app cache (due to config setting)"},
            {7, false, vel::apps::StartActionResult::Invalid, "Invalid or unhandled start action value[7]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        vel::apps::SuiteUtils suite;
        vel::apps::StartActionHandler handler(&suite);
        h.config().set<int32_t>("machine.bgsStartAction", c.stored, vel::config::ConfigScope::Machine);
        h.config().set("flags.enableAppCacheClearing", c.clearingEnabled, vel::config::ConfigScope::App);
        const size_t before = h.asserts.reports().size();
        EXPECT_EQ(handler.handleOnStartAction(), c.result);
        // Called without an agent: reported and run all the same.
        EXPECT_EQ(h.asserts.reports().size(), before + 1);
        EXPECT_EQ(h.config().get<int32_t>("machine.bgsStartAction", 99), 0);
        if (*c.line) {
            EXPECT_EQ(h.logged(c.result == vel::apps::StartActionResult::Invalid ? vel::LogSeverity::WARN
                                                                                 : vel::LogSeverity::INFO,
                               c.line),
                      1u);
        }
        EXPECT_FALSE(handler.canHandleStartAction());
    }
}

}  // namespace
