#pragma once

// The client of the outside experimentation service, held by
// Singleton<StatsigExperimentationSystem>. It knows the program's feature gates from the
// feature-gate resource, asks the service which are on for this machine and user, writes the
// answers as "features.<name>" configuration values, caches them per user, and uploads
// telemetry events of the "statsig" route. The client key and both base addresses are the
// settings "statsig.clientKey", "statsig.initializeUrl" and "statsig.eventUrl".
//
// Threads: any caller; answers are handled on "global-compute". One reader-writer lock guards
// the user and the last evaluation.

#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/http/HttpRequest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vel::services::experimentation {

// The experiment bucket: "qa.experimentBucket" in configurable builds, else the machine bucket;
// written to "machine.experimentBucket" when the process runs as root.
uint32_t initExperimentBucket(bool configurableBuild);
uint32_t initExperimentBucket();

// The id the service keys a gate by: h = h * 31 + c over the name's bytes as signed values,
// modulo 2^32, in unsigned decimal.
std::string gateId(std::string_view lowerCaseName);
// The version-4 shaped id made from a 40-character machine hash.
std::string makeStableId(std::string_view machineHash);

class StatsigExperimentationSystem {
public:
    struct ExposureEntry {
        std::string ruleId;
        std::string idType;
        bool value = false;
    };

    static constexpr std::chrono::milliseconds kRequestTimeout{2000};
    static constexpr int kInitializeFeatureArea = 14;
    static constexpr int kEventFeatureArea = 25;

    // The feature-gate JSON text; empty when the resource could not be read.
    explicit StatsigExperimentationSystem(std::string_view featureGates);
    ~StatsigExperimentationSystem();
    StatsigExperimentationSystem(const StatsigExperimentationSystem&) = delete;
    StatsigExperimentationSystem& operator=(const StatsigExperimentationSystem&) = delete;

    // Not valid when nothing was requested (no gates, or a fresh cached answer applied at once);
    // otherwise ready once the answer was handled, whatever it was.
    std::future<void> refreshExperiments();
    void setUserId(const std::string& userId);
    void clearUserId();
    void setSendTelemetry(bool send) { mSendTelemetry = send; }
    uint32_t getExperimentBucket() const { return mExperimentBucket; }

    void handleStatsigResponse(const vel::services::HttpResponse& response,
                               const std::chrono::steady_clock::time_point& start);
    void parseStatsigResponse(const nlohmann::json& gates);
    // Uploads one event of the "statsig" route; the outcome is only logged.
    void logStatsigEvent(vel::foundation::TelemetryEvent&& event) const;

    // For tests and diagnostics.
    std::unordered_map<std::string, std::string> featureGates() const { return mFeatureGates; }
    std::unordered_map<std::string, ExposureEntry> exposures() const;
    const std::string& sessionId() const { return mSessionId; }

private:
    struct State {
        std::string userId;
        std::unordered_map<std::string, ExposureEntry> exposures;
        bool userChanged = false;
    };
    // Lets a late answer find out that the client is gone; the destructor waits for one that runs.
    struct Alive {
        std::mutex mutex;
        bool alive = true;
    };

    void loadFeatureGates(std::string_view text);
    vel::services::HttpHeaders makeStatsigHeaders() const;
    nlohmann::json makeStatsigMetadata() const;
    nlohmann::json makeStatsigUser() const;
    std::string makeInitializeBody() const;

    mutable std::shared_mutex mMutex;
    State mState;
    std::string mClientKey;
    std::unordered_map<std::string, std::string> mFeatureGates;
    std::string mSessionId;
    std::shared_ptr<void> mInitializeRequest;
    std::string mEnvironmentTier;
    bool mSendTelemetry = true;
    uint32_t mExperimentBucket = 0;
    std::shared_ptr<Alive> mAlive = std::make_shared<Alive>();
};

}  // namespace vel::services::experimentation
