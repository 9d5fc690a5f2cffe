#pragma once

// The sender of the telemetry endpoint "ratt": events are queued and leave together, as one JSON
// array in one POST, with at most one request in flight. A failed batch's criticalOffline events
// are kept, with its headers and shared object, as one offline document, sent again later newest
// first, one per request.
//
// Threads: the telemetry manager calls in (one call at a time); completions and the network-change
// task run on "global-io" and reach the state through a weak reference. One mutex guards the state;
// links are started with it held and never complete inside that call.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/utilities/AppEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/telemetry/OfflineTelemetryManagerV2.h>
#include <vel/services/telemetry/RattPayload.h>
#include <vel/services/telemetry/TelemetrySenderUtils.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vel::services::telemetry {

class RattTelemetrySenderV2 {
public:
    static constexpr size_t kOfflineRecordLimit = 20;

    struct InitialConfig {
        std::string_view appName;
        std::string_view fullVersion;
        std::string_view correlationId;
        std::string_view language;
        std::string_view machineHash;
        bool sendTelemetry = true;
    };

    struct State;
    using GuardedState = vel::foundation::LockedValue<State, std::mutex>;

    struct State {
        OfflineTelemetryManagerV2 mOffline;
        AutomationLog mAutomationTelemLog;
        RattParams mParams;
        uint32_t mAppEvents = 0;
        std::string mUrl;
        std::vector<vel::foundation::TelemetryEvent> mPending;
        bool mSendingEnabled = true;
        int32_t mRunState = 0;  // 0 running, 1 stopping, 2 stopped
        std::shared_ptr<void> mInFlight;
        std::shared_future<void> mSendDone;
        std::unique_ptr<std::promise<void>> mSendDonePromise;
        std::weak_ptr<GuardedState> mSelf;

        void init(const InitialConfig& config);
        void sendIfIdle();
        void sendAll();
        void sendRequest(vel::services::HttpRequest&& request, OfflineSet offlineSet, std::string resend);
        void attemptToSendCaches();
    };

    RattTelemetrySenderV2();
    ~RattTelemetrySenderV2();
    RattTelemetrySenderV2(const RattTelemetrySenderV2&) = delete;
    RattTelemetrySenderV2& operator=(const RattTelemetrySenderV2&) = delete;

    void init(const InitialConfig& config);
    void sendEvent(vel::foundation::TelemetryEvent&& event);
    void sendPending();
    // Waits, without a limit, until the current chain of requests ends.
    void flush();
    void shutdown(std::chrono::steady_clock::time_point deadline);
    void onNetworkChange(bool connected);

    void setCorrelationId(std::string_view id);
    void setSessionId(std::string_view id);
    void setOsVersion(std::string_view version);
    void setLanguage(std::string_view language);
    void setSpaVersion(std::string_view version);
    void setAppMode(std::string_view mode);
    void setPersonaeInfo(const vel::foundation::ITelemetry::PersonaeInfo& info);
    void recordAppEvent(vel::foundation::AppEvent event);

    std::string getParam(RattParam param) const;
    // For tests and diagnostics.
    size_t offlineCount() const;
    size_t pendingCount() const;

private:
    void setParam(RattParam param, std::string_view text);
    static void completeRequest(const std::weak_ptr<GuardedState>& weak, vel::services::HttpResultPair&& result,
                                const OfflineSet& offlineSet, const std::string& resend);
    void finishShutdown();

    std::shared_ptr<GuardedState> mState;
};

}  // namespace vel::services::telemetry
