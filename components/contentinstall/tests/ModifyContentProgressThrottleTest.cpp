/*
 * Feeds a progress throttle timed calls from a table and checks which of them come out as messages
 * and with what bandwidth. Time moves only when a test writes to its clock, so limits can be tried
 * to the nanosecond. The calls of a scenario build on each other: what was last sent decides
 * whether the next call is held and what its rate is measured from. A second test clears the rate
 * halfway through a download.
 */
#include <vel/components/contentInstall/ModifyContentProgressThrottle.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::components::contentInstall {
namespace {

using domain::model::OfferId;
using domain::model::Slug;
using domain::model::download::ModifyContentFlowStep;

// The throttle is built on a reference to this clock, and the tests set nanos before each publish.
// The system time stays at its epoch, so no expectation can depend on the date.
class StepClock : public vel::IClockSource {
public:
    vel::SystemTimePoint systemNow() const override { return {}; }
    vel::SteadyTimePoint steadyNow() const override { return vel::SteadyTimePoint(std::chrono::nanoseconds(nanos)); }

    int64_t nanos = 0;
};

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;
// Far from the steady clock's epoch, where the throttle's last time starts.
constexpr int64_t kStart = 1000 * kS;

struct Call {
    int64_t at;  // nanoseconds after kStart
    const char* offer;
    int32_t step;
    uint64_t numerator;
    bool force;
    std::optional<float> sentRate;  // none: held back
};

struct Scenario {
    const char* name;
    std::vector<Call> calls;
};

// Names the empty optional in the tables. It differs from 0.0f, which means that a message was
// sent and its rate was zero.
std::optional<float> held() { return std::nullopt; }

// A sample is the change in numerator over the time since the last message sent, and the rate is
// the mean of the samples. Held calls do not restart that time: the call at 999,999,999 ns is
// held, yet one nanosecond later the second since the first message is full. For a new offer the
// count starts from zero: B's 5000 bytes in 10 ms give 500000, where counting from A's 1000 would
// give 400000.
TEST(ModifyContentProgressThrottle, SendsHoldsAndMeasuresOnTheClock) {
    // Downloading is step 14 (phase 7); steps 1 to 6 are Preparing, 7 Scanning, 13 MovingLocalDeltas.
    const std::vector<Scenario> scenarios = {
            {"unchanged numerator and step: held 4 s later even when forced, sent at 5 s",
             {{0, "A", 14, 100, false, 0.0f},
              {4 * kS, "A", 14, 100, true, held()},
              {5 * kS, "A", 14, 100, false, 0.0f}}},
            {"another offer 10 ms later is sent, its rate from a cleared average",
             {{0, "A", 14, 0, false, 0.0f},
              {1 * kS, "A", 14, 1000, false, 1000.0f},
              {1 * kS + 10 * kMs, "B", 14, 5000, false, 500000.0f}}},
            {"the first Downloading message carries 0, then the mean of the last ten samples",
             {{0, "A", 13, 7, false, 0.0f},
              {1 * kS, "A", 14, 0, false, 0.0f},
              {2 * kS, "A", 14, 1000, false, 1000.0f},
              {3 * kS, "A", 14, 3000, false, 1500.0f},
              {4 * kS, "A", 14, 6000, false, 2000.0f},
              {5 * kS, "A", 14, 10000, false, 2500.0f},
              {6 * kS, "A", 14, 15000, false, 3000.0f},
              {7 * kS, "A", 14, 21000, false, 3500.0f},
              {8 * kS, "A", 14, 28000, false, 4000.0f},
              {9 * kS, "A", 14, 36000, false, 4500.0f},
              {10 * kS, "A", 14, 45000, false, 5000.0f},
              {11 * kS, "A", 14, 55000, false, 5500.0f},
              // Samples 1000 and 2000 leave the window: (3000 + ... + 12000) / 10.
              {12 * kS, "A", 14, 66000, false, 6500.0f},
              {13 * kS, "A", 14, 78000, false, 7500.0f}}},
            {"forced half a millisecond later: sent with no sample, the average unchanged",
             {{0, "A", 14, 0, false, 0.0f},
              {2 * kS, "A", 14, 4000, false, 2000.0f},
              {2 * kS + kMs / 2, "A", 14, 4500, true, 2000.0f},
              // Measured from the forced message: 500 bytes in 1 s.
              {3 * kS + kMs / 2, "A", 14, 5000, false, 1250.0f}}},
            {"phase 0 is never held by the one-second rule",
             {{0, "A", 0, 1, false, 0.0f}, {1 * kMs, "A", 0, 2, false, 0.0f}, {2 * kMs, "A", 0, 3, false, 0.0f}}},
            {"steps within Preparing are held; step 6 to 7 changes the phase and is sent at once",
             {{0, "A", 1, 0, false, 0.0f},
              {1 * kMs, "A", 6, 0, false, held()},
              {2 * kMs, "A", 8, 1, false, held()},
              {3 * kMs, "A", 7, 0, false, 0.0f}}},
            {"held at 999,999,999 ns, sent at 1,000,000,000 ns",
             {{0, "A", 4, 0, false, 0.0f}, {999'999'999, "A", 4, 1, false, held()}, {kS, "A", 4, 1, false, 0.0f}}},
            {"held at 999,999,999 ns unless forced",
             {{0, "A", 4, 0, false, 0.0f}, {999'999'999, "A", 4, 1, true, 0.0f}}},
            {"a count that went back gives a negative sample, not a wrapped one",
             {{0, "A", 14, 0, false, 0.0f},
              {1 * kS, "A", 14, 1000, false, 1000.0f},
              // (1000 + -1000) / 2; a wrapped count would give some 9e18.
              {2 * kS, "A", 14, 0, false, 0.0f}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        vel::foundation::testing::AssertRecorder recorder;
        // New for each scenario, so no offer, time or sample carries over. The clock is declared
        // first because the throttle refers to it until its own destruction.
        StepClock clock;
        ModifyContentProgressThrottle throttle(clock);
        for (size_t i = 0; i < scenario.calls.size(); ++i) {
            const Call& call = scenario.calls[i];
            clock.nanos = kStart + call.at;
            const auto sent = throttle.publish(OfferId(call.offer), Slug(std::string("slug-") + call.offer),
                                               static_cast<ModifyContentFlowStep>(call.step), call.numerator,
                                               call.numerator + 10, call.force);
            // An assertion, since a wrong decision changes what later calls are measured against
            // and their failures would say nothing new.
            ASSERT_EQ(sent.has_value(), call.sentRate.has_value()) << "call " << i;
            if (!sent) continue;
            // Exact comparison works because the expected rates are whole numbers that a float
            // holds without rounding.
            EXPECT_EQ(sent->bandwidthBps, *call.sentRate) << "call " << i;
            EXPECT_EQ(sent->offerId, OfferId(call.offer));
            EXPECT_EQ(sent->slug, Slug(std::string("slug-") + call.offer));
            EXPECT_EQ(sent->step, static_cast<ModifyContentFlowStep>(call.step));
            EXPECT_EQ(sent->numerator, call.numerator);
            EXPECT_EQ(sent->denominator, call.numerator + 10);
        }
        EXPECT_TRUE(recorder.reports().empty());
    }
}

// A new bandwidth limit: the mean restarts from the next sample, the phase and numerator stay.
TEST(ModifyContentProgressThrottle, AResetRateForgetsTheSamplesOnly) {
    StepClock clock;
    clock.nanos = kStart;
    ModifyContentProgressThrottle throttle(clock);
    const auto publish = [&](int64_t at, uint64_t numerator) {
        clock.nanos = kStart + at;
        return throttle.publish(OfferId("A"), Slug("slug-A"), ModifyContentFlowStep{14}, numerator, 100000, false);
    };
    ASSERT_TRUE(publish(0, 0));
    ASSERT_EQ(publish(2 * kS, 4000)->bandwidthBps, 2000.0f);
    // The numerator of the last message survives the reset: the next sample is (5000 - 4000) bytes
    // over 2 s, or 500. Had the count been cleared too, it would be 5000 over 2 s, or 2500.
    throttle.resetRate();
    // Without the reset the mean would be (2000 + 500) / 2.
    ASSERT_EQ(publish(4 * kS, 5000)->bandwidthBps, 500.0f);
}

}  // namespace
}  // namespace vel::components::contentInstall
