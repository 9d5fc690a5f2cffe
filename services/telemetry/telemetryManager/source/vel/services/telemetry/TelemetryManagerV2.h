#pragma once

// The process-wide ITelemetry. This form holds every event it is given in its pending queue: it
// has no sender yet, so processing keeps them there.

#include <vel/services/telemetry/ITelemetry.h>

#include <mutex>
#include <string>
#include <vector>

namespace vel::services::telemetry {

class TelemetryManagerV2 : public vel::foundation::ITelemetry {
public:
    // The taxonomy is the TOML text of the events; empty when the resource could not be read.
    TelemetryManagerV2(std::string appName, std::string taxonomy);

    void doRecordAppEvent(vel::foundation::AppEvent event) override;
    void logTelemetryEvent(const vel::foundation::TelemetryEvent& event) override;
    void flush() override {}

    // Clears the hold flag and processes what waits in the pending queue.
    void resumeProcessing();

    bool isHolding() const;
    std::vector<vel::foundation::TelemetryEvent> pendingEvents() const;
    const std::string& appName() const { return mAppName; }

private:
    const std::string mAppName;
    const std::string mTaxonomy;
    mutable std::mutex mMutex;
    // guarded by mMutex
    bool mHolding = true;
    std::vector<vel::foundation::TelemetryEvent> mPending;
};

}  // namespace vel::services::telemetry
