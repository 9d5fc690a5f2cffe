#include <vel/services/telemetry/TelemetryManagerV2.h>

#include <utility>

namespace vel::services::telemetry {

TelemetryManagerV2::TelemetryManagerV2(std::string appName, std::string taxonomy)
    : mAppName(std::move(appName)), mTaxonomy(std::move(taxonomy)) {}

void TelemetryManagerV2::doRecordAppEvent(vel::foundation::AppEvent event) { (void)event; }

void TelemetryManagerV2::logTelemetryEvent(const vel::foundation::TelemetryEvent& event) {
    std::lock_guard lock(mMutex);
    mPending.push_back(event);
}

void TelemetryManagerV2::resumeProcessing() {
    std::lock_guard lock(mMutex);
    mHolding = false;
    // Without a sender there is nothing to hand the pending events to: they stay queued.
}

bool TelemetryManagerV2::isHolding() const {
    std::lock_guard lock(mMutex);
    return mHolding;
}

std::vector<vel::foundation::TelemetryEvent> TelemetryManagerV2::pendingEvents() const {
    std::lock_guard lock(mMutex);
    return mPending;
}

}  // namespace vel::services::telemetry
