#pragma once

// The sender of the telemetry endpoint "pin": one JSON document per event, posted through a
// telemetry retry link. Requests in flight stay in a list until their completion arrives, so
// that flush can wait for them; a post whose final status is not 200 goes into the offline
// store and is posted again, newest first, when the network is reported up.
//
// Threads: init, sendEvent and the setters run on the telemetry manager's processing (one at a
// time). Completions of sendEvent run as "global-io" tasks; completions of resends on the thread
// that delivers the result; resends themselves as "global-io" tasks; flush on the caller's
// thread. Completions reach the shared state only through weak references.

#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/telemetry/OfflineTelemetryManagerV2.h>
#include <vel/services/telemetry/PinPayload.h>
#include <vel/services/telemetry/TelemetrySenderUtils.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vel::services::telemetry {

struct PinSenderInitInfo {
    std::string_view version;  // the full build version text
    std::string_view appName;
    std::string_view locale;
    bool sendEnabled = true;
};

class PinTelemetrySenderV2 {
public:
    static constexpr size_t kReportQueueBackupCount = 30;
    static constexpr size_t kOfflineRecordLimit = 20;
    static constexpr std::chrono::milliseconds kRequestTimeout{5000};
    static constexpr vel::domain::model::FeatureArea kFeatureArea{25};
    static constexpr std::chrono::seconds kFlushWaitPerRequest{5};
    static constexpr std::chrono::seconds kFlushLimit{32};

    struct OngoingRequest {
        // What the retry link returned; releasing it abandons the request. Guarded by the
        // list's mutex, with abandoned: once a flush has given the request up, a handle stored
        // later is dropped at once.
        std::shared_ptr<void> handle;
        bool abandoned = false;
        std::promise<void> completed;
        // Taken at once, so that the completion's thread and flush never share the promise's
        // retrieval; only flush waits on it.
        std::future<void> done = completed.get_future();
    };

    struct SharedState {
        OfflineTelemetryManagerV2 offlineStore;
        vel::foundation::LockedValue<std::deque<std::shared_ptr<OngoingRequest>>, std::mutex> ongoingRequests;

        // Sets the promise, then takes the request out of the list.
        void completeRequest(const std::shared_ptr<OngoingRequest>& request, std::string_view caller);
        // Appends before the request starts, so its completion finds it there.
        void append(const std::shared_ptr<OngoingRequest>& request, bool checkBackup);
        // Keeps the handle, unless a flush gave the request up meanwhile.
        void storeHandle(const std::shared_ptr<OngoingRequest>& request, std::shared_ptr<void> handle);
        // Releases the handle, outside the lock; the request's completion never runs after it.
        void abandon(const std::shared_ptr<OngoingRequest>& request);
    };

    PinTelemetrySenderV2() = default;
    PinTelemetrySenderV2(const PinTelemetrySenderV2&) = delete;
    PinTelemetrySenderV2& operator=(const PinTelemetrySenderV2&) = delete;

    void init(const PinSenderInitInfo& info);

    void setParam(Param param, std::string_view text) { mParams.setParam(param, text); }
    void setParam(Param param, const ParamValue& value) { mParams.setParam(param, value); }
    ParamValue getParam(Param param) const { return mParams.getParam(param); }

    void setSessionId(std::string_view id);
    void setLocale(std::string_view locale);
    void setSpaVersion(std::string_view version);
    void setAppMode(std::string_view mode);
    void setPersonaeInfo(const vel::foundation::ITelemetry::PersonaeInfo& info);
    void setEntitlementsInfo(const vel::foundation::ITelemetry::EntitlementsInfo& info);
    void setFriendsInfo(const vel::foundation::ITelemetry::FriendsInfo& info);

    void sendEvent(vel::foundation::TelemetryEvent&& event);
    void onNetworkChange(bool online);
    // Waits for the requests in flight: at most 5 s each, and none after 32 s in all.
    void flush();

    // For the owner's tests and diagnostics.
    const std::shared_ptr<SharedState>& sharedState() const { return mSharedState; }
    uint64_t eventCount() const { return mEventCount; }
    bool sendEnabled() const { return mSendEnabled; }

private:
    // Posts the records held when it starts, each in a request of its own, newest first.
    static void attemptToSendCaches(const std::shared_ptr<SharedState>& state, const std::string& url,
                                    bool sendEnabled);
    static vel::services::HttpRequest makeRequest(const std::string& url, std::string body);

    AutomationLog mAutomationTelemLog;
    std::shared_ptr<SharedState> mSharedState;
    PinParams mParams;
    std::string mUrl;
    uint64_t mEventCount = 0;
    bool mSendEnabled = true;
    vel::foundation::Lifetime mLifetime;
};

}  // namespace vel::services::telemetry
