#include <vel/config/DeveloperMode.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/platform/PowerState.h>

#include "TestSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

// The monitor runs once per process: ctest runs every test in a process of its own.

namespace {

namespace connectivity = vel::services::platform::connectivity;
namespace impl = vel::services::platform::connectivity::impl;
namespace networkState = vel::services::platform::networkState;
namespace platform = vel::services::platform;
using platform::FeatureArea;
using platform::PowerStateChangeEvent;
using platformtest::Environment;
using platformtest::waitUntil;
using Connectivity = vel::domain::model::Connectivity;

constexpr FeatureArea kSelfUpdate{2};
constexpr FeatureArea kUserSensitive{15};

// Threads of this process whose name starts with the monitor's (the system keeps 15 bytes).
int monitorThreads() {
    int found = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string comm = Quarn::Test::ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        found += comm.rfind("PlatformNetwork", 0) == 0;
    }
    ::closedir(tasks);
    return found;
}

struct Listened {
    std::mutex mutex;
    std::vector<bool> values;

    std::vector<bool> get() {
        std::lock_guard lock(mutex);
        return values;
    }
    std::function<void(bool)> callback() {
        return [this](bool value) {
            std::lock_guard lock(mutex);
            values.push_back(value);
        };
    }
};

TEST(NetworkMonitor, InitReturnsAfterTheFirstChecksAndShutdownEndsTheThread) {
    Environment env;
    auto script = platformtest::scriptChecker();
    script->reachable = false;
    ASSERT_TRUE(networkState::init(env.config));
    // Both probing checks of the first round ran before init returned.
    EXPECT_GE(script->probes, 2);
    EXPECT_FALSE(platform::isSysOnline());
    EXPECT_FALSE(platform::isAppOnline());
    EXPECT_EQ(connectivity::getState().system, Connectivity::System::Disconnected);
    EXPECT_EQ(monitorThreads(), 1);
    // It goes on about once a second.
    EXPECT_TRUE(waitUntil([&] { return script->probes >= 6; }));

    networkState::shutdown();
    // The joined thread's task can stay listed a moment longer.
    EXPECT_TRUE(waitUntil([] { return monitorThreads() == 0; }));
    EXPECT_THROW(platform::isNetworkAvailable(kSelfUpdate), std::logic_error);
    EXPECT_EQ(env.asserts.count("Attempted to access empty singleton"), 1u);
}

TEST(NetworkMonitor, NoProbingWhileSuspendedAndStopStillEndsTheLoop) {
    Environment env;
    auto script = platformtest::scriptChecker();
    ASSERT_TRUE(networkState::init(env.config));
    platform::reportPowerStateChangeEvent(PowerStateChangeEvent::Suspend);
    EXPECT_TRUE(platform::detail::isSuspended());
    // A round that had begun may still finish; after it nothing probes while the loop wakes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int settled = script->probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(script->probes, settled);

    platform::reportPowerStateChangeEvent(PowerStateChangeEvent::Resume);
    EXPECT_TRUE(waitUntil([&] { return script->probes > settled; }));

    networkState::stop();
    EXPECT_TRUE(waitUntil([] { return monitorThreads() == 0; }));
    EXPECT_FALSE(platform::detail::isPlatformRunning());
    networkState::shutdown();
}

// Its first probe waits until released.
class HeldChecker : public impl::ISysChecker {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    explicit HeldChecker(std::shared_ptr<Gate> gate) : mGate(std::move(gate)) {}
    bool isReachable() const override {
        std::unique_lock lock(mGate->mutex);
        mGate->entered = true;
        mGate->changed.notify_all();
        mGate->changed.wait(lock, [&] { return mGate->released; });
        return true;
    }

private:
    std::shared_ptr<Gate> mGate;
};

TEST(NetworkMonitor, AStopDuringTheFirstChecksEndsInitAndTheLoop) {
    Environment env;
    auto gate = std::make_shared<HeldChecker::Gate>();
    impl::setSysCheckerFactory([gate] { return std::make_unique<HeldChecker>(gate); });
    std::promise<bool> started;
    std::thread init([&] { started.set_value(networkState::init(env.config)); });
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
    }
    // A stop while the first round is still probing: init gives up at once, and the round
    // that finishes afterwards does not mark the monitor running.
    networkState::stop();
    auto result = started.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    init.join();
    EXPECT_FALSE(result.get());
    {
        std::lock_guard lock(gate->mutex);
        gate->released = true;
    }
    gate->changed.notify_all();
    EXPECT_TRUE(waitUntil([] { return monitorThreads() == 0; }));
    EXPECT_FALSE(platform::detail::isPlatformRunning());
    networkState::shutdown();
}

