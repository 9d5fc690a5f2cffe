#pragma once

// Online filters over a stream of float samples: moving averages over the last N samples and
// averages of transformed samples over everything seen. Each add and each read is constant time;
// the running sums are kept incrementally, never recomputed. Not synchronised: one thread at a
// time.

#include <cstdint>
#include <deque>
#include <functional>

namespace vel::foundation::filters {

class IStreamingFilter {
public:
    virtual ~IStreamingFilter() = default;
    // Forgets every sample.
    virtual void reset() = 0;
    virtual void addSample(float sample) = 0;
    virtual float value() const = 0;
};

// Keeps the last windowSize samples, oldest first. A window of 0 is reported and taken as 1.
class SlidingWindowFilter : public IStreamingFilter {
public:
    explicit SlidingWindowFilter(uint32_t windowSize);

    void reset() override;
    void addSample(float sample) override;

    uint32_t windowSize() const { return mWindowSize; }

protected:
    // Called after every sample; droppedSample is 0 unless the window was full.
    virtual void onSampleAdded(bool windowWasFull, float droppedSample, float newSample) = 0;
    uint32_t count() const { return static_cast<uint32_t>(mWindow.size()); }

private:
    const uint32_t mWindowSize;
    std::deque<float> mWindow;
};

// The simple moving average of the last windowSize samples.
class CumulativeMovingAverage : public SlidingWindowFilter {
public:
    explicit CumulativeMovingAverage(uint32_t windowSize);

    void reset() override;
    float value() const override;

protected:
    void onSampleAdded(bool windowWasFull, float droppedSample, float newSample) override;

private:
    float mSum = 0.0f;
};

// Weights 1 (oldest) to n (newest). The weight total n(n+1)/2 is 32-bit, so windows above
// kMaxWindow are reported and taken as kMaxWindow.
class ArithmeticWeightedMovingAverage : public SlidingWindowFilter {
public:
    static constexpr uint32_t kMaxWindow = 65535;

    explicit ArithmeticWeightedMovingAverage(uint32_t windowSize);

    void reset() override;
    float value() const override;

protected:
    void onSampleAdded(bool windowWasFull, float droppedSample, float newSample) override;

private:
    float mSum = 0.0f;
    float mWeightedSum = 0.0f;
};

// resultExpression(mean of sampleExpression(x)); an empty expression is the identity.
class ExpressionAverage : public IStreamingFilter {
public:
    using Expression = std::function<float(float)>;

    ExpressionAverage(Expression sampleExpression, Expression resultExpression);

    void reset() override;
    void addSample(float sample) override;
    float value() const override;

private:
    Expression mSampleExpression;
    Expression mResultExpression;
    float mTotal = 0.0f;
    uint32_t mCount = 0;
};

class MeanAbsoluteError : public ExpressionAverage {
public:
    MeanAbsoluteError();
};

class RootMeanSquaredError : public ExpressionAverage {
public:
    RootMeanSquaredError();
};

}  // namespace vel::foundation::filters
