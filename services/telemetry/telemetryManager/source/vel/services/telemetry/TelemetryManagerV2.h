#pragma once

// The process-wide ITelemetry. This form holds every event it is given in its pending queue: it
// has no sender yet, so processing keeps them there.

#include <vel/services/telemetry/ITelemetry.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vel::services::telemetry {

class TelemetryManagerV2 : public vel::foundation::ITelemetry {
public:
    // The taxonomy is the TOML text of the events; empty when the resource could not be read.
    TelemetryManagerV2(std::string appName, std::string taxonomy);

    void doRecordAppEvent(vel::foundation::AppEvent event) override;
    void logTelemetryEvent(const vel::foundation::TelemetryEvent& event) override;
    void flush() override {}

    // Nothing is sent yet, so the event context is not kept.
    void setOptionalOptOut(bool) override {}
    void setCorrelationId(const std::string&) override {}
    void setSessionId(const std::string&) override {}
    void setPersonaeInfo(const PersonaeInfo&) override {}
    void setOsVersion(const std::string&) override {}
    void setLocale(const std::string&) override {}
    void setSpaVersion(const std::string&) override {}
    void setEntitlementsInfo(const EntitlementsInfo&) override {}
    void setFriendsInfo(const FriendsInfo&) override {}
    void setAppMode(const std::string&) override {}
    void logMarker(std::string_view, std::string_view) override {}
    std::vector<vel::foundation::TaxonomyRoute> getEventConfigurations() override { return {}; }

    // Clears the hold flag and processes what waits in the pending queue.
    void resumeProcessing() override;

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
