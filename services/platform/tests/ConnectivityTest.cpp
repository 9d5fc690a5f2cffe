#include <vel/config/DeveloperMode.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/platform/Connectivity.h>

#include "TestSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The connectivity state and its tables are process-wide: ctest runs every test in a process
// of its own.

namespace {

namespace connectivity = vel::services::platform::connectivity;
namespace impl = vel::services::platform::connectivity::impl;
namespace platform = vel::services::platform;
using connectivity::Connectivity;
using platformtest::Environment;
using vel::foundation::AppEvent;
using System = Connectivity::System;
using User = Connectivity::User;

size_t hasBeenOffline(const Environment& env) {
    size_t n = 0;
    for (const AppEvent event : env.services.telemetry.appEvents()) n += event == AppEvent::HasBeenOffline;
    return n;
}

std::vector<std::string> changeLines(const Environment& env) {
    std::vector<std::string> lines;
    for (const auto& line : env.services.logger.lines()) {
        if (line.message.rfind("Connectivity changed", 0) == 0) lines.push_back(line.message);
    }
    return lines;
}

struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<Connectivity, Connectivity>> events;  // (new, old)

    size_t size() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

uint32_t record(Recorded& recorded) {
    return connectivity::addStateChanged([&recorded](const Connectivity& now, const Connectivity& old) {
        std::lock_guard lock(recorded.mutex);
        recorded.events.emplace_back(now, old);
    });
}

TEST(ConnectivityState, UserSideChangesReportOnceEach) {
    Environment env;
    platformtest::scriptChecker();
    Recorded recorded;
    record(recorded);

    struct Step {
        const char* what;
        std::function<void()> action;
        Connectivity expected;
        const char* change;  // the log line's two states, or null for no change
        size_t hasBeenOffline;
    };
    const Step steps[] = {
            {"force",
             [] { connectivity::setForcedOffline(true); },
             {System::Connected, User::ForcedOffline},
             "[connected|default] to [connected|forced-offline]",
             1},
            {"force again",
             [] { connectivity::setForcedOffline(true); },
             {System::Connected, User::ForcedOffline},
             nullptr,
             0},
            {"keep while forced, manual off",
             [] {
                 const auto checker = impl::makeSysChecker();
                 impl::updateSystemState(*checker);
             },
             {System::Connected, User::ForcedOffline},
             nullptr,
             0},
            {"release with manual on",
             [] {
                 vel::services::featureFlags::setManualOffline(true);
                 connectivity::setForcedOffline(false);
             },
             {System::Connected, User::ManualOffline},
             "[connected|forced-offline] to [connected|manual-offline]",
             0},
            {"request forced while manual",
             [] {
                 connectivity::setUserState({System::Connected, User::ForcedOffline});
             },
             {System::Connected, User::ManualOffline},
             nullptr,
             0},
            {"request default while manual",
             [] {
                 connectivity::setUserState({System::Disconnected, User::Default});
             },
             {System::Connected, User::Default},
             "[connected|manual-offline] to [connected|default]",
             0},
            {"request default while default",
             [] {
                 connectivity::setUserState({System::Connected, User::Default});
             },
             {System::Connected, User::Default},
             nullptr,
             0},
            {"request manual",
             [] {
                 connectivity::setUserState({System::Connected, User::ManualOffline});
             },
             {System::Connected, User::ManualOffline},
             "[connected|default] to [connected|manual-offline]",
             1},
            {"force while manual",
             [] { connectivity::setForcedOffline(true); },
             {System::Connected, User::ForcedOffline},
             "[connected|manual-offline] to [connected|forced-offline]",
             0},
            {"request default while forced",
             [] {
                 connectivity::setUserState({System::Connected, User::Default});
             },
             {System::Connected, User::Default},
             "[connected|forced-offline] to [connected|default]",
             0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t lines = changeLines(env).size();
        const size_t events = recorded.size();
        const size_t offline = hasBeenOffline(env);
        const Connectivity before = connectivity::getState();
        step.action();
        EXPECT_EQ(connectivity::getState(), step.expected);
        EXPECT_EQ(hasBeenOffline(env) - offline, step.hasBeenOffline);
        if (step.change == nullptr) {
            EXPECT_EQ(changeLines(env).size(), lines);
            EXPECT_EQ(recorded.size(), events);
            continue;
        }
        ASSERT_EQ(changeLines(env).size(), lines + 1);
        EXPECT_EQ(changeLines(env).back(), std::string("Connectivity changed from ") + step.change);
        ASSERT_EQ(recorded.size(), events + 1);
        EXPECT_EQ(recorded.events.back().first, step.expected);
        EXPECT_EQ(recorded.events.back().second, before);
    }
    EXPECT_FALSE(vel::services::featureFlags::isManualOffline());
    EXPECT_TRUE(env.asserts.reports().empty());
}

TEST(ConnectivityState, OnlyLosingTheConnectionCountsAsBeenOffline) {
    Environment env;
    const struct {
        System to;
        size_t hasBeenOffline;
    } rows[] = {
            {System::Unstable, 0},  {System::Disconnected, 0},                             // from unstable
            {System::Connected, 0}, {System::Disconnected, 1}, {System::Disconnected, 0},  // no change at all
    };
    size_t expectedLines = 0;
    for (const auto& row : rows) {
        const Connectivity before = connectivity::getState();
        const size_t offline = hasBeenOffline(env);
        impl::updateState(row.to, impl::UserMode::Keep);
        expectedLines += before.system != row.to;
        EXPECT_EQ(connectivity::getState().system, row.to);
        EXPECT_EQ(hasBeenOffline(env) - offline, row.hasBeenOffline) << connectivity::toString(row.to);
    }
    EXPECT_EQ(changeLines(env).size(), expectedLines);
    EXPECT_EQ(changeLines(env)[0], "Connectivity changed from [connected|default] to [unstable|default]");
}

TEST(ConnectivityState, QueriesFollowTheState) {
    Environment env;
    impl::updateState(System::Unstable, impl::UserMode::Force);
    EXPECT_TRUE(connectivity::isSystemOnline(false));
    EXPECT_FALSE(connectivity::isSystemOnline(true));
    EXPECT_FALSE(connectivity::isUserOnline());
    EXPECT_TRUE(connectivity::isUserOffline(User::ForcedOffline));
    EXPECT_FALSE(connectivity::isUserOffline(User::ManualOffline));
    impl::updateState(System::Disconnected, impl::UserMode::Release);
    EXPECT_FALSE(connectivity::isSystemOnline(false));
    EXPECT_TRUE(connectivity::isUserOnline());
    EXPECT_FALSE(connectivity::isUserOffline(User::Default));
}

TEST(ConnectivityState, HandlersGoWithTheirRemover) {
    Environment env;
    int removerCalls = 0, plainCalls = 0;
    {
        vel::foundation::AutoRemoveEventHandler remover;
        connectivity::addStateChanged(remover, [&](const Connectivity&, const Connectivity&) { ++removerCalls; });
        const uint32_t plain =
                connectivity::addStateChanged([&](const Connectivity&, const Connectivity&) { ++plainCalls; });
        impl::updateState(System::Unstable, impl::UserMode::Keep);
        EXPECT_TRUE(connectivity::removeStateChanged(plain));
        EXPECT_FALSE(connectivity::removeStateChanged(plain));
        remover.removeAll();
    }
    impl::updateState(System::Connected, impl::UserMode::Keep);
    EXPECT_EQ(removerCalls, 1);
    EXPECT_EQ(plainCalls, 1);
}

TEST(ConnectivityText, FormsAndCaseSensitiveParsing) {
    Environment env;
    EXPECT_EQ(connectivity::toString(Connectivity{System::Disconnected, User::ManualOffline}),
              "disconnected|manual-offline");
    EXPECT_EQ(connectivity::toString(static_cast<System>(3)), "<invalid system connectivity status>");
    EXPECT_EQ(connectivity::toString(static_cast<User>(-1)), "<invalid user connectivity status>");
    for (const System value : {System::Connected, System::Unstable, System::Disconnected}) {
        EXPECT_EQ(connectivity::systemStateFromString(connectivity::toString(value)), value);
    }
    for (const User value : {User::Default, User::ManualOffline, User::ForcedOffline}) {
        EXPECT_EQ(connectivity::userStateFromString(connectivity::toString(value)), value);
    }
    EXPECT_TRUE(env.services.logger.lines().empty());

    EXPECT_EQ(connectivity::userStateFromString("Default"), User::Default);
    EXPECT_EQ(connectivity::systemStateFromString("Disconnected"), System::Connected);
    const auto lines = env.services.logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
    EXPECT_EQ(lines[0].message, "Invalid user state [Default]; falling back to online");
    EXPECT_EQ(lines[1].severity, vel::LogSeverity::ERROR);
    EXPECT_EQ(lines[1].message, "Invalid system state [Disconnected]; falling back to connected");
}

TEST(ConnectivityChecks, ConfigurationDecidesBeforeTheProbe) {
    Environment env;
    auto script = platformtest::scriptChecker();
    const auto checker = impl::makeSysChecker();
    const struct {
        bool disableInternetCheck;
        bool reportNoInternet;
        bool probeAnswer;
        bool online;
        int probes;
        // A release build does not read the test setting "qa.reportNoInternet".
        bool onlineInRelease;
        int probesInRelease;
    } rows[] = {
            {true, true, false, true, 0, true, 0},    {false, true, true, false, 0, true, 2},
            {false, true, false, false, 0, false, 2}, {true, false, false, true, 0, true, 0},
            {false, false, true, true, 2, true, 2},   {false, false, false, false, 2, false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.disableInternetCheck << row.reportNoInternet << row.probeAnswer);
        const bool online = vel::isConfigurableBuild ? row.online : row.onlineInRelease;
        env.set("flags.disableInternetCheck", row.disableInternetCheck);
        env.set("qa.reportNoInternet", row.reportNoInternet);
        script->reachable = row.probeAnswer;
        script->probes = 0;
        platform::detail::updateSysInternetConnectivity(*checker);
        impl::updateSystemState(*checker);
        EXPECT_EQ(script->probes, vel::isConfigurableBuild ? row.probes : row.probesInRelease);
        EXPECT_EQ(platform::isSysOnline(), online);
        EXPECT_EQ(connectivity::getState().system, online ? System::Connected : System::Disconnected);
    }
}

// A test setting in a configuration file: honoured in a configurable build, ignored in a release.
TEST(ConnectivityChecks, ATestSettingInAFileCountsOnlyInAConfigurableBuild) {
    Environment env;
    auto script = platformtest::scriptChecker();
    const auto checker = impl::makeSysChecker();
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "quarn.cfg", "[qa]\nreportNoInternet = true\n");
    ASSERT_TRUE(env.config.loadFile(dir / "quarn.cfg", false, vel::config::ConfigScope::App).isOk());
    ASSERT_TRUE(env.config.get<bool>("qa.reportNoInternet", false));
    script->reachable = true;
    script->probes = 0;
    platform::detail::updateSysInternetConnectivity(*checker);
    impl::updateSystemState(*checker);
    EXPECT_EQ(platform::isSysOnline(), !vel::isConfigurableBuild);
    EXPECT_EQ(script->probes, vel::isConfigurableBuild ? 0 : 2);
}

TEST(ConnectivityFlags, TablesNumberFromOneAndReportMisuse) {
    Environment env;
    auto script = platformtest::scriptChecker();
    std::vector<std::string> calls;
    // The monitor is not running: reported, and added all the same.
    EXPECT_EQ(platform::addSysNetworkStateChangedCb([&](bool on) { calls.push_back(on ? "sys1:on" : "sys1:off"); }),
              1u);
    EXPECT_EQ(platform::addSysNetworkStateChangedCb([&](bool on) { calls.push_back(on ? "sys2:on" : "sys2:off"); }),
              2u);
    EXPECT_EQ(platform::addAppNetworkStateChangedCb([&](bool on) { calls.push_back(on ? "app:on" : "app:off"); }), 1u);
    const auto reports = env.asserts.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "*sPlatformRunning.acquire()");
    EXPECT_EQ(reports[0].message,
              "Attempting to add a system network state changed callback while the service is not running");
    EXPECT_EQ(reports[2].message,
              "Attempting to add an app network state changed callback while the service is not running");

