#pragma once

// Asks the update-discovery service whether another client version is offered to this machine:
// the rollout query for the machine's bucket, then, when it offers an update (or for a repair),
// the version query for the package's URLs. The handler is called once per discovery on the
// response queue, with an invalid info after a failure, unless the discovery is dropped first:
// by the next query of the same discoverer or by its destruction.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/services/http/HttpHeaders.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/http/HttpResources.h>
#include <vel/services/updater/discovery/NewUpdateInfo.h>

#include <memory>
#include <mutex>
#include <string>

namespace vel::services::updater {

class UpdaterErrorAccumulator;

// The platform text the discovery service reads.
inline constexpr const char* kDiscoveryPlatform = "mac";

class UpdateDiscoverer {
public:
    struct Params {
        vel::foundation::file::VersionInfo currentVersion;
        std::string locale;
        std::string platform = kDiscoveryPlatform;
        bool repair = false;
    };

    // The accumulator is not owned and may be null; it must outlive every completion.
    UpdateDiscoverer(const Params& params, UpdaterErrorAccumulator* errorAccumulator,
                     vel::foundation::WorkQueueHandle responseQueue);
    // Drops a discovery in flight: its handler is never called.
    ~UpdateDiscoverer();
    UpdateDiscoverer(const UpdateDiscoverer&) = delete;
    UpdateDiscoverer& operator=(const UpdateDiscoverer&) = delete;

    // Starts a discovery and returns at once. Not while a completion of this discoverer runs.
    void sendGrUpgradeQuery(NewUpdateInfoHandler handler);

    // The process-wide user agent, "{executable}/{version of the first discoverer}".
    static const std::string& userAgent();

    // What the completions share; they hold it only while they run.
    struct State;

private:
    std::shared_ptr<State> mState;
};

// Completion of the version query.
void parseGrVersionsQueryResponse(const vel::services::HttpResponse& response, const NewUpdateInfoHandler& handler,
                                  const vel::KVPs& upgradeAnswer,
                                  const vel::foundation::file::VersionInfo& currentVersion,
                                  UpdaterErrorAccumulator* errorAccumulator);
// One answer value; in a configurable build the override setting, when named, replaces it.
std::string retrieveSingleUpdateInfo(const vel::KVPs& answer, const std::string& key, const std::string& overrideKey);
// The download URL followed by ".sig"; "" for an empty one.
std::string buildSignatureUrl(const std::string& downloadUrl);
void sendQueryErrorTelemetry(const vel::services::HttpResponse& response, const std::string& versionText,
                             const std::string& step, const std::string& severity, const std::string& message);
void sendQueryResultTelemetry(const vel::services::HttpResponse& response, const NewUpdateInfo& info,
                              const std::string& eventId);

}  // namespace vel::services::updater
