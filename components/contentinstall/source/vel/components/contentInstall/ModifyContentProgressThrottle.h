#pragma once

// Decides which progress of the running modify-content flow is worth a ModifyContentProgress
// message, and measures the download rate. Progress is recorded far more often than the desktop
// client can use it: an unchanged offer and phase is sent about once a second, a change of offer
// or phase at once, and a repeat of an unchanged numerator and step is held back for five seconds,
// even when forced. The rate is the mean of the last ten samples taken while Downloading.
//
// Not synchronised: the content-install component calls it on its own work queue only.

#include <vel/domain/messages/download/DownloadMessages.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/Filters.h>

#include <cstdint>
#include <optional>

namespace vel::components::contentInstall {

class ModifyContentProgressThrottle {
public:
    static constexpr uint32_t kRateWindow = 10;

    // clock must outlive the throttle.
    explicit ModifyContentProgressThrottle(const vel::IClockSource& clock);

    // The message for this progress of the flow of offerId, or none when it is held back (and then
    // nothing is remembered of it). force is set once, when the flow completes.
    std::optional<domain::messages::download::ModifyContentProgress> publish(
            const domain::model::OfferId& offerId, const domain::model::Slug& slug,
            domain::model::download::ModifyContentFlowStep step, uint64_t numerator, uint64_t denominator, bool force);

    // Forgets the rate samples: the limit the rate was measured under has changed.
    void resetRate();

private:
    const vel::IClockSource& mClock;
    // Of the last message sent.
    domain::model::OfferId mLastOfferId;
    domain::model::download::ModifyContentFlowStep mLastStep = domain::model::download::ModifyContentFlowStep::Invalid;
    domain::model::download::ModifyContentPhase mLastPhase = domain::model::download::ModifyContentPhase::Invalid;
    uint64_t mLastNumerator = 0;
    vel::SteadyTimePoint mLastTime{};
    vel::foundation::filters::CumulativeMovingAverage mRate{kRateWindow};
};

}  // namespace vel::components::contentInstall