    env.asserts.clear();
    platform::removeSysNetworkStateChangedCb(0);
    platform::removeAppNetworkStateChangedCb(7);
    ASSERT_EQ(env.asserts.reports().size(), 2u);
    EXPECT_EQ(env.asserts.reports()[0].message,
              "Cannot remove unknown system network state change callback.  callbackId[0]");
    EXPECT_EQ(env.asserts.reports()[1].message,
              "Cannot remove unknown app network state change callback.  callbackId[7]");

    const auto checker = impl::makeSysChecker();
    script->reachable = false;
    platform::detail::updateSysInternetConnectivity(*checker);
    platform::detail::updateAppInternetConnectivity();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"app:off", "sys1:off", "sys2:off"}));
    EXPECT_FALSE(platform::isAppOnline());
    EXPECT_EQ(env.logCount("Sys connectivity changed from [online] to [offline]"), 1u);
    EXPECT_EQ(env.logCount("App connectivity changed from [online] to [offline] (sys=[offline], manualOffline=[false], "
                           "forcedOffline=[false])"),
              1u);
    EXPECT_EQ(hasBeenOffline(env), 2u);

    // Back online, but forced offline: the application stays offline.
    platform::removeSysNetworkStateChangedCb(2);
    calls.clear();
    script->reachable = true;
    impl::updateState(std::nullopt, impl::UserMode::Force);
    platform::detail::updateSysInternetConnectivity(*checker);
    platform::detail::updateAppInternetConnectivity();
    EXPECT_EQ(calls, std::vector<std::string>{"sys1:on"});
    EXPECT_FALSE(platform::isAppOnline());
}

