/*
 * Tests the memory usage telemetry from its ring buffer up to the events it sends. The aggregator
 * tests run on a hand-moved clock: Sampler advances it a minute, adds one sample and sends when
 * the aggregator says so, which puts hours of reporting into a moment. Other tests check the
 * configured threshold, the exact event parameters and a real sample against ps. Recorders for
 * assertions, log lines and telemetry stand in for the real services.
 */
#include <vel/apps/telemetryUtils/MemoryTelemetry.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

namespace tu = vel::apps::telemetryUtils;
using vel::foundation::utils::Singleton;
using namespace std::chrono_literals;

namespace {

// Time moves only when a test changes steady; the system time is constant.
class ManualClockSource : public vel::IClockSource {
public:
    vel::SystemTimePoint systemNow() const override { return vel::SystemTimePoint{}; }
    vel::SteadyTimePoint steadyNow() const override { return steady; }
    vel::SteadyTimePoint steady{std::chrono::hours(1000)};
};

struct Report {
    std::chrono::seconds at;
    tu::MemoryStatsAgregator::MemoryStats stats;
};

// An aggregator sampled every minute, recording when each report goes out.
struct Sampler {
    ManualClockSource clock;
    tu::MemoryStatsConfig config;
    std::vector<Report> reports;
    // Minutes simulated so far, moved together with the clock, so a report's time can be compared
    // with the sample that caused it.
    std::chrono::seconds elapsed{0};
    std::unique_ptr<tu::MemoryStatsAgregator> aggregator;

    Sampler() {
        config.sampleInterval = 60s;
        // The callback keeps this, so a Sampler must stay where it was built and not be moved.
        config.send = [this](const tu::MemoryStatsAgregator::MemoryStats& s) { reports.push_back({elapsed, s}); };
        aggregator = std::make_unique<tu::MemoryStatsAgregator>(config, clock);
    }
    void sample(float gib) {
        // Time moves before the sample is added, so the first sample is taken at minute 1. A
        // report is therefore stamped with the minute of the sample that made it due.
        elapsed += 60s;
        clock.steady += 60s;
        aggregator->addSample(gib);
        if (aggregator->shouldSend()) aggregator->sendTelemetry();
    }
};

}  // namespace

TEST(RingBuffer, OverwritesTheOldestAndAssertsOnMisuse) {
    vel::foundation::testing::AssertRecorder asserts;
    tu::RingBuffer<int> ring(3);
    for (int i = 1; i <= 5; ++i) ring.push(i);
    // Five pushes into three places: 4 and 5 overwrite 1 and 2, and iteration still runs from
    // oldest to newest.
    EXPECT_EQ(std::vector<int>(ring.begin(), ring.end()), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(ring.oldest(), 3);
    EXPECT_EQ(ring.newest(), 5);
    EXPECT_TRUE(asserts.reports().empty());

    const tu::RingBuffer<int> empty(2);
    (void)empty[0];
    tu::RingBuffer<int> other(3);
    // Iterators of two different rings assert when compared. The recorder lets the run go on after
    // a fatal assertion, so both misuses can be collected in order.
    EXPECT_TRUE(ring.end() != other.end());
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].condition, "mSize != 0");
    EXPECT_EQ(reports[0].function, "at");
    EXPECT_EQ(reports[0].message, "Operator[] called on empty RingBuffer");
    EXPECT_EQ(reports[1].condition, "this->mRingBuffer == right.mRingBuffer");
    EXPECT_EQ(reports[1].function, "verifyCompat");
    EXPECT_EQ(reports[1].message, "RingBuffer iterators incompatible");
    for (const auto& r : reports) EXPECT_EQ(r.level, vel::foundation::AssertLevel::Fatal);
}

