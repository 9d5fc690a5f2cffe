/*
 * Feeds samples into running totals and turns them into an average on request.
 * SlidingWindowFilter::addSample keeps the deque and then calls onSampleAdded, where the two
 * moving averages update their sums from the dropped and the new sample. ExpressionAverage keeps
 * no samples: it transforms each one, totals the results and transforms the mean when read. With
 * no samples yet, every average reads as 0.
 */
#include <vel/foundation/utilities/Filters.h>

#include <vel/foundation/assert/Assert.h>

#include <cmath>
#include <utility>

namespace vel::foundation::filters {

namespace {

// An empty window would drop from nothing on its first sample.
uint32_t checkedWindow(uint32_t windowSize) {
    VEL_ASSERT(Error, windowSize > 0, "filter window of 0 taken as 1");
    return windowSize > 0 ? windowSize : 1;
}

// A window of 0 passes here and is raised to 1 by checkedWindow in the base constructor.
uint32_t checkedWeightedWindow(uint32_t windowSize) {
    constexpr uint32_t kMax = ArithmeticWeightedMovingAverage::kMaxWindow;
    VEL_ASSERT(Error, windowSize <= kMax, "weighted filter window of {} taken as {}", windowSize, kMax);
    return windowSize <= kMax ? windowSize : kMax;
}

float identity(float x) { return x; }

}  // namespace

SlidingWindowFilter::SlidingWindowFilter(uint32_t windowSize) : mWindowSize(checkedWindow(windowSize)) {}

void SlidingWindowFilter::reset() { mWindow.clear(); }

void SlidingWindowFilter::addSample(float sample) {
    // Fullness is read before the push, but the hook runs after it, so count() in onSampleAdded
    // already includes the new sample.
    const bool windowWasFull = mWindow.size() == mWindowSize;
    float dropped = 0.0f;
    if (windowWasFull) {
        dropped = mWindow.front();
        mWindow.pop_front();
    }
    mWindow.push_back(sample);
    onSampleAdded(windowWasFull, dropped, sample);
}

CumulativeMovingAverage::CumulativeMovingAverage(uint32_t windowSize) : SlidingWindowFilter(windowSize) {}

// Sum and window must be cleared together, since later samples would otherwise be added to a sum
// whose samples are gone.
void CumulativeMovingAverage::reset() {
    mSum = 0.0f;
    SlidingWindowFilter::reset();
}

float CumulativeMovingAverage::value() const {
    const uint32_t n = count();
    return n == 0 ? 0.0f : mSum / static_cast<float>(n);
}

void CumulativeMovingAverage::onSampleAdded(bool windowWasFull, float droppedSample, float newSample) {
    mSum = (windowWasFull ? mSum - droppedSample : mSum) + newSample;
}

ArithmeticWeightedMovingAverage::ArithmeticWeightedMovingAverage(uint32_t windowSize)
    : SlidingWindowFilter(checkedWeightedWindow(windowSize)) {}

void ArithmeticWeightedMovingAverage::reset() {
    mSum = 0.0f;
    mWeightedSum = 0.0f;
    SlidingWindowFilter::reset();
}

float ArithmeticWeightedMovingAverage::value() const {
    const uint32_t n = count();
    if (n == 0) return 0.0f;
    // At most 65535 * 65536 / 2: fits 32 bits.
    const uint32_t weights = n * (n + 1) / 2;
    return mWeightedSum / static_cast<float>(weights);
}

// With window 3 and samples 1, 2, 3 the sum is 6 and the weighted sum 14. Adding 4 drops 1: the
// sum becomes 5, the weighted sum 14 - 6 = 8, then 8 + 3 * 4 = 20, and the value is 20 / 6.
void ArithmeticWeightedMovingAverage::onSampleAdded(bool windowWasFull, float droppedSample, float newSample) {
    if (windowWasFull) {
        // Every remaining weight drops by one: one copy of each old sample goes, the dropped one too.
        const float oldSum = mSum;
        mSum -= droppedSample;
        mWeightedSum -= oldSum;
    }
    mWeightedSum += static_cast<float>(count()) * newSample;
    mSum += newSample;
}

ExpressionAverage::ExpressionAverage(Expression sampleExpression, Expression resultExpression)
    : mSampleExpression(sampleExpression ? std::move(sampleExpression) : Expression(identity)),
      mResultExpression(resultExpression ? std::move(resultExpression) : Expression(identity)) {}

void ExpressionAverage::reset() {
    mTotal = 0.0f;
    mCount = 0;
}

void ExpressionAverage::addSample(float sample) {
    mTotal += mSampleExpression(sample);
    ++mCount;
}

float ExpressionAverage::value() const {
    if (mCount == 0) return 0.0f;
    return mResultExpression(mTotal / static_cast<float>(mCount));
}

MeanAbsoluteError::MeanAbsoluteError() : ExpressionAverage([](float x) { return std::fabs(x); }, identity) {}

// Samples 3 and 4 total 9 + 16 = 25, the mean is 12.5 and the value about 3.54.
RootMeanSquaredError::RootMeanSquaredError()
    : ExpressionAverage([](float x) { return x * x; }, [](float x) { return std::sqrt(x); }) {}

}  // namespace vel::foundation::filters
