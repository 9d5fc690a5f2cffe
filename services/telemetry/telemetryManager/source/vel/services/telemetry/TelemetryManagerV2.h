#pragma once

// The process-wide telemetry implementation, held by Singleton<ITelemetry>. Every operation
// stores a closure (or a marker) under a short lock and returns; one processing task on
// "global-io" runs the stored work in order and routes each event, by its taxonomy as the TOML
// configuration says, to the PIN sender, the RATT sender or the experimentation upload.
//
// Threads: callers on any thread; the routing state, the identity and the senders are touched
// only while draining, and drains never overlap (the drain mutex).

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/telemetry/PinTelemetrySenderV2.h>
#include <vel/services/telemetry/RattTelemetrySenderV2.h>
#include <vel/services/telemetry/TelemetryConfig.h>
#include <vel/services/telemetry/TelemetrySenderUtils.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vel::services::telemetry {

using vel::foundation::TaxonomyRoute;
using vel::foundation::TelemetryEvent;
using vel::foundation::TelemetryMarker;

// Masks the string values of a JSON value in place (keys stay): profile paths, the two ids,
// tokens, temporary-folder paths and gui domain ids.
void scrubParams(nlohmann::json& value, const std::string& userId, const std::string& personaId);

// ("en", "en_US") of "en-US"; nothing without a '-'.
std::optional<std::pair<std::string, std::string>> parseCulture(std::string_view culture);

class alignas(64) TelemetryManagerV2 : public vel::foundation::ITelemetry {
public:
    // The connectivity feature area of telemetry.
    static constexpr int kTelemetryFeatureArea = 25;
    static constexpr std::chrono::seconds kFlushWait{3};
    static constexpr std::chrono::seconds kShutdownWait{15};
    // Events held for a sign-in beyond this drop the oldest.
    static constexpr size_t kMaxAuthHeldEvents = 1000;

    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    // The application name of the start-up configuration and the text of the TOML
    // configuration. A text that does not parse ends the process.
    TelemetryManagerV2(std::string_view appName, std::string_view configuration);
    ~TelemetryManagerV2() override;
    TelemetryManagerV2(const TelemetryManagerV2&) = delete;
    TelemetryManagerV2& operator=(const TelemetryManagerV2&) = delete;

    void doRecordAppEvent(vel::foundation::AppEvent event) override;
    void setOptionalOptOut(bool optOut) override;
    void setCorrelationId(const std::string& id) override;
    void setSessionId(const std::string& id) override;
    void setPersonaeInfo(const PersonaeInfo& info) override;
    void setOsVersion(const std::string& version) override;
    void setLocale(const std::string& culture) override;
    void setSpaVersion(const std::string& version) override;
    void setEntitlementsInfo(const EntitlementsInfo& info) override;
    void setFriendsInfo(const FriendsInfo& info) override;
    void setAppMode(const std::string& mode) override;
    void logTelemetryEvent(const TelemetryEvent& event) override;
    void logMarker(std::string_view name, std::string_view value) override;
    std::vector<TaxonomyRoute> getEventConfigurations() override;
    void flush() override;
    void resumeProcessing() override;

    // Builds the router from the configuration text; the constructor calls it once.
    void configureTelemetryEvents(std::string_view configuration);

    // Test hooks: the steady clock of the throttle, and the send function of every route of an
    // endpoint. Set before events flow.
    void setSteadyClockForTesting(SteadyClock clock) { mSteadyNow = std::move(clock); }
    void setEndpointSendForTesting(std::string_view endpoint, const std::function<void(TelemetryEvent&&)>& send);
    RattTelemetrySenderV2& rattSender() { return mRattSender; }
    PinTelemetrySenderV2& pinSender() { return mPinSender; }

private:
    struct RouterEntry {
        TaxonomyRoute route;
        std::chrono::steady_clock::time_point lastAccepted{};
        bool hasAccepted = false;
        uint32_t throttledCount = 0;
    };
    struct ProcessingState {
        bool scheduled = true;
        bool processing = false;
        std::condition_variable idle;
    };

    void queue(std::function<void()> task);
    void trigger();
    void processQueues();
    void drainQueues();
    bool hasQueuedWork();
    void parseToEndpoint(const toml::table& root, const std::string& endpoint,
                         const std::function<void(TelemetryEvent&&)>& send);
    void processEvent(TelemetryEvent&& event);
    void releaseAuthHeldEvents();
    void onConnectivityChanged(bool online);

    vel::foundation::LockedValue<std::vector<std::function<void()>>, std::mutex> mPendingTasks;
    vel::foundation::LockedValue<std::vector<TelemetryMarker>, std::mutex> mPendingMarkers;
    std::vector<TelemetryEvent> mAuthHeldEvents;
    // What a posted processing task holds: it runs only while the gate is open, and the
    // destructor waits for one that runs.
    struct ProcessingGate {
        std::mutex mutex;
        std::condition_variable done;
        bool open = true;
        int running = 0;
    };
    std::shared_ptr<ProcessingGate> mProcessingLifetime = std::make_shared<ProcessingGate>();
    RattTelemetrySenderV2 mRattSender;
    PinTelemetrySenderV2 mPinSender;
    std::unordered_map<std::string, RouterEntry> mRouter;
    vel::foundation::LockedValue<ProcessingState, std::mutex> mProcessingState;
    std::atomic<bool> mOptionalOptOut{false};
    bool mOptOut = false;
    bool mHasAuth = false;
    bool mCacheAllOffline = false;
    bool mAuthHeldWarned = false;
    int32_t mConnectivityObserverId = 0;
    bool mConnectivityObserved = false;
    std::atomic<bool> mOnline{true};
    AutomationLog mAutomationTelemLog;
    std::string mUserId;
    std::string mPersonaId;
    // Held by every drain, so that an overrunning one and the caller's never overlap.
    std::recursive_mutex mDrainMutex;
    SteadyClock mSteadyNow = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace vel::services::telemetry
