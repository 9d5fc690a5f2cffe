// The experimentation client against a python3 stand-in of the service: gate ids, the headers,
// "features.*" values and their list, local overrides, the cached answer after a failure, the
// stable id, the experiment bucket and the event upload.

#include "../../telemetry/telemetryManager/tests/TelemetryTestSupport.h"

#include <vel/services/config/ConfigLibrary.h>
#include <vel/services/experimentation/StatsigExperimentationSystem.h>
#include <vel/services/systemInfo/MachineIdentity.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace telemetry_test;
using namespace vel::services::experimentation;
using nlohmann::json;
using vel::config::ConfigScope;
using vel::foundation::TelemetryEvent;
using vel::services::config::ConfigLibrary;

constexpr const char* kKey = "client-0123456789abcdef0123456789abcdef0123456789ab";

// Keeps the events handed to it.
class RecordingTelemetry : public vel::foundation::ITelemetry {
public:
    void doRecordAppEvent(vel::foundation::AppEvent) override {}
    void setOptionalOptOut(bool) override {}
    void setCorrelationId(const std::string&) override {}
    void setSessionId(const std::string&) override {}
    void setPersonaeInfo(const PersonaeInfo&) override {}
    void setOsVersion(const std::string&) override {}
    void setLocale(const std::string&) override {}
    void setSpaVersion(const std::string&) override {}
    void setEntitlementsInfo(const EntitlementsInfo&) override {}
    void setFriendsInfo(const FriendsInfo&) override {}
    void setAppMode(const std::string&) override {}
    void logTelemetryEvent(const TelemetryEvent& event) override {
        std::lock_guard lock(mMutex);
        mEvents.push_back(event);
    }
    void logMarker(std::string_view, std::string_view) override {}
    std::vector<vel::foundation::TaxonomyRoute> getEventConfigurations() override { return {}; }
    void flush() override {}
    void resumeProcessing() override {}
    std::vector<TelemetryEvent> events() {
        std::lock_guard lock(mMutex);
        return mEvents;
    }

private:
    std::mutex mMutex;
    std::vector<TelemetryEvent> mEvents;
};

constexpr const char* kGates = R"({"features": [{"name": "ABC", "abbr": "a"}, {"name": "gate_high"},
    {"name": "localoff"}, {"abbr": "x"}, {"name": 3}, {"name": "missing"}, {"name": "notbool"}]})";