TEST(MemoryStatsAgregator, CrossingThenReportsForAnHour) {
    vel::foundation::testing::RecordingServices services;
    Sampler s;
    s.sample(1.9f);
    EXPECT_TRUE(services.logger.lines().empty());
    s.sample(2.1f);  // the crossing, at minute 2
    const auto crossing = s.elapsed;
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::INFO);
    EXPECT_EQ(lines[0].message, "Memory usage exceeds threshold [2 GiB], sending telemetry for next [60] minutes");
    // Two hours of samples, twice the reporting time, so a report sent after the end would show up
    // in the count.
    for (int i = 0; i < 120; ++i) s.sample(2.1f);

    ASSERT_EQ(s.reports.size(), 5u);
    for (size_t k = 0; k < s.reports.size(); ++k) {
        // Reports are due 5 minutes after the crossing and then every 15. A report goes out only
        // at a sample later than its due time, so each may slip by one more minute: for k = 4 it
        // is due at minute 65 and must come after that, by minute 70 at the latest.
        const auto due = crossing + std::chrono::minutes(5 + 15 * k);
        const auto after = s.reports[k].at;
        EXPECT_GT(after, due) << k;
        EXPECT_LE(after, due + std::chrono::minutes(k + 1)) << k;
    }
    EXPECT_FALSE(s.aggregator->reporting());
    // The average of 2.1 plus 1. A steady level thus does not start a new round of reports.
    EXPECT_NEAR(s.aggregator->threshold(), 3.1f, 1e-5);
    EXPECT_EQ(services.logger.lines().back().message,
              "Stopped memory usage reporting. New reporting threshold set to [3.1 GiB]");
}

// The new threshold is the average plus 1, but never under 2: 3.4 gives 4.4, 1.5 gives 2.5, and
// 0.5 would give 1.5 and is raised to 2.0.
TEST(MemoryStatsAgregator, ThresholdAfterReportingFollowsTheAverage) {
    struct Case {
        float crossing;
        float rest;
        float threshold;
    };
    for (const Case c : {Case{3.4f, 3.4f, 4.4f}, Case{2.5f, 0.5f, 2.0f}, Case{2.5f, 1.5f, 2.5f}}) {
        Sampler s;
        s.sample(c.crossing);
        while (s.aggregator->reporting()) s.sample(c.rest);
        ASSERT_FALSE(s.reports.empty());
        // The average equals the later level exactly because the crossing sample has already left
        // the one-hour history by the last report.
        EXPECT_NEAR(s.reports.back().stats.avg, c.rest, 1e-5) << c.rest;
        EXPECT_NEAR(s.aggregator->threshold(), c.threshold, 1e-5) << c.rest;
    }
}

TEST(MemoryStatsAgregator, StatsCoverTheLastHour) {
    Sampler s;
    // Samples 0.00 to 0.69, one a minute. The last 60 are kept, 0.10 to 0.69, and their average is
    // (0.10 + 0.69) / 2 = 0.395.
    for (int i = 0; i < 70; ++i) s.sample(static_cast<float>(i) / 100);
    ASSERT_EQ(s.aggregator->history().size(), 60u);
    const auto stats = s.aggregator->stats();
    EXPECT_FLOAT_EQ(stats.first, 0.10f);
    EXPECT_FLOAT_EQ(stats.last, 0.69f);
    EXPECT_FLOAT_EQ(stats.min, 0.10f);
    EXPECT_FLOAT_EQ(stats.max, 0.69f);
    EXPECT_NEAR(stats.avg, 0.395f, 1e-5);
    EXPECT_TRUE(s.reports.empty());
}

