#include <vel/components/contentInstall/ModifyContentProgressThrottle.h>

#include <chrono>

namespace vel::components::contentInstall {

using domain::model::download::ModifyContentFlowStep;
using domain::model::download::ModifyContentPhase;

namespace {

constexpr int64_t kResendNanos = 999'999'999;
constexpr int64_t kRepeatNanos = 5'000'000'000;

}  // namespace

ModifyContentProgressThrottle::ModifyContentProgressThrottle(const vel::IClockSource& clock) : mClock(clock) {}

std::optional<domain::messages::download::ModifyContentProgress> ModifyContentProgressThrottle::publish(
        const domain::model::OfferId& offerId, const domain::model::Slug& slug, ModifyContentFlowStep step,
        uint64_t numerator, uint64_t denominator, bool force) {
    const vel::SteadyTimePoint now = mClock.steadyNow();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mLastTime).count();
    const ModifyContentPhase phase = domain::model::download::stepToPhase(step);
    const bool offerChanged = offerId != mLastOfferId;

    if (!force && elapsed <= kResendNanos && !offerChanged && phase == mLastPhase &&
        phase != ModifyContentPhase::Invalid) {
        return std::nullopt;
    }
    if (numerator == mLastNumerator && step == mLastStep && elapsed < kRepeatNanos) {
        return std::nullopt;
    }
    if (phase != mLastPhase || offerChanged) {
        mLastNumerator = 0;
        mLastStep = ModifyContentFlowStep::Invalid;
        mRate.reset();
    }

    float bandwidth = 0.0f;
    if (phase == ModifyContentPhase::Downloading && phase == mLastPhase) {
        const int64_t millis = elapsed / 1'000'000;
        if (millis != 0) {
            // Signed, so that a count that went back gives a negative sample rather than a wrapped
            // one of 2^64 bytes.
            const auto grown = static_cast<int64_t>(numerator - mLastNumerator);
            mRate.addSample(static_cast<float>(grown) / static_cast<float>(millis) * 1000.0f);
        }
        bandwidth = mRate.value();
    }

    mLastNumerator = numerator;
    mLastTime = now;
    mLastPhase = phase;
    mLastOfferId = offerId;
    mLastStep = step;
    return domain::messages::download::ModifyContentProgress{offerId, slug, step, numerator, denominator, bandwidth};
}

void ModifyContentProgressThrottle::resetRate() { mRate.reset(); }

}  // namespace vel::components::contentInstall
