#include <vel/foundation/utilities/PolledTimer.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using vel::SteadyTimePoint;
using vel::foundation::PolledTimer;
using namespace std::chrono_literals;

class PolledTimerTest : public ::testing::Test {
protected:
    PolledTimer timer{[this] { return now; }};
    SteadyTimePoint now{1000s};
    int fired = 0;
    void advance(std::chrono::milliseconds by) {
        now += by;
        timer.poll();
    }
};

TEST_F(PolledTimerTest, AFreshTimerNeverFires) {
    EXPECT_FALSE(timer.isArmed());
    EXPECT_EQ(timer.interval(), -1);
    advance(1000h);
    timer.restart();  // no interval yet: stays disarmed
    advance(1000h);
    EXPECT_FALSE(timer.isArmed());
}

TEST_F(PolledTimerTest, SingleShotFiresOnceAtItsDeadline) {
    timer.start(
            100, [this] { ++fired; }, true);
    advance(99ms);
    EXPECT_EQ(fired, 0);
    advance(1ms);
    EXPECT_EQ(fired, 1);
    advance(1000ms);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.isArmed());
    // restart arms it again with the stored callback
    timer.restart();
    advance(100ms);
    EXPECT_EQ(fired, 2);
}

TEST_F(PolledTimerTest, RepeatingRearmsFromThePoll) {
    timer.start(50, [this] { ++fired; });
    advance(50ms);
    advance(49ms);
    EXPECT_EQ(fired, 1);
    advance(1ms);
    EXPECT_EQ(fired, 2);
    // a late poll fires once, not once per missed interval
    advance(500ms);
    EXPECT_EQ(fired, 3);
    timer.stop();
    advance(1000ms);
    EXPECT_EQ(fired, 3);
}

TEST_F(PolledTimerTest, NegativeIntervalNeverFires) {
    timer.start(
            -1, [this] { ++fired; }, true);
    advance(1000h);
    timer.restart();
    advance(1000h);
    EXPECT_EQ(fired, 0);
}

TEST_F(PolledTimerTest, StartReplacesTheCallbackAndRestartMovesTheDeadline) {
    int second = 0;
    timer.start(
            100, [this] { ++fired; }, true);
    advance(60ms);
    timer.restart();  // deadline now +100 from here
    advance(60ms);
    EXPECT_EQ(fired, 0);
    timer.start(
            10, [&] { ++second; }, true);
    advance(10ms);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(PolledTimerTest, CallbackMayStopOrRestartItsTimer) {
    timer.start(10, [this] {
        if (++fired == 2) timer.stop();
    });
    advance(10ms);
    advance(10ms);
    advance(10ms);
    EXPECT_EQ(fired, 2);
}

}  // namespace