class Statsig : public SenderFixture {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        Quarn::Test::WriteFile(sink.dir() + "/statsig.json",
                               json{{"key", kKey},
                                    {"gates",
                                     {{"abc", {{"value", true}, {"rule_id", "r1"}, {"id_type", "userID"}}},
                                      {"gate_high", {{"value", true}, {"rule_id", "r2"}, {"id_type", "stableID"}}},
                                      {"localoff", {{"value", true}}},
                                      {"notbool", {{"value", "true"}}}}}}
                                       .dump());
        config().set("statsig.clientKey", kKey, ConfigScope::App);
        config().set("statsig.initializeUrl", sink.url("/statsig/ok"), ConfigScope::App);
        config().set("statsig.eventUrl", sink.url("/statsig/ok"), ConfigScope::App);
        Singleton<ConfigLibrary>::create().loadFromFile(vel::services::config::UserId{});
        telemetry = &Singleton<vel::foundation::ITelemetry>::createDerived<RecordingTelemetry>();
    }
    void TearDown() override {
        Singleton<vel::foundation::ITelemetry>::destroy();
        Singleton<ConfigLibrary>::destroy();
        SenderFixture::TearDown();
    }
    static void refresh(StatsigExperimentationSystem& system) {
        auto done = system.refreshExperiments();
        ASSERT_TRUE(done.valid());
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    bool waitForLog(vel::LogSeverity severity, const std::string& message) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (logged(severity, message) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool anyLineHas(const std::string& part) const {
        for (const auto& line : services.logger.lines()) {
            if (line.message.find(part) != std::string::npos) return true;
        }
        return false;
    }
    RecordingTelemetry* telemetry = nullptr;
};

TEST(StatsigIds, GateIdsAndStableIds) {
    EXPECT_EQ(gateId("abc"), "96354");
    EXPECT_EQ(gateId("gate_high"), "2918355094");  // above 2^31, never negative
    EXPECT_EQ(gateId("\xc3\xa9"), "4294965318");   // bytes above 127 count as negative
    EXPECT_EQ(gateId(""), "0");
    const std::string base = "0123456789abcde_fghijklmnopqrstuvwxyz0123";
    for (const auto& [c, variant] :
         std::vector<std::pair<char, char>>{{'0', '8'}, {'a', '9'}, {'c', 'b'}, {'f', 'a'}}) {
        std::string h = base;
        h[15] = c;
        EXPECT_EQ(makeStableId(h), std::string("01234567-89ab-4cde-") + variant + "fgh-ijklmnopqrst") << c;
    }
}

TEST_F(Statsig, GatesFromTheServiceBecomeFeatureValues) {
    config().set("features.localoff", false, ConfigScope::App, true);
    StatsigExperimentationSystem system(kGates);
    EXPECT_EQ(system.featureGates().size(), 5u);
    EXPECT_EQ(system.featureGates().at("abc"), "a");
    refresh(system);

    EXPECT_EQ(config().get<std::string>("features.abc", ""), "1");
    EXPECT_EQ(config().get<std::string>("features.gate_high", ""), "1");
    EXPECT_FALSE(config().hasKey("features.missing"));
    EXPECT_FALSE(config().hasKey("features.notbool"));
    EXPECT_EQ(config().get<std::string>("features", ""), "a,gate_high");
    EXPECT_EQ(config().get<uint64_t>("feature_count", 0), 2u);
    const auto exposures = system.exposures();
    ASSERT_EQ(exposures.count("abc"), 1u);
    EXPECT_EQ(exposures.at("abc").ruleId, "r1");
    EXPECT_EQ(exposures.at("abc").idType, "userID");
    EXPECT_TRUE(exposures.at("abc").value);
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG,
                     "[Statsig]: Gate [localoff] has local override: disabled (overrides cloud value)"),
              1u);
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG,
                     "[Statsig]: Gate [missing] with ID [1069449574] has no rules or does not exist "),
              1u);
    EXPECT_EQ(
            logged(vel::LogSeverity::DEBUG, "[Statsig]: Could not parse gate value from field [{\"value\":\"true\"}]"),
            1u);
    EXPECT_FALSE(anyLineHas(kKey));

    const auto events = telemetry->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), "statsig.load.succ");
    EXPECT_EQ(events[0].getParams()["http_status_code"], 200);

    // A second refresh within the freshness interval is served from the cache.
    EXPECT_FALSE(system.refreshExperiments().valid());
    EXPECT_EQ(sink.requests().size(), 1u);
}

// No address is a supported set-up: nothing is sent, nothing is reported, the gates keep their
// defaults.
TEST_F(Statsig, WithoutAnAddressNothingIsFetchedOrReported) {
    config().set("statsig.initializeUrl", std::string(), ConfigScope::App);
    StatsigExperimentationSystem system(kGates);
    EXPECT_FALSE(system.refreshExperiments().valid());
    EXPECT_EQ(sink.requests().size(), 0u);
    EXPECT_EQ(logged(vel::LogSeverity::INFO,
                     "[Statsig]: no statsig.initializeUrl configured: experiments are not fetched"),
              1u);
    for (const auto& line : services.logger.lines()) EXPECT_NE(line.severity, vel::LogSeverity::ERROR) << line.message;
    EXPECT_TRUE(telemetry->events().empty());
}

TEST_F(Statsig, AFailedRefreshAppliesTheCache) {
    StatsigExperimentationSystem system(kGates);
    refresh(system);
    config().set("features.abc", "0", ConfigScope::Experiment);
    system.setUserId("u1");
    system.setUserId("u1");
    EXPECT_EQ(config().get<std::string>("user.userId", ""), "u1");
    config().set("statsig.initializeUrl", sink.url("/statsig/fail"), ConfigScope::App);
    refresh(system);
    EXPECT_EQ(config().get<std::string>("features.abc", ""), "1");
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "[Statsig]: HTTP request failed with status 503"), 1u);
    const auto events = telemetry->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].getTaxonomy(), "statsig.load.erro");
    EXPECT_EQ(events[1].getParams()["esev"], "fatal");
    EXPECT_EQ(events[1].getParams()["estr"], "http");
    EXPECT_EQ(events[1].getParams()["emsg"], "originalStatusCode[503] networkError[0]");
}