TEST(FeatureAvailability, FlagOffFollowsTheApplicationFlag) {
    Environment env;
    platformtest::scriptChecker();
    ASSERT_TRUE(networkState::init(env.config));
    EXPECT_TRUE(platform::isNetworkAvailable(kSelfUpdate));
    EXPECT_FALSE(platform::isNetworkingBlocked(kSelfUpdate));
    Listened general, user;
    platform::addNetworkAvailabilityChangedCb(kSelfUpdate, general.callback());
    platform::addNetworkAvailabilityChangedCb(kUserSensitive, user.callback());

    vel::services::featureFlags::setManualOffline(true);
    ASSERT_TRUE(waitUntil([&] { return !platform::isAppOnline(); }));
    EXPECT_FALSE(platform::isNetworkAvailable(kSelfUpdate));
    EXPECT_FALSE(platform::isNetworkAvailable(kUserSensitive));
    EXPECT_TRUE(platform::isNetworkingBlocked(kSelfUpdate));
    EXPECT_TRUE(platform::isNetworkingBlocked(FeatureArea{-1}));
    EXPECT_TRUE(waitUntil([&] { return !general.get().empty() && !user.get().empty(); }));
    networkState::shutdown();
    EXPECT_EQ(general.get(), std::vector<bool>{false});
    EXPECT_EQ(user.get(), std::vector<bool>{false});
}

TEST(FeatureAvailability, FlagOnFollowsTheConnectivityRecord) {
    Environment env;
    env.set("features.connectivity_experience_ux", true);
    platformtest::scriptChecker();
    ASSERT_TRUE(networkState::init(env.config));
    Listened general, user;
    const uint32_t generalId = platform::addNetworkAvailabilityChangedCb(kSelfUpdate, general.callback());
    platform::addNetworkAvailabilityChangedCb(kUserSensitive, user.callback());

    // The application flag alone no longer moves availability.
    impl::updateState(std::nullopt, impl::UserMode::Release);
    vel::services::featureFlags::setManualOffline(true);
    impl::updateState(std::nullopt, impl::UserMode::Keep);  // connected|manual-offline
    // The monitor's own check may make the swap, and notify on its thread.
    EXPECT_TRUE(waitUntil([&] { return !user.get().empty(); }));
    EXPECT_EQ(user.get(), std::vector<bool>{false});
    EXPECT_TRUE(general.get().empty());
    EXPECT_FALSE(platform::isNetworkAvailable(kUserSensitive));
    EXPECT_TRUE(platform::isNetworkAvailable(kSelfUpdate));
    EXPECT_TRUE(platform::isNetworkingBlocked(kUserSensitive));
    EXPECT_FALSE(platform::isNetworkingBlocked(kSelfUpdate));

    // Unstable and connected both count as available.
    impl::updateState(Connectivity::System::Unstable, impl::UserMode::Keep);
    impl::updateState(Connectivity::System::Connected, impl::UserMode::Keep);
    EXPECT_TRUE(general.get().empty());
    EXPECT_EQ(user.get(), std::vector<bool>{false});

    EXPECT_TRUE(platform::removeNetworkAvailabilityChangedCb(kSelfUpdate, generalId));
    EXPECT_FALSE(platform::removeNetworkAvailabilityChangedCb(kSelfUpdate, generalId));
    // A test setting: a release build does not read it, and there only the manual-offline switch
    // (on since above) blocks without the new experience.
    env.set("qa.reportNoInternet", true);
    for (const bool ux : {true, false}) {
        env.set("features.connectivity_experience_ux", ux);
        EXPECT_EQ(platform::isNetworkingBlocked(kSelfUpdate), vel::isConfigurableBuild || !ux);
        if (vel::isConfigurableBuild) {
            EXPECT_TRUE(platform::isNetworkingBlocked(FeatureArea{25}));
        }
    }
    networkState::shutdown();
}

