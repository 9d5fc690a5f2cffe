#include <vel/foundation/utilities/Clock.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vel::DefaultClock;
using vel::SteadyTimePoint;
using vel::SystemTimePoint;

// Readings the test sets by hand.
class ManualSource : public vel::IClockSource {
public:
    ManualSource(int64_t systemMicros, int64_t steadyNanos) : mSystem(systemMicros), mSteady(steadyNanos) {}
    SystemTimePoint systemNow() const override { return SystemTimePoint(std::chrono::microseconds(mSystem.load())); }
    SteadyTimePoint steadyNow() const override { return SteadyTimePoint(std::chrono::nanoseconds(mSteady.load())); }
    void setSystem(int64_t micros) { mSystem = micros; }
    void advance(std::chrono::nanoseconds by) { mSteady += by.count(); }

private:
    std::atomic<int64_t> mSystem;
    std::atomic<int64_t> mSteady;
};

constexpr int64_t kFloorMicros = 1'795'824'000'000'000;

int64_t micros(SystemTimePoint p) { return p.time_since_epoch().count(); }

TEST(DefaultClock, AnchorsOnceAndAdvancesByTheMonotonicClock) {
    // Machine time past the floor is taken; a later change of the machine's clock moves nothing.
    const int64_t start = kFloorMicros + 3'600'000'000;
    ManualSource source(start, 5'000'000'000);
    DefaultClock clock(source);
    EXPECT_EQ(micros(clock.now()), start);
    source.advance(1'500'999ns);
    source.setSystem(0);
    EXPECT_EQ(micros(clock.now()), start + 1'500);  // whole microseconds, truncated
    EXPECT_FALSE(clock.trustedNow().has_value());
}

TEST(DefaultClock, MachineTimeBeforeTheFloorStartsAtTheFloor) {
    ManualSource source(1'000'000'000'000'000, -7'000'000'000);
    DefaultClock clock(source);
    EXPECT_EQ(micros(clock.now()), kFloorMicros);
    source.advance(2s);
    EXPECT_EQ(micros(clock.now()), kFloorMicros + 2'000'000);
    EXPECT_EQ(clock.nowSeconds(), kFloorMicros / 1'000'000 + 2);
    EXPECT_EQ(clock.secondsSince(kFloorMicros / 1'000'000 + 5), -3);
}

TEST(DefaultClock, TrustedTimeReanchorsFromItsMonotonicReading) {
    ManualSource source(kFloorMicros + 10'000'000, 100'000'000'000);
    DefaultClock clock(source);
    // s was valid 2 s ago, at m.
    const SystemTimePoint s{std::chrono::microseconds(kFloorMicros + 500'000'000)};
    const SteadyTimePoint m{std::chrono::nanoseconds(100'000'000'000 - 2'000'000'000)};
    clock.setTrustedTime(s, m);
    EXPECT_EQ(micros(clock.now()), micros(s) + 2'000'000);
    ASSERT_TRUE(clock.trustedNow().has_value());
    EXPECT_EQ(*clock.trustedNow(), clock.now());
    // Trusted time is believed, also before the floor.
    clock.setTrustedTime(SystemTimePoint(std::chrono::microseconds(1'000'000)), source.steadyNow());
    EXPECT_EQ(micros(clock.now()), 1'000'000);
}

TEST(DefaultClock, SecondsTruncateTowardZero) {
    struct FixedClock : vel::BaseClock {
        int64_t value;
        explicit FixedClock(int64_t v) : value(v) {}
        SystemTimePoint now() const override { return SystemTimePoint(std::chrono::microseconds(value)); }
        std::optional<SystemTimePoint> trustedNow() const override { return std::nullopt; }
        void setTrustedTime(SystemTimePoint, SteadyTimePoint) override {}
    };
    EXPECT_EQ(FixedClock(1'500'000).nowSeconds(), 1);
    EXPECT_EQ(FixedClock(-1'500'000).nowSeconds(), -1);
    EXPECT_EQ(FixedClock(-1'500'000).secondsSince(-4), 3);
}

// Readers and a re-anchoring writer share the clock; run under ThreadSanitizer.
TEST(DefaultClock, ConcurrentReadersAndTrustedUpdates) {
    DefaultClock clock;
    std::atomic<bool> backwards{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            SystemTimePoint last = clock.now();
            for (int n = 0; n < 20000; ++n) {
                const SystemTimePoint now = clock.now();
                if (now < last) backwards = true;
                last = now;
                (void)clock.trustedNow();
            }
        });
    }
    // Each new anchor lies a little ahead of the old mapping: the steady point is taken first, so
    // the time paired with it is never earlier than the old mapping gives for it (a pair taken the
    // other way round, or the microsecond truncation alone, may step back once in a while).
    for (int n = 0; n < 200; ++n) {
        const auto steady = vel::IClockSource::platform().steadyNow();
        clock.setTrustedTime(clock.now() + std::chrono::microseconds(10), steady);
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(backwards);
    EXPECT_TRUE(clock.trustedNow().has_value());
}

TEST(Conversions, BetweenSteadyAndSystemTime) {
    using namespace vel::foundation;
    ManualSource source(kFloorMicros, 9'000'000'000);
    const SystemTimePoint system{std::chrono::microseconds(kFloorMicros)};
    const SteadyTimePoint steady{std::chrono::nanoseconds(9'000'000'000)};
    EXPECT_EQ(toSteadyTime(system + 2'500us, source), steady + 2'500us);
    EXPECT_EQ(toSteadyTime(system - 1s, source), steady - 1s);
    // The offset is counted in whole milliseconds, truncated toward zero.
    EXPECT_EQ(toSystemTime(steady + 1'500us, source), system + 1ms);
    EXPECT_EQ(toSystemTime(steady - 1'500us, source), system - 1ms);
    // The platform clocks agree with themselves.
    const SystemTimePoint now = vel::IClockSource::platform().systemNow();
    EXPECT_LT(std::chrono::abs(toSystemTime(toSteadyTime(now)) - now), 100ms);
}

TEST(Uptime, MatchesProcUptime) {
    std::ifstream file("/proc/uptime");
    double expected = 0;
    ASSERT_TRUE(file >> expected);
    EXPECT_NEAR(vel::foundation::getSystemUptime(), expected, 1.0);
    EXPECT_GE(vel::foundation::getAppUptime(), 0.0);
    EXPECT_LE(vel::foundation::getAppUptime(), vel::foundation::getSystemUptime() + 1.0);
    // Before any resume the time since resume is the uptime.
    EXPECT_NEAR(vel::foundation::getTimeSinceSystemResume(), vel::foundation::getSystemUptime(), 1.0);
    vel::foundation::markSystemResume();
    EXPECT_LT(vel::foundation::getTimeSinceSystemResume(), 1.0);
    EXPECT_GE(vel::foundation::getTimeSinceSystemResume(), 0.0);
}

TEST(Deadlines, PastAndFuture) {
    using namespace vel::foundation;
    const SteadyTimePoint now = vel::IClockSource::platform().steadyNow();
    for (const bool inclusive : {false, true}) {
        EXPECT_TRUE(hasExpired(now - 1ms, inclusive));
        EXPECT_FALSE(isPending(now - 1ms, inclusive));
        EXPECT_FALSE(hasExpired(now + 1h, inclusive));
        EXPECT_TRUE(isPending(now + 1h, inclusive));
    }
}

TEST(SimpleTimer, StartStopAndFrozenElapsed) {
    vel::foundation::SimpleTimer timer;
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(timer.elapsed(), 0ns);
    timer.stop();  // stopped: nothing changes
    EXPECT_EQ(timer.elapsed(), 0ns);
    timer.start();
    EXPECT_TRUE(timer.isRunning());
    const auto first = timer.elapsed();
    while (timer.elapsed() == first) {}
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    const auto frozen = timer.elapsed();
    EXPECT_GT(frozen, 0ns);
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(timer.elapsed(), frozen);
    timer.stop();
    EXPECT_EQ(timer.elapsed(), frozen);
    // A new start measures from its own call.
    std::this_thread::sleep_for(20ms);
    timer.start();
    EXPECT_LT(timer.elapsed(), 20ms);
}

}  // namespace
