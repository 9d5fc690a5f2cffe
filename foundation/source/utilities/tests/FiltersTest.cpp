#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utilities/Filters.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace vel::foundation::filters;
using vel::foundation::testing::AssertRecorder;

namespace {

void feed(IStreamingFilter& filter, std::initializer_list<float> samples) {
    for (float x : samples) filter.addSample(x);
}

}  // namespace

TEST(Filters, MovingAveragesOverTheirWindow) {
    CumulativeMovingAverage average(3);
    ArithmeticWeightedMovingAverage weighted(3);
    EXPECT_EQ(average.value(), 0.0f);
    EXPECT_EQ(weighted.value(), 0.0f);
    feed(average, {1, 2, 3});
    feed(weighted, {1, 2, 3});
    EXPECT_FLOAT_EQ(average.value(), 2.0f);
    EXPECT_FLOAT_EQ(weighted.value(), 14.0f / 6.0f);
    average.addSample(4);
    weighted.addSample(4);
    EXPECT_FLOAT_EQ(average.value(), 3.0f);
    EXPECT_FLOAT_EQ(weighted.value(), 20.0f / 6.0f);
    // Many more samples: the running sums stay those of the last three.
    for (int i = 5; i <= 100; ++i) {
        average.addSample(float(i));
        weighted.addSample(float(i));
    }
    EXPECT_FLOAT_EQ(average.value(), 99.0f);
    EXPECT_FLOAT_EQ(weighted.value(), (98.0f + 2 * 99.0f + 3 * 100.0f) / 6.0f);

    average.reset();
    weighted.reset();
    EXPECT_EQ(average.value(), 0.0f);
    EXPECT_EQ(weighted.value(), 0.0f);
    feed(average, {7});
    feed(weighted, {7});
    EXPECT_FLOAT_EQ(average.value(), 7.0f);
    EXPECT_FLOAT_EQ(weighted.value(), 7.0f);
}

TEST(Filters, WindowOfOneFollowsTheLatestSample) {
    CumulativeMovingAverage average(1);
    ArithmeticWeightedMovingAverage weighted(1);
    for (float x : {3.0f, -1.5f, 8.0f}) {
        average.addSample(x);
        weighted.addSample(x);
        EXPECT_FLOAT_EQ(average.value(), x);
        EXPECT_FLOAT_EQ(weighted.value(), x);
    }
}

TEST(Filters, WindowsOutsideTheRangeAreReportedAndClamped) {
    const struct {
        uint32_t requested;
        bool weightedFilter;
        uint32_t taken;
        const char* report;
    } cases[] = {
            {0, false, 1, "filter window of 0 taken as 1"},
            {0, true, 1, "filter window of 0 taken as 1"},
            {65536, true, 65535, "weighted filter window of 65536 taken as 65535"},
            {65535, true, 65535, nullptr},
            {65536, false, 65536, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.requested << (c.weightedFilter ? " weighted" : ""));
        AssertRecorder asserts;
        std::unique_ptr<SlidingWindowFilter> filter;
        if (c.weightedFilter) filter = std::make_unique<ArithmeticWeightedMovingAverage>(c.requested);
        else filter = std::make_unique<CumulativeMovingAverage>(c.requested);
        EXPECT_EQ(filter->windowSize(), c.taken);
        if (c.report == nullptr) {
            EXPECT_TRUE(asserts.reports().empty());
        } else {
            ASSERT_EQ(asserts.reports().size(), 1u);
            EXPECT_EQ(asserts.reports()[0].message, c.report);
        }
        // The clamped window works: two samples in a window of one keep only the last.
        filter->addSample(2);
        filter->addSample(4);
        EXPECT_FLOAT_EQ(filter->value(), c.taken == 1 ? 4.0f : (c.weightedFilter ? 10.0f / 3.0f : 3.0f));
    }
}

TEST(Filters, LargestWeightedWindowKeepsItsWeightTotal) {
    ArithmeticWeightedMovingAverage weighted(65535);
    for (uint32_t i = 0; i < 65535; ++i) weighted.addSample(1.0f);
    // W = n(n+1)/2 for all-ones; a wrapped weight total would be far off.
    EXPECT_NEAR(weighted.value(), 1.0f, 1e-3f);
}

TEST(Filters, ExpressionAverages) {
    MeanAbsoluteError mae;
    RootMeanSquaredError rmse;
    EXPECT_EQ(mae.value(), 0.0f);
    EXPECT_EQ(rmse.value(), 0.0f);
    feed(mae, {-1, 3});
    feed(rmse, {3, -4});
    EXPECT_FLOAT_EQ(mae.value(), 2.0f);
    EXPECT_FLOAT_EQ(rmse.value(), std::sqrt(12.5f));
    mae.reset();
    EXPECT_EQ(mae.value(), 0.0f);

    ExpressionAverage plain(nullptr, nullptr);
    feed(plain, {1, -2, 7});
    EXPECT_FLOAT_EQ(plain.value(), 2.0f);
    int resultCalls = 0;
    ExpressionAverage counted(nullptr, [&](float x) {
        ++resultCalls;
        return x;
    });
    EXPECT_EQ(counted.value(), 0.0f);
    EXPECT_EQ(resultCalls, 0);
}

TEST(Filters, ErrorMeasuresMatchPythonStatistics) {
    std::mt19937 random(20251229);
    std::normal_distribution<float> noise(0.5f, 3.0f);
    MeanAbsoluteError mae;
    RootMeanSquaredError rmse;
    std::ostringstream samples;
    for (int i = 0; i < 1000; ++i) {
        const float x = noise(random);
        mae.addSample(x);
        rmse.addSample(x);
        char text[32];
        std::snprintf(text, sizeof text, "%.9g\n", double(x));
        samples << text;
    }
    const auto python = Quarn::Test::RunPython(R"(
import math, statistics, sys
xs = [float(line) for line in sys.stdin if line.strip()]
print(statistics.fmean(abs(x) for x in xs))
print(math.sqrt(statistics.fmean(x * x for x in xs)))
)",
                                               {}, samples.str());
    ASSERT_TRUE(python.ok()) << python.err;
    std::istringstream lines(python.out);
    double expectedMae = 0, expectedRmse = 0;
    lines >> expectedMae >> expectedRmse;
    EXPECT_NEAR(mae.value(), expectedMae, expectedMae * 1e-5);
    EXPECT_NEAR(rmse.value(), expectedRmse, expectedRmse * 1e-5);
}