TEST(ConnectivityState, RacingUpdatesReportEverySwapOnce) {
    Environment env;
    auto script = platformtest::scriptChecker();
    script->flipEvery = 1;
    Recorded recorded;
    record(recorded);
    const Connectivity initial = connectivity::getState();

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) connectivity::setForcedOffline(i % 2 == 0);
        });
        threads.emplace_back([] {
            const auto checker = impl::makeSysChecker();
            for (int i = 0; i < 200; ++i) impl::updateSystemState(*checker);
        });
    }
    for (auto& thread : threads) thread.join();

    // Every swap is one event from the state it replaced: per state, arrivals minus departures
    // is +1 for the final state, -1 for the initial one and 0 otherwise.
    const Connectivity final = connectivity::getState();
    std::map<std::pair<int, int>, int> balance;
    auto key = [](const Connectivity& c) { return std::pair{static_cast<int>(c.system), static_cast<int>(c.user)}; };
    for (const auto& [now, old] : recorded.events) {
        EXPECT_NE(now, old);
        ++balance[key(now)];
        --balance[key(old)];
    }
    if (final != initial) {
        --balance[key(final)];
        ++balance[key(initial)];
    }
    for (const auto& [state, count] : balance) EXPECT_EQ(count, 0) << state.first << "|" << state.second;
    EXPECT_EQ(changeLines(env).size(), recorded.events.size());
    EXPECT_GT(recorded.events.size(), 0u);
}

}  // namespace
