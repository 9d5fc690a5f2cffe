#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/AccumulatingTimer.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using vel::foundation::AccumulatingTimer;
using vel::foundation::HighResolutionTimeSpan;
using namespace std::chrono_literals;

constexpr const char* kBackwards = "The accumulating timer time source moved backwards; ignoring the sample";
constexpr const char* kNoSource = "No time source supplied for the accumulating timer; using the default clock";

class AccumulatingTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vel::foundation::utils::Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    }
    void TearDown() override { vel::foundation::utils::Singleton<vel::ILogger>::destroy(); }

    size_t logged(vel::LogSeverity severity, const char* message) const {
        const auto lines = static_cast<vel::foundation::testing::RecordingLogger&>(
                                   vel::foundation::utils::Singleton<vel::ILogger>::getMutable())
                                   .lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.severity == severity && line.message == message;
        }));
    }

    // The fake clock: every reading is whatever `now` holds.
    AccumulatingTimer fake() {
        return AccumulatingTimer([this] { return now; });
    }

    std::chrono::nanoseconds now{0};
};

TEST_F(AccumulatingTimerTest, SumsClosedIntervalsAndReadsTheOpenOne) {
    AccumulatingTimer timer = fake();
    EXPECT_EQ(timer.elapsed(), HighResolutionTimeSpan{0});
    EXPECT_EQ(timer.elapsedIncludingCurrent(), HighResolutionTimeSpan{0});

    now = 10ns;
    timer.start();
    now = 25ns;
    timer.stop();
    now = 100ns;
    timer.start();
    now = 130ns;
    EXPECT_EQ(timer.elapsedIncludingCurrent(), 45ns);
    EXPECT_EQ(timer.elapsed(), 15ns);

    // A zero-length reading is a valid sample.
    now = 100ns;
    EXPECT_EQ(timer.elapsedIncludingCurrent(), 15ns);
    EXPECT_EQ(logged(vel::LogSeverity::WARN, kBackwards), 0u);
}

TEST_F(AccumulatingTimerTest, StartStopAndResetOutOfTurn) {
    AccumulatingTimer timer = fake();
    // The first start stays.
    now = 10ns;
    timer.start();
    now = 20ns;
    timer.start();
    now = 30ns;
    timer.stop();
    EXPECT_EQ(timer.elapsed(), 20ns);

    // Stopping a stopped timer changes nothing, nor does time passing.
    now = 90ns;
    timer.stop();
    EXPECT_EQ(timer.elapsed(), 20ns);
    EXPECT_EQ(timer.elapsedIncludingCurrent(), 20ns);

    // Reset while running: zero and stopped.
    timer.start();
    now = 95ns;
    timer.reset();
    now = 200ns;
    EXPECT_EQ(timer.elapsed(), HighResolutionTimeSpan{0});
    EXPECT_EQ(timer.elapsedIncludingCurrent(), HighResolutionTimeSpan{0});
}

TEST_F(AccumulatingTimerTest, ABackwardsSampleIsIgnoredAndTheStartKept) {
    AccumulatingTimer timer = fake();
    now = 10ns;
    timer.start();
    now = 15ns;
    timer.stop();

    now = 50ns;
    timer.start();
    now = 40ns;
    EXPECT_EQ(timer.elapsedIncludingCurrent(), 5ns);
    EXPECT_EQ(timer.elapsedIncludingCurrent(), 5ns);
    EXPECT_EQ(logged(vel::LogSeverity::WARN, kBackwards), 2u);

    // The start stays: a later reading past it counts the whole interval.
    now = 70ns;
    EXPECT_EQ(timer.elapsedIncludingCurrent(), 25ns);

    // A stop at a backwards moment adds nothing and stops.
    now = 45ns;
    timer.stop();
    EXPECT_EQ(logged(vel::LogSeverity::WARN, kBackwards), 3u);
    now = 500ns;
    EXPECT_EQ(timer.elapsedIncludingCurrent(), 5ns);
}

TEST_F(AccumulatingTimerTest, AnEmptySourceFallsBackToTheSteadyClock) {
    AccumulatingTimer timer{AccumulatingTimer::TimeSource{}};
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, kNoSource), 1u);

    // The steady clock never goes back, so a sample taken after another is never smaller.
    timer.start();
    const HighResolutionTimeSpan first = timer.elapsedIncludingCurrent();
    const HighResolutionTimeSpan second = timer.elapsedIncludingCurrent();
    EXPECT_GE(first.count(), 0);
    EXPECT_GE(second, first);
    timer.stop();
    EXPECT_GE(timer.elapsed(), second);
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, kNoSource), 1u);
    EXPECT_EQ(logged(vel::LogSeverity::WARN, kBackwards), 0u);

    AccumulatingTimer byDefault;
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, kNoSource), 1u);
}

}  // namespace