TEST_F(Statsig, AnAnswerAfterDestructionDoesNothing) {
    config().set("statsig.initializeUrl", sink.url("/slow/300/200"), ConfigScope::App);
    std::future<void> done;
    {
        StatsigExperimentationSystem system(kGates);
        done = system.refreshExperiments();
        ASSERT_TRUE(done.valid());
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    drainGlobalIo();
    EXPECT_TRUE(telemetry->events().empty());
    EXPECT_FALSE(config().hasKey("features.abc"));
}

TEST_F(Statsig, TheExperimentBucket) {
    config().set("qa.experimentBucket", 7, ConfigScope::App);
    EXPECT_EQ(initExperimentBucket(true), 7u);
    EXPECT_EQ(initExperimentBucket(false), static_cast<uint32_t>(vel::services::systemInfo::getMachineBucket()));
    if (geteuid() == 0) {
        EXPECT_EQ(config().get<uint32_t>("machine.experimentBucket", 0),
                  static_cast<uint32_t>(vel::services::systemInfo::getMachineBucket()));
    }
}

TEST_F(Statsig, EventUpload) {
    StatsigExperimentationSystem system(kGates);
    refresh(system);

    // No user yet: only a gate decided by the stable id is sent.
    TelemetryEvent unknown("statsig::gate_exposure");
    unknown.setParam("gate", "abc");
    system.logStatsigEvent(std::move(unknown));
    EXPECT_EQ(
            logged(vel::LogSeverity::DEBUG,
                   "[Statsig]: Statsig event [statsig::gate_exposure] or gate exposure [abc] is ignored as the user ID "
                   "is empty"),
            1u);
    TelemetryEvent stable("statsig::gate_exposure");
    stable.setParam("gate", "gate_high");
    stable.setParam("gateValue", "true");
    system.logStatsigEvent(std::move(stable));
    ASSERT_TRUE(
            waitForLog(vel::LogSeverity::VERBOSE,
                       "[Statsig]: Successfully sent event [statsig::gate_exposure] or gate exposure [gate_high] with "
                       "status 202"));
    auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/statsig/ok/v1/log_event");
    const json body = json::parse(requests[1]["body"].get<std::string>());
    const json& sent = body["events"][0];
    EXPECT_EQ(sent["eventName"], "statsig::gate_exposure");
    EXPECT_EQ(sent["metadata"]["ruleID"], "r2");
    EXPECT_EQ(sent["user"]["userID"], "");
    EXPECT_EQ(sent["time"].get<uint64_t>() % 1000, 0u);
    EXPECT_EQ(body["statsigMetadata"]["sdkType"], "cpp-client");
    EXPECT_EQ(body["statsigMetadata"]["sessionID"], system.sessionId());

    // 201 is a failure; another event name gets no rule.
    system.setUserId("u2");
    config().set("statsig.eventUrl", sink.url("/statsig/c201"), ConfigScope::App);
    TelemetryEvent other("boot.sess.strt");
    other.setParam("gate", "abc");
    system.logStatsigEvent(std::move(other));
    ASSERT_TRUE(waitForLog(vel::LogSeverity::ERROR,
                           "[Statsig]: Failed to send event [boot.sess.strt] or gate exposure [abc] with status 201"));
    requests = sink.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(json::parse(requests[2]["body"].get<std::string>())["events"][0]["metadata"].contains("ruleID"));

    // Switched off: nothing at all.
    config().set("telemetry.disableStatsigTelemetry", true, ConfigScope::App);
    const size_t lines = services.logger.lines().size();
    system.logStatsigEvent(TelemetryEvent("boot.sess.stop"));
    EXPECT_EQ(services.logger.lines().size(), lines);
    EXPECT_FALSE(anyLineHas(kKey));
}

}  // namespace

#include <quarn/test/TestAllocator.h>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()