TEST(FeatureAvailability, ConcurrentFirstSubscriptionsRegisterOneForwarder) {
    Environment env;
    platformtest::scriptChecker();
    ASSERT_TRUE(networkState::init(env.config));
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            platform::addNetworkAvailabilityChangedCb(FeatureArea{i + 14}, [](bool) {});
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    // The forwarder took id 1 of the application table.
    const uint32_t next = platform::addAppNetworkStateChangedCb([](bool) {});
    EXPECT_EQ(next, 2u);
    platform::removeAppNetworkStateChangedCb(next);
    networkState::shutdown();
    EXPECT_TRUE(env.asserts.reports().empty());
}

TEST(NetworkMonitor, ShutdownWhileEveryCheckFlipsTheStateIsClean) {
    // Each child starts the monitor with a probe that flips its answer, so every check changes
    // the state and fires the availability events, and shuts down at once. A slow handler that
    // runs before the feature connectivity's own keeps each state change in flight a while.
    for (int child = 0; child < 200; ++child) {
        const int status = Quarn::Test::RunInChild([] {
            vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create().set<bool>(
                    "features.connectivity_experience_ux", true, vel::config::ConfigScope::App);
            auto script = platformtest::scriptChecker();
            script->flipEvery = 2;  // a round of checks probes twice
            connectivity::addStateChanged([](const Connectivity&, const Connectivity&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            });
            if (!networkState::init(vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutable()))
                return 1;
            platform::addNetworkAvailabilityChangedCb(FeatureArea{2}, [](bool) {});
            platform::addNetworkAvailabilityChangedCb(FeatureArea{15}, [](bool) {});
            networkState::shutdown();
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << " status " << status;
    }
}

TEST(PowerCallbacks, EachCallbackSeesAnEventOnceInARow) {
    Environment env;
    std::vector<std::string> calls;
    auto named = [&calls](const char* name) {
        return [&calls, name](PowerStateChangeEvent e) { calls.push_back(name + std::to_string(static_cast<int>(e))); };
    };
    EXPECT_EQ(platform::addPowerStateChangedCb(named("a")), 1u);
    platform::removePowerStateChangedCb(42);

    platform::reportPowerStateChangeEvent(PowerStateChangeEvent::Suspend);
    platform::reportPowerStateChangeEvent(PowerStateChangeEvent::Suspend);
    EXPECT_EQ(calls, std::vector<std::string>{"a1"});
    EXPECT_TRUE(platform::detail::isSuspended());
    const uint64_t late = platform::addPowerStateChangedCb(named("b"));
    EXPECT_EQ(late, 2u);
    platform::reportPowerStateChangeEvent(PowerStateChangeEvent::Resume);
    std::sort(calls.begin() + 1, calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2", "b2"}));
    EXPECT_FALSE(platform::detail::isSuspended());
    EXPECT_EQ(env.logCount("System suspend detected"), 2u);
    EXPECT_EQ(env.logCount("System resume detected"), 1u);
    ASSERT_EQ(env.services.telemetry.events().size(), 3u);
    EXPECT_EQ(env.services.telemetry.events()[0].getTaxonomy(), "power.state.suspend");
    EXPECT_EQ(env.services.telemetry.events()[2].getTaxonomy(), "power.state.resume");

    // Session ends are logged and delivered, but are neither telemetry nor suspension; an
    // unknown value is only delivered.
    calls.clear();
    platform::removePowerStateChangedCb(late);
    env.services.logger.clear();
    platform::reportPowerStateChangeEvent(PowerStateChangeEvent::UserSessionLogoff);
    platform::reportPowerStateChangeEvent(PowerStateChangeEvent::SystemSessionEnd);
    platform::reportPowerStateChangeEvent(static_cast<PowerStateChangeEvent>(7));
    EXPECT_EQ(calls, (std::vector<std::string>{"a3", "a4", "a7"}));
    EXPECT_FALSE(platform::detail::isSuspended());
    EXPECT_EQ(env.services.telemetry.events().size(), 3u);
    const auto lines = env.services.logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "User session logoff confirmed");
    EXPECT_EQ(lines[1].message, "System session end confirmed");
}

}  // namespace
