// The experiments refresh of a sign-in against a python3 stand-in of the experimentation service
// that answers after 5 s: the status the configuration shows while the refresh is waited for, the
// bounded wait, and the flag that leaves the status alone.

#include "../../../services/telemetry/telemetryManager/tests/TelemetryTestSupport.h"

#include <vel/apps/serviceControllers/UserSessionController.h>
#include <vel/services/experimentation/StatsigExperimentationSystem.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using telemetry_test::Singleton;
using vel::config::ConfigScope;
using vel::services::experimentation::StatsigExperimentationSystem;
using Clock = std::chrono::steady_clock;

// Calls updateUserExperiments() directly, without a controller, and records each value of
// experimentSystemStatus with the time it appeared. SetUp() directs the experimentation system to
// the fixture's slow local service, and each test then sets the flag and reads the record through
// status(). The times let a test measure the wait from outside.
class UserSessionExperiments : public telemetry_test::SenderFixture {
protected:
    // The base comes first because it provides the configuration and the sink. The key and the url
    // are set before the system is created, so they are there from its start.
    void SetUp() override {
        SenderFixture::SetUp();
        config().set("statsig.clientKey", "client-key", ConfigScope::App);
        config().set("statsig.initializeUrl", sink.url("/slow/5000/200"), ConfigScope::App);
        Singleton<StatsigExperimentationSystem>::create(R"({"features": [{"name": "abc"}]})");
        config().onChanged().addListener({[this](ConfigScope, const std::string& key) {
                                              if (key != "experimentSystemStatus") return;
                                              std::lock_guard lock(mMutex);
                                              mStatus.emplace_back(config().get<std::string>(key, ""), Clock::now());
                                          },
                                          vel::config::ConfigSystem::ChangedEvent::nextId(),
                                          {}});
    }
    // Undoes SetUp() in reverse, so the system goes while the base fixture is still up.
    void TearDown() override {
        Singleton<StatsigExperimentationSystem>::destroy();
        SenderFixture::TearDown();
    }
    std::vector<std::pair<std::string, Clock::time_point>> status() {
        std::lock_guard lock(mMutex);
        return mStatus;
    }

private:
    std::mutex mMutex;
    std::vector<std::pair<std::string, Clock::time_point>> mStatus;  // guarded by mMutex
};

TEST_F(UserSessionExperiments, TheStatusReadsRefreshingUntilTheBoundedWaitEnds) {
    config().set("flags.statsigUserEnabled", true, ConfigScope::App);
    // Returns only after the wait, so both statuses are already recorded and no polling is needed.
    vel::apps::updateUserExperiments("1000");
    const auto seen = status();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "refreshing");
    // The status becomes "loaded" when the wait ends, even though the service has not answered
    // yet.
    EXPECT_EQ(seen[1].first, "loaded");
    // About the 2 s bound: never the service's 5 s.
    const auto waited = seen[1].second - seen[0].second;
    // The lower limit shows that the call really waited, the upper one that it returned before the
    // 5 s answer.
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::milliseconds(4900));
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "Waiting for experiment refresh to finish"), 1u);
    EXPECT_EQ(config().get<std::string>("user.userId", ""), "1000");
    // The request did go out, although its answer came too late. The assertion also keeps
    // requests()[0] from being read on an empty list.
    ASSERT_TRUE(sink.waitForRequests(1));
    EXPECT_NE(sink.requests()[0]["path"].get<std::string>().find("/v1/initialize"), std::string::npos);
}

// The flag governs the status and the wait but not the user id, which is written either way.
TEST_F(UserSessionExperiments, WithTheFlagOffTheStatusIsUntouched) {
    config().set("flags.statsigUserEnabled", false, ConfigScope::App);
    vel::apps::updateUserExperiments("1000");
    EXPECT_TRUE(status().empty());
    // The key must not exist at all, which is stricter than finding it empty.
    EXPECT_FALSE(config().hasKey("experimentSystemStatus"));
    EXPECT_EQ(config().get<std::string>("user.userId", ""), "1000");
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "Waiting for experiment refresh to finish"), 0u);
}

}  // namespace