TEST(MemoryTelemetry, ConfiguredThresholdAndTheUsageEvent) {
    struct Case {
        const char* value;  // null: not set
        float threshold;
        bool asserts;
    };
    // An unset value quietly gives the default of 2; zero, text and "nan" give it too, but with an
    // assertion.
    for (const Case c : {Case{nullptr, 2.0f, false}, Case{"3.5", 3.5f, false}, Case{"0", 2.0f, true},
                         Case{"lots", 2.0f, true}, Case{"nan", 2.0f, true}}) {
        vel::foundation::testing::AssertRecorder asserts;
        auto& store = Singleton<vel::config::ConfigSystem>::create();
        if (c.value != nullptr) {
            store.set("app.memory.usageReportThresholdGb", c.value, vel::config::ConfigScope::App);
        }
        const auto config = tu::detail::makeMemoryStatsConfig(30s, "QuarnBackgroundService");
        // Destroyed before the checks and before the next round creates its own; the values
        // checked below are already held in config.
        Singleton<vel::config::ConfigSystem>::destroy();
        EXPECT_FLOAT_EQ(config.memoryUsageThresholdGiB, c.threshold) << (c.value ? c.value : "unset");
        EXPECT_EQ(asserts.count("memoryUsageThresholdGb should have a value greater than 0"), c.asserts ? 1u : 0u)
                << (c.value ? c.value : "unset");
        EXPECT_EQ(config.sampleInterval, 30s);
    }

    vel::foundation::testing::RecordingServices services;
    const auto config = tu::detail::makeMemoryStatsConfig(60s, "QuarnBackgroundService");
    // These values are exact in binary, so the floats can be compared with the JSON numbers
    // without a tolerance.
    config.send({.min = 0.5f, .max = 2.5f, .first = 1.0f, .last = 2.0f, .avg = 1.25f});
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), "app.memory.usage");
    EXPECT_EQ(events[0].getParams(), (nlohmann::json{{"app_name", "QuarnBackgroundService"},
                                                     {"mem_usage_gib_avg", 1.25},
                                                     {"mem_usage_gib_max", 2.5},
                                                     {"mem_usage_gib_min", 0.5},
                                                     {"mem_usage_gib_first", 1.0},
                                                     {"mem_usage_gib_last", 2.0}}));
}

TEST(MemoryTelemetry, RealSampleMatchesPs) {
    QUARN_REQUIRE_TOOL("ps");
    const auto sample = tu::detail::sampleMemoryUsageGiB();
    const auto ps = Quarn::Test::RunCommand({"ps", "-o", "rss=", "-p", std::to_string(::getpid())});
    ASSERT_TRUE(sample.has_value());
    ASSERT_TRUE(ps.ok()) << ps.err;
    // ps prints the resident size in KiB: 524,288 becomes 524,288 x 1024 / 2^30 = 0.5 GiB.
    const double expected = std::stod(ps.out) * 1024 / std::pow(2.0, 30);
    // The two readings are taken at different moments, so 5 percent of drift is allowed.
    EXPECT_NEAR(*sample, expected, expected * 0.05);
    tu::sendMemoryUsage(60s, "QuarnBackgroundService");  // one sample far below 2 GiB: nothing sent
}

TEST(TelemetrySenders, RecoveryCacheClearSendsTheClickThenTheClear) {
    vel::foundation::testing::RecordingServices services;
    tu::sendRecoveryCacheClearTelemetry("direct");
    tu::sendServiceMessageClick("open", {{"item_name", "x"}, {"origin", "menu"}});
    const auto events = services.telemetry.events();
    // The first call sends two events, the click and then the clear; the second call sends one.
    ASSERT_EQ(events.size(), 3u);
    const nlohmann::json click{{"count", 1},           {"service", "pellam"},     {"status", "click"},
                               {"type", "in_service"}, {"msg_id", "clear_cache"}, {"destination_name", ""},
                               {"format", ""},         {"item_name", ""},         {"pgid", "/"}};
    EXPECT_EQ(events[0].getTaxonomy(), "message");
    EXPECT_EQ(events[0].getParams(), click);
    // The JSON comparison above treats 1 and 1.0 as equal, so the integer type needs its own
    // check.
    EXPECT_TRUE(events[0].getParams()["count"].is_number_integer());
    EXPECT_EQ(events[1].getTaxonomy(), "recovery.cache.clear");
    EXPECT_EQ(events[1].getParams(), (nlohmann::json{{"srce", "direct"}}));
    // Extra parameters are merged over the defaults: item_name replaces the empty one, and origin
    // is added as a new field.
    auto open = click;
    open["msg_id"] = "open";
    open["item_name"] = "x";
    open["origin"] = "menu";
    EXPECT_EQ(events[2].getParams(), open);
}
